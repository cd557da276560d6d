#include "service/timer.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "no_threads.h"
#include "utils/background.h"
#include "utils/log_hook.h"

namespace {

using namespace service;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-01-01T00:00:00Z
constexpr int64_t kJan1 = 1704067200;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> now{kJan1};
  Clock clock() {
    return [this] { return system_clock::time_point(seconds(now.load())); };
  }
};

// Runs each job at once, on the ticking thread.
Spawn Inline() {
  return [](std::function<void()> f) { f(); };
}

TEST(TimeZoneTest, ShanghaiFromTzdata) {
  auto [zone, err] = TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(zone.OffsetAt(kJan1), 8 * 3600);
  // China kept summer time in 1986-1991: the transitions come from the file, not a constant.
  EXPECT_EQ(zone.OffsetAt(520560000), 9 * 3600);  // 1986-07-01
  EXPECT_EQ(zone.OffsetAt(536457600), 8 * 3600);  // 1987-01-01
  EXPECT_EQ(Shanghai().OffsetAt(kJan1), 8 * 3600);
}

TEST(TimeZoneTest, RejectsBadInput) {
  EXPECT_FALSE(TimeZone::Parse("").second.ok());
  EXPECT_FALSE(TimeZone::Parse("TZif2 but far too short").second.ok());
  EXPECT_FALSE(TimeZone::Load("../../etc/passwd").second.ok());
  EXPECT_FALSE(TimeZone::Load("/etc/localtime").second.ok());
  EXPECT_FALSE(TimeZone::Load("No/Such_Zone").second.ok());
  EXPECT_EQ(TimeZone::Fixed(-3600).OffsetAt(kJan1), -3600);
}

TEST(TimeZoneTest, ParseTimeOfDay) {
  struct Case {
    const char* text;
    int want;
    bool ok;
  } cases[] = {{"00:01:00", 60, true},  {"23:59:59", 86399, true}, {"12:00:00", 43200, true},
               {"24:00:00", 0, false},  {"00:60:00", 0, false},    {"0:01:00", 0, false},
               {"00:01", 0, false},     {"aa:bb:cc", 0, false},    {"00:01:00 ", 0, false}};
  for (const auto& c : cases) {
    auto [sec, err] = ParseTimeOfDay(c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(sec, c.want) << c.text;
    }
  }
}

TEST(TimeZoneTest, NextDailyInShanghai) {
  const auto& sh = Shanghai();
  const int at = 60;  // 00:01:00
  struct Case {
    int64_t now, want;
  } cases[] = {
      // 18:00 local on Jan 1 → 00:01 local on Jan 2 = 16:01 UTC on Jan 1.
      {kJan1 + 10 * 3600, kJan1 + 16 * 3600 + 60},
      // 00:00:30 local: later the same local day.
      {kJan1 + 16 * 3600 + 30, kJan1 + 16 * 3600 + 60},
      // Exactly at the time: the next day.
      {kJan1 + 16 * 3600 + 60, kJan1 + 40 * 3600 + 60},
      // 00:00 UTC is 08:00 local: not UTC midnight.
      {kJan1, kJan1 + 16 * 3600 + 60},
  };
  for (const auto& c : cases) EXPECT_EQ(NextDaily(c.now, at, sh), c.want) << c.now;
  // A zone with summer time: the offset of the target day counts (1986-05-04 change).
  auto [zone, err] = TimeZone::Load("Asia/Shanghai");
  ASSERT_TRUE(err.ok()) << err.message();
  int64_t summer = NextDaily(520560000, at, zone);  // 1986-07-01 09:00 local
  EXPECT_EQ((summer + 9 * 3600) % 86400, 60);
}

TEST(SchedulerTest, DailyJobOncePerDayAtShanghaiTime) {
  FakeClock fc;
  fc.now = kJan1 + 15 * 3600;  // 23:00 local
  Scheduler s(fc.clock(), Inline());
  int runs = 0;
  ASSERT_TRUE(s.Daily("00:01:00", Shanghai(), "log", [&] { ++runs; }).ok());
  struct Step {
    int64_t at;
    int runs;
  } steps[] = {
      {kJan1 + 16 * 3600, 0},        // local midnight: not yet
      {kJan1 + 16 * 3600 + 59, 0},
      {kJan1 + 16 * 3600 + 60, 1},   // 00:01:00 local
      {kJan1 + 16 * 3600 + 61, 1},   // once only
      {kJan1 + 24 * 3600 + 60, 1},   // 00:01 UTC is not the time
      {kJan1 + 40 * 3600 + 59, 1},
      {kJan1 + 40 * 3600 + 60, 2},   // next local day
      {kJan1 + 140 * 3600, 3},       // the clock jumped days: one run, not one per day missed
      {kJan1 + 141 * 3600, 3},
  };
  for (const auto& st : steps) {
    fc.now = st.at;
    s.Tick();
    EXPECT_EQ(runs, st.runs) << "at " << st.at - kJan1;
  }
  EXPECT_FALSE(s.Daily("0:1:0", Shanghai(), "bad", [] {}).ok());
}

