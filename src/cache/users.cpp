#include "cache/users.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cache/lookups.h"
#include "cache/memo.h"
#include "core/clock.h"
#include "core/comm.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace cache {

namespace {

using utils::Value;

// Decodes the members of a stored record one by one: a member that is absent or does not
// decode leaves its part empty.
SignInInfo DecodeSignIn(const Value& v) {
  SignInInfo info;
  if (!v.is_object()) return info;
  const auto& o = v.as_object();
  auto member = [&](const char* name, auto& target) {
    auto it = o.find(name);
    if (it == o.end()) return;
    using T = std::remove_reference_t<decltype(target)>;
    T part{};
    if (utils::Codec<T>::from_value(it->value(), part).ok()) target = std::move(part);
  };
  member("user", info.User);
  member("auth", info.Auth);
  member("token", info.Token);
  return info;
}

std::vector<int64_t> TypeHashes(const std::vector<model::AuthRules>& rules, std::string_view type) {
  std::vector<int64_t> out;
  for (const auto& r : rules)
    if (r.Type == type) out.push_back(r.Hash);
  return out;
}

void Append(std::vector<int64_t>& to, const std::vector<int64_t>& items) { to.insert(to.end(), items.begin(), items.end()); }

}  // namespace

const utils::Record& TokenResp::Describe() {
  static const auto r = utils::Record::Make<TokenResp>("TokenResp",
      UTILS_FIELD(TokenResp, No),
      UTILS_FIELD(TokenResp, Value),
      UTILS_FIELD(TokenResp, Expired).Comment("过期时间（秒）"));
  return r;
}

const utils::Record& SignInInfo::Describe() {
  static const auto r = utils::Record::Make<SignInInfo>("SignInInfo",
      UTILS_FIELD(SignInInfo, Auth),
      UTILS_FIELD(SignInInfo, Token),
      UTILS_FIELD(SignInInfo, User));
  return r;
}

std::string UsersClass::CacheName(std::string_view key) const { return CacheNameOf(Tags, key); }

utils::Error UsersClass::Find(std::vector<model::Users>& out) const {
  return ReadThrough<std::vector<model::Users>>(CacheName("find"), Tags, true, out, [](std::vector<model::Users>& users) {
    auto d = model::Client();
    if (!d) return utils::Error("no database connection");
    if (auto e = db::Query<model::Users>(d).Preload(&model::Users::Display).Order("id").Find(users); !e.ok()) return e;
    std::vector<model::UsersLevel> levels;
    if (auto e = UsersLevel.Find(levels); !e.ok()) return e;
    for (auto& u : users) {
      u.Password.clear();
      u.Level = UsersLevelClass::Between(levels, u.Display ? u.Display->Exp : 0);
    }
    return utils::Error{};
  });
}

utils::Error UsersClass::GetSignInInfo(int64_t uid, SignInInfo& out) const {
  out = SignInInfo{};
  std::string key = CacheName(FillKey(SignInInfoKey, std::to_string(uid)));
  auto c = Driver();
  if (c) {
    // a missing entry reads as null, which decodes to nobody
    SignInInfo info = DecodeSignIn(c->Get(key));
    // Stored names are 32-bit hashes: a record of another user is no record of this one.
    if (info.User.Id == uid) {
      out = std::move(info);
      return {};
    }
  }

  SignInInfo info;
  // A ban or a password change that ends the user's sign-ins while this read runs must not be
  // undone by storing what was read before it.
  const uint64_t since = Removals();
  auto d = model::Client();
  if (!d) return utils::Error("no database connection");
  if (auto e = db::Query<model::Users>(d)
                   .Preload(&model::Users::Display)
                   .Preload(&model::Users::Invite)
                   .Eq("id", Value(uid))
                   .First(info.User);
      !e.ok()) {
    if (!db::IsNotFound(e)) return e;
    info.User = model::Users{};
  }
  if (auto e = UsersLevel.GetBetweenByExp(info.User.Display ? info.User.Display->Exp : 0, info.User.Level); !e.ok())
    return e;
  if (auto e = GetAuthByUid(info.User.Id, info.Auth); !e.ok()) return e;

  core::types::JwtData claims;
  claims.Uid = info.User.Id;
  claims.Hash = utils::Hash.Sum32(info.User.Password);
  claims.Status = info.User.Status;
  claims.SignInTime = info.User.SignInTime;
  claims.Expired = core::Comm.GetJwtExpired();
  auto made = core::Comm.JwtCreate(claims);
  info.Token = {made.No, made.Value, made.Expired};

  // A rebuild is no new sign-in: it stores the record without the single-sign-in deletion,
  // which would otherwise end the token numbers the user holds. The rights it is stored with
  // may be overtaken by a rule or group stored meanwhile: requests are judged by cache::Rights.
  utils::Background.Go([this, info, since] { StoreByUid(info, &since); });
  out = std::move(info);
  return {};
}

namespace {
constexpr std::string_view kSealed = "sum32:";
SignInInfo Sealed(const SignInInfo& info) {
  SignInInfo out = info;
  out.User.Password = UsersClass::SealPassword(info.User.Password);
  return out;
}
}  // namespace

