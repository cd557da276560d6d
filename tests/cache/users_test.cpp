// Sign-in records by user and by token number, the rights computation, and the user list with
// contacts and author cards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unordered_map>

#include "cache/rights.h"
#include "cache/users.h"
#include "core/comm.h"
#include "core/jwt.h"
#include "model/api_keys.h"
#include "model/ips.h"
#include "model_fixture.h"
#include "utils/hash.h"

namespace cachetest {
namespace {

using utils::Value;

// ---- the rights computation over given groups and rules ----

model::AuthRules Rule(int64_t hash, const char* type) {
  model::AuthRules r;
  r.Hash = hash;
  r.Type = type;
  r.Method_ = "GET";
  r.Route = "/api/r" + std::to_string(hash);
  return r;
}

model::AuthGroup Group(int64_t all, int64_t manage, const char* rules) {
  model::AuthGroup g;
  g.All = all;
  g.Manage = manage;
  g.Rules = rules;
  return g;
}

// "11 12m" : the granted hashes in rule order, "m" for managed ones.
std::string Granted(const model::UsersAuth& a) {
  std::string out;
  for (const auto& api : a.Apis) {
    if (!out.empty()) out += ' ';
    out += std::to_string(api.Hash) + (api.IsManage ? "m" : "");
  }
  return out;
}

TEST(Rights, Computation) {
  // common 11 and 15, default 12, login 13, another type 14.
  const std::vector<model::AuthRules> rules = {Rule(11, "common"), Rule(12, "default"), Rule(13, "login"),
                                               Rule(14, "admin"), Rule(15, "common")};
  struct Case {
    const char* name;
    int64_t uid;
    std::vector<model::AuthGroup> groups;
    std::vector<model::AuthRules> rules;
    const char* granted;
    bool all;
  };
  const std::vector<Case> cases = {
      {"anonymous: common only", 0, {}, rules, "11 15", false},
      {"signed in, no group: common and login", 5, {}, rules, "11 13 15", false},
      {"all without manage: every typed rule and the listed ones", 5, {Group(1, 0, "|14|")}, rules,
       "11 12 13 14 15", true},
      {"manage: listed rules managed", 5, {Group(0, 1, "|12|")}, rules, "11 12m 13 15", false},
      {"all and manage: typed rules managed, the loop stops", 5,
       {Group(0, 0, "|14|"), Group(1, 1, ""), Group(0, 1, "|14|")}, rules, "11m 12m 13m 15m", false},
      {"a hash listed twice gives one entry", 5, {Group(0, 0, "|14|"), Group(0, 0, "|14|12|")}, rules,
       "11 12 13 14 15", true},
      {"every rule common: anonymous has all", 0, {}, {Rule(11, "common"), Rule(15, "common")}, "11 15", true},
      {"an empty rule table grants nothing", 5, {Group(1, 1, "")}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = cache::UsersClass::ComputeAuth(c.uid, c.groups, c.rules);
    EXPECT_EQ(Granted(auth), c.granted);
    EXPECT_EQ(auth.All, c.all);
    EXPECT_EQ(auth.Group.size(), c.groups.size());  // every group, also those after a stop
  }
}

// ---- over a real database and cache ----

cache::SignInInfo Info(int64_t uid) {
  return Must<cache::SignInInfo>([&](auto& o) { return cache::Users.GetSignInInfo(uid, o); });
}
model::UsersAuth Auth(int64_t uid) {
  return Must<model::UsersAuth>([&](auto& o) { return cache::Users.GetAuthByUid(uid, o); });
}
std::vector<model::Users> UserList() {
  return Must<std::vector<model::Users>>([](auto& o) { return cache::Users.Find(o); });
}

class SignIn : public CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Empty<model::AuthGroup>();
    Empty<model::UsersLevel>();
    for (auto exp : {0, 100, 500}) {
      model::UsersLevel l;
      l.Name = "L" + std::to_string(exp);
      l.Exp = exp;
      Insert(l);
    }
    model::Users u;
    u.Account = "alice";
    u.Password = "$2a$10$abcdefghijklmnopqrstuv";
    u.Nickname = "Alice";
    u.Email = "alice@example.com";
    u.Phone = "13812345678";
    u.Status = "normal";
    alice_ = Insert(u);
    model::UsersDisplay d;
    d.Uid = alice_.Id;
    d.Exp = 150;
    d.Avatar = "a.png";
    d.Gender = "female";
    Insert(d);
  }
  std::string ByUid(int64_t uid) { return cache::Users.CacheName("sign-in&uid-" + std::to_string(uid)); }
  static std::string ByNo(const std::string& no) { return "jwt-token&no=" + no; }
  void SetUnique(bool on) {
    auto [payload, row] = cache::Config.GetSignInUp();
    payload.SignIn.Unique = on;
    ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", Value("SIGN_IN_UP")).Update("json", Value(utils::Json.Encode(payload))).ok());
    Settle();
    c_->Tag("config").Delete();
  }
  // The record with another token number.
  static cache::SignInInfo WithNo(cache::SignInInfo info, const std::string& no) {
    info.Token.No = no;
    return info;
  }
  model::Users alice_;
};

TEST_P(SignIn, RecordByUidIsBuiltStoredAndRead) {
  auto info = Info(alice_.Id);
  EXPECT_EQ(info.User.Id, alice_.Id);
  ASSERT_TRUE(info.User.Display);
  EXPECT_EQ(info.User.Display->Exp, 150);
  EXPECT_EQ(info.User.Level.Curr.Name, "L100");
  EXPECT_EQ(info.User.Level.Next.Name, "L500");
  EXPECT_EQ(info.Token.No.size(), 36u);
  EXPECT_EQ(info.Token.Expired, kNow + 3600);
  // The token carries the user's claims.
  core::types::JwtData claims;
  core::JwtRequest req;
  req.Dest = &claims;
  ASSERT_TRUE(core::Jwt(req).Parse(Value(info.Token.Value)).Error.ok());
  EXPECT_EQ(claims.Uid, alice_.Id);
  EXPECT_EQ(claims.Hash, utils::Hash.Sum32(alice_.Password));
  EXPECT_EQ(utils::Json.Encode(info.Auth), utils::Json.Encode(Auth(alice_.Id)));

  Settle();
  ASSERT_TRUE(c_->Has(ByUid(alice_.Id)));
  auto left = backend_->Remaining(ByUid(alice_.Id), kNow);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 3590);
  EXPECT_LE(*left, 3600);
  Value raw = c_->Get(ByUid(alice_.Id));
  ASSERT_TRUE(raw.is_object());
  for (const char* m : {"auth", "token", "user"}) EXPECT_TRUE(raw.as_object().contains(m)) << m;

