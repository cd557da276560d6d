#include "cache/cache.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "cache/drivers.h"
#include "core/env.h"
#include "core/log.h"
#include "db/shared.h"
#include "utils/hash.h"
#include "utils/wait.h"
#include "utils/mutex.h"

namespace cache {

// ---- lifetimes ----

Lifetime LifetimeOfText(std::string_view text) {
  int64_t ns = 0;
  if (utils::detail::ParseDurationText(text, ns).ok()) return {false, std::chrono::nanoseconds(ns)};
  int64_t n = utils::cast::TextToInt64(text);
  if (n > 0) return {false, std::chrono::seconds(n)};
  return {};
}

Lifetime LifetimeOfValue(const utils::Value& v) {
  if (v.is_string()) return LifetimeOfText(std::string_view(v.get_string()));
  int64_t n = utils::cast::Int64(v);
  if (n > 0) return {false, std::chrono::seconds(n)};
  return {};
}

// ---- selections ----

void PutAhead(std::vector<std::string>& pending, std::vector<std::string> items) {
  items.insert(items.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  std::unordered_set<std::string> seen;
  pending.clear();
  for (auto& s : items)
    if (seen.insert(s).second) pending.push_back(std::move(s));
}

std::string PageKey(std::string_view text) { return "page:" + utils::Hash.Sha256(text); }
std::string CounterKey(std::string_view text) { return "count:" + std::string(text); }

std::string IndexName(std::string_view tag) {
  std::string out = "TAG-";
  out.reserve(4 + tag.size());
  for (char c : tag) out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return out;
}

// ---- chains ----

namespace {
std::atomic<uint64_t> g_writes{0};
void Wrote() { g_writes.fetch_add(1, std::memory_order_release); }

// What each deletion dropped, stamped with the deletion count, so that a store of a value read
// before it can tell whether the value may be older than the drop. A deletion records its names
// before it removes them; a fresh store checks its own key and tags before it stores and again
// after. If the deletion's record came before the second check, the store takes its entry
// back; if after, the store was complete before the record, and the removal that follows the
// record deletes it. No lock is held across a driver's I/O, so a deletion never waits for the
// stores in flight. Deletions elsewhere cost the fill nothing.
utils::Mutex g_dropped_mu;
std::atomic<uint64_t> g_removals{0};
std::unordered_map<std::string, uint64_t> g_dropped;  // stored name of a key or tag index -> stamp
uint64_t g_all_dropped = 0;                            // a flush or a change of driver
constexpr size_t kMaxDropped = 65536;

void RecordDrop(const CacheParams* p) {
  utils::MutexLock lk(g_dropped_mu);
  uint64_t stamp = g_removals.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Forgetting the names is safe when it counts as a drop of everything.
  if (!p || g_dropped.size() + p->Keys.size() + p->Tags.size() > kMaxDropped) {
    g_dropped.clear();
    g_all_dropped = stamp;
    return;
  }
  for (const auto& k : p->Keys) g_dropped[k] = stamp;
  for (const auto& t : p->Tags) g_dropped[t] = stamp;
}

// Whether a value read after `since` may still be stored under `name` with `tags`.
bool FreshLocked(const std::vector<std::string>& tags, const std::string& name, uint64_t since) {
  if (g_all_dropped > since) return false;
  auto newer = [since](const std::string& n) {
    auto it = g_dropped.find(n);
    return it != g_dropped.end() && it->second > since;
  };
  if (newer(name)) return false;
  for (const auto& t : tags)
    if (newer(t)) return false;
  return true;
}

// The fresh stores between their first check and their last. Between a store landing and its
// taking back, the entry it put there is a value from before a drop: a read of that name then
// misses, so that a read after a write never sees what the write dropped.
struct InFlight {
  std::vector<std::string> tags;
  uint64_t since = 0;
};
std::unordered_multimap<std::string, InFlight> g_in_flight GUARDED_BY(g_dropped_mu);  // by stored name
std::atomic<size_t> g_in_flight_n{0};                        // its size, read without the lock

// Whether a store in flight under `name` is to be taken back: what is under the name now is
// no answer.
bool Doomed(const CacheAPI& driver, std::string_view key) {
  // the stored name is only worked out while some store is in flight
  if (g_in_flight_n.load(std::memory_order_acquire) == 0) return false;
  std::string name = driver.Name(key);
  utils::MutexLock lk(g_dropped_mu);
  auto [from, to] = g_in_flight.equal_range(name);
  for (auto it = from; it != to; ++it)
    if (!FreshLocked(it->second.tags, name, it->second.since)) return true;
  return false;
}

std::atomic<FreshPause> g_fresh_pause{nullptr};  // tests only

std::atomic<uint64_t> g_setting_drops{0};
// Whether a deletion drops the setting rows' entries (null: everything).
bool DropsSettings(const CacheParams* p) {
  if (!p) return true;
  static const std::string index = IndexName("config");
  for (const auto& t : p->Tags)
    if (t == index) return true;
  return false;
}
void SettingDropped() { g_setting_drops.fetch_add(1, std::memory_order_acq_rel); }

std::atomic<uint64_t> g_rights_drops{0};
// Whether a deletion drops the cached permission rules or groups (null: everything).
bool DropsRights(const CacheParams* p) {
  if (!p) return true;
  static const std::string rules = IndexName("auth-rules"), groups = IndexName("auth-group");
  for (const auto& t : p->Tags)
    if (t == rules || t == groups) return true;
  return false;
}
void RightsDropped() { g_rights_drops.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

void SetFreshPause(FreshPause pause) { g_fresh_pause.store(pause, std::memory_order_release); }

uint64_t Writes() { return g_writes.load(std::memory_order_acquire); }
uint64_t Removals() {
  if (auto d = Cache.TryLoad(); d && d->Shared()) return d->Mark() | kSharedMark;
  return g_removals.load(std::memory_order_acquire);
}
uint64_t SettingDrops() { return g_setting_drops.load(std::memory_order_acquire); }
uint64_t RightsDrops() { return g_rights_drops.load(std::memory_order_acquire); }

Chain::Chain(std::shared_ptr<CacheAPI> driver, CacheParams params)
    : driver_(std::move(driver)), params_(std::move(params)) {}

Chain& Chain::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& k : keys) names.push_back(driver_->Name(k));
  PutAhead(params_.Keys, std::move(names));
  return *this;
}

Chain& Chain::Tags(const std::vector<std::string>& tags) {
  std::vector<std::string> names;
  names.reserve(tags.size());
  for (const auto& t : tags) names.push_back(IndexName(t));
  PutAhead(params_.Tags, std::move(names));
  return *this;
}

void Chain::Spend() { params_ = driver_->Defaults(); }

bool Chain::Has(std::string_view key) {
  utils::WaitPoint();
  if (key.empty()) return false;
  if (Doomed(*driver_, key)) return false;
  return driver_->Exists(key);
}

utils::Value Chain::Get(std::string_view key) {
  utils::WaitPoint();
  if (Doomed(*driver_, key)) return nullptr;
  return driver_->Fetch(key);
}

std::shared_ptr<const utils::Value> Chain::GetShared(std::string_view key) {
  utils::WaitPoint();
  if (Doomed(*driver_, key)) return nullptr;
  return driver_->FetchShared(key);
}

bool Chain::SetJson(std::string_view key, std::string json, const uint64_t* since) {
  utils::WaitPoint();
  // A value without a JSON form (NaN, say) cannot be stored.
  if (json.empty()) return false;
  if (!since) {
    bool ok = driver_->Store(params_, key, json);
    Wrote();
    Spend();
    return ok;
  }
  bool shared_mark = (*since & kSharedMark) != 0;
  if (shared_mark != driver_->Shared()) {
    // a mark taken on a driver of the other kind says nothing about this one's deletions
    Spend();
    return false;
  }
  if (shared_mark) {
    bool ok = driver_->StoreIfFresh(params_, key, json, *since & ~kSharedMark);
    Wrote();
    Spend();
    return ok;
  }
  std::string name = driver_->Name(key);
  std::unordered_multimap<std::string, InFlight>::iterator mine;
  {
    utils::MutexLock lk(g_dropped_mu);
    if (!FreshLocked(params_.Tags, name, *since)) {
      Spend();
      return false;
    }
    mine = g_in_flight.emplace(name, InFlight{params_.Tags, *since});
    g_in_flight_n.fetch_add(1, std::memory_order_acq_rel);
  }
  FreshPause pause = g_fresh_pause.load(std::memory_order_acquire);
  if (pause) pause(FreshStep::kChecked);
  bool ok = driver_->Store(params_, key, json);
  if (pause) pause(FreshStep::kStored);
  bool fresh = false;
  {
    utils::MutexLock lk(g_dropped_mu);
    fresh = FreshLocked(params_.Tags, name, *since);
  }
  if (ok && !fresh) {
    // a deletion of its names began while it was being stored
    CacheParams own = driver_->Defaults();
    own.Keys = {name};
    own.Tags.clear();
    driver_->Remove(own);
    ok = false;
  }
  {
    utils::MutexLock lk(g_dropped_mu);
    g_in_flight.erase(mine);
    g_in_flight_n.fetch_sub(1, std::memory_order_acq_rel);
  }
  Wrote();
  Spend();
  return ok;
}

bool Chain::DeletePending() {
  utils::WaitPoint();
  bool settings = DropsSettings(&params_);
  if (settings) SettingDropped();
  if (DropsRights(&params_)) RightsDropped();
  RecordDrop(&params_);
  driver_->Remove(params_);
  if (settings) SettingDropped();
  Wrote();
  Spend();
  return true;
}

bool Chain::Clear() {
  utils::WaitPoint();
  SettingDropped();
  RightsDropped();
  RecordDrop(nullptr);
  bool ok = driver_->Flush();
  SettingDropped();
  Wrote();
  Spend();
  return ok;
}

Counted Chain::Count(std::string_view key, const CountRule& rule) {
  utils::WaitPoint();
  Spend();
  if (key.empty()) return {0, false, false};
  // Counters are read by no memo, so they do not count as writes.
  return driver_->Counter(key, rule);
}

Chain CacheAPI::Start() { return Chain(shared_from_this(), defaults_); }

std::shared_ptr<const utils::Value> CacheAPI::FetchShared(std::string_view key) {
  utils::Value v = Fetch(key);
  if (v.is_null()) return nullptr;
  return std::make_shared<const utils::Value>(std::move(v));
}

Chain CacheAPI::Keys(const std::vector<std::string>& keys) {
  auto c = Start();
  c.Keys(keys);
  return c;
}

Chain CacheAPI::Tags(const std::vector<std::string>& tags) {
  auto c = Start();
  c.Tags(tags);
  return c;
}

// ---- the current driver ----

std::shared_ptr<CacheAPI> CacheHolder::Load() const {
  auto p = p_.load();
  if (!p) throw std::logic_error("the cache is used before it was started");
  return p;
}

void CacheHolder::Store(std::shared_ptr<CacheAPI> driver) {
  SettingDropped();
  RightsDropped();
  RecordDrop(nullptr);
  db::SetShared(driver ? driver->SharedReads() : nullptr);
  p_.store(std::move(driver));
  SettingDropped();
  Wrote();
}

std::string DriverBuilder::Hash() const {
  std::lock_guard lk(mu_);
  return hash_;
}

void DriverBuilder::Init() {
  std::lock_guard lk(mu_);
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.Cache = conf.Cache; });
  hash_ = conf.Cache.Hash;
  const auto& engine = conf.Cache.Engine;
  if (engine == "redis") {
    auto d = std::make_shared<RedisClass>();
    d->Init(conf.Cache.Redis);
    Cache.Store(std::move(d));
    return;
  }
  if (engine != "file") {
    if (Cache) return;
    core::Log.Warn({{"engine", engine}}, "unknown cache engine; using the file cache");
  }
  auto d = std::make_shared<FileClass>();
  d->Init(conf.Cache.File);
  Cache.Store(std::move(d));
}

void DriverBuilder::Watcher() {
  auto conf = core::Env.Get();
  core::Env.Adopt([&](core::types::EnvConfig& c) { c.Cache = conf.Cache; });
  if (Hash() == conf.Cache.Hash) return;
  Init();
}

}  // namespace cache
