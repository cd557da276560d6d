// Two processes of the binary on one database (PostgreSQL or MariaDB) and one Redis cache,
// sharing list pages and totals held in Redis under table generations: a page one process read
// is served by the other without a database read, and every write answered by one is seen by
// the next read of the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "db/driver.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "utils/hash.h"
#include "utils/rand.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::WriteFile;

std::string EnvOf(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

class SharedReads : public ::testing::TestWithParam<db::Engine> {
 protected:
  static constexpr int kN = 2;
  fs::path roots[kN];
  int ports[kN] = {};
  pid_t pids[kN] = {-1, -1};
  std::string table;  // this test's table prefix: tests share the database
  core::types::EnvConfig settings;
  db::DB sql;  // the test's own handle: its writes raise no generation

  std::string Var(const char* name) const {
    return EnvOf(std::string(GetParam() == db::Engine::MySQL ? "TEST_MYSQL_" : "TEST_PG_") + name);
  }

  void SetUp() override {
    if (Var("HOST").empty() || EnvOf("TEST_REDIS_HOST").empty())
      GTEST_SKIP() << "database or Redis not set (scripts/services.sh)";
    db::ConnectOptions o{GetParam(), Var("HOST"), Var("PORT"), Var("USER"), Var("PASSWORD"), Var("DB"), ""};
    auto [handle, err] = db::Open(o, "x_");
    ASSERT_TRUE(err.ok()) << err.message();
    sql = handle;
    table = "s" + std::to_string(utils::SecureRandom::Below(1000000000)) + "_";
    for (auto& r : roots) {
      std::string tmpl = "/tmp/shared-e2e-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      r = tmpl;
    }
    const fs::path& first = roots[0];
    WriteFile(first / "config/i18n/zh-cn.json", "{}");
    WriteFile(first / "config/toml/database.toml",
              std::string("[main]\ntype = \"") + (GetParam() == db::Engine::MySQL ? "MySQL" : "PostgreSQL") +
                  "\"\nhostname = \"" + Var("HOST") + "\"\nport = \"" + Var("PORT") + "\"\nusername = \"" + Var("USER") +
                  "\"\ndatabase = \"" + Var("DB") + "\"\npassword = \"" + Var("PASSWORD") + "\"\nprefix = \"" + table +
                  "\"\n");
    // Redis without the response cache, so that a plain read is a list read; a database of its
    // own that no test empties (the prefix keeps the tests apart)
    auto old = fs::current_path();
    fs::current_path(first);
    core::Env.Init();
    core::Env.Update([&](core::types::EnvConfig& c) {
      c.Cache.Engine = "redis";
      c.Cache.Api = false;
      c.Cache.Redis.Host = EnvOf("TEST_REDIS_HOST");
      c.Cache.Redis.Port = std::atoll(EnvOf("TEST_REDIS_PORT").c_str());
      c.Cache.Redis.Database = 15;
      c.Cache.Redis.Prefix = "S" + table;
      c.Cache.Redis.Expired = 7200;
      return true;
    });
    settings = core::Env.Get();
    fs::current_path(old);
    for (int i = 1; i < kN; ++i) fs::copy(first / "config", roots[i] / "config", fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(Start(0));
    ASSERT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM " + table + "config WHERE no = 'SYSTEM_SAFETY_API'") == 1; }, 60s));
    for (int i = 1; i < kN; ++i) ASSERT_NO_FATAL_FAILURE(Start(i));
    ASSERT_TRUE(Run("INSERT INTO " + table + "users (id, account, password, status, sign_in_time, create_time, update_time) "
                    "VALUES (1, 'manager', '$2a$04$manager', 'normal', 1700000000, 1700000000, 1700000000)"));
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = settings.Crypt; });
    core::types::JwtData d{1, utils::Hash.Sum32("$2a$04$manager"), "normal", 1700000000, 0};
    manager = "Authorization: " + core::Comm.JwtCreate(d).Value + "\r\n";
  }
  void TearDown() override {
    for (int i = 0; i < kN; ++i) Stop(i);
    if (sql && !table.empty()) {
      db::Rows names;
      std::string list = GetParam() == db::Engine::MySQL
                             ? "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE '" + table + "%'"
                             : "SELECT tablename FROM pg_tables WHERE tablename LIKE '" + table + "%'";
      if (sql.Query(list, {}, names).ok())
        for (const auto& r : names.data)
          if (!r.empty()) std::ignore = sql.Exec("DROP TABLE IF EXISTS " + sql.dialect().Quote(utils::cast::String(r[0])));
    }
    std::error_code ec;
    for (auto& r : roots)
      if (!r.empty()) fs::remove_all(r, ec);
  }

  bool Run(const std::string& statement) {
    auto e = sql.Exec(statement);
    EXPECT_TRUE(e.ok()) << statement << ": " << e.message();
    return e.ok();
  }
  int64_t Scalar(const std::string& query) {
    db::Rows rows;
    if (!sql.Query(query, {}, rows).ok() || rows.data.empty() || rows.data[0].empty()) return -1;
    return utils::cast::Int64(rows.data[0][0]);
  }

  void Start(int i) {
    ports[i] = e2e::FreePort();
    WriteFile(roots[i] / "config/toml/app.toml", core::AppTemplate(ports[i], false));
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(roots[i], std::move(env), pids[i]), "ready") << e2e::ReadFile(roots[i] / "stderr.txt");
    ASSERT_TRUE(Eventually([&] { return e2e::ReplyCode(Send(i, "GET", "/api/test")) == 200; }, 60s))
        << e2e::ReadFile(roots[i] / "stderr.txt");
  }
  void Stop(int i) {
    if (pids[i] <= 0) return;
    ::kill(pids[i], SIGTERM);
    ::waitpid(pids[i], nullptr, 0);
    pids[i] = -1;
  }

  std::string Send(int i, const std::string& method, const std::string& target, const std::string& headers = "",
                   const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(ports[i], req, 10s);
  }
  utils::Value Json(int i, const std::string& method, const std::string& target, const std::string& body = "") {
    return e2e::ReplyJson(Send(i, method, target, method == "GET" ? "" : manager, body));
  }
  // A new article through process i; its id.
  int64_t Create(int i, const std::string& title) {
    auto made = Json(i, "POST", "/api/article/create", R"({"title":")" + title + R"(","content":"x"})");
    EXPECT_EQ(made.at("code"), 200) << utils::Json.Encode(made);
    return made.at("data").at("id").as_int64();
  }
  // The first list page as process i serves it: "title/visit" of each row, and the total.
  std::pair<std::string, int64_t> Page(int i) {
    auto page = Json(i, "GET", "/api/article/find?page=1&limit=10");
    std::string rows;
    const auto* data = page.is_object() ? page.get_object().if_contains("data") : nullptr;
    if (!data || !data->is_object()) return {"(" + utils::Json.Encode(page) + ")", -1};
    if (const auto* list = data->get_object().if_contains("data"); list && list->is_array())
      for (const auto& r : list->get_array())
        rows += utils::cast::String(r.at("title")) + "/" + std::to_string(utils::cast::Int64(r.at("visit"))) + " ";
    return {rows, utils::cast::Int64(data->at("count"))};
  }

  std::string manager;
};

