/*
 * Runs a thread pool through queuing, draining, a full queue, shutdown and tasks that call back
 * into the pool. The pools built here have few threads and small limits, so the edges are easy to
 * reach, while the last test uses the shared Background instance. Logs plugs into SetLogger and
 * lets a test count messages by a fragment of their text. Results written by workers are read only
 * after WaitIdle or Shutdown has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/background.h"

namespace {

using utils::BackgroundClass;

// Collects what the executor logs.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  // The hook keeps a pointer to this object, so Logs must outlive the pool: the tests declare it
  // first, and it is destroyed last.
  utils::LogHook Hook() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(AsyncExecutor, RunsEveryTaskAndDrains) {
  BackgroundClass pool({.threads = 4, .queueLimit = 1000});
  std::atomic<int> sum{0};
  for (int i = 1; i <= 500; ++i) pool.Go([&sum, i] { sum += i; });
  pool.WaitIdle();
  EXPECT_EQ(sum.load(), 500 * 501 / 2);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(AsyncExecutor, CatchesAndLogsEveryException) {
  Logs logs;
  BackgroundClass pool({.threads = 2, .queueLimit = 100});
  pool.SetLogger(logs.Hook());
  std::atomic<int> after{0};
  pool.Go([] { throw std::runtime_error("disk on fire"); });
  // An int has no what(), so this one can only be logged as an unknown exception.
  pool.Go([] { throw 42; });
  pool.Go([&after] { ++after; });
  pool.WaitIdle();
  EXPECT_EQ(logs.Count("background task failed: disk on fire"), 1u);
  EXPECT_EQ(logs.Count("background task failed: unknown exception"), 1u);
  EXPECT_EQ(after.load(), 1);  // the pool survives
}

TEST(AsyncExecutor, FullQueueRunsOnTheCaller) {
  Logs logs;
  BackgroundClass pool({.threads = 1, .queueLimit = 2});
  pool.SetLogger(logs.Hook());
  std::latch release(1);
  std::atomic<bool> started{false};
  // Once started is true the only worker has left the queue and is blocked, so both queue slots
  // are free.
  pool.Go([&] {
    started = true;
    release.wait();
  });
  while (!started) std::this_thread::yield();
  const auto caller = std::this_thread::get_id();
  std::atomic<int> onCaller{0}, queued{0};
  // The first two calls fill the queue and the other three run inside Go on this thread, so
  // onCaller is final before the latch opens.
  for (int i = 0; i < 5; ++i)
    pool.Go([&] { (std::this_thread::get_id() == caller ? onCaller : queued)++; });
  EXPECT_EQ(onCaller.load(), 3);  // two waited in the queue
  release.count_down();
  pool.WaitIdle();
  EXPECT_EQ(queued.load(), 2);
  EXPECT_EQ(logs.Count("background queue full"), 1u);  // once, not per task
}

TEST(AsyncExecutor, ShutdownFinishesQueuedWorkThenDrops) {
  Logs logs;
  std::atomic<int> done{0};
  BackgroundClass pool({.threads = 2, .queueLimit = 100});
  pool.SetLogger(logs.Hook());
  for (int i = 0; i < 50; ++i) pool.Go([&done] { ++done; });
  pool.Shutdown();
  EXPECT_EQ(done.load(), 50);
  pool.Go([&done] { ++done; });
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(logs.Count("dropped"), 1u);
  pool.Shutdown();  // twice is fine
}

TEST(AsyncExecutor, TasksMayQueueMoreTasks) {
  Logs logs;
  BackgroundClass pool({.threads = 2, .queueLimit = 4});
  pool.SetLogger(logs.Hook());
  std::atomic<int> n{0};
  // Tasks hold spawn by reference and it is destroyed before the pool, so WaitIdle must return
  // before the test ends.
  std::function<void(int)> spawn = [&](int depth) {
    ++n;
    if (depth > 0)
      for (int i = 0; i < 2; ++i) pool.Go([&spawn, depth] { spawn(depth - 1); });
  };
  pool.Go([&] { spawn(6); });
  // Children queued from tasks are counted before their parent finishes, so this sees them all.
  pool.WaitIdle();
  // Each task starts two more down to depth 0: 1 + 2 + 4 + ... + 64 = 127.
  EXPECT_EQ(n.load(), (1 << 7) - 1);
}

TEST(AsyncExecutor, WaitIdleInsideATaskDoesNotDeadlock) {
  Logs logs;
  BackgroundClass pool({.threads = 1, .queueLimit = 10});
  pool.SetLogger(logs.Hook());
  // The task counts as running work itself, so a real wait on this single worker would never end.
  pool.Go([&pool] { pool.WaitIdle(); });
  pool.WaitIdle();
  EXPECT_EQ(logs.Count("WaitIdle called from a background task"), 1u);
}

TEST(AsyncExecutor, SharedInstanceWorks) {
  std::atomic<bool> ran{false};
  utils::Background.Go([&ran] { ran = true; });
  utils::Background.WaitIdle();
  EXPECT_TRUE(ran.load());
}

}  // namespace