  // A hit answers the stored record, token included.
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(alice_.Id)).Update("nickname", Value("Changed")).ok());
  auto again = Info(alice_.Id);
  EXPECT_EQ(again.User.Nickname, "Alice");
  EXPECT_EQ(again.Token.No, info.Token.No);

  // By token number, until the user's tag drops.
  cache::Users.SetJwtNo(info);
  auto token_left = backend_->Remaining(ByNo(info.Token.No), kNow).value_or(0);
  EXPECT_GT(token_left, 3590);  // until the token ends
  EXPECT_LE(token_left, 3600);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(info.Token.No).User.Id, alice_.Id);
  c_->Tag("uid=" + std::to_string(alice_.Id)).Delete();
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(info.Token.No).User.Id, 0);
  EXPECT_FALSE(c_->Has(ByUid(alice_.Id)));
  EXPECT_EQ(Info(alice_.Id).User.Nickname, "Changed");  // rebuilt
}

TEST_P(SignIn, UnknownUserAndForeignRecords) {
  auto info = Info(999999);
  EXPECT_EQ(info.User.Id, 0);
  EXPECT_FALSE(info.Token.Value.empty());
  EXPECT_EQ(utils::Json.Encode(info.Auth), utils::Json.Encode(Auth(0)));
  Settle();
  EXPECT_TRUE(c_->Has(ByUid(0)));  // stored under the id of the (empty) user
  EXPECT_FALSE(c_->Has(ByUid(999999)));

  // A record of another user under this user's stored name is rebuilt, not taken.
  cache::SignInInfo other;
  other.User.Id = alice_.Id + 1;
  other.User.Nickname = "Mallory";
  c_->Set(ByUid(alice_.Id), other);
  EXPECT_EQ(Info(alice_.Id).User.Nickname, "Alice");
}