// Rows changed beside the processes raise no generation: the second process then serves the
// page and total the first one read, which shows that it did not read them. A write through
// either process ends that for what it wrote.
TEST_P(SharedReads, APageReadByOneIsServedByTheOtherWithoutADatabaseRead) {
  int64_t a = Create(0, "alpha"), b = Create(0, "beta");
  auto first = Page(0);
  ASSERT_EQ(first, std::make_pair(std::string("beta/0 alpha/0 "), int64_t(2)));
  ASSERT_TRUE(Run("UPDATE " + table + "article SET title = 'beside' WHERE id = " + std::to_string(a)));
  ASSERT_TRUE(Run("UPDATE " + table + "article SET delete_time = 1 WHERE id = " + std::to_string(b)));
  EXPECT_EQ(Page(1), first);
  auto edited = Json(0, "PUT", "/api/article/update", R"({"id":)" + std::to_string(a) + R"(,"content":"y"})");
  ASSERT_EQ(edited.at("code"), 200) << utils::Json.Encode(edited);
  // the page follows the edit; the total is read again only once a write names its columns
  EXPECT_EQ(Page(1), std::make_pair(std::string("beside/0 "), int64_t(2)));
  auto gone = Json(0, "DELETE", "/api/article/delete", R"({"ids":[)" + std::to_string(a) + "]}");
  ASSERT_EQ(gone.at("code"), 200) << utils::Json.Encode(gone);
  EXPECT_EQ(Page(1).second, -1);  // no row left: no page
}

