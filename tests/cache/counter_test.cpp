// Counters on both drivers: one step is atomic (parallel steps are all counted), an over counter
// is not raised, and the lifetimes of the window and the hold are the ones written.
#include <thread>

#include "cache/cache.h"
#include "fixture.h"

namespace cachetest {
namespace {

using namespace std::chrono_literals;

class CounterTest : public DriverTest {};

cache::CountRule Rule(int64_t limit, int64_t window, std::optional<int64_t> hold = std::nullopt, bool raise = true) {
  cache::CountRule r;
  r.limit = limit;
  r.window = cache::LifetimeOf(window);
  if (hold) r.hold = cache::LifetimeOf(*hold);
  r.raise = raise;
  return r;
}
// A window that runs from the first step, and the lifetime of the step that reaches the limit.
cache::CountRule Kept(int64_t limit, int64_t window, std::optional<int64_t> reached = std::nullopt) {
  cache::CountRule r = Rule(limit, window);
  r.keep = true;
  if (reached) r.reached = cache::LifetimeOf(*reached);
  return r;
}

TEST_P(CounterTest, ParallelStepsAreAllCounted) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(c_->Count("hits", Rule(1000, 60)).ok);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(utils::cast::Int64(c_->Get("hits")), kThreads * kEach);
}

TEST_P(CounterTest, OverLimitIsNotRaisedAndOnlyParallelWinnersPass) {
  // 40 parallel steps at limit 10: exactly ten raise the counter, thirty find it over.
  std::atomic<int> passed{0}, over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t)
    threads.emplace_back([&] {
      auto r = c_->Count("cap", Rule(10, 60));
      (r.over ? over : passed)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 10);
  EXPECT_EQ(over.load(), 30);
  auto r = c_->Count("cap", Rule(10, 60));
  EXPECT_TRUE(r.over);
  EXPECT_EQ(r.value, 10);
}

TEST_P(CounterTest, LifetimesOfWindowAndHold) {
  struct Case {
    const char* name;
    int64_t preset;  // value stored before the step (-1: none)
    cache::CountRule rule;
    int64_t value;
    bool over;
    std::optional<int64_t> remaining;  // seconds left after the step; -1 no expiry
  };
  const Case cases[] = {
      {"fresh counter starts at one with the window", -1, Rule(3, 30), 1, false, 30},
      {"raised counter renews the window", 1, Rule(3, 30), 2, false, 30},
      {"over counter gets the hold", 3, Rule(3, 30, 1800), 3, true, 1800},
      {"over counter without hold keeps its lifetime", 3, Rule(3, 30), 3, true, 100},
      {"look only does not raise", 2, Rule(3, 30, 1800, false), 2, false, 100},
      {"look only renews the hold when over", 5, Rule(3, 30, 1800, false), 5, true, 1800},
      {"look only on nothing creates nothing", -1, Rule(3, 30, 1800, false), 0, false, std::nullopt},
      {"limit zero: a missing counter is still raised", -1, Rule(0, 30), 1, false, 30},
      {"kept window: a fresh counter gets the window", -1, Kept(3, 30), 1, false, 30},
      {"kept window: a raise keeps the lifetime left", 1, Kept(3, 30), 2, false, 100},
      {"the raise that reaches the limit gets its lifetime", 2, Kept(3, 30, 1800), 3, false, 1800},
      {"reached on a fresh counter at limit one", -1, Kept(1, 30, 1800), 1, false, 1800},
      {"a raise below the limit ignores reached", 1, Kept(3, 30, 1800), 2, false, 100},
      {"an over counter is left as it is", 3, Kept(3, 30, 1800), 3, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("k-") + c.name;
    if (c.preset >= 0) {
      ASSERT_TRUE(c_->Expired(100).Set(key, c.preset));
    }
    auto r = c_->Count(key, c.rule);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.over, c.over);
    EXPECT_EQ(b_->Remaining(key, now_), c.remaining);
  }
}

TEST_P(CounterTest, TextEntryCountsAsZero) {
  ASSERT_TRUE(c_->Set("word", std::string("many")));
  auto r = c_->Count("word", Rule(5, 60));
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(utils::cast::Int64(c_->Get("word")), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CounterTest, ::testing::Values("file", "redis"),
                         [](const auto& info) { return info.param; });

// The file driver's lifetimes follow the process clock, so a window can be seen ending.
class FileCounterTest : public TempRootTest {};

TEST_F(FileCounterTest, AKeptWindowEndsOnTheClockFromTheFirstStep) {
  FileBackend b(FreshPrefix());
  auto c = b.Driver();
  EXPECT_EQ(c->Count("k", Kept(10, 30)).value, 1);
  SetTime(kNow + 20);
  EXPECT_EQ(c->Count("k", Kept(10, 30)).value, 2);
  SetTime(kNow + 30);
  EXPECT_EQ(c->Count("k", Kept(10, 30)).value, 3);  // the last second of the first step's window
  SetTime(kNow + 31);
  EXPECT_EQ(c->Count("k", Kept(10, 30)).value, 1);
}

TEST_F(FileCounterTest, WindowEndsOnTheClock) {
  FileBackend b(FreshPrefix());
  auto c = b.Driver();
  EXPECT_EQ(c->Count("w", Rule(10, 30)).value, 1);
  SetTime(now_ + 30);
  EXPECT_EQ(c->Count("w", Rule(10, 30)).value, 2);  // the last second of the window
  SetTime(now_ + 31);
  EXPECT_EQ(c->Count("w", Rule(10, 30)).value, 1);
}

}  // namespace
}  // namespace cachetest
