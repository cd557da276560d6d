// Flood control of the code and sign-in routes over the file cache with the clock held still:
// windows, strategies, interception and black-listing, the daily limit across midnight and the
// sign-in lock-out.
#include <gtest/gtest.h>

#include "api/safety.h"
#include "cache/model_fixture.h"
#include "model/ips.h"

namespace {

using cachetest::kNow;

class Flood : public cachetest::CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::SetClock([] { return core::NowUnix(); });
  }
  void TearDown() override {
    db::SetClock(nullptr);
    CacheModelTest::TearDown();
  }
  static void At(int64_t unix) {
    core::SetClock([unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); });
  }
  static std::unique_ptr<server::Context> Ctx(const std::string& path, const std::string& ip = "203.0.113.9") {
    server::Request r;
    r.method = "POST";
    r.SetTarget(path);
    r.remote_addr = ip + ":5000";
    r.remote_ip = ip;
    r.host = "site.test";
    r.headers.Add("User-Agent", "probe/1");
    return std::make_unique<server::Context>(std::move(r));
  }
  // The message of Sms, "" when it lets the request go on.
  static std::string Sms(const std::string& scene, const std::string& social, const std::string& path = "/api/comm/sign-in",
                         const std::string& ip = "203.0.113.9") {
    auto ctx = Ctx(path, ip);
    auto e = api::Flood.Sms(*ctx, scene, social);
    return e.ok() ? "" : e.message();
  }
  // How many of n calls pass.
  static int Passing(int n, const std::function<std::string()>& call) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += call().empty();
    return ok;
  }
  void SetItem(const std::string& item, const utils::Map& fields) {
    model::Config row;
    ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", utils::Value("SAFETY_SMS")).First(row).ok());
    utils::Map payload = row.Json.get_object();
    utils::Map it = payload[item].get_object();
    for (const auto& kv : fields) {
      auto dot = kv.key().find('.');
      if (dot == std::string::npos) {
        it[kv.key()] = kv.value();
      } else {
        std::string outer(kv.key().substr(0, dot)), inner(kv.key().substr(dot + 1));
        utils::Map m = it[outer].get_object();
        m[inner] = kv.value();
        it[outer] = m;
      }
    }
    payload[item] = it;
    row.Json = payload;
    ASSERT_TRUE(db::Save(db_, row).ok());
    c_->Tags({"config"}).Delete();
  }
  std::vector<model::Ips> ForceBlack(const std::string& ip) {
    std::vector<model::Ips> rows;
    EXPECT_TRUE(db::Query<model::Ips>(db_).Eq("ip", utils::Value(ip)).Eq("bind_type", utils::Value("force-black")).Find(rows).ok());
    return rows;
  }
};

TEST_P(Flood, SeedSettingsInterceptTheEleventhSendingForHalfAnHour) {
  auto send = [] { return Sms("brush", "a@b.cn"); };
  EXPECT_EQ(Passing(10, send), 10);
  EXPECT_EQ(send(), "验证码发送过于频繁，请：30分钟 后重试！");
  // every attempt renews the interception
  At(kNow + 1700);
  EXPECT_NE(send(), "");
  At(kNow + 1700 + 1800);
  EXPECT_NE(send(), "");
  At(kNow + 1700 + 1800 + 1801);
  EXPECT_EQ(send(), "");
  // the window runs from the latest event: ten more within ten minutes of each other pass
  int64_t t = kNow + 1700 + 1800 + 1801;
  for (int i = 0; i < 9; ++i) {
    t += 599;
    At(t);
    EXPECT_EQ(send(), "") << i;
  }
  EXPECT_NE(send(), "");
  // a code check that failed has its own counter and word
  EXPECT_EQ(Passing(10, [] { return Sms("burst", "a@b.cn"); }), 10);
  EXPECT_EQ(Sms("burst", "a@b.cn"), "验证码校验过于频繁，请：30分钟 后重试！");
  EXPECT_EQ(Sms("other", "a@b.cn"), "");
}

