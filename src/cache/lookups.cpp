#include "cache/lookups.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <unordered_set>

#include "core/env.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace cache {

namespace {

using utils::Value;

// Every row of a table in database order; an unreadable table gives no rows.
template <db::Model T>
std::vector<T> AllRows() {
  std::vector<T> rows;
  auto d = model::Client();
  if (!d || !db::Query<T>(d).Order("id").Find(rows).ok()) rows.clear();
  return rows;
}

}  // namespace

std::string CacheNameOf(const std::vector<std::string>& tags, std::string_view key) {
  std::string joined;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ',';
    joined += tags[i];
  }
  return utils::Hash.Sum32(joined) + std::string(key);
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

model::Config ConfigClass::Row(const std::string& no) const {
  // The stored row always carries its key (a missing one too), so that an entry of another key
  // under a colliding stored name (an address chosen by a client, say) is never taken for it.
  return ReadThrough<model::Config>(
      CacheName(FillKey(TakeNo, no)), Tags, true,
      [&] {
        model::Config row;
        auto d = model::Client();
        if (!d || !db::Query<model::Config>(d).Eq("no", Value(no)).First(row).ok()) {
          row = model::Config{};
          row.No = no;
        }
        return row;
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

std::vector<std::string> IpsClass::GetBindType(const Value& bind_type) const {
  std::string key = FillKey("[GET][ips][%s]", utils::FormatV(bind_type));
  return ReadThrough<std::vector<std::string>>(key, Tags, false, [&] {
    std::vector<model::Ips> rows;
    auto d = model::Client();
    if (!d || !db::Query<model::Ips>(d).Eq("bind_type", bind_type).Order("id").Find(rows).ok()) rows.clear();
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : rows)
      if (!r.Ip.empty() && seen.insert(r.Ip).second) out.push_back(r.Ip);
    return out;
  });
}

model::Ips IpsClass::GetClientIp(const Value& ip, const Value& bind_type) const {
  std::string ip_text = utils::FormatV(ip);
  std::string type_text = utils::FormatV(bind_type);
  std::string key = "[GET][ips=" + ip_text + "][" + type_text + "]";
  // The stored row always names the address and bind type it answers for (an empty row too),
  // so that an entry of another address under a colliding stored name is never taken.
  auto row = ReadThrough<model::Ips>(
      key, Tags, false,
      [&] {
        model::Ips r;
        auto d = model::Client();
        if (!d || !db::Query<model::Ips>(d).Eq("ip", ip).Eq("bind_type", bind_type).First(r).ok()) r = model::Ips{};
        r.Ip = ip_text;
        r.BindType = type_text;
        return r;
      },
      [&](const model::Ips& r) { return r.Ip == ip_text && r.BindType == type_text; });
  if (row.Id == 0) return model::Ips{};
  return row;
}

// ---- API keys ----

std::vector<std::string> ApiKeysClass::GetKeys() const {
  auto c = Driver();
  std::vector<std::string> out;
  if (c && core::Env.Current().Cache.Api && c->Has(Key)) {
    if (!c->Get(Key, out)) out.clear();
    return out;
  }
  for (const auto& r : AllRows<model::ApiKeys>()) out.push_back(r.Value_);
  if (c) c->Tags(Tags).Expired(0).Set(Key, out);
  return out;
}

bool ApiKeysClass::Valid(std::string_view presented) const {
  if (presented.empty()) return false;
  bool found = false;
  for (const auto& k : GetKeys())
    if (k.size() == presented.size() && CRYPTO_memcmp(k.data(), presented.data(), k.size()) == 0) found = true;
  return found;
}

// ---- permission rules ----

std::vector<model::AuthRules> AuthRulesClass::Find() const {
  return ReadThrough<std::vector<model::AuthRules>>(CacheName("find"), Tags, true,
                                                    [] { return AllRows<model::AuthRules>(); });
}

model::AuthRules AuthRulesClass::Take(std::string_view method, std::string_view route) const {
  std::string m = utils::ToUpper(method);
  std::string r = utils::ToLower(route);
  for (auto& rule : Find())
    if (rule.Method_ == m && rule.Route == r) return rule;
  model::AuthRules row;
  auto d = model::Client();
  if (!d || !db::Query<model::AuthRules>(d).Eq("method", Value(m)).Eq("route", Value(r)).First(row).ok())
    return model::AuthRules{};
  if (row.Id > 0) {
    if (auto c = Driver()) {
      auto chain = c->Start();
      std::string key = CacheName("find");
      utils::Background.Go([chain = std::move(chain), key]() mutable { chain.Delete(key); });
    }
  }
  return row;
}

// ---- user levels ----

std::vector<model::UsersLevel> UsersLevelClass::Find() const {
  return ReadThrough<std::vector<model::UsersLevel>>(CacheName("find"), Tags, true,
                                                     [] { return AllRows<model::UsersLevel>(); });
}

model::UsersLevelItems UsersLevelClass::GetBetweenByExp(int64_t exp) const { return Between(Find(), exp); }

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
