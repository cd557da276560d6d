#pragma once
// Cached reads of small, often-read tables: setting rows, IP lists, API keys, permission rules
// and user levels. A hit decodes the cached JSON into the typed record; a miss reads the main
// database, answers at once and stores the result (an empty one too) in a background task. A
// failed read is the caller's error and is never stored.
// Writes of these tables elsewhere drop the class's tag, which empties its entries.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "model/auth.h"
#include "model/config.h"
#include "model/ips.h"
#include "model/users.h"
#include "utils/background.h"
#include "utils/error.h"
#include "utils/log_hook.h"
#include "utils/loose.h"

namespace cache {

// The record key of a lookup: "rec:", the tags joined with ",", "|" and the key.
std::string CacheNameOf(const std::vector<std::string>& tags, std::string_view key);

// The format with its first placeholder ("%s", "%d" or "%v") replaced by the value.
std::string FillKey(std::string_view format, std::string_view value);

// The current driver, or null before the service has been started (then every read misses
// and nothing is stored).
std::shared_ptr<CacheAPI> Driver();

// Read-through: a valid hit decoded into T is the answer; a hit that does not decode (or ends
// between the test and the read) is answered by `load`, an `utils::Error(T&)`. A miss calls
// `load` and, when it succeeds, stores its result in the background (unless its key or one
// of its tags was deleted meanwhile: see Chain::SetFresh) with the chain `store`
// (tags and lifetime chosen by the caller, before the task starts). A failed load stores
// nothing and is the answer, so a database that is back is read again by the next call; only
// what was really read (an empty result too) is kept. `accept` rejects a decoded hit (a
// different record under a colliding stored name); `load` then answers, and nothing is stored.
template <class T, class Load, class Accept>
utils::Error ReadThrough(const std::string& key, const std::vector<std::string>& tags, bool forever, T& out,
                         Load&& load, Accept&& accept) {
  auto c = Driver();
  if (c) {
    // the entry first: a hit costs one read, not a look for it and then the read
    T hit{};
    if (c->Get(key, hit) && accept(hit)) {
      out = std::move(hit);
      return {};
    }
    // an entry of another shape under a colliding stored name is no answer, and stays
    if (c->Has(key)) {
      out = T{};
      return load(out);
    }
  }
  out = T{};
  uint64_t since = Removals();
  if (auto e = load(out); !e.ok()) {
    out = T{};
    return e;
  }
  if (c) {
    auto chain = c->Tags(tags);
    if (forever) chain.Expired(0);
    utils::Background.Go(
        [chain = std::move(chain), key, copy = out, since]() mutable { chain.SetFresh(key, copy, since); });
  }
  return {};
}
template <class T, class Load>
utils::Error ReadThrough(const std::string& key, const std::vector<std::string>& tags, bool forever, T& out,
                         Load&& load) {
  return ReadThrough<T>(key, tags, forever, out, std::forward<Load>(load), [](const T&) { return true; });
}

// Setting rows.
class ConfigClass {
 public:
  const std::vector<std::string> Tags{"config"};
  const std::string TakeNo = "take&no=%s";

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // The row with key `no` (cached without expiry) as a generic row; a missing row is the empty
  // row under that key.
  utils::Error Row(const std::string& no, model::Config& out) const;
  // Fills the row target from the row's JSON and the payload target from its `json` member; a
  // missing row leaves the payload target as it was. A failed read is the error and leaves both
  // targets as they were.
  template <class P, class R>
  utils::Error Read(const std::string& no, P& payload, R& row) const {
    model::Config c;
    if (auto e = Row(no, c); !e.ok()) return e;
    if (auto e = utils::Json.Unmarshal(c, row); !e.ok())
      utils::LogWarn("setting row unreadable", utils::Map{{"no", no}, {"error", e.message()}});
    if (c.Json.is_null()) return {};
    if (auto e = utils::Json.Unmarshal(c.Json, payload); !e.ok())
      utils::LogWarn("setting payload unreadable", utils::Map{{"no", no}, {"error", e.message()}});
    return {};
  }
  // Read for the settings whose defaults stand in when the row cannot be read: the failure is
  // logged (and not cached: the next call reads again).
  template <class P, class R>
  void Get(const std::string& no, P& payload, R& row) const {
    if (auto e = Read(no, payload, row); !e.ok())
      utils::LogError("setting row not read", utils::Map{{"no", no}, {"error", e.message()}});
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
  utils::Error GetBindType(const utils::Value& bind_type, std::vector<std::string>& out) const;
  // The first row with this address and bind type; an empty row when none.
  utils::Error GetClientIp(const utils::Value& ip, const utils::Value& bind_type, model::Ips& out) const;
};
inline const IpsClass Ips;

// API keys.
class ApiKeysClass {
 public:
  const std::vector<std::string> Tags{"api-keys"};
  const std::string Key = "[GET]/api/api-keys/column[value]";

  // Every key value. Read from the cache only when the API cache is switched on; the list read
  // from the database is stored (without expiry) in the calling task either way.
  utils::Error GetKeys(std::vector<std::string>& out) const;
  // Whether `presented` is exactly one of the keys (compared in constant time per key).
  utils::Error Valid(std::string_view presented, bool& valid) const;
};
inline const ApiKeysClass ApiKeys;

// Permission rules.
class AuthRulesClass {
 public:
  const std::vector<std::string> Tags{"auth-rules"};

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // Every rule in database order (cached without expiry).
  utils::Error Find(std::vector<model::AuthRules>& out) const;
  // The rule of method (upper-cased) and route (lower-cased): from the cached list, else from
  // the database (a found row makes the next Find read the list again). Empty when none.
  utils::Error Take(std::string_view method, std::string_view route, model::AuthRules& out) const;
};
inline const AuthRulesClass AuthRules;

// User levels.
class UsersLevelClass {
 public:
  const std::vector<std::string> Tags{"users-level"};

  std::string CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }
  // Every level by exp, then id (cached without expiry).
  utils::Error Find(std::vector<model::UsersLevel>& out) const;
  // Walking the levels in that order: each level whose threshold exp has met becomes the
  // current one; the first above exp is the next one and ends the walk.
  utils::Error GetBetweenByExp(int64_t exp, model::UsersLevelItems& out) const;
  static model::UsersLevelItems Between(const std::vector<model::UsersLevel>& levels, int64_t exp);
};
inline const UsersLevelClass UsersLevel;

}  // namespace cache