std::string UsersClass::SealPassword(std::string_view hash) {
  if (hash.empty() || hash.starts_with(kSealed)) return std::string(hash);
  return std::string(kSealed) + utils::Hash.Sum32(hash);
}

std::string UsersClass::ClaimsHash(const model::Users& user) {
  std::string_view p = user.Password;
  if (p.starts_with(kSealed)) return std::string(p.substr(kSealed.size()));
  return utils::Hash.Sum32(p);
}

void UsersClass::StoreByUid(const SignInInfo& plain, const uint64_t* since) const {
  auto c = Driver();
  if (!c) return;
  SignInInfo info = Sealed(plain);
  std::string id = std::to_string(info.User.Id);
  // The lifetime of the token itself (the configured seconds, or the token's default).
  int64_t lifetime = core::Comm.GetJwtExpired() - core::NowUnix();
  auto chain = c->Tag(FillKey(UidKey, id), "users").Expired(lifetime);
  std::string key = CacheName(FillKey(SignInInfoKey, id));
  if (since) chain.SetFresh(key, info, *since);
  else chain.Set(key, info);
}

SignInInfo UsersClass::SetSignInInfo(const SignInInfo& info) const {
  auto c = Driver();
  if (!c) return info;
  if (Config.GetSignInUp().first.SignIn.Unique) c->Tag(FillKey(UidKey, std::to_string(info.User.Id))).Delete();
  StoreByUid(info);
  return info;
}

SignInInfo UsersClass::SetJwtNo(const SignInInfo& info) const {
  if (info.User.Id == 0 || info.Token.No.empty()) return info;
  // A token that has ended is never stored: without a lifetime it would be valid for good.
  int64_t remaining = info.Token.Expired - core::NowUnix();
  if (remaining <= 0) return info;
  auto c = Driver();
  if (!c) return info;
  // Not under "users": every write of the users API drops that tag, which would end every
  // token-number sign-in of every user; the user's own tag ends his (EndSignIns).
  c->Tag(FillKey(UidKey, std::to_string(info.User.Id)))
      .Expired(remaining)
      .Set(FillKey(JwtTokenNoKey, info.Token.No), Sealed(info));
  return info;
}

void UsersClass::StoreSignIn(const SignInInfo& info) const {
  SetSignInInfo(info);
  SetJwtNo(info);
}

SignInInfo UsersClass::GetSignInInfoByTokenNo(std::string_view no) const {
  auto c = Driver();
  if (!c || no.empty()) return {};
  SignInInfo info = DecodeSignIn(c->Get(FillKey(JwtTokenNoKey, no)));
  // The stored name is a 32-bit hash of the number the client sent: only a record that names
  // this very number (and a live token of a real user) answers for it.
  if (info.Token.No != no || info.User.Id <= 0 || info.Token.Expired <= core::NowUnix()) return {};
  return info;
}

void UsersClass::DeleteJwtNo(std::string_view no) const {
  auto c = Driver();
  if (!c || no.empty()) return;
  c->Delete(FillKey(JwtTokenNoKey, no));
}

void UsersClass::EndToken(std::string_view value, int64_t expired) const {
  int64_t remaining = expired - core::NowUnix();
  auto c = Driver();
  if (!c || value.empty() || remaining <= 0) return;
  c->Expired(remaining).Set(FillKey(JwtEndedKey, utils::Hash.Sha256(value)), true);
}

bool UsersClass::TokenEnded(std::string_view value) const {
  auto c = Driver();
  return c && !value.empty() && c->Has(FillKey(JwtEndedKey, utils::Hash.Sha256(value)));
}

void UsersClass::EndSignIns(int64_t uid) const {
  auto c = Driver();
  if (!c || uid <= 0) return;
  c->Tag(FillKey(UidKey, std::to_string(uid))).Delete();
}

utils::Error UsersClass::GetAuthTables(std::vector<model::AuthGroup>& groups,
                                      std::vector<model::AuthRules>& rules) const {
  groups.clear();
  rules.clear();
  // The groups, then the rules, on the caller's thread; each read keeps its own error.
  utils::Error groups_error;
  try {
    auto d = model::Client();
    groups_error = d ? db::Query<model::AuthGroup>(d).Order("id").Find(groups) : utils::Error("no database connection");
  } catch (const std::exception& ex) {
    groups_error = utils::Error(std::string("permission groups not read: ") + ex.what());
  }
  utils::Error rules_error;
  try {
    auto d = model::Client();
    rules_error = d ? db::Query<model::AuthRules>(d).Order("id").Find(rules) : utils::Error("no database connection");
  } catch (const std::exception& ex) {
    rules_error = utils::Error(std::string("permission rules not read: ") + ex.what());
  }
  if (!groups_error.ok() || !rules_error.ok()) {
    groups.clear();
    rules.clear();
    return groups_error.ok() ? rules_error : groups_error;
  }
  return {};
}

