// The IP list and the rate limits at the head of the /api/ chain, the warnings and automatic
// black rows behind them, the cache invalidation after writes and the duplicate-submission
// guard, over an SQLite main database and the file cache with the clock held still.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "api/bucket.h"
#include "api/checks.h"
#include "api/guard.h"
#include "api/limits.h"
#include "api/params.h"
#include "api/reply.h"
#include "api/route.h"
#include "cache/model_fixture.h"
#include "model/ips.h"
#include "model/qps_warn.h"

namespace {

using cachetest::kNow;
// TokenBucket and BucketMap are given times in nanoseconds, while kNow is in whole seconds, so
// each use multiplies kNow by kSec first.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// ---- the buckets on their own ----

TEST(TokenBucket, CapacityRefillAndEmptyBuckets) {
  // The expected counts follow from a refill of one token per 10 ms. In the third row 30 takes at
  // 9 ms apart end at 29 * 9 = 261 ms, by which time 26 tokens have come back, and with the 2 held
  // at the start 28 takes succeed.
  struct Case {
    const char* name;
    int64_t capacity;
    int64_t spread_ns;  // time between takes
    int takes;
    int admitted;
  };
  const Case cases[] = {
      {"capacity 15 at once: the 16th is refused", 15, 0, 16, 15},
      {"a token every 10 ms keeps a steady client going", 15, 10 * kMs, 100, 100},
      {"just faster than the refill: 2 + 26 refilled", 2, 9 * kMs, 30, 28},
      {"capacity 0 admits nothing", 0, 0, 3, 0},
      {"capacity 1", 1, 0, 2, 1},
  };
  for (const auto& c : cases) {
    // A bucket starts full, which is why the first row gets 15 tokens without any time passing.
    // Each case builds its own bucket, so no case inherits tokens from the one before.
    api::TokenBucket b(c.capacity, 10 * kMs, kNow * kSec);
    int admitted = 0;
    // The time of each take is passed in and computed from the start, so the result does not
    // depend on how fast the loop runs. A refusal adds 0 to the sum.
    for (int i = 0; i < c.takes; ++i) admitted += b.Take(kNow * kSec + i * c.spread_ns);
    EXPECT_EQ(admitted, c.admitted) << c.name;
  }
}

TEST(TokenBucket, MapDropsBucketsThatHoldATokenOnceASecond) {
  api::BucketMap m(10 * kMs, kSec);
  int64_t t = kNow * kSec;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.Take("busy", 3, t));
  EXPECT_FALSE(m.Take("busy", 3, t));
  ASSERT_TRUE(m.Take("idle", 3, t));
  // A second later the sweep of the shard comes with the next use: a bucket that is still empty
  // at that moment stays, one that can give a token goes.
  api::BucketMap one(10 * kSec, kSec);  // so slow that a second refills nothing
  // These takes leave "a" empty and "b" with one of its two tokens, the two states the sweep has
  // to tell apart.
  ASSERT_TRUE(one.Take("a", 1, t));
  ASSERT_TRUE(one.Take("b", 2, t));
  // This use is what starts the sweep. Dropping the empty bucket would recreate it full and let
  // the client in about nine seconds early, as a token takes 10 s here.
  EXPECT_FALSE(one.Take("a", 1, t + kSec));  // empty at the sweep: kept, still empty
  EXPECT_TRUE(one.Holds("a"));
  EXPECT_TRUE(one.Take("b", 2, t + kSec));  // "b" was swept and comes back full
  // This take proves that "b" was dropped: the old bucket held a single token, already spent by
  // the take before, so only a fresh one can serve a second.
  EXPECT_TRUE(one.Take("b", 2, t + kSec));
  EXPECT_FALSE(one.Take("b", 2, t + kSec));
  (void)m;
}

// ---- on the chain ----

