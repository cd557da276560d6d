#pragma once
// Reads held for every process on one database, in a store they all share (Redis, installed by
// the cache service). Each table has a generation there, which every write through any process
// raises once the write is done and before it is answered (a transaction's tables when it
// commits). A held value is kept under the generations of the tables it read, taken before it
// was read: a read that raced a write stores under the generation from before the write, which
// no reader asks for once the write is answered, so a write answered by any process is seen by
// every later read of any process. The store's failures are misses: the database is read.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/driver.h"
#include "utils/memo.h"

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
  // Holds `value` under `key` for a short while, so that entries of old generations go.
  virtual void Put(const std::string& key, const std::string& value) = 0;
};

// The store of the current cache driver, or null (a cache of this process's own).
std::shared_ptr<SharedStore> Shared();
void SetShared(std::shared_ptr<SharedStore> store);

// The table a write statement names ("" for a read, kAnyTable when it cannot be told: a
// statement of the schema, say).
std::string WrittenTable(std::string_view sql);
// True when the statement reads one table only (no second SELECT, no join), so that the
// generation of that table covers it.
bool ReadsOneTable(std::string_view sql);

// Raises the generations of the tables (kAnyTable added) on the store, when there is one.
void RaiseGenerations(const std::vector<std::string>& tables);

namespace detail {
// The key of a value read from `tables` of this database under their current generations, or
// false when it cannot be held (no store, or the store did not answer).
bool SharedKey(const DB& db, SharedStore& store, const std::vector<std::string>& tables, std::string_view key,
               std::string& out);
inline uint64_t NoChanges() { return 0; }
}  // namespace detail

// The value of `read` (Error(T&)) for the tables read, held in the shared store and, while
// the generations stay, in this process: `encode` (std::string(const T&)) gives the stored
// text ("" keeps nothing), `decode` (bool(std::string_view, T&)) reads it back. Without a store,
// inside a transaction, or when the store does not answer, it reads.
template <class T, class Read, class Encode, class Decode>
Error HeldShared(const DB& db, const std::vector<std::string>& tables, std::string_view key, Read&& read,
                 Encode&& encode, Decode&& decode, std::shared_ptr<const T>& out) {
  auto store = db.InTransaction() ? nullptr : Shared();
  std::string full;
  if (!store || !detail::SharedKey(db, *store, tables, key, full)) {
    auto v = std::make_shared<T>();
    if (auto e = read(*v); !e.ok()) return e;
    out = std::move(v);
    return {};
  }
  static utils::Memo<T, &detail::NoChanges> held;
  return held.TryGet(full, [&](T& v) -> Error {
    std::string text;
    if (store->Get(full, text) && decode(std::string_view(text), v)) return {};
    v = T{};
    if (auto e = read(v); !e.ok()) return e;
    if (std::string t = encode(static_cast<const T&>(v)); !t.empty()) store->Put(full, t);
    return {};
  }, out);
}

}  // namespace db
