// Read-through lookups of setting rows, IP lists, API keys, rules and levels, and the hooks the
// lower layers read through.
#include "cache/hooks.h"
#include "cache/lookups.h"
#include "db/dbconf.h"
#include "db/prefix.h"
#include "model/api_keys.h"
#include "model/base.h"
#include "model_fixture.h"
#include "utils/hash.h"

namespace cachetest {
namespace {

using utils::Value;

model::UsersLevel Level(const char* name, int64_t exp) {
  model::UsersLevel l;
  l.Name = name;
  l.Exp = exp;
  return l;
}

TEST(Levels, BetweenWalksTheStoredOrder) {
  struct Case {
    std::vector<int64_t> thresholds;
    int64_t exp;
    int64_t curr, next;  // -1: the empty level
  };
  const Case cases[] = {
      {{0, 100, 500}, 0, 0, 100},  {{0, 100, 500}, 499, 100, 500}, {{0, 100, 500}, 500, 500, -1},
      {{}, 10, -1, -1},            {{500, 100}, 200, -1, 500},     {{100, 500}, 50, -1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp);
    std::vector<model::UsersLevel> levels;
    for (auto t : c.thresholds) levels.push_back(Level(("L" + std::to_string(t)).c_str(), t));
    auto got = cache::UsersLevelClass::Between(levels, c.exp);
    EXPECT_EQ(got.Curr.Name, c.curr < 0 ? "" : "L" + std::to_string(c.curr));
    EXPECT_EQ(got.Next.Name, c.next < 0 ? "" : "L" + std::to_string(c.next));
  }
}

TEST(CacheNames, KnownHashes) {
  EXPECT_EQ(cache::Config.CacheName("take&no=SITE"), "rec:config|take&no=SITE");
  EXPECT_EQ(cache::AuthRules.CacheName("find"), "rec:auth-rules|find");
  EXPECT_EQ(cache::UsersLevel.CacheName("find"), "rec:users-level|find");
  EXPECT_EQ(cache::CacheNameOf({"a", "b"}, "k"), "rec:a,b|k");
  EXPECT_EQ(cache::FillKey("uid=%d", "5"), "uid=5");
  EXPECT_EQ(cache::FillKey("[GET][ips=%v][%v]", "1.1.1.1"), "[GET][ips=1.1.1.1][%v]");
}

class Lookups : public CacheModelTest {};

TEST_P(Lookups, SettingRowsReadThrough) {
  model::Config row;
  row.No = "TEST_ROW";
  row.Json = Value(utils::Map{{"mode", "black"}});
  row = Insert(row);
  std::string key = cache::Config.CacheName("take&no=TEST_ROW");
  EXPECT_FALSE(c_->Has(key));

  model::ConfigIpsJson payload;
  model::Config got;
  cache::Config.Get("TEST_ROW", payload, got);
  EXPECT_EQ(payload.Mode, "black");
  EXPECT_EQ(got.Id, row.Id);
  Settle();
  ASSERT_TRUE(c_->Has(key));  // stored by the background task, without expiry
  EXPECT_EQ(backend_->Remaining(key, kNow), -1);

  // A hit answers from the cache: the changed row is not seen until the tag drops.
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("id", Value(row.Id)).Update("json", Value(R"({"mode":"white"})")).ok());
  cache::Config.Get("TEST_ROW", payload, got);
  EXPECT_EQ(payload.Mode, "black");
  c_->Tag("config").Delete();
  EXPECT_FALSE(c_->Has(key));
  cache::Config.Get("TEST_ROW", payload, got);
  EXPECT_EQ(payload.Mode, "white");

  // A missing row is cached empty and stays missing until the tag drops.
  model::ConfigIpsJson none;
  cache::Config.Get("NO_SUCH_ROW", none, got);
  EXPECT_EQ(got.Id, 0);
  Settle();
  EXPECT_TRUE(c_->Has(cache::Config.CacheName("take&no=NO_SUCH_ROW")));
  model::Config late;
  late.No = "NO_SUCH_ROW";
  late.Json = Value(utils::Map{{"mode", "x"}});
  Insert(late);
  cache::Config.Get("NO_SUCH_ROW", none, got);
  EXPECT_EQ(got.Id, 0);
  EXPECT_EQ(none.Mode, "");

