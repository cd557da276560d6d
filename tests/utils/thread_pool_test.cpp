#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/background.h"
#include "utils/log_hook.h"

namespace {

using utils::ThreadPool;
using WhenFull = ThreadPool::WhenFull;

// Collects what reaches the log hook while it lives.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  Logs() {
    utils::SetLogHook([this](utils::LogLevel, std::string_view m, const utils::Map& f) {
      std::string line(m);
      if (auto* e = f.if_contains("error")) line += ": " + std::string(e->as_string());
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    });
  }
  ~Logs() { utils::SetLogHook(nullptr); }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(ThreadPool, RunsEveryTaskAndDrains) {
  ThreadPool pool({.threads = 4, .max_queue = 1000});
  std::atomic<int> sum{0};
  for (int i = 1; i <= 500; ++i) EXPECT_TRUE(pool.Go([&sum, i] { sum += i; }));
  pool.WaitIdle();
  EXPECT_EQ(sum.load(), 500 * 501 / 2);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(ThreadPool, CatchesAndLogsEveryException) {
  Logs logs;
  ThreadPool pool({.threads = 2, .max_queue = 100});
  std::atomic<int> after{0};
  pool.Go([] { throw std::runtime_error("disk on fire"); });
  pool.Go([] { throw 42; });
  pool.Go([&after] { ++after; });
  pool.WaitIdle();
  EXPECT_EQ(logs.Count("background task failed: disk on fire"), 1u);
  EXPECT_EQ(logs.Count("background task failed: unknown exception"), 1u);
  EXPECT_EQ(after.load(), 1);  // the pool survives
}

// One worker held by a task, a queue of two, then five more tasks: what each policy does with
// the three that find the queue full.
TEST(ThreadPool, FullQueuePolicies) {
  struct Case {
    WhenFull policy;
    int accepted, on_caller, queued_ran;
    const char* logged;
  } cases[] = {
      {WhenFull::kRunInline, 5, 3, 2, "running tasks on the caller's thread"},
      {WhenFull::kRefuse, 2, 0, 2, "tasks refused"},
      {WhenFull::kDropAndLog, 2, 0, 2, "tasks dropped"},
  };
  for (const auto& c : cases) {
    Logs logs;
    ThreadPool pool({.threads = 1, .max_queue = 2, .when_full = c.policy});
    std::latch release(1);
    std::atomic<bool> started{false};
    ASSERT_TRUE(pool.Go([&] {
      started = true;
      release.wait();
    }));
    while (!started) std::this_thread::yield();
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0}, queued{0};
    int accepted = 0;
    for (int i = 0; i < 5; ++i)
      accepted += pool.Go([&] { (std::this_thread::get_id() == caller ? on_caller : queued)++; });
    EXPECT_EQ(accepted, c.accepted) << c.logged;
    EXPECT_EQ(on_caller.load(), c.on_caller) << c.logged;
    release.count_down();
    pool.WaitIdle();
    EXPECT_EQ(queued.load(), c.queued_ran) << c.logged;
    EXPECT_EQ(logs.Count(c.logged), 1u);  // once per spell of fullness, not per task
  }
}

TEST(ThreadPool, ShutdownFinishesQueuedWorkThenRefuses) {
  Logs logs;
  std::atomic<int> done{0};
  ThreadPool pool({.threads = 2, .max_queue = 100, .when_full = WhenFull::kRunInline});
  for (int i = 0; i < 50; ++i) pool.Go([&done] { ++done; });
  pool.Shutdown();
  EXPECT_EQ(done.load(), 50);
  EXPECT_FALSE(pool.Go([&done] { ++done; }));
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(logs.Count("dropped"), 1u);
  pool.Shutdown();  // twice is fine

  ThreadPool refusing({.threads = 1});
  refusing.Shutdown();
  EXPECT_FALSE(refusing.Go([] {}));
  EXPECT_EQ(logs.Count("dropped"), 1u);  // a refusing pool leaves the answer to the caller
}

TEST(ThreadPool, TasksMayQueueMoreTasks) {
  ThreadPool pool({.threads = 2, .max_queue = 4, .when_full = WhenFull::kRunInline});
  std::atomic<int> n{0};
  std::function<void(int)> spawn = [&](int depth) {
    ++n;
    if (depth > 0)
      for (int i = 0; i < 2; ++i) pool.Go([&spawn, depth] { spawn(depth - 1); });
  };
  pool.Go([&] { spawn(6); });
  // Children queued from tasks are counted before their parent finishes, so this sees them all.
  pool.WaitIdle();
  EXPECT_EQ(n.load(), (1 << 7) - 1);
}

