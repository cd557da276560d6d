// Connection pool and the DB handle.
#include "db/driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "db/dialect.h"
#include "db/shared.h"
#include "utils/record.h"
#include "utils/thread_pool.h"
#include "utils/wait.h"
#include <tuple>

namespace db {

std::string_view EngineName(Engine e) {
  switch (e) {
    case Engine::MySQL: return "mysql";
    case Engine::PostgreSQL: return "postgresql";
    case Engine::SQLite: return "sqlite";
  }
  return "";
}

int Rows::Column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

Value Cell::ToValue() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Int: return i;
    case Kind::Bool: return i != 0;
    case Kind::Float: return f;
    case Kind::Text: return Value(text);
  }
  return nullptr;
}

Error Conn::QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink) {
  Rows rows;
  if (auto e = Query(sql, args, rows); !e.ok()) return e;
  std::vector<Cell> cells;
  for (const auto& row : rows.data) {
    cells.assign(row.size(), Cell{});
    for (std::size_t c = 0; c < row.size(); ++c) {
      const Value& v = row[c];
      Cell& cell = cells[c];
      if (v.is_int64()) cell = {Cell::Kind::Int, v.get_int64(), 0, {}};
      else if (v.is_uint64()) cell = {Cell::Kind::Int, static_cast<int64_t>(v.get_uint64()), 0, {}};
      else if (v.is_bool()) cell = {Cell::Kind::Bool, v.get_bool() ? 1 : 0, 0, {}};
      else if (v.is_double()) cell = {Cell::Kind::Float, 0, v.get_double(), {}};
      else if (v.is_string()) cell = {Cell::Kind::Text, 0, 0, std::string_view(v.get_string())};
    }
    if (auto e = sink.Row(cells.data(), cells.size()); !e.ok()) return e;
  }
  return {};
}

std::pair<ConnPtr, Error> Connect(const ConnectOptions& o) {
  switch (o.engine) {
    case Engine::SQLite: return ConnectSQLite(o);
    case Engine::MySQL: return ConnectMySQL(o);
    case Engine::PostgreSQL: return ConnectPostgres(o);
  }
  return {nullptr, Error("unknown engine")};
}

// ---- pool ----

Pool::Pool(Opener open, PoolLimits limits, std::function<Clock::time_point()> now)
    : open_(std::move(open)), limits_(limits), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (limits_.max_open < 1) limits_.max_open = 1;
  if (limits_.max_idle < 0) limits_.max_idle = 0;
}

Pool::~Pool() = default;

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    e_ = std::move(o.e_);
  }
  return *this;
}

void Pool::Lease::Release() {
  if (pool_ && e_.conn) pool_->Return(std::move(e_));
  e_.conn.reset();
  pool_.reset();
}

bool Pool::Expired(const Entry& e, Clock::time_point now) const {
  if (limits_.lifetime.count() > 0 && now - e.created >= limits_.lifetime) return true;
  if (limits_.max_idle_time.count() > 0 && now - e.last_used >= limits_.max_idle_time) return true;
  return false;
}

std::pair<Pool::Lease, Error> Pool::Acquire() {
  utils::WaitPoint();
  std::unique_lock lk(mu_);
  bool waited = false;  // for a connection in use, once past the idle limit
  for (;;) {
    auto now = now_();
    // the connection used last: its caches are warm, and the others age out at the front
    while (!idle_.empty()) {
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(e, now)) {
        --open_count_;
        lk.unlock();
        e.conn.reset();
        lk.lock();
        now = now_();
        continue;
      }
      return {Lease(shared_from_this(), std::move(e)), Error()};
    }
    if (open_count_ < limits_.max_open) {
      // Past the idle limit, a connection opened now is closed again when it comes back, and
      // under load the pool then opens and closes connections all the time (one to a database
      // server costs milliseconds, and a run of them stalls the requests behind). A statement
      // of another user ends sooner as a rule: its connection is handed over when it does.
      if (waited || draining_ || limits_.max_idle == 0 || open_count_ < limits_.max_idle) break;
      waited = true;
      if (auto e = WaitForReturn(lk, limits_.reuse_wait)) return {Lease(shared_from_this(), std::move(*e)), Error()};
      continue;
    }
    if (auto e = WaitForReturn(lk, std::nullopt)) return {Lease(shared_from_this(), std::move(*e)), Error()};
  }
  ++open_count_;
  lk.unlock();
  auto [conn, err] = [&] {
    utils::Blocking waiting;  // a connection to a server, mostly
    return open_();
  }();
  if (!err.ok() || !conn) {
    lk.lock();
    --open_count_;
    WakeOneLocked();  // room to open one
    return {Lease(), !err.ok() ? err : Error("connection failed")};
  }
  auto now = now_();
  return {Lease(shared_from_this(), Entry{std::move(conn), now, now}), Error()};
}