class LimitsDemo final : public api::API {
 public:
  // Two handlers differ only in the code they answer, so a write that succeeds at routing but
  // answers 400 can be tested. The last member names the cache tags to drop after a write to this
  // API, here "[GET]" and "demo".
  api::Routes GenRoute() const override {
    auto ok = [](server::Context& ctx) { api::Json(ctx, utils::Value(nullptr), "ok", 200); };
    auto fail = [](server::Context& ctx) { api::Json(ctx, utils::Value(nullptr), "bad", 400); };
    return {"demo",
            "演示 API",
            {{.verb = "GET", .key = "a", .access = api::kCommon, .handler = ok},
             {.verb = "GET", .key = "b", .access = api::kCommon, .handler = ok},
             {.verb = "POST", .key = "fail", .access = api::kCommon, .handler = fail}},
            {api::Cache.Remove({"[GET]", "demo"})}};
  }
};
// Its address goes to api::Route in each SetUp, so it lives at namespace scope and outlasts the
// engine of any single test.
const LimitsDemo kLimitsDemo;

class Limits : public cachetest::CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked again here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // The black-list message prints an end time as local time, so the zone is pinned. In UTC kNow
    // + 90 reads 22:14:50; in another zone the IpList text would not match. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(api::Route(engine_, {&kLimitsDemo}).ok());
    Settle();
    ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
    Settle();
    // Both bucket maps are shared by the whole process. As the clock stands still, tokens spent by
    // an earlier test would not come back by themselves and would spoil the counts of this one.
    api::QoSPoint().Clear();
    api::QoSGlobal().Clear();
    // warning rows are stamped by the database layer's clock
    db::SetClock([] { return core::NowUnix(); });
  }
  void TearDown() override {
    // The clock hook is process-wide too, so it is taken out before the base class tears down and
    // before another test runs.
    db::SetClock(nullptr);
    api::QoSPoint().Clear();
    api::QoSGlobal().Clear();
    CacheModelTest::TearDown();
  }

  // Runs one request through the whole chain in the calling thread, without a socket. The limits
  // and the IP list know the client by `ip`, so another address acts as another client.
  std::unique_ptr<server::Context> Call(const std::string& target, const std::string& ip = "203.0.113.9",
                                        std::string method = "GET") {
    server::Request r;
    r.method = std::move(method);
    r.SetTarget(target);
    r.remote_addr = ip + ":5000";
    r.remote_ip = ip;
    r.host = "site.test";
    r.headers.Add("Host", "site.test");
    r.headers.Add("User-Agent", "probe/1");
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    // Tests count warning and black rows directly after a call, so the context is handed back only
    // once Settle has run.
    Settle();
    return ctx;
  }
  static std::string Body(const std::unique_ptr<server::Context>& c) { return c->response().body; }
  // Reads the code inside the JSON envelope, not the HTTP status. A body that is not a JSON object
  // gives -1, which matches no expected code.
  static int64_t Code(const std::unique_ptr<server::Context>& c) {
    utils::Value v;
    if (!utils::Json.Parse(c->response().body, v).ok() || !v.is_object()) return -1;
    return utils::cast::Int64(v.get_object().at("code"));
  }
  // How many of `n` calls of `target` are admitted.
  int Admitted(const std::string& target, int n, const std::string& ip = "203.0.113.9") {
    int ok = 0;
    // The calls run one after another at the same clock time, so nothing refills between them and
    // the sum is the number of tokens that were available.
    for (int i = 0; i < n; ++i) ok += Code(Call(target, ip)) == 200;
    return ok;
  }

  // Replaces the whole "qps" part of the setting and leaves the other keys alone. Blocking is off
  // by default, so tests of the plain limits leave no warning rows.
  void SetQps(bool on, int64_t point, int64_t global, bool block = false, int64_t count = 3, int64_t second = 3600) {
    SetSetting("SYSTEM_SAFETY_API", [&](utils::Map& p) {
      utils::Map qps;
      qps["limit"] = utils::Map{{"enable", on}, {"point", point}, {"global", global}};
      qps["block"] = utils::Map{{"enable", block}, {"count", count}, {"second", second}};
      p["qps"] = std::move(qps);
    });
  }
  // The row must already exist, since this edits and saves it and does not create one. A failed
  // ASSERT leaves only this helper; the calling test goes on with the old setting.
  void SetSetting(const std::string& no, const std::function<void(utils::Map&)>& change) {
    model::Config row;
    ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", utils::Value(no)).First(row).ok()) << no;
    utils::Map payload = row.Json.is_object() ? row.Json.get_object() : utils::Map{};
    change(payload);
    row.Json = payload;
    ASSERT_TRUE(db::Save(db_, row).ok());
    // Settings are served from the cache, so without dropping this tag the next request would
    // still follow the old values.
    c_->Tags({"config"}).Delete();
  }
  // The IPS row with this mode; "" removes it.
  void SetMode(const std::string& mode) {
    // Unscoped removes the row for good, so calling SetMode repeatedly leaves at most one IPS row.
    ASSERT_TRUE(db::Query<model::Config>(db_).Unscoped().Eq("no", utils::Value("IPS")).Delete().ok());
    if (!mode.empty()) {
      model::Config row;
      row.No = "IPS";
      row.Json = utils::Map{{"mode", mode}};
      Insert(row);
    }
    c_->Tags({"config"}).Delete();
  }
  void AddIp(const std::string& ip, const std::string& type, int64_t end = 0, const std::string& cause = "") {
    model::Ips r;
    r.Ip = ip;
    r.BindType = type;
    r.EndTime = end;
    r.Cause = cause;
    Insert(r);
    c_->Tags({"ips"}).Delete();
  }
  // Counts warnings when `warns` is true, otherwise black rows. White and force-black rows of the
  // same address are not counted.
  int64_t Rows(const std::string& table_ip, bool warns) {
    int64_t n = 0;
    if (warns) EXPECT_TRUE(db::Query<model::QpsWarn>(db_).Eq("ip", utils::Value(table_ip)).Count(n).ok());
    else EXPECT_TRUE(db::Query<model::Ips>(db_).Eq("ip", utils::Value(table_ip)).Eq("bind_type", utils::Value("black")).Count(n).ok());
    return n;
  }

  // Freezes the clock at the given second. The database clock set in SetUp reads core::NowUnix, so
  // row stamps move along with the limits.
  static void At(int64_t unix) {
    core::SetClock([unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); });
  }

  server::Engine engine_;
};

