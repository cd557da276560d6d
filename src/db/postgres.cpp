// PostgreSQL connection on libpq: statements with parameters are prepared once per connection
// (named statements), parameters travel as text with server-inferred types.
#include <libpq-fe.h>

#include <charconv>
#include <string>
#include <unordered_map>

#include "db/dialect.h"
#include "db/driver.h"
#include "utils/loose.h"

namespace db {
namespace {

// Type oids of the catalogue that map to typed cells.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

// A cell as the driver holds it: its text points into the result, valid while the result is.
db::Cell CellAt(const PGresult* r, int row, int col) {
  using K = db::Cell::Kind;
  if (PQgetisnull(r, row, col)) return {};
  std::string_view s(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case kBool: return {K::Bool, s == "t" ? 1 : 0, 0, {}};
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      int64_t i = 0;
      std::from_chars(s.data(), s.data() + s.size(), i);
      return {K::Int, i, 0, {}};
    }
    case kNumeric:
      if (s.find_first_of(".eEN") == std::string_view::npos) {
        int64_t i = 0;
        if (std::from_chars(s.data(), s.data() + s.size(), i).ec == std::errc()) return {K::Int, i, 0, {}};
      }
      [[fallthrough]];
    case kFloat4:
    case kFloat8: return {K::Float, 0, utils::cast::TextToFloat(s), {}};
    default: return {K::Text, 0, 0, s};
  }
}

class PgConn final : public RunnerConn {
 public:
  explicit PgConn(PGconn* h) : h_(h) {}
  ~PgConn() override { PQfinish(h_); }

  Error Ping() override {
    Rows r;
    return Query("SELECT 1", {}, r);
  }
  bool Broken() const override { return PQstatus(h_) == CONNECTION_BAD; }

 private:
  static Error ResultError(const PGresult* r, PGconn* h) {
    std::string m = r ? PQresultErrorMessage(r) : PQerrorMessage(h);
    if (m.empty()) m = PQerrorMessage(h);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return Error(m);
  }

  Error Prepare(const std::string& sql, int nargs, const std::string*& name) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      name = &it->second;
      return {};
    }
    if (cache_.size() >= kMaxCachedStatements) {
      PGresult* d = PQexec(h_, "DEALLOCATE ALL");
      PQclear(d);
      cache_.clear();
    }
    std::string n = "s";
    n += std::to_string(++counter_);
    PGresult* r = PQprepare(h_, n.c_str(), RewriteForPostgres(sql).c_str(), nargs, nullptr);
    bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    Error e = ok ? Error() : ResultError(r, h_);
    PQclear(r);
    if (!ok) return e;
    name = &cache_.emplace(sql, std::move(n)).first->second;
    return {};
  }

  struct Result {
    PGresult* r = nullptr;
    ~Result() { PQclear(r); }
  };

  // Runs a statement: with parameters as a statement prepared once on this connection.
  Error Execute(const std::string& sql, const std::vector<Value>& args, Result& out) {
    if (args.empty()) {
      out.r = PQexec(h_, RewriteForPostgres(sql).c_str());
    } else {
      const std::string* name = nullptr;
      if (auto e = Prepare(sql, static_cast<int>(args.size()), name); !e.ok()) return e;
      std::vector<std::string> texts(args.size());
      std::vector<const char*> values(args.size());
      for (std::size_t i = 0; i < args.size(); ++i) {
        const Value& v = args[i];
        if (v.is_null()) {
          values[i] = nullptr;
          continue;
        }
        if (v.is_bool()) texts[i] = v.get_bool() ? "true" : "false";
        else if (v.is_int64()) texts[i] = std::to_string(v.get_int64());
        else if (v.is_uint64()) texts[i] = std::to_string(v.get_uint64());
        else if (v.is_double()) texts[i] = utils::cast::FloatText(v.get_double());
        else if (v.is_string()) texts[i].assign(v.get_string().data(), v.get_string().size());
        else return Error("postgres: unsupported argument kind");
        values[i] = texts[i].c_str();
      }
      out.r = PQexecPrepared(h_, name->c_str(), static_cast<int>(args.size()), values.data(), nullptr, nullptr, 0);
    }
    auto status = out.r ? PQresultStatus(out.r) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return ResultError(out.r, h_);
    return {};
  }

  Error Run(const std::string& sql, const std::vector<Value>& args, Rows* out, ExecResult* res) override {
    Result result;
    if (auto e = Execute(sql, args, result); !e.ok()) return e;
    PGresult* r = result.r;
    int rows = PQntuples(r), cols = PQnfields(r);
    if (res) {
      const char* n = PQcmdTuples(r);
      int64_t affected = 0;
      if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), affected);
      res->affected = affected;
      if (rows > 0 && cols > 0) res->last_id = utils::cast::Int64(CellAt(r, 0, 0).ToValue());
    }
    if (out) {
      out->columns.reserve(cols);
      for (int c = 0; c < cols; ++c) out->columns.emplace_back(PQfname(r, c));
      out->data.reserve(rows);
      for (int i = 0; i < rows; ++i) {
        auto& cells = out->data.emplace_back();
        cells.reserve(cols);
        for (int c = 0; c < cols; ++c) cells.push_back(CellAt(r, i, c).ToValue());
      }
    }
    return {};
  }

  // The rows straight from libpq's result, without a copy of each cell.
  Error QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink) override {
    Result result;
    if (auto e = Execute(sql, args, result); !e.ok()) return e;
    int rows = PQntuples(result.r), cols = PQnfields(result.r);
    std::vector<db::Cell> cells(static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols; ++c) cells[static_cast<std::size_t>(c)] = CellAt(result.r, i, c);
      if (auto e = sink.Row(cells.data(), cells.size()); !e.ok()) return e;
    }
    return {};
  }

  PGconn* h_;
  std::unordered_map<std::string, std::string> cache_;
  int counter_ = 0;
};

}  // namespace

std::pair<ConnPtr, Error> ConnectPostgres(const ConnectOptions& o) {
  std::string host = o.host.empty() ? "localhost" : o.host;
  std::string port = o.port.empty() ? "5432" : o.port;
  // Settings go as separate keyword values: nothing from the settings is parsed as a
  // connection string.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "options",
                        "connect_timeout", "client_encoding", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                        "disable", "-c TimeZone=UTC", "10", "UTF8", nullptr};
  PGconn* h = PQconnectdbParams(keys, vals, 0);
  if (h == nullptr) return {nullptr, Error("postgres: out of memory")};
  if (PQstatus(h) != CONNECTION_OK) {
    std::string m = PQerrorMessage(h);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    PQfinish(h);
    return {nullptr, Error("postgres connect: " + m)};
  }
  PQsetNoticeProcessor(h, [](void*, const char*) {}, nullptr);
  // Our statements are prepared once and run with values. By default the server plans each run
  // anew for as long as its plan for any value looks costlier than one for the values at hand,
  // and for a filter such as `visible <> $1` it always does: measured on the article list, the
  // same plan every time, and twice the server's processor time per page.
  if (PQserverVersion(h) >= 120000) PQclear(PQexec(h, "SET plan_cache_mode = force_generic_plan"));
  return {std::make_unique<PgConn>(h), Error()};
}

}  // namespace db
