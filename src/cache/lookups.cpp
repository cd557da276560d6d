#include "cache/lookups.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <unordered_set>

#include "core/env.h"
#include "model/api_keys.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace cache {

namespace {

using utils::Value;

// The main database, or the error of having none.
utils::Error Main(db::DB& d) {
  d = model::Client();
  return d ? utils::Error{} : utils::Error("no database connection");
}

// Every row of a table in database order.
template <db::Model T>
utils::Error AllRows(std::vector<T>& rows) {
  rows.clear();
  db::DB d;
  if (auto e = Main(d); !e.ok()) return e;
  return db::Query<T>(d).Order("id").Find(rows);
}

}  // namespace

std::string CacheNameOf(const std::vector<std::string>& tags, std::string_view key) {
  std::string joined;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ',';
    joined += tags[i];
  }
  return "rec:" + joined + "|" + std::string(key);
}

std::string FillKey(std::string_view format, std::string_view value) {
  std::string out(format);
  for (std::size_t at = out.find('%'); at != std::string::npos && at + 1 < out.size(); at = out.find('%', at + 1)) {
    char verb = out[at + 1];
    if (verb == 's' || verb == 'd' || verb == 'v') {
      out.replace(at, 2, value);
      break;
    }
  }
  return out;
}

std::shared_ptr<CacheAPI> Driver() { return Cache.TryLoad(); }

// ---- setting rows ----

utils::Error ConfigClass::Row(const std::string& no, model::Config& out) const {
  // The stored row always carries its key (a missing one too), so that an entry of another key
  // under a colliding stored name (an address chosen by a client, say) is never taken for it.
  return ReadThrough<model::Config>(
      CacheName(FillKey(TakeNo, no)), Tags, true, out,
      [&](model::Config& row) {
        db::DB d;
        if (auto e = Main(d); !e.ok()) return e;
        if (auto e = db::Query<model::Config>(d).Eq("no", Value(no)).First(row); !e.ok()) {
          if (!db::IsNotFound(e)) return e;
          row = model::Config{};
        }
        row.No = no;
        return utils::Error{};
      },
      [&](const model::Config& row) { return row.No == no; });
}

std::pair<model::ConfigSignInUpJson, model::Config> ConfigClass::GetSignInUp() const {
  std::pair<model::ConfigSignInUpJson, model::Config> out;
  Get("SIGN_IN_UP", out.first, out.second);
  return out;
}

std::pair<std::string, model::Config> ConfigClass::GetIps() const {
  model::ConfigIpsJson payload;
  model::Config row;
  Get("IPS", payload, row);
  return {payload.Mode, row};
}

std::pair<model::ConfigSystemSafetyApiJson, model::Config> ConfigClass::GetSafetyApi() const {
  std::pair<model::ConfigSystemSafetyApiJson, model::Config> out;
  Get("SYSTEM_SAFETY_API", out.first, out.second);
  return out;
}

utils::Error ConfigClass::SetQuen(const model::ConfigQuenJson& payload) const {
  auto d = model::Client();
  if (!d) return utils::Error("no database connection");
  model::Config row;
  if (auto e = db::Query<model::Config>(d).Eq("no", Value("QUEN")).First(row); !e.ok() && !db::IsNotFound(e)) return e;
  // A missing row is made under its key, so that readers find it.
  if (row.No.empty()) row.No = "QUEN";
  row.Json = model::ToValue(payload);
  auto err = db::Save(d, row);
  if (auto c = Driver()) c->Tags(Tags).Delete(CacheName(FillKey(TakeNo, "QUEN")));
  return err;
}

// ---- IP lists ----

utils::Error IpsClass::GetBindType(const Value& bind_type, std::vector<std::string>& out) const {
  std::string key = FillKey("[GET][ips][%s]", utils::FormatV(bind_type));
  return ReadThrough<std::vector<std::string>>(key, Tags, false, out, [&](std::vector<std::string>& ips) {
    std::vector<model::Ips> rows;
    db::DB d;
    if (auto e = Main(d); !e.ok()) return e;
    if (auto e = db::Query<model::Ips>(d).Eq("bind_type", bind_type).Order("id").Find(rows); !e.ok()) return e;
    std::unordered_set<std::string> seen;
    for (const auto& r : rows)
      if (!r.Ip.empty() && seen.insert(r.Ip).second) ips.push_back(r.Ip);
    return utils::Error{};
  });
}