// Two token numbers whose keys share a 32-bit FNV-1 sum (the stored names of an earlier scheme),
// found by a birthday search.
std::pair<std::string, std::string> CollidingTokenNumbers() {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint64_t i = 0;; ++i) {
    std::string no = "forged-" + std::to_string(i);
    auto [it, fresh] = seen.emplace(utils::Hash.Fnv1("jwt-token&no=" + no), no);
    if (!fresh) return {it->second, no};
  }
}

TEST_P(SignIn, TokenNumberLookupsAreExact) {
  auto info = Info(alice_.Id);
  Settle();
  // numbers whose keys shared a stored name under 32-bit names no longer do
  auto [mine, forged] = CollidingTokenNumbers();
  ASSERT_NE(c_->Name(ByNo(mine)), c_->Name(ByNo(forged)));
  cache::Users.SetJwtNo(WithNo(info, mine));
  EXPECT_TRUE(c_->Get(ByNo(forged)).is_null());  // the driver does not answer for the forged number
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(mine).User.Id, alice_.Id);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(forged).User.Id, 0);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo("").User.Id, 0);

  // Records without a real user or with a token that has ended never answer.
  struct Case {
    const char* name;
    int64_t uid;
    int64_t expired;
  };
  for (const auto& c : {Case{"user 0", 0, kNow + 100}, Case{"ended", alice_.Id, kNow}}) {
    SCOPED_TRACE(c.name);
    auto rec = WithNo(info, std::string("n-") + c.name);
    rec.User.Id = c.uid;
    rec.Token.Expired = c.expired;
    cache::Users.SetJwtNo(rec);
    EXPECT_FALSE(c_->Has(ByNo(rec.Token.No)));  // not stored
    c_->Set(ByNo(rec.Token.No), rec);
    EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(rec.Token.No).User.Id, 0);  // nor taken when written anyway
  }
}

TEST_P(SignIn, SingleSignInKeepsOnlyTheNewestToken) {
  auto base = Info(alice_.Id);
  Settle();
  const std::string first = "11111111-1111-4111-8111-111111111111";
  const std::string second = "22222222-2222-4222-8222-222222222222";

  // Without single sign-in both token numbers stay usable.
  cache::Users.StoreSignIn(WithNo(base, first));
  cache::Users.StoreSignIn(WithNo(base, second));
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(first).User.Id, alice_.Id);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(second).User.Id, alice_.Id);

  SetUnique(true);
  ASSERT_TRUE(cache::Config.GetSignInUp().first.SignIn.Unique);
  const std::string third = "33333333-3333-4333-8333-333333333333";
  cache::Users.StoreSignIn(WithNo(base, third));
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(first).User.Id, 0);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(second).User.Id, 0);
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(third).User.Id, alice_.Id);
  EXPECT_EQ(Info(alice_.Id).Token.No, third);

  // The other order loses the new token number: the deletion takes it too.
  const std::string fourth = "44444444-4444-4444-8444-444444444444";
  cache::Users.SetJwtNo(WithNo(base, fourth));
  cache::Users.SetSignInInfo(WithNo(base, fourth));
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(fourth).User.Id, 0);

  // A rebuild after a miss is no new sign-in: the token numbers stay.
  cache::Users.StoreSignIn(WithNo(base, first));
  c_->Delete(ByUid(alice_.Id));
  EXPECT_NE(Info(alice_.Id).Token.No, first);
  Settle();
  EXPECT_EQ(cache::Users.GetSignInInfoByTokenNo(first).User.Id, alice_.Id);
}