TEST(SchedulerTest, IntervalAndOneShotJobs) {
  FakeClock fc;
  Scheduler s(fc.clock(), Inline());
  int every = 0, once = 0;
  s.Every(std::chrono::minutes(30), "links", [&] { ++every; });
  s.After(seconds(30), "first", [&] { ++once; });
  EXPECT_EQ(s.Jobs(), 2u);
  struct Step {
    int64_t after;
    int every, once;
  } steps[] = {{0, 0, 0},     {29, 0, 0},    {30, 0, 1},    {31, 0, 1},   {1799, 0, 1},
               {1800, 1, 1},  {1801, 1, 1},  {3599, 1, 1},  {3600, 2, 1}, {9000, 3, 1}};
  for (const auto& st : steps) {
    fc.now = kJan1 + st.after;
    s.Tick();
    EXPECT_EQ(every, st.every) << st.after;
    EXPECT_EQ(once, st.once) << st.after;
  }
  EXPECT_EQ(s.Jobs(), 1u);  // the one-shot job is gone
}

TEST(SchedulerTest, FailingJobIsLoggedAndOthersGoOn) {
  std::mutex mu;
  std::vector<std::string> logged;
  utils::SetLogHook([&](utils::LogLevel level, std::string_view msg, const utils::Map& f) {
    std::lock_guard lock(mu);
    logged.push_back(std::string(utils::LevelName(level)) + " " + std::string(msg) + " " + utils::cast::String(f.at("job")));
  });
  FakeClock fc;
  Scheduler s(fc.clock(), Inline());
  int ok = 0;
  s.Every(seconds(10), "boom", [] { throw std::runtime_error("broken"); });
  s.Every(seconds(10), "fine", [&] { ++ok; });
  fc.now = kJan1 + 10;
  s.Tick();
  fc.now = kJan1 + 20;
  s.Tick();
  utils::SetLogHook({});
  EXPECT_EQ(ok, 2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "error 定时任务执行失败 boom");
}

TEST(SchedulerTest, LoopRunsJobsInTheirOwnTasksAndStops) {
  FakeClock fc;
  Scheduler s(fc.clock());
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::thread::id job_thread;
  s.After(seconds(0), "now", [&] {
    std::lock_guard lock(mu);
    ++runs;
    job_thread = std::this_thread::get_id();
    cv.notify_all();
  });
  s.Every(seconds(3600), "later", [&] {
    std::lock_guard lock(mu);
    ++runs;
  });
  s.Start();
  s.Start();  // no second loop
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(1), [&] { return runs == 1; }));
    EXPECT_NE(job_thread, std::this_thread::get_id());
  }
  auto before = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  fc.now = kJan1 + 7200;  // due now, but the loop has stopped
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, 1);
}

// Neither the looks nor the job runs start a thread: the looks wait on the process's timer
// thread, the bodies run on the shared background executor.
TEST(SchedulerTest, LooksAndRunsStartNoThread) {
  FakeClock fc;
  Scheduler s(fc.clock());
  utils::Background.Go([] {});  // the executor's workers are up
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  s.Every(seconds(1), "each", [&] {
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
  });
  auto run = testutil::WithoutThreads([&] {
    auto ran = [&](int n) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, seconds(30), [&] { return runs >= n; })) throw std::runtime_error("no run");
    };
    fc.now += 1;
    s.Tick();  // by hand
    ran(1);
    s.Start();
    fc.now += 1;
    ran(2);
    s.Stop();
  });
  if (!run.refused) GTEST_SKIP() << "no seccomp filter on this host";
  EXPECT_TRUE(run.ended) << run.error;
}

// Sets the process's local zone for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeZoneTest, HostLocalFollowsTheHostZone) {
  LocalZone tokyo("Asia/Tokyo");
  EXPECT_EQ(HostLocal().OffsetAt(kJan1), 9 * 3600);
  LocalZone ny("America/New_York");
  EXPECT_EQ(HostLocal().OffsetAt(kJan1), -5 * 3600);
  EXPECT_EQ(HostLocal().OffsetAt(kJan1 + 182 * 86400), -4 * 3600);  // summer time
}

// The log folders are named by the host's date, so the daily rebuild follows the host's zone
// (here neither UTC nor Shanghai).
TEST(TimerRun, RegistersOncePerScheduler) {
  LocalZone tokyo("Asia/Tokyo");
  FakeClock fc;
  fc.now = kJan1 + 15 * 3600;  // midnight in Tokyo; 23:00 in Shanghai
  Scheduler s(fc.clock(), Inline());
  std::atomic<int> logs{0}, links{0}, visits{0}, memory{0};
  timer::Jobs jobs{[&] { ++logs; }, [&] { ++links; }, [&] { ++visits; }, [&] { ++memory; }};
  EXPECT_TRUE(timer::Run(s, jobs));
  EXPECT_FALSE(timer::Run(s, jobs));
  EXPECT_EQ(s.Jobs(), 5u);
  s.Stop();  // drive it by hand from here
  struct Step {
    int64_t after;
    int logs, links;
  } steps[] = {{29, 0, 0}, {30, 0, 1}, {59, 0, 1}, {60, 1, 1}, {1800, 1, 2}, {3600, 1, 3}, {3660, 1, 3}};
  for (const auto& st : steps) {
    fc.now = kJan1 + 15 * 3600 + st.after;
    s.Tick();
    EXPECT_EQ(logs.load(), st.logs) << st.after;
    EXPECT_EQ(links.load(), st.links) << st.after;
  }
  // the visits are written each second: once per look of the steps above; the memory goes back
  // at most every two seconds, so not on the look a second after another
  EXPECT_EQ(visits.load(), 7);
  EXPECT_EQ(memory.load(), 5);
}

}  // namespace