TEST(ThreadPool, WaitIdleInsideATaskDoesNotDeadlock) {
  Logs logs;
  ThreadPool pool({.threads = 1, .max_queue = 10});
  pool.Go([&pool] { pool.WaitIdle(); });
  pool.WaitIdle();
  EXPECT_EQ(logs.Count("WaitIdle called from a task of the pool"), 1u);
}

// With spinning workers, a task posted while the other worker blocks is still taken at once.
TEST(ThreadPool, ATaskNeverWaitsBehindABlockedOne) {
  for (bool spin : {false, true}) {
    ThreadPool pool({.threads = 2, .spin = spin});
    for (int i = 0; i < 200; ++i) {
      std::promise<void> release;
      auto second_ran = std::make_shared<std::promise<void>>();
      auto blocked = release.get_future().share();
      ASSERT_TRUE(pool.Go([blocked] { blocked.wait_for(std::chrono::seconds(1)); }));
      ASSERT_TRUE(pool.Go([second_ran] { second_ran->set_value(); }));
      auto ran = second_ran->get_future().wait_for(std::chrono::milliseconds(900));
      release.set_value();
      ASSERT_EQ(ran, std::future_status::ready) << "round " << i << " spin " << spin;
    }
  }
}

// Most tasks running at once, of `n` that each hold the processor (or wait in a Blocking scope)
// for 30 ms, on a pool of four threads that lets `running` compute at once.
int MostAtOnce(size_t running, int n, bool blocking, bool spin) {
  ThreadPool pool({.threads = 4, .spin = spin, .running = running});
  std::atomic<int> now{0}, most{0};
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(pool.Go([&] {
      utils::Blocking waiting(blocking);
      int at = ++now;
      for (int seen = most.load(); seen < at && !most.compare_exchange_weak(seen, at);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --now;
    }));
  pool.WaitIdle();
  return most.load();
}

TEST(ThreadPool, TheRunningLimitCountsOnlyTasksOutsideABlockingScope) {
  for (bool spin : {false, true}) {
    EXPECT_EQ(MostAtOnce(1, 6, false, spin), 1) << spin;
    EXPECT_EQ(MostAtOnce(2, 6, false, spin), 2) << spin;
    EXPECT_EQ(MostAtOnce(1, 4, true, spin), 4) << spin;  // up to the threads
    EXPECT_EQ(MostAtOnce(0, 4, false, spin), 4) << spin;  // no limit
  }
}

// A task back from its wait goes on at once, past the limit: it never waits for a turn, so it
// cannot wait on a task that is itself waiting for one.
TEST(ThreadPool, ATaskBackFromBlockingNeverWaitsForATurn) {
  ThreadPool pool({.threads = 2, .running = 1});
  std::promise<void> second_started, release_second;
  auto released = release_second.get_future().share();
  std::promise<void> first_done;
  ASSERT_TRUE(pool.Go([&] {
    {
      utils::Blocking waiting;
      second_started.get_future().wait();  // the second task has the only turn now
    }
    first_done.set_value();
  }));
  ASSERT_TRUE(pool.Go([&, released] {
    second_started.set_value();
    released.wait_for(std::chrono::seconds(5));
  }));
  auto done = first_done.get_future().wait_for(std::chrono::seconds(2));
  release_second.set_value();
  EXPECT_EQ(done, std::future_status::ready);
  pool.WaitIdle();
}

// A task run on the caller's thread (the queue full) is counted off as it was counted on, so
// the queued ones still get their turn afterwards.
TEST(ThreadPool, ATaskRunOnTheCallerKeepsTheTurnsRight) {
  ThreadPool pool({.threads = 1, .max_queue = 1, .when_full = WhenFull::kRunInline, .running = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  auto queued_ran = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(pool.Go([released] { released.wait_for(std::chrono::seconds(5)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker has taken it
  ASSERT_TRUE(pool.Go([queued_ran] { queued_ran->set_value(); }));
  bool inline_ran = false;
  ASSERT_TRUE(pool.Go([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran);
  release.set_value();
  EXPECT_EQ(queued_ran->get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  pool.WaitIdle();
}

TEST(ThreadPool, ShutdownFinishesTheQueueDespiteTheLimit) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool({.threads = 3, .running = 1});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Go([&] { ++ran; }));
    pool.Shutdown();
  }
  EXPECT_EQ(ran.load(), 20);
  utils::Blocking outside;  // off a pool's thread: nothing to do
}

TEST(ThreadPool, SharedBackgroundInstanceWorks) {
  std::atomic<bool> ran{false};
  EXPECT_TRUE(utils::Background.Go([&ran] { ran = true; }));
  utils::Background.WaitIdle();
  EXPECT_TRUE(ran.load());
}

}  // namespace