utils::Error UsersClass::GetAuthGroupsAndRules(int64_t uid, std::vector<model::AuthGroup>& groups,
                                              std::vector<model::AuthRules>& rules) const {
  std::vector<model::AuthGroup> all;
  if (auto e = GetAuthTables(all, rules); !e.ok()) {
    groups.clear();
    return e;
  }
  groups.clear();
  if (uid < 1) return {};
  for (auto& g : all) {
    auto ids = model::IdsOf(Value(g.Uids));
    if (std::find(ids.begin(), ids.end(), uid) != ids.end()) groups.push_back(std::move(g));
  }
  return {};
}

utils::Error UsersClass::GetAuthByUid(int64_t uid, model::UsersAuth& out) const {
  out = model::UsersAuth{};
  std::vector<model::AuthGroup> groups;
  std::vector<model::AuthRules> rules;
  if (auto e = GetAuthGroupsAndRules(uid, groups, rules); !e.ok()) return e;
  out = ComputeAuth(uid, groups, rules);
  return {};
}

model::UsersAuth UsersClass::ComputeAuth(int64_t uid, const std::vector<model::AuthGroup>& groups,
                                         const std::vector<model::AuthRules>& rules) {
  auto common = TypeHashes(rules, "common");
  auto defaults = TypeHashes(rules, "default");
  auto login = TypeHashes(rules, "login");
  std::vector<int64_t> managed, granted;
  for (const auto& g : groups) {
    bool all = g.All != 0, manage = g.Manage != 0;
    auto listed = model::IdsOf(Value(g.Rules));
    if (all && manage) {
      Append(managed, common);
      Append(managed, defaults);
      Append(managed, login);
      granted = managed;
      break;
    }
    if (manage) Append(managed, listed);
    if (all) {
      Append(granted, common);
      Append(granted, defaults);
      Append(granted, login);
    }
    Append(granted, listed);
  }
  Append(granted, common);
  if (uid > 0) Append(granted, login);

  std::unordered_set<int64_t> grant(granted.begin(), granted.end());
  std::unordered_set<int64_t> manage(managed.begin(), managed.end());
  model::UsersAuth out;
  out.Group = groups;
  for (const auto& r : rules)
    if (grant.count(r.Hash)) out.Apis.push_back({r.Hash, r.Method_, r.Route, r.Type, manage.count(r.Hash) > 0});
  // Fails closed: with no rules read (an empty or unreadable table) nothing is "all".
  out.All = !rules.empty() && out.Apis.size() == rules.size();
  out.IndexRoutes();
  return out;
}

namespace {
// The user list as the cards and contacts read it, decoded once and kept in this process while
// the memo holds (no cache write since, at most a second): one page of articles or comments
// asks for many cards. A failed read is logged and lists nobody.
struct CardList {
  std::vector<model::Users> users;
  std::unordered_map<int64_t, std::size_t> at;
  const model::Users* Of(int64_t uid) const {
    auto it = at.find(uid);
    return it == at.end() ? nullptr : &users[it->second];
  }
};
std::shared_ptr<const CardList> ListForCards(const UsersClass& users) {
  static Memo<CardList> memo;
  std::shared_ptr<const CardList> out;
  auto e = memo.TryGet("cards", [&users](CardList& list) {
    if (auto e = users.Find(list.users); !e.ok()) return e;
    for (std::size_t i = 0; i < list.users.size(); ++i) list.at.emplace(list.users[i].Id, i);
    return utils::Error{};
  }, out);
  if (!e.ok()) {
    utils::LogError("user list not read", utils::Map{{"error", e.message()}});
    return std::make_shared<const CardList>();
  }
  return out;
}
}  // namespace

model::UserContact UsersClass::GetContactByUid(int64_t uid, bool is_mask) const {
  // the list is held while its row is read: the memo may drop it meanwhile
  auto list = ListForCards(*this);
  if (const auto* found = list->Of(uid)) {
    const auto& u = *found;
    model::UserContact c;
    c.Id = u.Id;
    c.Nickname = u.Nickname;
    c.Email = is_mask ? utils::Mask.Email(u.Email) : u.Email;
    c.Phone = is_mask ? utils::Mask.Phone(u.Phone) : u.Phone;
    return c;
  }
  return {};
}

namespace {
model::UsersAuthor CardOf(const model::Users& u) {
  model::UsersAuthor a;
  a.Id = u.Id;
  a.Nickname = u.Nickname;
  if (u.Display) {
    a.Avatar = u.Display->Avatar;
    a.Describe_ = u.Display->Describe_;
    a.Gender = u.Display->Gender;
    a.Birthday = u.Display->Birthday;
    a.Exp = u.Display->Exp;
    a.Covers = u.Display->Covers;
  }
  return a;
}
}  // namespace

model::UsersAuthor UsersClass::GetAuthorByUid(int64_t uid) const {
  auto list = ListForCards(*this);
  const auto* u = list->Of(uid);
  return u ? CardOf(*u) : model::UsersAuthor{};
}

std::vector<model::UsersAuthor> UsersClass::GetAuthorByUids(const std::vector<int64_t>& uids) const {
  auto list = ListForCards(*this);
  std::vector<model::UsersAuthor> out;
  for (auto uid : uids)
    if (const auto* u = list->Of(uid); u && u->Id != 0) out.push_back(CardOf(*u));
  return out;
}

}  // namespace cache
