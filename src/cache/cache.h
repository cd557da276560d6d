#pragma once
// The cache service. Values are stored as JSON text under names derived from the caller's keys
// (prefix, "-", SHA-256 of the key), each beside its key, and read back only for that key; entries can be grouped under tags, and deleting a tag deletes
// every entry stored under it. Calls are chains: selectors (Key, Keys, Tag, Tags, Expired) start
// or extend a Chain that carries its own selections; one action (Has, Get, Set, Delete, Clear)
// ends it. The drivers keep only their settings and clients, never per-call state.
//
//   cache::Cache->Tag("users").Expired(0).Set("k", value);
//   cache::Cache->Tags({"config"}).Delete("k");
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/settings.h"
#include "utils/loose.h"
#include "utils/published.h"
#include "utils/record.h"

namespace db {
class SharedStore;
}

namespace cache {

// How long the entry written by the next Set lives. `forever` is "no expiry"; otherwise `span`
// is a duration, which may be zero or negative (the file driver then keeps the entry only for
// the current second or not at all; Redis stores it without time-to-live).
struct Lifetime {
  bool forever = true;
  std::chrono::nanoseconds span{0};
  bool operator==(const Lifetime&) const = default;
};

// The lifetime rule: a duration is taken as it is; a text is a duration text ("90s", "1h30m",
// "0") or else a whole number; any other value counts as a whole number (fractions cut). A whole
// number above 0 is that many seconds; 0 or less (or no number) means no expiry.
Lifetime LifetimeOfText(std::string_view text);
Lifetime LifetimeOfValue(const utils::Value& v);
template <class T>
Lifetime LifetimeOf(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (utils::IsNamedType<D>::value && requires { typename D::period; }) {
    return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(v)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LifetimeOfText(std::string_view(v));
  } else if constexpr (std::is_same_v<D, utils::Value>) {
    return LifetimeOfValue(v);
  } else {
    return LifetimeOfValue(utils::Value(v));
  }
}

// The selections of one chain.
struct CacheParams {
  std::vector<std::string> Keys;  // stored names of the entries selected for deletion
  std::vector<std::string> Tags;  // index names of the selected tags ("TAG-USERS")
  std::string Prefix;             // the driver's name prefix
  Lifetime Expired;               // lifetime of the entry written by the next Set
};

// Puts `items` ahead of `pending` and drops repeats, keeping the first occurrence.
void PutAhead(std::vector<std::string>& pending, std::vector<std::string> items);
// The index name of a tag: "TAG-" and the tag in upper case.
std::string IndexName(std::string_view tag);

// Keys live in namespaces that no text of one can reach in another, so that no request can
// pick a page key that lands on a counter or a record. Pages: "page:" and the SHA-256 hex of
// the request's cache text; counters: "count:" and the counter's text; the cached lookups'
// records: "rec:", their tags and their key. Other records use their own fixed texts.
std::string PageKey(std::string_view text);
std::string CounterKey(std::string_view text);

class CacheAPI;

// One step on a counter, done atomically by the driver: parallel steps are never lost.
struct CountRule {
  int64_t limit = 0;  // a counter at or above this is "over" and is not raised
  Lifetime window;    // the lifetime written with a raised counter
  // The lifetime an over counter is given again; none leaves its lifetime as it is.
  std::optional<Lifetime> hold;
  bool raise = true;  // false: only look (an over counter still gets `hold`)
  // A raised counter that was held keeps the lifetime it had: the window then runs from the
  // first step, not from the latest.
  bool keep = false;
  // The lifetime given by the raise that brings the counter to the limit (a lock that starts
  // with that step); none: the raise's usual lifetime.
  std::optional<Lifetime> reached;
};
struct Counted {
  int64_t value = 0;  // after the step (0: no counter)
  bool over = false;  // the counter was at or above the limit; it was not raised
  bool ok = true;     // false: the store could not be reached (nothing is known)
};

// One call chain. It holds the driver it started on, so an action performed later (in a
// background task, say) still runs on that driver even after a rebuild replaced it.
class Chain {
 public:
  Chain(std::shared_ptr<CacheAPI> driver, CacheParams params);

  template <class... K>
  Chain& Key(const K&... keys) {
    return Keys(std::vector<std::string>{std::string(std::string_view(keys))...});
  }
  Chain& Keys(const std::vector<std::string>& keys);
  template <class... T>
  Chain& Tag(const T&... tags) {
    return Tags(std::vector<std::string>{std::string(std::string_view(tags))...});
  }
  Chain& Tags(const std::vector<std::string>& tags);
  template <class T>
  Chain& Expired(const T& value) {
    params_.Expired = LifetimeOf(value);
    return *this;
  }

