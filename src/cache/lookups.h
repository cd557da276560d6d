#pragma once
// Cached reads of small, often-read tables: setting rows, IP lists, API keys, permission rules
// and user levels. A hit decodes the cached JSON into the typed record; a miss reads the main
// database, answers at once and stores the result (an empty one too) in a background task.
// Writes of these tables elsewhere drop the class's tag, which empties its entries.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "model/auth.h"
#include "model/config.h"
#include "model/records.h"
#include "model/users.h"
#include "utils/background.h"
#include "utils/error.h"
#include "utils/loose.h"
#include "utils/log_hook.h"

namespace cache {

// Sum32 of the tags joined with ",", followed by the key (no separator).
std::string CacheNameOf(const std::vector<std::string>& tags, std::string_view key);

// The format with its first placeholder ("%s", "%d" or "%v") replaced by the value.
std::string FillKey(std::string_view format, std::string_view value);

// The current driver, or null before the service has been started (then every read misses
// and nothing is stored).
std::shared_ptr<CacheAPI> Driver();

// Read-through: a valid hit decoded into T is returned; a hit that does not decode (or ends
// between the test and the read) is answered by `load`. A miss calls `load` and stores its result in the background with
// the chain `store` (tags and lifetime chosen by the caller, before the task starts).
// `accept` rejects a decoded hit (a different record under a colliding stored name); the
// caller's `load` then answers instead, and nothing is stored.
template <class T, class Load, class Accept>
T ReadThrough(const std::string& key, const std::vector<std::string>& tags, bool forever, Load&& load,
              Accept&& accept) {
  auto c = Driver();
  if (c && c->Has(key)) {
    T out{};
    // an entry of another shape under a colliding stored name is no answer
    if (c->Get(key, out) && accept(out)) return out;
    return load();
  }
  T out = load();
  if (c) {
    auto chain = c->Tags(tags);
    if (forever) chain.Expired(0);
    utils::Background.Go([chain = std::move(chain), key, copy = out]() mutable { chain.Set(key, copy); });
  }
  return out;
}
template <class T, class Load>
T ReadThrough(const std::string& key, const std::vector<std::string>& tags, bool forever, Load&& load) {
  return ReadThrough<T>(key, tags, forever, std::forward<Load>(load), [](const T&) { return true; });
}

// Setting rows.
class ConfigClass {
 public:
  const std::vector<std::string> Tags{"config"};
  const std::string TakeNo = "take&no=%s";

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // The row with key `no` (cached without expiry) as a generic row.
  model::Config Row(const std::string& no) const;
  // Fills the row target from the row's JSON and the payload target from its `json` member; a
  // missing row leaves the payload target as it was.
  template <class P, class R>
  void Get(const std::string& no, P& payload, R& row) const {
    model::Config c = Row(no);
    if (auto e = utils::Json.Unmarshal(c, row); !e.ok())
      utils::LogWarn("setting row unreadable", utils::Map{{"no", no}, {"error", e.message()}});
    if (c.Json.is_null()) return;
    if (auto e = utils::Json.Unmarshal(c.Json, payload); !e.ok())
      utils::LogWarn("setting payload unreadable", utils::Map{{"no", no}, {"error", e.message()}});
  }
  std::pair<model::ConfigSignInUpJson, model::Config> GetSignInUp() const;
  // The `mode` of the IPS row as stored (empty when the row is missing) and the row.
  std::pair<std::string, model::Config> GetIps() const;
  std::pair<model::ConfigSystemSafetyApiJson, model::Config> GetSafetyApi() const;
  // Replaces the payload of the QUEN row (made when missing), saves it and drops every cached
  // setting row.
  utils::Error SetQuen(const model::ConfigQuenJson& payload) const;
};
inline const ConfigClass Config;

// IP black and white lists.
class IpsClass {
 public:
  const std::vector<std::string> Tags{"ips"};

  // The distinct, non-empty addresses of the rows of a bind type ("black", "white"); validity
  // times are not applied here.
  std::vector<std::string> GetBindType(const utils::Value& bind_type) const;
  // The first row with this address and bind type; an empty row when none.
  model::Ips GetClientIp(const utils::Value& ip, const utils::Value& bind_type) const;
};
inline const IpsClass Ips;

// API keys.
class ApiKeysClass {
 public:
  const std::vector<std::string> Tags{"api-keys"};
  const std::string Key = "[GET]/api/api-keys/column[value]";

  // Every key value. Read from the cache only when the API cache is switched on; the list read
  // from the database is stored (without expiry) in the calling task either way.
  std::vector<std::string> GetKeys() const;
  // Whether `presented` is exactly one of the keys (compared in constant time per key).
  bool Valid(std::string_view presented) const;
};
inline const ApiKeysClass ApiKeys;

// Permission rules.
class AuthRulesClass {
 public:
  const std::vector<std::string> Tags{"auth-rules"};

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // Every rule in database order (cached without expiry).
  std::vector<model::AuthRules> Find() const;
  // The rule of method (upper-cased) and route (lower-cased): from the cached list, else from
  // the database (a found row makes the next Find read the list again). Empty when none.
  model::AuthRules Take(std::string_view method, std::string_view route) const;
};
inline const AuthRulesClass AuthRules;

// User levels.
class UsersLevelClass {
 public:
  const std::vector<std::string> Tags{"users-level"};

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // Every level in database order (cached without expiry).
  std::vector<model::UsersLevel> Find() const;
  // Walking the levels in stored order: each level whose threshold exp has met becomes the
  // current one; the first above exp is the next one and ends the walk.
  model::UsersLevelItems GetBetweenByExp(int64_t exp) const;
  static model::UsersLevelItems Between(const std::vector<model::UsersLevel>& levels, int64_t exp);
};
inline const UsersLevelClass UsersLevel;

}  // namespace cache
