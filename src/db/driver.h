#pragma once
// The small driver interface under the model layer: one connection per engine (SQLite, MySQL,
// PostgreSQL) with bound parameters and per-connection statement caches, a connection pool, and
// `DB`, the cheap copyable handle every query goes through.
//
// SQL handed to a connection uses "?" placeholders and may quote identifiers with backquotes;
// the PostgreSQL driver rewrites both to its own forms. Values are always bound, never spliced.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"

namespace db {

using utils::Error;
using utils::Value;

enum class Engine { MySQL, PostgreSQL, SQLite };
// "mysql", "postgresql" or "sqlite".
std::string_view EngineName(Engine e);

struct ExecResult {
  int64_t affected = 0;
  int64_t last_id = 0;  // last inserted id (PostgreSQL: the first column of a RETURNING row)
};

// A materialised result: column names and typed cells (null, int64, double, bool, text).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> data;
  std::size_t size() const { return data.size(); }
  bool empty() const { return data.empty(); }
  // Index of a column by name, or -1.
  int Column(std::string_view name) const;
};

// One cell of a row as the driver holds it while the row is current: its text points into the
// driver's buffer, valid until the next row.
struct Cell {
  enum class Kind { Null, Int, Bool, Float, Text } kind = Kind::Null;
  int64_t i = 0;  // Int, and Bool as 0 or 1
  double f = 0;
  std::string_view text;
  Value ToValue() const;
};

// Takes the rows of a query one at a time, without a materialised copy of them. A failure it
// returns ends the query with that error.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Error Row(const Cell* cells, std::size_t n) = 0;
};

// Prepared statements each connection keeps, by SQL text; the oldest goes past this.
inline constexpr std::size_t kMaxCachedStatements = 256;

// One physical connection. Not thread-safe: the pool hands it to one user at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Exec(const std::string& sql, const std::vector<Value>& args, ExecResult* res) = 0;
  virtual Error Query(const std::string& sql, const std::vector<Value>& args, Rows& out) = 0;
  // The rows of a query handed to `sink` as they come; by default read through Query.
  virtual Error QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink);
  virtual Error Ping() = 0;
  // A connection whose server link broke is closed instead of going back to the pool.
  virtual bool Broken() const = 0;
};

// Connection settings. User and password are handed to the client libraries as separate
// parameters; no connection string is ever built from them.
struct ConnectOptions {
  Engine engine = Engine::SQLite;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string file;  // SQLite: full path of the database file
};

// A connection whose reads and writes share one statement runner.
class RunnerConn : public Conn {
 public:
  Error Exec(const std::string& sql, const std::vector<Value>& args, ExecResult* res) final {
    return Run(sql, args, nullptr, res);
  }
  Error Query(const std::string& sql, const std::vector<Value>& args, Rows& out) final {
    out = Rows();
    return Run(sql, args, &out, nullptr);
  }

 protected:
  virtual Error Run(const std::string& sql, const std::vector<Value>& args, Rows* out, ExecResult* res) = 0;
};

using ConnPtr = std::unique_ptr<Conn>;
// Opens one connection of the engine.
std::pair<ConnPtr, Error> Connect(const ConnectOptions& o);
std::pair<ConnPtr, Error> ConnectSQLite(const ConnectOptions& o);
std::pair<ConnPtr, Error> ConnectMySQL(const ConnectOptions& o);
std::pair<ConnPtr, Error> ConnectPostgres(const ConnectOptions& o);

struct PoolLimits {
  int max_open = 100;
  int max_idle = 20;
  std::chrono::seconds lifetime{3600};
  std::chrono::seconds max_idle_time{1800};
  // how long a user past the idle limit waits for a connection in use before opening one
  std::chrono::milliseconds reuse_wait{50};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  using Opener = std::function<std::pair<ConnPtr, Error>()>;

  Pool(Opener open, PoolLimits limits, std::function<Clock::time_point()> now = {});
  ~Pool();

  struct Entry {
    ConnPtr conn;
    Clock::time_point created;
    Clock::time_point last_used;
  };
  // A connection lent out; it goes back to the pool (or is closed) when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, Entry e) : pool_(std::move(pool)), e_(std::move(e)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }
    Conn* operator->() const { return e_.conn.get(); }
    Conn& operator*() const { return *e_.conn; }
    explicit operator bool() const { return e_.conn != nullptr; }
    void Release();