// Bodies are compared as text, so member order matters: this refusal has data before msg, while
// the IP list's 406 answers have msg before data.
const char* kTooFast = R"({"code":429,"data":null,"msg":"请求过于频繁！"})";

TEST_P(Limits, PerPathLimitRefusesTheSixteenthAndLeavesOtherPaths) {
  SetQps(true, 15, 50);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Code(Call("/api/demo/a")), 200) << i;
  EXPECT_EQ(Body(Call("/api/demo/a")), kTooFast);
  // The per-client limit of 50 is far from reached after 15 admitted calls, so the refusal above
  // came from the path's own bucket.
  EXPECT_EQ(Code(Call("/api/demo/b")), 200);
  EXPECT_EQ(Code(Call("/api/demo/a", "198.51.100.7")), 200);  // another client has its own buckets
}

TEST_P(Limits, CapacitiesAndTheirFallbacks) {
  struct Case {
    const char* name;
    bool on;
    int64_t point, global;
    int calls_a, admitted_a;  // to /api/demo/a
    int calls_b, admitted_b;  // then to /api/demo/b
  };
  // In the second row 30 calls to a leave 20 of the 50 tokens, so 20 of 25 calls to b pass. In the
  // third, 15 admitted calls leave 5 of 20; if the 15 refusals had cost tokens too, b would get
  // none.
  const Case cases[] = {
      {"point 0 falls back to 10", true, 0, 1000, 12, 10, 0, 0},
      {"global 0 falls back to 50", true, 1000, 0, 30, 30, 25, 20},
      // refused by the per-path limit, the requests take nothing from the per-client bucket
      {"a refusal of the first limit spends nothing of the second", true, 15, 20, 30, 15, 10, 5},
      {"limits off refuse nothing", false, 1, 1, 60, 60, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client and one frozen moment, so each needs fresh buckets.
    api::QoSPoint().Clear();
    api::QoSGlobal().Clear();
    SetQps(c.on, c.point, c.global);
    EXPECT_EQ(Admitted("/api/demo/a", c.calls_a), c.admitted_a);
    EXPECT_EQ(Admitted("/api/demo/b", c.calls_b), c.admitted_b);
    if (!c.on) {
      // With the limits off, requests do not even create a bucket.
      EXPECT_EQ(api::QoSPoint().Size() + api::QoSGlobal().Size(), 0u);
    }
  }
}

TEST_P(Limits, APauseOfASecondStartsWithAFullBucket) {
  SetQps(true, 3, 50);
  EXPECT_EQ(Admitted("/api/demo/a", 5), 3);
  At(kNow + 1);
  // Three of five again: the pause brings the bucket back to its capacity and not beyond it.
  EXPECT_EQ(Admitted("/api/demo/a", 5), 3);
}

TEST_P(Limits, WarningsTurnIntoABlackRow) {
  SetQps(true, 1, 50, true, 3, 3600);
  const std::string ip = "203.0.113.9";
  ASSERT_EQ(Code(Call("/api/demo/a")), 200);
  // Each pair is warnings, then black rows. The first three refusals write a warning each; the
  // fourth finds the limit of 3 reached and writes the black row instead. Later refusals add
  // neither.
  std::vector<std::pair<int64_t, int64_t>> expect = {{1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 1}, {3, 1}};
  for (size_t i = 0; i < expect.size(); ++i) {
    ASSERT_EQ(Code(Call("/api/demo/a")), 429);
    EXPECT_EQ(Rows(ip, true), expect[i].first) << "refusal " << i + 1;
    EXPECT_EQ(Rows(ip, false), expect[i].second) << "refusal " << i + 1;
  }
  model::QpsWarn w;
  ASSERT_TRUE(db::Query<model::QpsWarn>(db_).Eq("ip", utils::Value(ip)).First(w).ok());
  EXPECT_EQ(w.Agent, "probe/1");
  EXPECT_EQ(w.Path, "/api/demo/a");
  EXPECT_EQ(w.Method, "GET");
  model::Ips black;
  ASSERT_TRUE(db::Query<model::Ips>(db_).Eq("ip", utils::Value(ip)).First(black).ok());
  EXPECT_EQ(black.Cause, "触发QPS警告上限，自动拉黑！");
  EXPECT_EQ(black.EndTime, 0);
  // It refuses the client in mode "black", once the list is read again.
  SetMode("black");
  c_->Tags({"ips"}).Delete();
  // Path b has an unused bucket and the client has tokens left, so this refusal can only come from
  // the list.
  EXPECT_EQ(Body(Call("/api/demo/b")), R"({"code":406,"msg":"您的IP 203.0.113.9 已被列入黑名单","data":null})");
  SetMode("");

  // Warnings older than the window no longer count: a fresh window collects three again.
  ASSERT_TRUE(db::Query<model::Ips>(db_).Unscoped().Eq("ip", utils::Value(ip)).Delete().ok());
  // The three old warnings are now 3601 s old, one second outside the window of 3600.
  At(kNow + 3601);
  ASSERT_EQ(Code(Call("/api/demo/a")), 200);
  ASSERT_EQ(Code(Call("/api/demo/a")), 429);
  // Old warnings stay in the table, hence 3 + 1. Had they still counted, this refusal would have
  // written a black row and no fourth warning.
  EXPECT_EQ(Rows(ip, true), 4);
  EXPECT_EQ(Rows(ip, false), 0);

}

TEST_P(Limits, BlockingOffWritesNoWarning) {
  SetQps(true, 1, 50, false);
  Call("/api/demo/a");
  ASSERT_EQ(Code(Call("/api/demo/a")), 429);
  EXPECT_EQ(Rows("203.0.113.9", true), 0);
}

TEST_P(Limits, IpList) {
  const std::string ip = "203.0.113.9";
  struct Case {
    const char* name;
    std::string mode;  // "" : no IPS row
    std::vector<std::tuple<std::string, std::string, int64_t>> rows;  // ip, bind type, end time
    std::string body;  // "" : admitted
  };
  std::string ok;
  std::string forever = R"({"code":406,"msg":"您的IP 203.0.113.9 已被永久列入黑名单","data":{"cause":"spam"}})";
  // Force-black rows apply in every mode and win over a white row, until their end time; 0 means
  // no end. White and black rows matter only in the mode of the same name.
  std::vector<Case> cases = {
      {"force-black for good, no IPS row", "", {{ip, "force-black", 0}}, forever},
      {"force-black for good, mode close", "close", {{ip, "force-black", 0}}, forever},
      {"force-black for good, even when white-listed", "white", {{ip, "force-black", 0}, {ip, "white", 0}}, forever},
      {"force-black until later", "close", {{ip, "force-black", kNow + 90}},
       R"({"code":406,"msg":"您的IP 203.0.113.9 已被临时列入黑名单，解除时间：2023-11-14 22:14:50","data":{"cause":"spam"}})"},
      {"force-black that has ended", "", {{ip, "force-black", kNow - 1}}, ok},
      {"white with an empty list refuses everybody", "white", {}, R"({"code":406,"msg":"您的IP 203.0.113.9 不在白名单中","data":null})"},
      {"white-listed", "white", {{ip, "white", 0}}, ok},
      {"white-listed is another", "white", {{"198.51.100.7", "white", 0}}, R"({"code":406,"msg":"您的IP 203.0.113.9 不在白名单中","data":null})"},
      {"black-listed", "black", {{ip, "black", 0}}, R"({"code":406,"msg":"您的IP 203.0.113.9 已被列入黑名单","data":null})"},
      {"black rows without mode black", "close", {{ip, "black", 0}}, ok},
      {"black rows without IPS row", "", {{ip, "black", 0}}, ok},
      {"mode black, another listed", "black", {{"198.51.100.7", "black", 0}}, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Query<model::Ips>(db_).Unscoped().Where("1 = 1").Delete().ok());
    SetMode(c.mode);
    // Every row gets the cause "spam", but only the force-black answers hand it to the client.
    for (const auto& [addr, type, end] : c.rows) AddIp(addr, type, end, "spam");
    // AddIp drops this tag itself, but a case without rows never calls it and would otherwise be
    // judged by the previous case's cached list.
    c_->Tags({"ips"}).Delete();
    auto r = Call("/api/demo/a");
    if (c.body.empty()) EXPECT_EQ(Code(r), 200) << Body(r);
    else EXPECT_EQ(Body(r), c.body);
  }
}

TEST_P(Limits, InvalidationAfterWritesWhateverTheirOutcome) {
  auto fill = [&] {
    ASSERT_TRUE(c_->Tag("demo").Set("d", 1));
    ASSERT_TRUE(c_->Tag("[GET]").Set("g", 1));
    ASSERT_TRUE(c_->Tag("other").Set("o", 1));
  };
  fill();
  auto read = Call("/api/demo/a");
  ASSERT_EQ(Code(read), 200);
  EXPECT_TRUE(c_->Has("d"));
  EXPECT_TRUE(c_->Has("g"));

  // The entries from fill are still there because a GET removes nothing. This write answers 400
  // and yet drops both tags; "other" survives, so the removal goes by tag.
  auto failed = Call("/api/demo/fail", "203.0.113.9", "POST");
  ASSERT_EQ(Code(failed), 400);
  EXPECT_FALSE(c_->Has("d"));
  EXPECT_FALSE(c_->Has("g"));
  EXPECT_TRUE(c_->Has("o"));
}

// ---- the duplicate-submission guard ----

// A developer route that waits until the test lets it finish.
struct Gate {
  // Guards `inside` and `open`. One condition variable serves both the handlers and the test, so
  // every change wakes all waiters, and each rechecks its own condition.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // `inside` never goes down, so n is the number of entries since the start, not of handlers
  // waiting now.
  void WaitInside(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside >= n; });
  }
  // The gate stays open, so later requests to the same route pass straight through.
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class Guard : public cachetest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // The rate limits are not mounted here, so a 429 comes from the guard.
    auto g = engine_.Group("/dev/", {api::Params(), api::Async()});
    g.POST("run", [this](server::Context& ctx) {
      gate_.Enter();
      ctx.String(200, "done");
    });
    g.POST("quick", [](server::Context& ctx) { ctx.String(200, "done"); });
  }
  // Returns only when the handler has finished, so a request to the gated route needs its own
  // thread while the gate is shut.
  std::unique_ptr<server::Context> Post(const std::string& target, const std::string& agent = "probe/1") {
    server::Request r;
    r.method = "POST";
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    r.host = "site.test";
    r.headers.Add("Host", "site.test");
    r.headers.Add("User-Agent", agent);
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    return ctx;
  }
  server::Engine engine_;
  Gate gate_;
};