  // A read overtaken by a write stores nothing: the write's invalidation came after the read
  // began, so what it read may be the old row.
  std::string raced = cache::Config.CacheName("take&no=RACED");
  model::Config r;
  ASSERT_TRUE(cache::ReadThrough<model::Config>(raced, {"config"}, true, r, [&](model::Config& out) {
                out.No = "RACED";
                c_->Tag("config").Delete();
                return utils::Error{};
              }).ok());
  EXPECT_EQ(r.No, "RACED");  // still the answer
  Settle();
  EXPECT_FALSE(c_->Has(raced));
  ASSERT_TRUE(cache::ReadThrough<model::Config>(raced, {"config"}, true, r, [](model::Config& out) {
                out.No = "RACED";
                return utils::Error{};
              }).ok());
  Settle();
  EXPECT_TRUE(c_->Has(raced));
}

TEST_P(Lookups, TypedSettingRowsAndQuen) {
  // The seeded sign-in settings decode into their record.
  auto [sign, sign_row] = cache::Config.GetSignInUp();
  EXPECT_EQ(sign_row.No, "SIGN_IN_UP");
  EXPECT_FALSE(sign.SignIn.Unique);
  // Without an IPS row the mode is empty.
  ASSERT_TRUE(db::Query<model::Config>(db_).Unscoped().Eq("no", Value("IPS")).Delete().ok());
  EXPECT_EQ(cache::Config.GetIps().first, "");

  // SetQuen writes the payload (making the row when missing) and drops every cached row.
  ASSERT_TRUE(db::Query<model::Config>(db_).Unscoped().Eq("no", Value("QUEN")).Delete().ok());
  model::ConfigQuenJson q;
  q.Admin = {"a1", "1.0.0"};
  q.Temp = {"t1", "2.0.0"};
  (void)cache::Config.GetSignInUp();
  Settle();
  ASSERT_TRUE(c_->Has(cache::Config.CacheName("take&no=SIGN_IN_UP")));
  ASSERT_TRUE(cache::Config.SetQuen(q).ok());
  EXPECT_FALSE(c_->Has(cache::Config.CacheName("take&no=SIGN_IN_UP")));
  model::ConfigQuenJson back;
  model::Config row;
  cache::Config.Get("QUEN", back, row);
  EXPECT_GT(row.Id, 0);
  EXPECT_EQ(back.Admin.No, "a1");
  EXPECT_EQ(back.Temp.Version, "2.0.0");
  // A second write replaces the payload of the same row.
  q.Admin.Version = "1.1.0";
  ASSERT_TRUE(cache::Config.SetQuen(q).ok());
  model::Config again;
  cache::Config.Get("QUEN", back, again);
  EXPECT_EQ(again.Id, row.Id);
  EXPECT_EQ(back.Admin.Version, "1.1.0");
}

TEST_P(Lookups, IpListsAndRows) {
  for (const char* ip : {"1.1.1.1", "", "1.1.1.1", "2.2.2.2"}) {
    model::Ips r;
    r.Ip = ip;
    r.BindType = "black";
    Insert(r);
  }
  model::Ips white;
  white.Ip = "3.3.3.3";
  white.BindType = "white";
  white.Cause = "ok";
  white = Insert(white);

  EXPECT_EQ(BindType("black"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(BindType("white"), std::vector<std::string>{"3.3.3.3"});
  Settle();
  EXPECT_GT(*backend_->Remaining("[GET][ips][black]", kNow), 0);  // the driver's default lifetime
  Insert([] {
    model::Ips r;
    r.Ip = "4.4.4.4";
    r.BindType = "black";
    return r;
  }());
  EXPECT_EQ(BindType("black").size(), 2u);  // still the cached list
  c_->Tag("ips").Delete();
  EXPECT_EQ(BindType("black").size(), 3u);

  struct Case {
    const char* ip;
    const char* type;
    int64_t id;
  };
  for (const auto& c : {Case{"3.3.3.3", "white", white.Id}, Case{"3.3.3.3", "black", 0}, Case{"9.9.9.9", "white", 0}}) {
    SCOPED_TRACE(std::string(c.ip) + c.type);
    for (int round = 0; round < 2; ++round) {  // miss, then hit
      auto row = ClientIp(c.ip, c.type);
      EXPECT_EQ(row.Id, c.id);
      EXPECT_EQ(row.Ip, c.id ? c.ip : "");
      Settle();
    }
  }
  // An entry of another address under the same stored name is never taken for this one.
  model::Ips forged = white;
  forged.Ip = "8.8.8.8";
  c_->Set("[GET][ips=9.9.9.9][white]", forged);
  EXPECT_EQ(ClientIp("9.9.9.9", "white").Id, 0);
}

TEST_P(Lookups, ApiKeys) {
  model::ApiKeys k;
  k.Value_ = "key-one";
  Insert(k);
  const std::string& key = cache::ApiKeys.Key;

  SetApiCache(false);
  EXPECT_EQ(ApiKeyList(), std::vector<std::string>{"key-one"});
  EXPECT_TRUE(c_->Has(key));  // written in the calling task, also with the switch off
  k.Id = 0;
  k.Value_ = "key-two";
  Insert(k);
  EXPECT_EQ(ApiKeyList().size(), 2u);  // switch off: always the database

  SetApiCache(true);
  k.Id = 0;
  k.Value_ = "key-three";
  Insert(k);
  EXPECT_EQ(ApiKeyList().size(), 2u);  // switch on: the cached list
  EXPECT_TRUE(KeyValid("key-two"));
  EXPECT_FALSE(KeyValid("key-three"));
  EXPECT_FALSE(KeyValid("key-tw"));
  EXPECT_FALSE(KeyValid(""));
  c_->Tag("api-keys").Delete();
  EXPECT_TRUE(KeyValid("key-three"));
}

TEST_P(Lookups, RulesFindAndTake) {
  Empty<model::AuthRules>();
  model::AuthRules r;
  r.Method_ = "GET";
  r.Route = "/api/users";
  r.Type = "login";
  r = Insert(r);
  ASSERT_EQ(RuleList().size(), 1u);
  Settle();
  std::string key = cache::AuthRules.CacheName("find");
  ASSERT_TRUE(c_->Has(key));

  EXPECT_EQ(TakeRule("get", "/API/Users").Id, r.Id);
  EXPECT_TRUE(c_->Has(key));  // found in the list: nothing refreshed

  // A rule the cached list lacks comes from the database and refreshes the list.
  model::AuthRules later;
  later.Method_ = "POST";
  later.Route = "/api/users/create";
  later = Insert(later);
  EXPECT_EQ(TakeRule("post", "/api/users/create").Id, later.Id);
  Settle();
  EXPECT_FALSE(c_->Has(key));
  EXPECT_EQ(RuleList().size(), 2u);
  EXPECT_EQ(TakeRule("DELETE", "/api/none").Id, 0);
}

TEST_P(Lookups, LevelsFromTheDatabase) {
  Empty<model::UsersLevel>();
  for (auto exp : {0, 100, 500}) Insert(Level(("L" + std::to_string(exp)).c_str(), exp));
  auto between = LevelsAround(150);
  EXPECT_EQ(between.Curr.Name, "L100");
  EXPECT_EQ(between.Next.Name, "L500");
  Settle();
  EXPECT_TRUE(c_->Has(cache::UsersLevel.CacheName("find")));
  Empty<model::UsersLevel>();
  EXPECT_EQ(LevelList().size(), 3u);  // kept until the tag drops
  c_->Tag("users-level").Delete();
  EXPECT_TRUE(LevelList().empty());
}

TEST_P(Lookups, HooksOfTheLowerLayers) {
  // The model cache goes through the current driver, with tags and without expiry on request.
  Value got;
  uint64_t since = 0;
  EXPECT_FALSE(model::CacheGet("hook-key", got, since));
  model::CacheSetLater("hook-key", Value(utils::Map{{"a", 1}}), {"hook-tag"}, false, since);
  Settle();
  ASSERT_TRUE(model::CacheGet("hook-key", got, since));
  EXPECT_EQ(got, Value(utils::Map{{"a", 1}}));
  EXPECT_EQ(backend_->Remaining("hook-key", kNow), -1);
  // A value read before a deletion of its tag is not stored after it; one read before a
  // deletion of another tag is.
  uint64_t before = since;
  model::CacheDropTags({"hook-tag"});
  EXPECT_FALSE(model::CacheGet("hook-key", got, since));
  model::CacheSetLater("hook-key", Value(1), {"hook-tag"}, false, before);
  Settle();
  EXPECT_FALSE(model::CacheGet("hook-key", got, since));
  model::CacheDropTags({"other-tag"});
  model::CacheSetLater("hook-key", Value(2), {"hook-tag"}, false, since);
  Settle();
  ASSERT_TRUE(model::CacheGet("hook-key", got, since));
  EXPECT_EQ(got, Value(2));
  EXPECT_TRUE(model::ApiCacheOn());
  SetApiCache(false);
  EXPECT_FALSE(model::ApiCacheOn());

  // The site address kept under "domain" fills the placeholders of stored texts.
  EXPECT_TRUE(db::CachedDomain().is_null());
  c_->Set("domain", "https://site.example");
  EXPECT_EQ(db::CachedDomain(), Value("https://site.example"));
  EXPECT_EQ(model::ReplaceDomainRead("{{localhost}}/a.png"), "https://site.example/a.png");
  EXPECT_EQ(model::ReplaceDomainStore("https://site.example/a.png"), "{{localhost}}/a.png");
  EXPECT_EQ(model::ReplaceDomainRead("plain"), "plain");

  // The service-side flag comes from the database settings.
  db::SetServiceSide(true);
  EXPECT_TRUE(model::IsServeSide());
  db::SetServiceSide(false);
  EXPECT_FALSE(model::IsServeSide());
  db::SetServiceSide(std::nullopt);

  // Without a started cache every read misses and nothing fails.
  cache::Cache.Store(nullptr);
  EXPECT_FALSE(model::CacheGet("hook-key", got, since));
  EXPECT_TRUE(db::CachedDomain().is_null());
  EXPECT_TRUE(BindType("black").empty());
}

CACHE_ENGINES(Lookups);

}  // namespace
}  // namespace cachetest

namespace cachetest {
namespace {
// An IP-row lookup from an address whose key shares the stored name of the IPS setting row must
// not turn the IP filter off.
class Collision : public CacheModelTest {};
TEST_P(Collision, ClientIpKeyDoesNotReplaceASettingRow) {
  ASSERT_TRUE(db::Query<model::Config>(db_).Unscoped().Eq("no", Value("IPS")).Delete().ok());
  model::Config row;
  row.No = "IPS";
  row.Json = Value(utils::Map{{"mode", "black"}});
  Insert(row);
  ASSERT_EQ(cache::Config.GetIps().first, "black");
  Settle();
  ASSERT_EQ(cache::Config.GetIps().first, "black");  // now from the cache
  // Found offline in well under a second by meeting in the middle over 32-bit FNV-1: under the
  // earlier names (Sum32 of the tags and the key) both keys had one stored name; now they do not.
  const char* addr = "2001:dc44:6:bb:d::1";
  ASSERT_EQ(utils::Hash.Sum32(std::string("[GET][ips=") + addr + "][black]"), utils::Hash.Sum32("3469696991take&no=IPS"));
  ASSERT_NE(c_->Name(std::string("[GET][ips=") + addr + "][black]"), c_->Name(cache::Config.CacheName("take&no=IPS")));
  (void)ClientIp(addr, "black");  // a hit on the setting row: no store
  Settle();
  EXPECT_EQ(cache::Config.GetIps().first, "black");
  c_->Tag("config").Delete();  // any settings write
  (void)ClientIp(addr, "black");  // the next request comes from addr
  Settle();
  EXPECT_EQ(cache::Config.GetIps().first, "black");
  Settle();
  EXPECT_EQ(cache::Config.GetIps().first, "black");
}
CACHE_ENGINES(Collision);
}  // namespace
}  // namespace cachetest
