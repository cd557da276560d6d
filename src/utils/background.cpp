/*
 * Runs tasks on a bounded set of threads that start with the first accepted task. Go queues a task
 * or, when the queue is full, runs it on the calling thread; Worker takes queued tasks in order.
 * Both paths execute through Run, which logs exceptions. The queue, the count of running tasks and
 * the stop flag share mu_, while the log hook has its own lock.
 */
#include "utils/background.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace utils {

namespace {

// Set on the pool's own threads, so WaitIdle can refuse to wait for itself.
thread_local const BackgroundClass* tCurrentPool = nullptr;

void ToStderr(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

BackgroundClass::BackgroundClass() : BackgroundClass(Options{}) {}

// Zero threads means one per hardware thread, held between 4 and 16: 2 gives 4, 64 gives 16. An
// unknown count is reported as 0 and also becomes 4.
BackgroundClass::BackgroundClass(Options options) : options_(options) {
  if (options_.threads == 0)
    options_.threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  if (options_.queueLimit == 0) options_.queueLimit = 1;
}

BackgroundClass::~BackgroundClass() { Shutdown(); }

// Go calls this with mu_ held and after testing stopping_, so the pool starts once and isn't
// restarted after Shutdown has emptied threads_.
void BackgroundClass::Start() {
  if (!threads_.empty()) return;
  threads_.reserve(options_.threads);
  for (size_t i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { Worker(); });
}

void BackgroundClass::Go(std::function<void()> task) {
  if (!task) return;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      // The lock is released before logging, because the hook is foreign code that may call back
      // into the pool.
      lock.unlock();
      Log("background task dropped: the executor has stopped");
      return;
    }
    Start();
    if (queue_.size() < options_.queueLimit) {
      queue_.push_back(std::move(task));
      // The warning is armed again only once the queue has fallen to half. With a limit of 4096
      // that is 2048 entries, so a queue hovering near full doesn't log for each task.
      if (queue_.size() <= options_.queueLimit / 2) saturated_ = false;
      lock.unlock();
      work_.notify_one();
      return;
    }
    // Full: the caller does the work itself and is counted as running, so WaitIdle sees it.
    ++active_;
    bool first = !saturated_;
    saturated_ = true;
    lock.unlock();
    if (first) Log("background queue full: running tasks on the caller's thread");
  }
  Run(task);
  std::lock_guard lock(mu_);
  --active_;
  if (active_ == 0 && queue_.empty()) idle_.notify_all();
}

void BackgroundClass::Worker() {
  tCurrentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the removal; otherwise WaitIdle could see an empty queue and
    // no running task while this one is still in hand.
    ++active_;
    lock.unlock();
    Run(task);
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
    --active_;
    if (active_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

// An exception leaving a worker's thread function would end the process, and in Go it would skip
// the decrement of active_.
void BackgroundClass::Run(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    Log(std::string("background task failed: ") + e.what());
  } catch (...) {
    Log("background task failed: unknown exception");
  }
}

void BackgroundClass::WaitIdle() {
  // The calling task is itself counted in active_, so the count could not reach zero while it
  // waited.
  if (tCurrentPool == this) {
    Log("WaitIdle called from a background task; not waiting");
    return;
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && active_ == 0; });
}

void BackgroundClass::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the threads out under the lock lets a second call find nothing to join. The joins
    // happen unlocked, since workers need mu_ to finish the tasks still queued.
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // a task stopping its own pool
    else t.join();
  }
}

void BackgroundClass::SetLogger(LogHook hook) {
  std::lock_guard lock(logMu_);
  log_ = std::move(hook);
}

size_t BackgroundClass::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + active_;
}

void BackgroundClass::Log(std::string_view message) const {
  LogHook hook;
  {
    std::lock_guard lock(logMu_);
    // The hook is copied and called without logMu_, so it may itself call SetLogger.
    hook = log_;
  }
  if (!hook) return ToStderr(message);
  try {
    hook(message);
  } catch (...) {
    ToStderr(message);  // a broken logger must not take the executor down
  }
}

}  // namespace utils
