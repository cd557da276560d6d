// SQLite connection on the C API: cached prepared statements, typed cells.
#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "db/driver.h"

namespace db {
namespace {

// Owns one database handle and the statements prepared on it. A run goes through Start, which
// fetches or prepares the statement and binds its arguments, then steps it to the end, and a Reset
// on the stack returns it to the cache in a reusable state. The handle is opened without SQLite's
// own locking, so two threads must not use one object at the same time.
class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* h) : h_(h) {}
  ~SQLiteConn() override {
    // Statements go before the handle: sqlite3_close_v2 keeps a connection alive in the background
    // while statements on it remain unfinalized.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(h_);
  }

  Error Exec(const std::string& sql, const std::vector<Value>& args, ExecResult* res) override {
    if (auto e = Run(sql, args, nullptr); !e.ok()) return e;
    if (res) {
      // Both figures are state of the connection, not of the statement, so they have to be read
      // before anything else runs on the handle.
      res->affected = sqlite3_changes64(h_);
      res->last_id = sqlite3_last_insert_rowid(h_);
    }
    return {};
  }

  Error Query(const std::string& sql, const std::vector<Value>& args, Rows& out) override {
    // Results of an earlier query are dropped first. After a failure part-way, `out` can still
    // hold the rows stepped before it.
    out = Rows();
    return Run(sql, args, &out);
  }

