#include "utils/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>

#include "utils/host.h"
#include "utils/log_hook.h"
#include "utils/mutex.h"
#include "utils/thread_name.h"
#include "utils/wait.h"

namespace utils {

// Workers park, each on a condition variable of its own, and the one parked last is woken
// first: under a running limit most threads stay parked, and the few that work keep their
// caches (the processor's, the allocator's, thread-local ones) warm. With spinning on, a few
// of them spin briefly first, so that under load a queued task is picked up without a futex
// wake and a context switch. A spinner takes at most one task before it runs it, so Go still
// wakes a sleeper for every task beyond the spinners: a task never waits behind one that blocks.
struct ThreadPool::State {
  struct Sleeper {
    CondVar cv;
    bool woken = false;
  };
  const Options options;
  mutable Mutex mu;
  std::vector<Sleeper*> sleepers GUARDED_BY(mu);  // parked workers, the latest last
  CondVar idle;
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  size_t active GUARDED_BY(mu) = 0;  // tasks running
  size_t busy GUARDED_BY(mu) = 0;    // of those, outside a Blocking scope
  size_t limit = 0;                  // tasks start while busy < limit (0: no limit)
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool full GUARDED_BY(mu) = false;  // in a spell of fullness
  std::atomic<size_t> queued{0};            // queue.size(), readable without the lock
  std::atomic<bool> open{true};             // MayStartLocked(), readable without the lock
  std::atomic<int> spinning{0};             // workers in their spin phase
  int max_spinners = 0;

  explicit State(Options o) : options(std::move(o)) {
    limit = options.running;
    if (options.spin)
      max_spinners = static_cast<int>(std::clamp<unsigned>(host::UsableCores() / 2, 1, 4));
  }

  static constexpr auto kSpin = std::chrono::microseconds(400);

  Map Fields() const { return Map{{"pool", options.name}}; }

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // a stopping pool finishes its queue without the limit, so no parked worker waits for a turn
  bool MayStartLocked() const REQUIRES(mu) { return limit == 0 || busy < limit || stopping; }
  bool PopLocked(std::function<void()>& task) REQUIRES(mu) {
    if (queue.empty() || !MayStartLocked()) return false;
    task = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    ++active;
    ++busy;
    Opened();
    return true;
  }
  void Opened() REQUIRES(mu) { open.store(MayStartLocked(), std::memory_order_relaxed); }
  bool TryPop(std::function<void()>& task) {
    MutexLock lk(mu);
    return PopLocked(task);
  }
  // Spins for a short while when few others do; true with a task taken.
  bool Spin(std::function<void()>& task) {
    if (spinning.fetch_add(1, std::memory_order_acq_rel) >= max_spinners) {
      spinning.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (queued.load(std::memory_order_relaxed) > 0 && open.load(std::memory_order_relaxed)) {
        // leaving the spinners under the lock keeps Go's count of them exact
        MutexLock lk(mu);
        if (PopLocked(task)) {
          spinning.fetch_sub(1, std::memory_order_acq_rel);
          return true;
        }
      }
      if ((i & 63) == 63) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();  // a busy machine runs others meanwhile
      }
      Pause();
    }
    spinning.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  // Blocks for the next task; false when the pool stops with nothing left.
  bool Wait(std::function<void()>& task) {
    MutexLock lk(mu);
    Sleeper me;
    for (;;) {
      if (PopLocked(task)) return true;
      if (stopping && queue.empty()) return false;
      me.woken = false;
      sleepers.push_back(&me);
      me.cv.Wait(mu, [&]() REQUIRES(mu) { return me.woken || stopping; });
      if (!me.woken) std::erase(sleepers, &me);
    }
  }
  // Notified under the lock: a woken sleeper may return and take its Sleeper with it as soon
  // as the lock is free.
  void WakeOneLocked() REQUIRES(mu) {
    if (sleepers.empty()) return;
    Sleeper* s = sleepers.back();
    sleepers.pop_back();
    s->woken = true;
    s->cv.NotifyOne();
  }
  void Done() {
    MutexLock lk(mu);
    --active;
    --busy;
    Opened();
    if (active == 0 && queue.empty()) idle.NotifyAll();
  }
  // A task's stretch of waiting begins or ends (Blocking).
  void Leave() {
    MutexLock lk(mu);
    --busy;
    Opened();
    if (limit != 0 && !queue.empty()) WakeOneLocked();
  }
  void Back() {
    MutexLock lk(mu);
    ++busy;
    Opened();
  }
  void Run(std::function<void()>& task) const {
    try {
      task();
    } catch (const std::exception& e) {
      Map f = Fields();
      f["error"] = e.what();
      LogError("background task failed", f);
    } catch (...) {
      Map f = Fields();
      f["error"] = "unknown exception";
      LogError("background task failed", f);
    }
  }
};

namespace {
// Set on a pool's own threads, so WaitIdle can refuse to wait for itself.
thread_local void* tCurrentPool = nullptr;  // the State of the pool whose task runs here
thread_local int tBlockingDepth = 0;
}  // namespace

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  if (options_.threads == 0)
    options_.threads = std::clamp<size_t>(host::UsableCores(), 4, 16);
  st_ = std::make_shared<State>(options_);
}

