#pragma once
// The shared background executor: fire-and-forget work ("in the background") runs on a small
// bounded pool. A task takes copies of what it needs; every exception it throws is caught and
// logged. When the queue is full the task runs on the caller's thread instead (work is never
// lost and the caller is slowed down); after Shutdown new tasks are dropped with a warning.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace utils {

// Where the executor writes its warnings and the failures of tasks; standard error by default,
// until the logging service installs itself.
using LogHook = std::function<void(std::string_view)>;

class BackgroundClass {
 public:
  struct Options {
    size_t threads = 0;        // 0: the number of cores, at least 4 and at most 16
    size_t queueLimit = 4096;  // tasks waiting beyond the running ones
  };

  BackgroundClass();
  explicit BackgroundClass(Options options);
  ~BackgroundClass();  // Shutdown()
  BackgroundClass(const BackgroundClass&) = delete;
  BackgroundClass& operator=(const BackgroundClass&) = delete;

  // Queues `task` and returns at once (the threads start with the first task).
  void Go(std::function<void()> task);
  // Blocks until no task waits or runs (tests, orderly stops). Not from inside a task.
  void WaitIdle();
  // Stops taking tasks, finishes the queued ones and joins the threads. Safe to call twice.
  // The process calls it before its other services go away.
  void Shutdown();

  // nullptr restores the default.
  void SetLogger(LogHook hook);
  // Tasks waiting or running.
  size_t Pending() const;

 private:
  void Start();  // under mu_
  void Worker();
  void Run(std::function<void()>& task);
  void Log(std::string_view message) const;

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t active_ = 0;
  bool stopping_ = false;
  bool saturated_ = false;
  mutable std::mutex logMu_;
  LogHook log_;
};

inline BackgroundClass Background;

}  // namespace utils