std::optional<Pool::Entry> Pool::WaitForReturn(std::unique_lock<std::mutex>& lk,
                                               std::optional<std::chrono::milliseconds> at_most) {
  Waiter me;
  waiters_.push_back(&me);
  utils::Blocking waiting;  // on the statements of others
  auto woken = [&] { return me.woken; };
  if (at_most) me.cv.wait_for(lk, *at_most, woken);
  else me.cv.wait(lk, woken);
  if (!me.woken) std::erase(waiters_, &me);
  return std::move(me.got);
}

// Under the lock: the longest waiting user goes on, with the connection `got`, or without one
// to open a connection or look again.
void Pool::WakeOneLocked(std::optional<Entry> got) {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->got = std::move(got);
  w->woken = true;
  w->cv.notify_one();
}

void Pool::Return(Entry e) {
  std::unique_lock lk(mu_);
  auto now = now_();
  e.last_used = now;
  bool usable = !draining_ && !e.conn->Broken() && (limits_.lifetime.count() <= 0 || now - e.created < limits_.lifetime);
  if (usable && !waiters_.empty()) {
    // straight to the longest waiting user: a user coming meanwhile does not take it first
    WakeOneLocked(std::move(e));
    return;
  }
  std::vector<Entry> closing;
  if (usable && static_cast<int>(idle_.size()) < limits_.max_idle) {
    idle_.push_back(std::move(e));
    // the least recently used wait at the front, where nothing takes them any more
    while (idle_.size() > 1 && Expired(idle_.front(), now)) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_count_;
    }
  } else {
    --open_count_;
    closing.push_back(std::move(e));
    WakeOneLocked();  // room to open one
  }
  lk.unlock();
  closing.clear();  // closed outside the lock
}