const char* kBusy = R"({"code":429,"data":null,"msg":"请求正在处理，请不要重复提交！"})";

TEST_F(Guard, IdenticalSubmissionWhileTheFirstRuns) {
  std::unique_ptr<server::Context> first;
  std::thread t([&] { first = Post("/dev/run?x=1"); });
  // Without this wait the identical request below could arrive first, be admitted and block the
  // test thread before anyone opens the gate.
  gate_.WaitInside(1);
  EXPECT_EQ(Post("/dev/run?x=1")->response().body, kBusy);
  // another parameter value or another agent is another request
  std::unique_ptr<server::Context> other, agent;
  std::thread t2([&] { other = Post("/dev/run?x=2"); });
  std::thread t3([&] { agent = Post("/dev/run?x=1", "probe/2"); });
  // The three are the first request, x=2 and the other agent; the refused one never reached the
  // handler.
  gate_.WaitInside(3);
  gate_.Open();
  t.join();
  t2.join();
  t3.join();
  EXPECT_EQ(first->response().body, "done");
  EXPECT_EQ(other->response().body, "done");
  EXPECT_EQ(agent->response().body, "done");
  // the first has ended: the same request starts afresh, at once
  EXPECT_EQ(Post("/dev/run?x=1")->response().body, "done");
  EXPECT_EQ(Post("/dev/quick")->response().body, "done");
  EXPECT_EQ(Post("/dev/quick")->response().body, "done");
  // Entries go when their requests end, so none is left behind.
  EXPECT_EQ(api::AsyncPoint().Size(), 0u);
}

TEST_F(Guard, ASecondAfterTheFirstWasAdmittedTheSameIsLetIn) {
  std::unique_ptr<server::Context> first, late;
  std::thread t([&] { first = Post("/dev/run"); });
  gate_.WaitInside(1);
  SetTime(kNow + 1);
  std::thread t2([&] { late = Post("/dev/run"); });
  // The second entry happens while the first handler is still held, so it was time that let the
  // repeat in, not the end of the first.
  gate_.WaitInside(2);
  gate_.Open();
  t.join();
  t2.join();
  EXPECT_EQ(first->response().body, "done");
  EXPECT_EQ(late->response().body, "done");
}

// Guard is a plain TEST_F fixture without an engine parameter, so only Limits is instantiated.
INSTANTIATE_TEST_SUITE_P(SQLite, Limits, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);

}  // namespace