   private:
    std::shared_ptr<Pool> pool_;
    Entry e_;
  };

  std::pair<Lease, Error> Acquire();
  // Stops pooling: idle connections close now, busy ones when they come back. Handles that are
  // still held keep working (a query that took its handle just before a reload completes).
  void Drain();

  struct Stats {
    int open = 0;
    int idle = 0;
    bool draining = false;
  };
  Stats stats() const;

 private:
  // A user waiting for a connection to come back: Return hands one straight over.
  struct Waiter {
    std::condition_variable cv;
    std::optional<Entry> got;
    bool woken = false;  // handed a connection, or told to look again
  };
  void Return(Entry e);
  bool Expired(const Entry& e, Clock::time_point now) const;
  // Waits (at most `at_most`, when given) for a connection given back; none: look again.
  std::optional<Entry> WaitForReturn(std::unique_lock<std::mutex>& lk, std::optional<std::chrono::milliseconds> at_most);
  void WakeOneLocked(std::optional<Entry> got = std::nullopt);

  Opener open_;
  PoolLimits limits_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;  // the longest waiting first
  std::deque<Entry> idle_;
  int open_count_ = 0;
  bool draining_ = false;
};

class Dialect;

// Counts the statements of this process that may have changed data (anything but a SELECT) and
// the commits, each counted once it is done: a reader that sees the same count before and after
// its read knows that this process changed nothing in between.
uint64_t Writes();

// The ORM handle: a pool, its dialect and the table prefix; inside a transaction it is pinned to
// the transaction's connection. Copying is cheap; never keep one across pieces of work.
class DB {
 public:
  DB() = default;
  DB(std::shared_ptr<Pool> pool, std::shared_ptr<const Dialect> dialect, std::string prefix);

  explicit operator bool() const { return pool_ != nullptr; }
  const Dialect& dialect() const { return *dialect_; }
  Engine engine() const;
  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

  Error Exec(const std::string& sql, const std::vector<Value>& args = {}, ExecResult* res = nullptr) const;
  Error Query(const std::string& sql, const std::vector<Value>& args, Rows& out) const;
  // A read whose rows go to `sink` as they come (see RowSink).
  Error QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink) const;
  // Runs fn inside one transaction: committed when fn returns no error, else rolled back.
  // Nested calls join the transaction already open.
  Error Transaction(const std::function<Error(const DB& tx)>& fn) const;
  bool InTransaction() const { return tx_ != nullptr; }
  // The same database, whose statements (and its copies') outside a transaction run on one
  // connection taken at the first of them and kept until the last copy is gone: a request's
  // reads then take one pool slot, not one per statement. A statement that finds the connection
  // busy (a copy on another thread, or a statement started inside another) takes one of its
  // own, as an unpinned handle does; transactions always take their own.
  DB Pinned() const;
  // Work that must see the transaction's rows: inside a transaction it waits until the
  // outermost one has committed and its connection is back (a rollback drops it); outside one
  // it runs at once. It runs on the committing thread and must not throw.
  void AfterCommit(std::function<void()> work) const;
  Error Ping() const;
  // The server's version text ("" on failure).
  std::string Version() const;

 private:
  template <class F>
  Error WithConn(F&& f) const;
  bool Waits(std::string_view sql) const;
  // Raises the shared generation of the table a write names (see db/shared.h): at once, or
  // inside a transaction when it commits.
  void NoteWrite(std::string_view sql) const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const Dialect> dialect_;
  std::string prefix_;
  struct TxState {
    Pool::Lease lease;
    std::vector<std::function<void()>> after_commit;
    std::vector<std::string> written;  // the generations the commit raises
  };
  std::shared_ptr<TxState> tx_;
  struct PinState {
    std::mutex mu;  // held while a statement runs on the lease
    Pool::Lease lease;
  };
  std::shared_ptr<PinState> pin_;
};

// Opens a pool for the options and pings it. `prefix` must match ^[A-Za-z0-9_]{0,32}$ (empty
// becomes "quen_").
std::pair<DB, Error> Open(const ConnectOptions& o, std::string prefix, PoolLimits limits = {});

// Unix seconds for insert and write times; tests replace the clock.
int64_t NowSeconds();
void SetClock(std::function<int64_t()> now);

}  // namespace db