void Pool::Drain() {
  std::deque<Entry> closing;
  {
    std::lock_guard lk(mu_);
    draining_ = true;
    closing.swap(idle_);
    open_count_ -= static_cast<int>(closing.size());
    while (!waiters_.empty()) WakeOneLocked();
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(mu_);
  return Stats{open_count_, static_cast<int>(idle_.size()), draining_};
}

// ---- handle ----

DB::DB(std::shared_ptr<Pool> pool, std::shared_ptr<const Dialect> dialect, std::string prefix)
    : pool_(std::move(pool)), dialect_(std::move(dialect)), prefix_(std::move(prefix)) {}

Engine DB::engine() const { return dialect_->engine(); }

template <class F>
Error DB::WithConn(F&& f) const {
  if (!pool_) return Error("sql: database is closed");
  if (tx_) {
    // A copy of a transaction's handle kept past its end has no connection left.
    if (!tx_->lease) return Error("sql: transaction has already been committed or rolled back");
    return f(*tx_->lease);
  }
  if (pin_) {
    std::unique_lock lk(pin_->mu, std::try_to_lock);
    if (lk.owns_lock()) {
      if (!pin_->lease) {
        auto [lease, err] = pool_->Acquire();
        if (!err.ok()) return err;
        pin_->lease = std::move(lease);
      }
      Error e = f(*pin_->lease);
      // a connection whose link broke goes back (and is closed) at once; the next statement
      // takes a sound one
      if ((*pin_->lease).Broken()) pin_->lease.Release();
      return e;
    }
  }
  auto [lease, err] = pool_->Acquire();
  if (!err.ok()) return err;
  return f(*lease);
}

DB DB::Pinned() const {
  DB out = *this;
  if (pool_ && !tx_ && !pin_) out.pin_ = std::make_shared<PinState>();
  return out;
}

namespace {
std::atomic<uint64_t> g_writes{0};
void Wrote() { g_writes.fetch_add(1, std::memory_order_release); }
bool IsRead(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t')) sql.remove_prefix(1);
  if (sql.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if ((sql[i] & ~0x20) != "SELECT"[i]) return false;
  return true;
}
}  // namespace

uint64_t Writes() { return g_writes.load(std::memory_order_acquire); }

void DB::NoteWrite(std::string_view sql) const {
  if (!Shared()) return;
  auto names = WrittenNames(sql);
  if (names.empty()) return;
  if (tx_) {
    auto& w = tx_->written;
    for (auto& n : names)
      if (std::find(w.begin(), w.end(), n) == w.end()) w.push_back(std::move(n));
    return;
  }
  RaiseGenerations(names);
}

// A statement waits on the database server, or on SQLite's write lock; a read of SQLite only
// computes.
bool DB::Waits(std::string_view sql) const {
  return !dialect_ || dialect_->engine() != Engine::SQLite || !IsRead(sql);
}

Error DB::Exec(const std::string& sql, const std::vector<Value>& args, ExecResult* res) const {
  utils::Blocking waiting(Waits(sql));
  auto e = WithConn([&](Conn& c) { return c.Exec(sql, args, res); });
  Wrote();
  NoteWrite(sql);
  return e;
}

Error DB::Query(const std::string& sql, const std::vector<Value>& args, Rows& out) const {
  utils::Blocking waiting(Waits(sql));
  auto e = WithConn([&](Conn& c) { return c.Query(sql, args, out); });
  if (!IsRead(sql)) {  // INSERT ... RETURNING, say
    Wrote();
    NoteWrite(sql);
  }
  return e;
}

Error DB::QueryRows(const std::string& sql, const std::vector<Value>& args, RowSink& sink) const {
  utils::Blocking waiting(Waits(sql));
  auto e = WithConn([&](Conn& c) { return c.QueryRows(sql, args, sink); });
  if (!IsRead(sql)) {
    Wrote();
    NoteWrite(sql);
  }
  return e;
}

Error DB::Ping() const {
  return WithConn([](Conn& c) { return c.Ping(); });
}

std::string DB::Version() const {
  if (!pool_) return "";
  Rows rows;
  if (!Query(dialect_->VersionSQL(), {}, rows).ok() || rows.empty() || rows.data[0].empty()) return "";
  return utils::cast::String(rows.data[0][0]);
}

Error DB::Transaction(const std::function<Error(const DB& tx)>& fn) const {
  if (!pool_) return Error("sql: database is closed");
  if (tx_) return fn(*this);
  auto [lease, err] = pool_->Acquire();
  if (!err.ok()) return err;
  std::vector<std::function<void()>> committed;
  {
    DB tx = *this;
    tx.pin_.reset();
    tx.tx_ = std::make_shared<TxState>();
    tx.tx_->lease = std::move(lease);
    Conn& c = *tx.tx_->lease;
    utils::Blocking waiting;  // on the server, or on SQLite's write lock, now and then
    if (Error e = c.Exec(dialect_->BeginSQL(), {}, nullptr); !e.ok()) return e;
    Error result;
    try {
      result = fn(tx);
    } catch (...) {
      std::ignore = c.Exec("ROLLBACK", {}, nullptr);  // the first failure is the one reported
      throw;
    }
    if (!result.ok()) {
      std::ignore = c.Exec("ROLLBACK", {}, nullptr);  // the first failure is the one reported
      return result;
    }
    if (Error e = c.Exec("COMMIT", {}, nullptr); !e.ok()) {
      std::ignore = c.Exec("ROLLBACK", {}, nullptr);  // the first failure is the one reported
      return e;
    }
    Wrote();  // what the transaction wrote is seen from now on
    RaiseGenerations(tx.tx_->written);
    committed.swap(tx.tx_->after_commit);
    // The connection goes back before the queued work runs, so work that opens a connection
    // of its own never waits on this one.
    tx.tx_->lease.Release();
  }
  for (auto& work : committed) work();
  return {};
}

void DB::AfterCommit(std::function<void()> work) const {
  if (!work) return;
  if (tx_) {
    tx_->after_commit.push_back(std::move(work));
    return;
  }
  work();
}

bool ValidPrefix(std::string_view prefix) {
  if (prefix.size() > 32) return false;
  for (char c : prefix)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::pair<DB, Error> Open(const ConnectOptions& o, std::string prefix, PoolLimits limits) {
  if (prefix.empty()) prefix = "quen_";
  if (!ValidPrefix(prefix)) return {DB(), Error("invalid table prefix: " + prefix)};
  auto opener = [o] { return Connect(o); };
  auto pool = std::make_shared<Pool>(opener, limits);
  DB handle(pool, DialectFor(o.engine), prefix);
  // The ping opens the first connection, so a wrong setting fails here, not at the first query.
  if (auto e = handle.Ping(); !e.ok()) return {DB(), e};
  return {handle, {}};
}

// ---- clock ----

namespace {
std::mutex g_hooks_mu;
std::function<int64_t()> g_clock;
}  // namespace

int64_t NowSeconds() {
  std::function<int64_t()> c;
  {
    std::lock_guard lk(g_hooks_mu);
    c = g_clock;
  }
  if (c) return c();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClock(std::function<int64_t()> now) {
  std::lock_guard lk(g_hooks_mu);
  g_clock = std::move(now);
}

}  // namespace db