  // The cells point into the statement's own buffers, valid until the next step.
  Error QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink) override {
    sqlite3_stmt* st = nullptr;
    if (auto e = Start(sql, args, st); !e.ok()) return e;
    // Declared only once Start has succeeded, since Start resets after its own failures. From here
    // it covers every way out, including an error from the sink.
    Reset reset{st};
    int cols = sqlite3_column_count(st);
    // One array serves all rows and is overwritten by each step, so a sink has to copy what it
    // wants to keep.
    std::vector<Cell> cells(static_cast<std::size_t>(cols));
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail("sqlite step");
      for (int i = 0; i < cols; ++i) {
        Cell& c = cells[static_cast<std::size_t>(i)];
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: c = {Cell::Kind::Int, static_cast<int64_t>(sqlite3_column_int64(st, i)), 0, {}}; break;
          case SQLITE_FLOAT: c = {Cell::Kind::Float, 0, sqlite3_column_double(st, i), {}}; break;
          case SQLITE_NULL: c = {}; break;
          // Text and blobs both land here. The text pointer is asked for before the length because
          // that call may convert the value, and the length must be that of the converted form. A
          // zero-length blob gives a null pointer, which becomes an empty view.
          default: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            int len = sqlite3_column_bytes(st, i);
            c = {Cell::Kind::Text, 0, 0, std::string_view(p ? p : "", static_cast<std::size_t>(len))};
          }
        }
      }
      // An error from the sink ends the scan at once and is passed to the caller unchanged; the
      // remaining rows are never stepped.
      if (auto e = sink.Row(cells.data(), cells.size()); !e.ok()) return e;
    }
  }

  Error Ping() override {
    // Goes through the statement cache like any other query, so repeated pings normally skip the
    // preparation.
    Rows r;
    return Query("SELECT 1", {}, r);
  }
  bool Broken() const override { return false; }

 private:
  // sqlite3_errmsg describes the latest call on the handle, so this must run before another one.
  // In a `return Fail(...)` the message is built before the Reset destructor touches the
  // statement.
  Error Fail(std::string_view what) const {
    return Error(std::string(what) + ": " + sqlite3_errmsg(h_));
  }

  // The key is the exact SQL text: "SELECT 1" and "select 1" are prepared and held separately. The
  // cache keeps ownership of what it hands out, so callers must not finalize it.
  Error Prepare(const std::string& sql, sqlite3_stmt*& st) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      st = it->second;
      return {};
    }
    const char* tail = nullptr;
    // The length includes the terminating zero, which spares SQLite a copy of the text. The
    // persistent flag tells it that the statement will be kept for a long time.
    if (sqlite3_prepare_v3(h_, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &st,
                           &tail) != SQLITE_OK)
      return Fail("sqlite prepare");
    // Blank or comment-only SQL prepares without an error but yields no statement; it is refused
    // here so that a null never enters the cache.
    if (st == nullptr) return Error("sqlite prepare: empty statement");
    // A full cache is emptied whole rather than entry by entry. With a limit of 3, the fourth
    // distinct text finalizes the three held and becomes the sole entry; it is safe from the loop
    // because it is added afterwards.
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& [s, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(sql, st);
    return {};
  }

  Error Bind(sqlite3_stmt* st, const std::vector<Value>& args) {
    // SQLite would treat an unbound parameter as NULL without complaint, so a statement with two
    // placeholders and one argument is refused here instead.
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st))
      return Error("sqlite: expected " + std::to_string(sqlite3_bind_parameter_count(st)) + " arguments, got " +
                   std::to_string(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      // SQLite numbers parameters from 1, so args[0] is bound to parameter 1.
      int n = static_cast<int>(i + 1), rc = SQLITE_OK;
      // Integers are stored as signed 64-bit values: true becomes 1, and an unsigned value above
      // the signed range keeps its bits and reads as negative. Text is bound as transient, which
      // makes SQLite take its own copy.
      if (v.is_null()) rc = sqlite3_bind_null(st, n);
      else if (v.is_bool()) rc = sqlite3_bind_int64(st, n, v.get_bool() ? 1 : 0);
      else if (v.is_int64()) rc = sqlite3_bind_int64(st, n, v.get_int64());
      else if (v.is_uint64()) rc = sqlite3_bind_int64(st, n, static_cast<int64_t>(v.get_uint64()));
      else if (v.is_double()) rc = sqlite3_bind_double(st, n, v.get_double());
      else if (v.is_string())
        rc = sqlite3_bind_text64(st, n, v.get_string().data(), v.get_string().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      else return Error("sqlite: unsupported argument kind");
      if (rc != SQLITE_OK) return Fail("sqlite bind");
    }
    return {};
  }

  // Leaves a statement ready for its next use, however its run ended.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      // The reset ends the statement's hold on the database; a read left open would pin its
      // snapshot. It does not drop the bound values, hence the second call.
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };

  // The cached statement of `sql` with `args` bound; on failure it is reset already.
  Error Start(const std::string& sql, const std::vector<Value>& args, sqlite3_stmt*& st) {
    if (auto e = Prepare(sql, st); !e.ok()) return e;
    // Binding may stop half-way, and the statement stays cached, so the values already bound are
    // cleared before the error is returned.
    if (auto e = Bind(st, args); !e.ok()) {
      Reset reset{st};
      return e;
    }
    return {};
  }

  Error Run(const std::string& sql, const std::vector<Value>& args, Rows* out) {
    sqlite3_stmt* st = nullptr;
    if (auto e = Start(sql, args, st); !e.ok()) return e;
    Reset reset{st};
    int cols = sqlite3_column_count(st);
    if (out) {
      // Column names are recorded before the first step, so an empty result still carries them.
      out->columns.reserve(cols);
      for (int i = 0; i < cols; ++i) out->columns.emplace_back(sqlite3_column_name(st, i));
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail("sqlite step");
      // Without `out` the rows are skipped but stepping goes on until the statement is done, so a
      // write that also returns rows completes.
      if (!out) continue;
      auto& row = out->data.emplace_back();
      row.reserve(cols);
      for (int i = 0; i < cols; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
          case SQLITE_NULL: row.emplace_back(nullptr); break;
          default: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            int len = sqlite3_column_bytes(st, i);
            row.emplace_back(std::string_view(p ? p : "", static_cast<std::size_t>(len)));
          }
        }
      }
    }
  }

  sqlite3* h_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::pair<ConnPtr, Error> ConnectSQLite(const ConnectOptions& o) {
  // The library's memory statistics take one process-wide mutex on every allocation, which
  // the pooled connections then queue on; nothing here reads them. Only possible before the
  // library starts: when something started it first, the call is refused and changes nothing.
  static const bool unmetered = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)unmetered;
  sqlite3* h = nullptr;
  // Creates the file when it is missing. NOMUTEX leaves out the per-connection lock, so the caller
  // must keep each connection to one thread at a time.
  int rc = sqlite3_open_v2(o.file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied out first. The handle is null when memory for it ran out, and closing null
    // does nothing.
    std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close_v2(h);
    return {nullptr, Error("sqlite open: " + msg)};
  }
  // The object owns the handle from here, so the early return below closes it.
  auto conn = std::make_unique<SQLiteConn>(h);
  // Several pooled connections share the file: WAL lets readers run beside one writer, and
  // the busy timeout makes a writer wait instead of failing at once.
  sqlite3_busy_timeout(h, 10000);
  // WAL mode is recorded in the file, but the synchronous level belongs to the connection and must
  // be set on each one. At NORMAL under WAL a power cut may lose the latest commits without
  // corrupting the database.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    Rows ignored;
    if (auto e = conn->Query(pragma, {}, ignored); !e.ok()) return {nullptr, e};
  }
  return {std::move(conn), Error()};
}

}  // namespace db