TEST_P(SharedReads, AWriteInOneIsSeenByTheNextListReadOfTheOther) {
  int64_t id = Create(0, "v0");
  for (int round = 1; round <= 30; ++round) {
    int writer = round % kN, reader = 1 - writer;
    ASSERT_EQ(Page(reader).first, "v" + std::to_string(round - 1) + "/0 ") << round;  // held
    std::string title = "v" + std::to_string(round);
    auto edited = Json(writer, "PUT", "/api/article/update", R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"("})");
    ASSERT_EQ(edited.at("code"), 200) << utils::Json.Encode(edited);
    ASSERT_EQ(Page(reader).first, title + "/0 ") << round;
  }
}

TEST_P(SharedReads, TheTotalFollowsADeleteInTheOther) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Create(i % kN, "t" + std::to_string(i)));
  for (int64_t left = 4; left > 0; --left) {
    ASSERT_EQ(Page(1).second, left);
    ASSERT_EQ(Page(0).second, left);
    auto gone = Json(0, "DELETE", "/api/article/delete", R"({"ids":[)" + std::to_string(ids[left - 1]) + "]}");
    ASSERT_EQ(gone.at("code"), 200) << utils::Json.Encode(gone);
    EXPECT_EQ(Page(1).second, left == 1 ? -1 : left - 1) << left;  // the last one leaves no page
  }
}

// A visit is written by the visits timer of the process that counted it, about a second later;
// the page the other process holds then shows it at its next read, not when its entry runs out.
TEST_P(SharedReads, AVisitFlushRaisesTheGeneration) {
  int64_t id = Create(0, "seen");
  ASSERT_EQ(Page(0).first, "seen/0 ");
  ASSERT_EQ(Json(1, "GET", "/api/article/take?id=" + std::to_string(id)).at("code"), 200);
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT visit FROM " + table + "article WHERE id = " + std::to_string(id)) == 1; }, 10s));
  // held entries live ten seconds: a page still held without the raise would show 0 until then
  auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Page(0).first == "seen/1 "; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 2s);
}

// A read with the response cache asked for, filled by one process, is answered by the other from
// the cache until a write drops it.
TEST_P(SharedReads, ACachedReadFilledByOneIsAnsweredByTheOther) {
  int64_t id = Create(0, "cached");
  const std::string target = "/api/article/take?cache=true&id=" + std::to_string(id);
  auto first = Json(0, "GET", target);
  ASSERT_EQ(first.at("msg"), "数据请求成功！") << utils::Json.Encode(first);
  // stored in the background
  ASSERT_TRUE(Eventually([&] { return Json(1, "GET", target).at("msg") == "数据请求成功！（来自缓存）"; }, 10s));
  auto edited = Json(1, "PUT", "/api/article/update", R"({"id":)" + std::to_string(id) + R"(,"title":"again"})");
  ASSERT_EQ(edited.at("code"), 200) << utils::Json.Encode(edited);
  auto after = Json(0, "GET", target);
  EXPECT_EQ(after.at("msg"), "数据请求成功！") << utils::Json.Encode(after);
  EXPECT_EQ(after.at("data").at("title"), "again");
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedReads, ::testing::Values(db::Engine::PostgreSQL, db::Engine::MySQL),
                         [](const auto& info) { return info.param == db::Engine::MySQL ? "MariaDB" : "PostgreSQL"; });

}  // namespace
