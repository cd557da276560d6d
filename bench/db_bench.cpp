// Primary-key read and a 10-row page read with its count, on each engine.
// MySQL and PostgreSQL run when the TEST_* server variables are set (scripts/services.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "db/migrate.h"
#include "db/model.h"

namespace {

// Goes both into TableName, which gives bench_row, and into db::Open, so the table dropped by name
// in OpenEngine is the one the model uses.
std::string g_prefix = "bench_";

struct Row {
  int64_t Id = 0;
  std::string Name;
  std::string Status;
  int64_t Uid = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t DeleteTime = 0;
  std::string TableName() const { return g_prefix + "row"; }
  static const utils::Record& Describe() {
    // Built on first use and then shared. The Db texts carry the column rules: the index on Uid
    // serves the filter of the page benchmark, and DeleteTime marks the model as soft-deleting.
    static const auto r = utils::Record::Make<Row>("Row",
        UTILS_FIELD(Row, Id).Db("primaryKey;autoIncrement"),
        UTILS_FIELD(Row, Name).Db("size:64"),
        UTILS_FIELD(Row, Status).Db("size:32;default:normal;index"),
        UTILS_FIELD(Row, Uid).Db("index"),
        UTILS_FIELD(Row, CreateTime).Db("autoCreateTime"),
        UTILS_FIELD(Row, UpdateTime).Db("autoUpdateTime"),
        UTILS_FIELD(Row, DeleteTime).Db("softDelete"));
    return r;
  }
};

std::string Env(const std::string& k) {
  const char* v = std::getenv(k.c_str());
  // An unset variable and an empty one look the same to the caller; OpenEngine takes either as no
  // server.
  return v ? v : "";
}

db::DB OpenEngine(db::Engine e) {
  static std::map<db::Engine, db::DB> opened;
  // Both benchmarks, and repeated calls of each, share one filled table per engine. Only
  // successful opens are stored, so an engine that failed is tried again on the next call.
  if (auto it = opened.find(e); it != opened.end()) return it->second;
  db::ConnectOptions o;
  o.engine = e;
  if (e == db::Engine::SQLite) {
    auto dir = std::filesystem::temp_directory_path() / "db-bench";
    std::filesystem::create_directories(dir);
    // Starts from an empty database file even if an earlier run left one behind.
    std::filesystem::remove(dir / "bench.db");
    o.file = (dir / "bench.db").string();
  } else {
    std::string p = e == db::Engine::MySQL ? "TEST_MYSQL_" : "TEST_PG_";
    // An empty DB tests as false, which the benchmarks report as a skip.
    if (Env(p + "HOST").empty()) return {};
    o.host = Env(p + "HOST");
    o.port = Env(p + "PORT");
    o.user = Env(p + "USER");
    o.password = Env(p + "PASSWORD");
    o.database = Env(p + "DB");
  }
  auto [d, err] = db::Open(o, g_prefix);
  if (!err.ok()) return {};
  (void)d.Exec("DROP TABLE IF EXISTS " + d.dialect().Quote(g_prefix + "row"));
  // The table was dropped just above, so the new one starts empty and its automatic ids begin at
  // 1; BM_PrimaryKeyRead relies on ids 1 to 1000.
  if (!db::AutoMigrate<Row>(d).ok()) return {};
  (void)d.Transaction([](const db::DB& tx) -> utils::Error {
    for (int i = 0; i < 1000; ++i) {
      Row r;
      r.Name = "row " + std::to_string(i);
      // Gives each uid from 0 to 9 exactly 100 of the 1000 rows; uid 3 gets rows 3, 13 and so on
      // up to 993. One transaction around the inserts avoids a commit per row.
      r.Uid = i % 10;
      if (auto e = db::Create(tx, r); !e.ok()) return e;
    }
    return {};
  });
  opened[e] = d;
  return d;
}

void BM_PrimaryKeyRead(benchmark::State& state) {
  auto d = OpenEngine(static_cast<db::Engine>(state.range(0)));
  if (!d) {
    state.SkipWithError("server not configured");
    return;
  }
  int64_t id = 1;
  for (auto _ : state) {
    Row r;
    if (auto e = db::Query<Row>(d).Eq("id", id).First(r); !e.ok()) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(r);
    // Walks through the ids and wraps: 1 gives 2, 999 gives 1000, and 1000 gives 1 again.
    id = id % 1000 + 1;
  }
}

void BM_PageWithCount(benchmark::State& state) {
  auto d = OpenEngine(static_cast<db::Engine>(state.range(0)));
  if (!d) {
    state.SkipWithError("server not configured");
    return;
  }
  int64_t page = 0;
  for (auto _ : state) {
    std::vector<Row> rows;
    int64_t n = 0;
    auto q = db::Query<Row>(d).Eq("uid", utils::Value(3));
    // Counted before the order, limit and offset are added, so it covers the whole filter. The
    // query is made anew in each iteration, so no limit carries over.
    if (auto e = q.Count(n); !e.ok()) state.SkipWithError(e.message().c_str());
    // Offsets run from 0 to 90 over the 100 rows of uid 3, so even the last page has 10 rows.
    if (auto e = q.Order("id", true).Limit(10).Offset(10 * page).Find(rows); !e.ok()) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(rows);
    page = (page + 1) % 10;
  }
}

void Engines(benchmark::internal::Benchmark* b) {
  b->ArgName("engine");
  // Each engine becomes an integer argument, which the benchmarks read with range(0) and cast
  // back.
  for (auto e : {db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL}) b->Arg(static_cast<int>(e));
}

}  // namespace

BENCHMARK(BM_PrimaryKeyRead)->Apply(Engines);
BENCHMARK(BM_PageWithCount)->Apply(Engines);
