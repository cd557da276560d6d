#pragma once
// Reads held for every process on one database, in a store they all share (Redis, installed by
// the cache service). Each table has a generation there, which every write through any process
// raises once the write is done and before it is answered (a transaction's tables when it
// commits). A held value is kept under the generations of the tables it read, taken before it
// was read: a read that raced a write stores under the generation from before the write, which
// no reader asks for once the write is answered, so a write answered by any process is seen by
// every later read of any process. The store's failures are misses: the database is read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/driver.h"
#include "utils/memo.h"
#include "utils/mutex.h"

namespace db {

// Stands for every table: raised by writes whose table is not known, read with every key.
inline constexpr std::string_view kAnyTable = "*";

class SharedStore {
 public:
  virtual ~SharedStore() = default;
  // The generation of each table, in order, in one round trip; false when the store did not
  // answer.
  virtual bool Generations(const std::vector<std::string>& tables, std::vector<uint64_t>& out) = 0;
  // Raises the generation of each table in one step.
  virtual bool Raise(const std::vector<std::string>& tables) = 0;
  // The value held under `key`; false on a miss.
  virtual bool Get(const std::string& key, std::string& out) = 0;
  // Holds `value` under `key` for `life`: a short while, so that entries of old generations go.
  virtual void Put(const std::string& key, const std::string& value, std::chrono::seconds life) = 0;
};

// The store of the current cache driver, or null (a cache of this process's own).
std::shared_ptr<SharedStore> Shared();
void SetShared(std::shared_ptr<SharedStore> store);

// The generations a write statement raises: its table's; for an UPDATE whose list of columns
// set can be read, each column's ("table.column"); else the table's rows' ("table#rows"), which
// the inserts and deletes raise. Empty for a read; kAnyTable when its table cannot be told (a
// statement of the schema, say).
std::vector<std::string> WrittenNames(std::string_view sql);
// The names a read of `table` is held under: the table's when it reads its rows' values; for a
// count, whose result only the rows' number and the columns it names can change, the rows'
// and those columns'.
std::string TableGeneration(std::string_view table);
std::string RowsGeneration(std::string_view table);
std::string ColumnGeneration(std::string_view table, std::string_view column);
// True when `word` stands in `sql` as a word of its own (a column it names, say).
bool NamesWord(std::string_view sql, std::string_view word);
// True when the statement reads one table only (no second SELECT, no join), so that the
// generation of that table covers it.
bool ReadsOneTable(std::string_view sql);

// Raises the generations on the store, when there is one.
void RaiseGenerations(const std::vector<std::string>& names);

namespace detail {
// The key of a value read under the generations named (kAnyTable added) as they are now, or
// false when it cannot be held (no store, or the store did not answer).
bool SharedKey(const DB& db, SharedStore& store, const std::vector<std::string>& tables, std::string_view key,
               std::string& out);
inline uint64_t NoChanges() { return 0; }

// The reads of one key under way in this process: the first to ask leads; the others wait
// (a little while at most) until it has ended.
class Flights {
 public:
  class Seat {
   public:
    Seat(Flights* f, std::string key, bool leads) : f_(f), key_(std::move(key)), leads(leads) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() {
      if (leads) f_->End(key_);
    }

   private:
    Flights* f_;
    std::string key_;

   public:
    const bool leads;
  };
  Seat Join(const std::string& key);

 private:
  void End(const std::string& key);
  utils::Mutex mu_;
  utils::CondVar ended_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
};
}  // namespace detail

// The value of `read` (Error(T&)) for the generations named (tables' or columns', above), held in the shared store and, while
// the generations stay, in this process: `encode` (std::string(const T&)) gives the stored
// text ("" keeps nothing), `decode` (bool(std::string_view, T&)) reads it back. It is stored for
// `life`: small values of tables seldom written can be kept longer than pages, which pass with
// every write. Without a store, inside a transaction, or when the store does not answer, it reads.
inline constexpr std::chrono::seconds kHeldFor{10};
template <class T, class Read, class Encode, class Decode>
Error HeldShared(const DB& db, const std::vector<std::string>& tables, std::string_view key, Read&& read,
                 Encode&& encode, Decode&& decode, std::shared_ptr<const T>& out,
                 std::chrono::seconds life = kHeldFor) {
  auto store = db.InTransaction() ? nullptr : Shared();
  if (store) utils::WaitPoint();  // a round trip to the store
  std::string full;
  if (!store || !detail::SharedKey(db, *store, tables, key, full)) {
    auto v = std::make_shared<T>();
    if (auto e = read(*v); !e.ok()) return e;
    out = std::move(v);
    return {};
  }
  static utils::Memo<T, &detail::NoChanges> held;
  static detail::Flights flights;
  return held.TryGet(full, [&](T& v) -> Error {
    std::string text;
    if (store->Get(full, text) && decode(std::string_view(text), v)) return {};
    // the readers of this process that miss together wait for one of them to store it
    auto flight = flights.Join(full);
    if (!flight.leads && store->Get(full, text) && decode(std::string_view(text), v)) return {};
    v = T{};
    if (auto e = read(v); !e.ok()) return e;
    if (std::string t = encode(static_cast<const T&>(v)); !t.empty()) store->Put(full, t, life);
    return {};
  }, out);
}

}  // namespace db