TEST_P(Flood, StrategiesDecideWhatOneCounterCovers) {
  struct Case {
    const char* strategy;
    // after two sendings from IP A through sign-in, is a third refused when it comes from...
    bool same;          // ...A through sign-in
    bool other_ip;      // ...B through sign-in
    bool other_route;   // ...A through sign-up
  };
  const Case cases[] = {
      {"moderate", true, false, true},
      {"anything else", true, false, true},
      {"strict", true, true, true},
      {"loose", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    SetItem("brush", {{"rule.count", 2}, {"rule.strategy", c.strategy}});
    std::string social = "u" + std::to_string(n++) + "@b.cn";
    ASSERT_EQ(Sms("brush", social), "");
    ASSERT_EQ(Sms("brush", social), "");
    EXPECT_EQ(Sms("brush", social, "/api/comm/sign-up", "198.51.100.7") != "", c.other_ip && c.strategy == std::string("strict"));
    EXPECT_EQ(Sms("brush", social, "/api/comm/sign-in", "198.51.100.8") != "", c.other_ip);
    EXPECT_EQ(Sms("brush", social, "/api/comm/sign-up") != "", c.other_route);
    EXPECT_EQ(Sms("brush", social) != "", c.same);
  }
}

TEST_P(Flood, ADisabledItemCountsNothing) {
  SetItem("brush", {{"enable", false}});
  EXPECT_EQ(Passing(30, [] { return Sms("brush", "a@b.cn"); }), 30);
  EXPECT_EQ(Passing(11, [] { return Sms("burst", "a@b.cn"); }), 10);
}

TEST_P(Flood, BlackListingWritesAForceBlackRow) {
  struct Case {
    const char* path;
    int64_t plan_second;
    std::string scene;
  };
  const Case cases[] = {
      {"/api/comm/sign-up", 0, "注册"},
      {"/api/comm/reset-password", 1800, "忘记密码"},
      {"/api/comm/email-sign-in", 1800, "登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(EmptyCache());
    SetItem("brush", {{"rule.count", 2}, {"plan.mode", "black"}, {"plan.second", c.plan_second}});
    ASSERT_EQ(Sms("brush", "a@b.cn", c.path), "");
    ASSERT_EQ(Sms("brush", "a@b.cn", c.path), "");
    std::string warning = "a@b.cn 在 10分钟内 于[" + c.scene + "场景]频繁发送 2次 验证码，触发预警";
    EXPECT_EQ(Sms("brush", "a@b.cn", c.path), warning);
    auto rows = ForceBlack("203.0.113.9");
    ASSERT_EQ(rows.size(), 1u);  // an earlier row is reused, not doubled
    EXPECT_EQ(rows[0].Cause, warning);
    EXPECT_EQ(rows[0].Agent, "probe/1");
    EXPECT_EQ(rows[0].EndTime, c.plan_second ? kNow + c.plan_second : 0);
    EXPECT_EQ(rows[0].StartTime, c.plan_second ? kNow : 0);
    // the IP list sees the row at once
    model::Ips listed;
    ASSERT_TRUE(cache::Ips.GetClientIp(utils::Value("203.0.113.9"), utils::Value("force-black"), listed).ok());
    EXPECT_EQ(listed.Id, rows[0].Id);
    Settle();
  }
}

TEST_P(Flood, AnEndedBlackRowIsReusedForTheNewBlock) {
  model::Ips old;
  old.Ip = "203.0.113.9";
  old.BindType = "force-black";
  old.StartTime = kNow - 7200;
  old.EndTime = kNow - 3600;
  old = Insert(old);
  SetItem("brush", {{"rule.count", 1}, {"plan.mode", "black"}, {"plan.second", 1800}});
  ASSERT_EQ(Sms("brush", "13800000000"), "");
  EXPECT_NE(Sms("brush", "13800000000"), "");
  auto rows = ForceBlack("203.0.113.9");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, old.Id);
  EXPECT_EQ(rows[0].EndTime, kNow + 1800);
  EXPECT_EQ(rows[0].CreateTime, kNow);
}

// 2023-11-14 23:59:58 in Asia/Shanghai (UTC+8).
constexpr int64_t kLate = 1699977598;

TEST_P(Flood, TwentyCodesADayPerAddressAndKindUntilMidnight) {
  At(kLate);
  auto limit = [](const std::string& s) {
    auto e = api::Flood.SmsLimit(s);
    return e.ok() ? std::string() : e.message();
  };
  EXPECT_EQ(Passing(20, [&] { return limit("a@b.cn"); }), 20);
  EXPECT_EQ(limit("a@b.cn"), "今日验证码发送次数已达上限，请明日再试！");
  EXPECT_EQ(limit("13800000000"), "");
  At(kLate + 1);  // the day's last second: still the same day, and the count still ends with it
  EXPECT_NE(limit("a@b.cn"), "");
  EXPECT_EQ(limit("first@b.cn"), "");
  At(kLate + 2);  // midnight
  EXPECT_EQ(limit("a@b.cn"), "");
  EXPECT_EQ(Passing(19, [&] { return limit("a@b.cn"); }), 19);
  EXPECT_NE(limit("a@b.cn"), "");
  EXPECT_EQ(limit("first@b.cn"), "");  // the count of the last second did not outlive it
}

// Wrong passwords lock one address out of one account: the count runs 30 minutes from the
// pair's first failure, the lock 30 minutes from the tenth, and refused tries renew neither.
TEST_P(Flood, SignInLockOutPerAddressAndAccount) {
  const std::string locked = "账密错误次数上限，请：30 分钟后重试！";
  auto fail = [&](int64_t uid, const std::string& typed, const std::string& ip = "203.0.113.9") {
    auto ctx = Ctx("/api/comm/sign-in", ip);
    auto e = api::Flood.LoginBanBurst(*ctx, uid, typed);
    return e.ok() ? std::string() : e.message();
  };
  auto banned = [&](int64_t uid, const std::string& typed, const std::string& ip = "203.0.113.9") {
    auto ctx = Ctx("/api/comm/sign-in", ip);
    auto e = api::Flood.LoginBanned(*ctx, uid, typed);
    return e.ok() ? std::string() : e.message();
  };
  // nine failures, eight of them late in the window: it ends 30 minutes after the first, and
  // the tenth then starts a count of its own
  EXPECT_EQ(fail(7, "alice"), "");
  At(kNow + 1700);
  EXPECT_EQ(Passing(8, [&] { return fail(7, "alice"); }), 8);
  At(kNow + 1801);
  EXPECT_EQ(fail(7, "alice"), "");
  EXPECT_EQ(banned(7, "alice"), "");

  // ten failures in the window: the tenth is still a plain failure, then the pair is locked
  const int64_t t = kNow + 4000;
  At(t);
  EXPECT_EQ(Passing(10, [&] { return fail(7, "Alice@site.test"); }), 10);
  EXPECT_EQ(banned(7, "alice"), locked) << "the account, whichever of its names is typed";
  EXPECT_EQ(fail(7, "alice"), locked);
  // not another account from the same address, nor the same account from another one
  EXPECT_EQ(banned(8, "bob"), "");
  EXPECT_EQ(banned(7, "alice", "198.51.100.7"), "");
  // refused tries do not renew the lock: it ends 30 minutes after the tenth failure
  At(t + 1000);
  EXPECT_EQ(banned(7, "alice"), locked);
  At(t + 1800);
  EXPECT_EQ(banned(7, "alice"), locked);
  At(t + 1801);
  EXPECT_EQ(banned(7, "alice"), "");
  EXPECT_EQ(fail(7, "alice"), "") << "a fresh count";
  EXPECT_EQ(banned(7, "alice"), "");

  // a text no account answers to counts by itself, in lower case
  At(t + 5000);
  EXPECT_EQ(fail(0, "x"), "");
  for (const char* typed : {"Nobody", "NOBODY", "nobody", "NoBody", "nobodY", "nobody", "Nobody", "nobody", "NOBODY", "nobody"})
    EXPECT_EQ(fail(0, typed), "") << typed;
  EXPECT_EQ(banned(0, "NOBODY"), locked);
  EXPECT_EQ(banned(0, "x"), "");
}

INSTANTIATE_TEST_SUITE_P(SQLite, Flood, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);

}  // namespace