TEST_P(SignIn, RightsFromGroupsAndRules) {
  Empty<model::AuthRules>();
  auto rule = [&](const char* method, const char* route, const char* type) {
    model::AuthRules r;
    r.Method_ = method;
    r.Route = route;
    r.Type = type;
    return Insert(r).Hash;
  };
  // Anonymous rights over an empty rule table are nothing, not everything.
  auto none = Auth(0);
  EXPECT_FALSE(none.All);
  EXPECT_TRUE(none.Apis.empty());

  int64_t common = rule("GET", "/api/comm/a", "common");
  int64_t login = rule("GET", "/api/comm/b", "login");
  int64_t def = rule("POST", "/api/users/create", "default");
  std::string id = std::to_string(alice_.Id);
  auto group = [&](const std::string& uids, const std::string& rules, int64_t manage) {
    model::AuthGroup g;
    g.Name = "g" + uids + rules;
    g.Uids = uids;
    g.Rules = rules;
    g.Manage = manage;
    return Insert(g);
  };
  group("|" + id + "|", "|" + std::to_string(def) + "|", 1);
  group("|" + id + "7|", "", 0);  // another user whose id merely starts with the same digits
  auto trashed = group("|" + id + "|", "", 0);
  trashed.All = 1;
  ASSERT_TRUE(db::Delete(db_, trashed).ok());

  auto mine = Auth(alice_.Id);
  EXPECT_EQ(Granted(mine), std::to_string(common) + " " + std::to_string(login) + " " + std::to_string(def) + "m");
  EXPECT_TRUE(mine.All);
  EXPECT_EQ(mine.Group.size(), 1u);
  auto anon = Auth(0);
  EXPECT_EQ(Granted(anon), std::to_string(common));
  EXPECT_TRUE(anon.Group.empty());

  // An unreadable rule table is a failure, and grants nothing.
  ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(model::AuthRules{}.TableName())).ok());
  model::UsersAuth broken;
  broken.All = true;
  EXPECT_FALSE(cache::Users.GetAuthByUid(alice_.Id, broken).ok());
  EXPECT_FALSE(broken.All);
  EXPECT_TRUE(broken.Apis.empty());
  EXPECT_TRUE(broken.Group.empty());
}

// The rights requests are judged by: every user's as GetAuthByUid computes them over the tables
// as stored, read again at once after this process drops the cached rules or groups, within a
// second after a write elsewhere (which drops nothing here), and never held after a failed read.
TEST_P(SignIn, RightsOfEveryUserAsStored) {
  Empty<model::AuthRules>();
  auto rule = [&](const char* route, const char* type) {
    model::AuthRules r;
    r.Method_ = "GET";
    r.Route = route;
    r.Type = type;
    return Insert(r).Hash;
  };
  rule("/api/held/common", "common");
  rule("/api/held/login", "login");
  int64_t def = rule("/api/held/default", "default");
  model::Users u;
  u.Account = "bob";
  const int64_t bob = Insert(u).Id, alice = alice_.Id;
  auto group = [&](const std::string& uids, int64_t manage) {
    model::AuthGroup g;
    g.Name = "g" + uids + std::to_string(manage);
    g.Uids = uids;
    g.Rules = "|" + std::to_string(def) + "|";
    g.Manage = manage;
    return Insert(g);
  };
  const std::string a = std::to_string(alice), b = std::to_string(bob);
  group("|" + a + "|" + b + "|" + a + "|", 0);
  auto managers = group("|" + a + "|", 1);
  c_->Tags({"auth-rules"}).Delete();
  auto of = [](int64_t uid) {
    std::shared_ptr<const model::UsersAuth> r;
    auto e = cache::Rights.Of(uid, r);
    return e.ok() && r ? utils::Json.Encode(*r) : "failed: " + e.message();
  };
  auto same = [&](const char* when) {
    for (int64_t uid : {int64_t(0), alice, bob, int64_t(999999)}) EXPECT_EQ(of(uid), utils::Json.Encode(Auth(uid))) << when << ", uid " << uid;
  };
  same("read");
  EXPECT_NE(Granted(Auth(alice)), Granted(Auth(bob)));  // one group shared, one of her own

  rule("/api/held/later", "login");
  c_->Tags({"auth-rules"}).Delete();
  same("a rule stored");

  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(managers.Id)).Update("uids", Value("|" + b + "|")).ok());
  const auto written = std::chrono::steady_clock::now();
  while (of(bob) != utils::Json.Encode(Auth(bob)) && std::chrono::steady_clock::now() - written < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  same("a group written elsewhere");

  const auto& q = db_.dialect();
  const std::string groups = model::AuthGroup{}.TableName();
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(groups) + " RENAME TO " + q.Quote(groups + "_away")).ok());
  c_->Tags({"auth-group"}).Delete();
  for (int64_t uid : {int64_t(0), alice}) EXPECT_EQ(of(uid).rfind("failed: ", 0), 0u) << uid;
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(groups + "_away") + " RENAME TO " + q.Quote(groups)).ok());
  same("the table back");
}