ThreadPool::~ThreadPool() { Shutdown(); }

void ThreadPool::Work(const std::shared_ptr<State>& st) {
  tCurrentPool = st.get();
  while (true) {
    std::function<void()> task;
    if (!st->TryPop(task) && !(st->max_spinners > 0 && st->Spin(task)) && !st->Wait(task)) return;
    st->Run(task);
    task = nullptr;  // release what the task captured before it counts as done
    st->Done();
  }
}

bool ThreadPool::Go(std::function<void()> task) {
  if (!task) return false;
  auto& st = *st_;
  MutexLock lk(st.mu);
  if (st.stopping) {
    lk.Unlock();
    if (options_.when_full != WhenFull::kRefuse) LogWarn("task dropped: the pool has stopped", st.Fields());
    return false;
  }
  if (!st.started) {
    st.started = true;
    st.threads.reserve(options_.threads);
    for (size_t i = 0; i < options_.threads; ++i) st.threads.push_back(StartThread(options_.name, [keep = st_] { Work(keep); }));
  }
  if (options_.max_queue == 0 || st.queue.size() < options_.max_queue) {
    st.queue.push_back(std::move(task));
    st.queued.store(st.queue.size(), std::memory_order_relaxed);
    if (st.queue.size() <= options_.max_queue / 2) st.full = false;
    // each spinner takes one task; a sleeper is woken for the rest
    if (st.MayStartLocked() && st.queue.size() > static_cast<size_t>(st.spinning.load(std::memory_order_acquire)))
      st.WakeOneLocked();
    lk.Unlock();
    return true;
  }
  bool first = !st.full;
  st.full = true;
  if (options_.when_full != WhenFull::kRunInline) {
    lk.Unlock();
    if (first)
      LogWarn(options_.when_full == WhenFull::kRefuse ? "queue full: tasks refused" : "queue full: tasks dropped",
              st.Fields());
    return false;
  }
  // The caller does the work itself and counts as running, so WaitIdle sees it.
  ++st.active;
  ++st.busy;  // as Done counts it off
  lk.Unlock();
  if (first) LogWarn("queue full: running tasks on the caller's thread", st.Fields());
  utils::NoWait may_wait(false);  // the task is no step of the caller's request
  st.Run(task);
  task = nullptr;
  st.Done();
  return true;
}

void ThreadPool::WaitIdle() {
  auto& st = *st_;
  if (tCurrentPool == &st) {
    LogWarn("WaitIdle called from a task of the pool; not waiting", st.Fields());
    return;
  }
  MutexLock lk(st.mu);
  st.idle.Wait(st.mu, [&]() REQUIRES(st.mu) { return st.queue.empty() && st.active == 0; });
}

void ThreadPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lk(st_->mu);
    st_->stopping = true;
    st_->Opened();
    threads.swap(st_->threads);
    for (auto* s : st_->sleepers) s->cv.NotifyOne();
  }
  for (auto& t : threads) {
    // a task stopping its own pool: its thread ends by itself once the queue is empty
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

bool ThreadPool::Stopped() const {
  MutexLock lk(st_->mu);
  return st_->stopping;
}

size_t ThreadPool::Pending() const {
  MutexLock lk(st_->mu);
  return st_->queue.size() + st_->active;
}

Blocking::Blocking(bool on) {
  if (!on || !tCurrentPool) return;
  counted_ = true;
  if (tBlockingDepth++ > 0) return;
  auto* st = static_cast<ThreadPool::State*>(tCurrentPool);
  if (st->limit == 0) return;
  pool_ = st;
  st->Leave();
}

Blocking::~Blocking() {
  if (pool_) static_cast<ThreadPool::State*>(pool_)->Back();
  if (counted_) --tBlockingDepth;
}

}  // namespace utils