  // Whether the entry exists and is still valid.
  bool Has(std::string_view key);
  // The stored value, or nothing (null). The Redis driver answers false for an empty key.
  utils::Value Get(std::string_view key);
  // Get without a copy of its own: the stored value read-only (shared with other readers), or
  // null on a miss or for a stored null.
  std::shared_ptr<const utils::Value> GetShared(std::string_view key);
  // The stored value decoded into `out`; false on a miss or when it does not decode.
  template <class T>
  bool Get(std::string_view key, T& out) {
    auto v = GetShared(key);
    if (!v) return false;
    return utils::Codec<T>::from_value(*v, out).ok();
  }
  // Stores the JSON form of `value` with the pending lifetime and adds it to every pending tag.
  template <class T>
  bool Set(std::string_view key, const T& value) {
    if (key.empty()) return false;
    return SetJson(key, utils::Json.Encode(value));
  }
  // Set for a value read from the database after Removals() gave `since`: it is stored only
  // while neither its key nor one of its tags has been deleted since (nor the whole store), so
  // a read that raced a write cannot store what the write's invalidation already dropped.
  // False when it was not stored.
  template <class T>
  bool SetFresh(std::string_view key, const T& value, uint64_t since) {
    if (key.empty()) return false;
    return SetJson(key, utils::Json.Encode(value), &since);
  }
  // Deletes the given and pending keys, then every member of each pending tag and the tag
  // indexes themselves. Always true.
  template <class... K>
  bool Delete(const K&... keys) {
    if constexpr (sizeof...(K) > 0) Key(keys...);
    return DeletePending();
  }
  // Empties the whole store.
  bool Clear();
  // Raises the integer counter under `key` by one unless it is over the rule's limit (a missing
  // or non-integer entry counts as 0), in one step that parallel callers cannot interleave.
  Counted Count(std::string_view key, const CountRule& rule);

  const CacheParams& Params() const { return params_; }

 private:
  bool SetJson(std::string_view key, std::string json, const uint64_t* since = nullptr);
  bool DeletePending();
  void Spend();

  std::shared_ptr<CacheAPI> driver_;
  CacheParams params_;
};

// The interface of the drivers. The selectors and actions below start a fresh chain (an action
// called on the driver itself acts with empty selections); what a driver implements is the
// storage part.
class CacheAPI : public std::enable_shared_from_this<CacheAPI> {
 public:
  virtual ~CacheAPI() = default;

  template <class... K>
  Chain Key(const K&... keys) {
    auto c = Start();
    c.Key(keys...);
    return c;
  }
  Chain Keys(const std::vector<std::string>& keys);
  template <class... T>
  Chain Tag(const T&... tags) {
    auto c = Start();
    c.Tag(tags...);
    return c;
  }
  Chain Tags(const std::vector<std::string>& tags);
  template <class T>
  Chain Expired(const T& value) {
    auto c = Start();
    c.Expired(value);
    return c;
  }
  bool Has(std::string_view key) { return Start().Has(key); }
  utils::Value Get(std::string_view key) { return Start().Get(key); }
  std::shared_ptr<const utils::Value> GetShared(std::string_view key) { return Start().GetShared(key); }
  template <class T>
  bool Get(std::string_view key, T& out) {
    return Start().Get(key, out);
  }
  template <class T>
  bool Set(std::string_view key, const T& value) {
    return Start().Set(key, value);
  }
  template <class... K>
  bool Delete(const K&... keys) {
    return Start().Delete(keys...);
  }
  bool Clear() { return Start().Clear(); }
  Counted Count(std::string_view key, const CountRule& rule) { return Start().Count(key, rule); }

  // A new chain: this driver's prefix and default lifetime, no keys, no tags.
  Chain Start();
  // The stored name of a key.
  virtual std::string Name(std::string_view key) const = 0;
  const CacheParams& Defaults() const { return defaults_; }