// A read-through whose table cannot be read answers the error and stores nothing: once the
// table is back, the next call reads and caches the real rows.
TEST_P(SignIn, FailedReadsAreErrorsAndStoreNothing) {
  model::AuthRules rule;
  rule.Method_ = "GET";
  rule.Route = "/api/failed/read";
  rule.Type = "login";
  rule = Insert(rule);
  model::ApiKeys key;
  key.Value_ = "the-key";
  Insert(key);
  model::Ips ip;
  ip.Ip = "1.2.3.4";
  ip.BindType = "black";
  ip = Insert(ip);

  struct Case {
    const char* name;
    std::string table;
    std::string key;  // the entry a successful read stores; empty: none
    // Runs the read; `real` tells whether a successful read gave the real rows.
    std::function<utils::Error(bool& real)> read;
  };
  const std::vector<Case> cases = {
      {"rules", model::AuthRules{}.TableName(), cache::AuthRules.CacheName("find"),
       [&](bool& real) {
         std::vector<model::AuthRules> out;
         auto e = cache::AuthRules.Find(out);
         real = std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.Id == rule.Id; });
         return e;
       }},
      {"rule by route", model::AuthRules{}.TableName(), "",
       [&](bool& real) {
         model::AuthRules out;
         auto e = cache::AuthRules.Take("GET", "/api/failed/read", out);
         real = out.Id == rule.Id;
         return e;
       }},
      {"levels", model::UsersLevel{}.TableName(), cache::UsersLevel.CacheName("find"),
       [&](bool& real) {
         std::vector<model::UsersLevel> out;
         auto e = cache::UsersLevel.Find(out);
         real = out.size() == 3;
         return e;
       }},
      {"api keys", model::ApiKeys{}.TableName(), cache::ApiKeys.Key,
       [&](bool& real) {
         std::vector<std::string> out;
         auto e = cache::ApiKeys.GetKeys(out);
         real = out == std::vector<std::string>{"the-key"};
         return e;
       }},
      {"ip list", model::Ips{}.TableName(), "[GET][ips][black]",
       [&](bool& real) {
         std::vector<std::string> out;
         auto e = cache::Ips.GetBindType(Value("black"), out);
         real = out == std::vector<std::string>{"1.2.3.4"};
         return e;
       }},
      {"ip row", model::Ips{}.TableName(), "[GET][ips=1.2.3.4][black]",
       [&](bool& real) {
         model::Ips out;
         auto e = cache::Ips.GetClientIp(Value("1.2.3.4"), Value("black"), out);
         real = out.Id == ip.Id;
         return e;
       }},
      {"setting row", model::Config{}.TableName(), cache::Config.CacheName("take&no=SIGN_IN_UP"),
       [&](bool& real) {
         model::Config out;
         auto e = cache::Config.Row("SIGN_IN_UP", out);
         real = out.Id > 0 && out.No == "SIGN_IN_UP";
         return e;
       }},
      {"user list", model::Users{}.TableName(), cache::Users.CacheName("find"),
       [&](bool& real) {
         std::vector<model::Users> out;
         auto e = cache::Users.Find(out);
         real = out.size() == 1 && out[0].Level.Curr.Name == "L100";
         return e;
       }},
      {"user list without levels", model::UsersLevel{}.TableName(), cache::Users.CacheName("find"),
       [&](bool& real) {
         std::vector<model::Users> out;
         auto e = cache::Users.Find(out);
         real = out.size() == 1 && out[0].Level.Curr.Name == "L100";
         return e;
       }},
      {"sign-in record", model::Users{}.TableName(), ByUid(alice_.Id),
       [&](bool& real) {
         cache::SignInInfo out;
         auto e = cache::Users.GetSignInInfo(alice_.Id, out);
         real = out.User.Id == alice_.Id && !out.Token.Value.empty();
         return e;
       }},
      {"sign-in record without groups", model::AuthGroup{}.TableName(), ByUid(alice_.Id),
       [&](bool& real) {
         cache::SignInInfo out;
         auto e = cache::Users.GetSignInInfo(alice_.Id, out);
         real = out.User.Id == alice_.Id && !out.Auth.Apis.empty();
         return e;
       }},
      {"groups and rules", model::AuthGroup{}.TableName(), "",
       [&](bool& real) {
         std::vector<model::AuthGroup> groups;
         std::vector<model::AuthRules> rules;
         auto e = cache::Users.GetAuthGroupsAndRules(alice_.Id, groups, rules);
         real = !rules.empty();
         return e;
       }},
  };
  const auto& q = db_.dialect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EmptyCache());
    ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(c.table) + " RENAME TO " + q.Quote(c.table + "_away")).ok());
    bool real = true;
    utils::Error e = c.read(real);
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(real);  // no partial answer either
    Settle();
    if (!c.key.empty()) {
      EXPECT_FALSE(c_->Has(c.key));
    }
    ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(c.table + "_away") + " RENAME TO " + q.Quote(c.table)).ok());
    e = c.read(real);
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(real);
    Settle();
    if (!c.key.empty()) {
      EXPECT_TRUE(c_->Has(c.key));
    }
  }

  // An author card is decoration: a failed read gives the empty card (and keeps nothing); a
  // missing user is the cached empty card.
  ASSERT_TRUE(EmptyCache());
  const std::string users = model::Users{}.TableName();
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(users) + " RENAME TO " + q.Quote(users + "_away")).ok());
  EXPECT_EQ(cache::Users.GetAuthorByUid(alice_.Id).Id, 0);
  Settle();
  EXPECT_FALSE(c_->Has(cache::Users.CacheName("find")));
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(users + "_away") + " RENAME TO " + q.Quote(users)).ok());
  EXPECT_EQ(cache::Users.GetAuthorByUid(alice_.Id).Nickname, "Alice");
  EXPECT_EQ(cache::Users.GetAuthorByUid(999999).Id, 0);
  Settle();
  EXPECT_TRUE(c_->Has(cache::Users.CacheName("find")));
}