utils::Error IpsClass::GetClientIp(const Value& ip, const Value& bind_type, model::Ips& out) const {
  std::string ip_text = utils::FormatV(ip);
  std::string type_text = utils::FormatV(bind_type);
  std::string key = "[GET][ips=" + ip_text + "][" + type_text + "]";
  // The stored row always names the address and bind type it answers for (an empty row too),
  // so that an entry of another address under a colliding stored name is never taken.
  auto e = ReadThrough<model::Ips>(
      key, Tags, false, out,
      [&](model::Ips& r) {
        db::DB d;
        if (auto e = Main(d); !e.ok()) return e;
        if (auto e = db::Query<model::Ips>(d).Eq("ip", ip).Eq("bind_type", bind_type).First(r); !e.ok()) {
          if (!db::IsNotFound(e)) return e;
          r = model::Ips{};
        }
        r.Ip = ip_text;
        r.BindType = type_text;
        return utils::Error{};
      },
      [&](const model::Ips& r) { return r.Ip == ip_text && r.BindType == type_text; });
  if (!e.ok() || out.Id == 0) out = model::Ips{};
  return e;
}

// ---- API keys ----

utils::Error ApiKeysClass::GetKeys(std::vector<std::string>& out) const {
  out.clear();
  auto c = Driver();
  if (c && core::Env.Read([](const auto& e) { return e.Cache.Api; })) {
    if (c->Get(Key, out)) return {};
    out.clear();  // a missing entry, or one that does not decode, is read again
  }
  uint64_t since = Removals();
  std::vector<model::ApiKeys> rows;
  if (auto e = AllRows(rows); !e.ok()) return e;
  for (const auto& r : rows) out.push_back(r.Value_);
  // kept for good, so never a list that a key's write dropped while it was being read
  if (c) c->Tags(Tags).Expired(0).SetFresh(Key, out, since);
  return {};
}

utils::Error ApiKeysClass::Valid(std::string_view presented, bool& valid) const {
  valid = false;
  std::vector<std::string> keys;
  if (auto e = GetKeys(keys); !e.ok()) return e;
  if (presented.empty()) return {};
  for (const auto& k : keys)
    if (k.size() == presented.size() && CRYPTO_memcmp(k.data(), presented.data(), k.size()) == 0) valid = true;
  return {};
}

// ---- permission rules ----

utils::Error AuthRulesClass::Find(std::vector<model::AuthRules>& out) const {
  return ReadThrough<std::vector<model::AuthRules>>(CacheName("find"), Tags, true, out,
                                                    [](auto& rows) { return AllRows(rows); });
}

utils::Error AuthRulesClass::Take(std::string_view method, std::string_view route, model::AuthRules& out) const {
  out = model::AuthRules{};
  std::string m = utils::ToUpper(method);
  std::string r = utils::ToLower(route);
  std::vector<model::AuthRules> rules;
  if (auto e = Find(rules); !e.ok()) return e;
  for (auto& rule : rules)
    if (rule.Method_ == m && rule.Route == r) {
      out = std::move(rule);
      return {};
    }
  model::AuthRules row;
  db::DB d;
  if (auto e = Main(d); !e.ok()) return e;
  if (auto e = db::Query<model::AuthRules>(d).Eq("method", Value(m)).Eq("route", Value(r)).First(row); !e.ok())
    return db::IsNotFound(e) ? utils::Error{} : e;
  if (row.Id > 0) {
    if (auto c = Driver()) {
      auto chain = c->Start();
      std::string key = CacheName("find");
      utils::Background.Go([chain = std::move(chain), key]() mutable { chain.Delete(key); });
    }
  }
  out = std::move(row);
  return {};
}

// ---- user levels ----

utils::Error UsersLevelClass::Find(std::vector<model::UsersLevel>& out) const {
  // by threshold: the walk of Between needs ascending exp, and levels may be added in any order
  return ReadThrough<std::vector<model::UsersLevel>>(CacheName("find"), Tags, true, out, [](auto& rows) {
    rows.clear();
    db::DB d;
    if (auto e = Main(d); !e.ok()) return e;
    return db::Query<model::UsersLevel>(d).Order("exp").Order("id").Find(rows);
  });
}

utils::Error UsersLevelClass::GetBetweenByExp(int64_t exp, model::UsersLevelItems& out) const {
  out = {};
  std::vector<model::UsersLevel> levels;
  if (auto e = Find(levels); !e.ok()) return e;
  out = Between(levels, exp);
  return {};
}

model::UsersLevelItems UsersLevelClass::Between(const std::vector<model::UsersLevel>& levels, int64_t exp) {
  model::UsersLevelItems out;
  for (const auto& level : levels) {
    if (exp >= level.Exp) {
      out.Curr = level;
    } else {
      out.Next = level;
      break;
    }
  }
  return out;
}

}  // namespace cache