  // ---- the storage part, called by Chain ----
  virtual bool Exists(std::string_view key) = 0;
  virtual utils::Value Fetch(std::string_view key) = 0;
  // Fetch, shared read-only; null for a null value. A driver that keeps values decoded answers
  // without a copy.
  virtual std::shared_ptr<const utils::Value> FetchShared(std::string_view key);
  // `json` is the JSON text of the value; the key is not empty.
  virtual bool Store(const CacheParams& p, std::string_view key, const std::string& json) = 0;
  virtual void Remove(const CacheParams& p) = 0;
  virtual bool Flush() = 0;
  // Chain::Count's step; the key is not empty.
  virtual Counted Counter(std::string_view key, const CountRule& rule) = 0;

  // A driver that several processes share keeps what deletions dropped in the store itself,
  // since no process sees another's deletions: its marks (the `since` of Chain::SetFresh, with
  // kSharedMark set) come from the store, and StoreIfFresh stores, in one step on the store,
  // only while neither the key nor one of the tags was deleted after the mark, by any process.
  // The other drivers keep the in-process rule and answer false to Shared().
  virtual bool Shared() const { return false; }
  // A mark no older than any deletion this process has seen done. A wait point when it has
  // to ask the store.
  virtual uint64_t Mark() { return 0; }
  // `since` is a mark without kSharedMark.
  virtual bool StoreIfFresh(const CacheParams&, std::string_view, const std::string&, uint64_t) { return false; }
  // The database reads the processes sharing this store hold in it (db/shared.h); null for a
  // driver of one process, whose reads are held in its memory.
  virtual std::shared_ptr<db::SharedStore> SharedReads() { return nullptr; }

 protected:
  CacheParams defaults_;  // prefix and default lifetime; fixed after Init
};

// Counts the writes, deletions and flushes of every chain and every change of driver, each
// counted once it is done. A reader that sees the same count before and after its own reads
// knows that nothing was changed through this process in between.
uint64_t Writes();
// The mark taken before a read whose value is then stored with Chain::SetFresh: on the file
// driver, the count of the deletions, flushes and changes of driver of this process; on a
// shared driver (Redis), the deletion count of the store itself with kSharedMark set, so that
// the deletions of every process sharing it are seen. A mark of one kind is never fresh on a
// driver of the other kind.
uint64_t Removals();
inline constexpr uint64_t kSharedMark = uint64_t(1) << 63;
// Counts the deletions of this process that drop the setting rows' entries (their tag
// "config", which every writer of a setting row drops, or everything): each is counted when it
// begins and again when it is done, so a value read while the count stood still is no older
// than the latest of them.
uint64_t SettingDrops();
// Counts the deletions of this process that drop the cached permission rules or groups (their
// tags "auth-rules" and "auth-group", which their writers drop after the database write, or
// everything), each when it begins: rights read from the database while the count stood still
// are no older than the latest of those writes.
uint64_t RightsDrops();

// The two points of a fresh store (Chain::SetFresh) where tests pause it to force an order
// with a deletion: after its first check and after the driver stored the value.
enum class FreshStep { kChecked, kStored };
using FreshPause = void (*)(FreshStep);
// Tests only: `pause` runs at each point of every fresh store; null removes it.
void SetFreshPause(FreshPause pause);

// The current driver, replaced in one step by a rebuild. Each use takes its own copy of the
// pointer, so a call that has started finishes on the driver it started with; every request
// asks for it, so it is published to the request threads (utils::Published: no shared count).
class CacheHolder {
 public:
  // The current driver; throws std::logic_error before the service has been started.
  std::shared_ptr<CacheAPI> Load() const;
  // The current driver, or null before the service has been started.
  std::shared_ptr<CacheAPI> TryLoad() const { return p_.load(); }
  void Store(std::shared_ptr<CacheAPI> driver);
  std::shared_ptr<CacheAPI> operator->() const { return Load(); }
  explicit operator bool() const { return p_.load() != nullptr; }

 private:
  utils::Published<CacheAPI> p_;
};
inline CacheHolder Cache;

// Builds the driver from the `cache` section of the environment settings and builds a new one
// whenever that section's hash changes.
class DriverBuilder {
 public:
  // The hash of the section the current driver was built from.
  std::string Hash() const;
  // Builds and publishes the driver named by `engine` ("file" or "redis"). Another value keeps
  // the current driver; with none yet, the file driver is used (and a warning logged), so the
  // service never runs without a cache.
  void Init();
  // Re-reads the settings; rebuilds only when the section's hash differs.
  void Watcher();

 private:
  mutable std::mutex mu_;
  std::string hash_;
};
inline DriverBuilder CacheBuilder;

}  // namespace cache