TEST_P(SignIn, UserListContactsAndAuthors) {
  model::Users bob;
  bob.Account = "bob";
  bob.Nickname = "Bob";
  bob = Insert(bob);

  auto list = UserList();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& u : list) EXPECT_EQ(u.Password, "");  // hashes are not kept in the list
  EXPECT_EQ(list[0].Level.Curr.Name, "L100");
  Settle();
  EXPECT_TRUE(c_->Has(cache::Users.CacheName("find")));

  auto plain = cache::Users.GetContactByUid(alice_.Id, false);
  EXPECT_EQ(plain.Email, "alice@example.com");
  EXPECT_EQ(plain.Phone, "13812345678");
  auto masked = cache::Users.GetContactByUid(alice_.Id, true);
  EXPECT_EQ(masked.Phone, "138****5678");
  EXPECT_NE(masked.Email, plain.Email);
  EXPECT_EQ(cache::Users.GetContactByUid(999999, false).Id, 0);

  auto cards = cache::Users.GetAuthorByUids({alice_.Id, 0, 999999, alice_.Id, bob.Id});
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].Id, alice_.Id);
  EXPECT_EQ(cards[0].Avatar, "a.png");
  EXPECT_EQ(cards[0].Exp, 150);
  EXPECT_EQ(cards[1].Id, alice_.Id);
  EXPECT_EQ(cards[2].Nickname, "Bob");
  EXPECT_EQ(cache::Users.GetAuthorByUid(999999).Id, 0);

  // A new account drops the list as it is made; any other write beside it waits for the tag.
  model::Users carol;
  carol.Account = "carol";
  carol = Insert(carol);
  ASSERT_EQ(UserList().size(), 3u);
  EXPECT_EQ(cache::Users.GetAuthorByUid(carol.Id).Id, carol.Id);
  Settle();
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", utils::Value(carol.Id)).Update("nickname", utils::Value("Carol")).ok());
  EXPECT_EQ(UserList().back().Nickname, "");
  c_->Tag("users").Delete();
  EXPECT_EQ(UserList().back().Nickname, "Carol");
}

// A card or contact is read from the list the memo holds while other threads' cache writes make
// the memo read it again and drop the old one.
TEST_P(SignIn, CardsStayValidWhileTheListIsReadAgain) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) c_->Set("noise", n);
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (cache::Users.GetAuthorByUid(alice_.Id).Nickname != "Alice") ++wrong;
        if (cache::Users.GetContactByUid(alice_.Id, false).Email != "alice@example.com") ++wrong;
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  stop = true;
  writer.join();
}

CACHE_ENGINES(SignIn);

[[maybe_unused]] auto* const g_background_end = ::testing::AddGlobalTestEnvironment(new modeltest::BackgroundEnd);

}  // namespace
}  // namespace cachetest
