#pragma once
// A fixed set of threads running queued tasks: the request handlers of the server and the
// process's background work run on such pools. Every exception a task throws is caught and
// logged, and the pool goes on. What becomes of a task that finds the queue full is the pool's
// own policy, chosen when it is made. Threads start with the first task.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace utils {

// Marks a stretch in which a pool's task waits on something outside the process (a database
// server's reply, an outbound connection): the task stops counting against its pool's running
// limit, so another task may start meanwhile. A task that leaves the scope goes on at once, even
// past the limit: no task ever waits for a turn once started, so none can wait on one that
// never starts. Nested scopes count once; off a pool's thread the scope does nothing.
class Blocking {
 public:
  explicit Blocking(bool on = true);
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

 private:
  void* pool_ = nullptr;  // the pool's state whose count was lowered
  bool counted_ = false;   // counted in the thread's depth of scopes
};

class ThreadPool {
 public:
  enum class WhenFull {
    kRefuse,      // Go returns false; the caller answers for the task (a 503, say)
    kRunInline,   // the caller runs the task itself: nothing is lost, the caller is slowed down
    kDropAndLog,  // the task is dropped; the first drop of each spell of fullness is logged
  };
  struct Options {
    std::string name = "pool";  // names the pool in its log records
    size_t threads = 0;         // 0: the number of cores, at least 4 and at most 16
    size_t max_queue = 0;       // tasks waiting beyond the running ones; 0: no limit
    WhenFull when_full = WhenFull::kRefuse;
    // Idle workers spin briefly before they sleep, so that under load a task is picked up
    // without a wake-up; for pools on the request path.
    bool spin = false;
    // At most this many tasks start while as many run outside a Blocking scope; 0: no limit
    // but the threads. More threads than this let tasks that wait on the network (a database
    // server, an outbound call) leave the processors to the others, while those that compute
    // are not made to take turns with dozens of others.
    size_t running = 0;
  };

  ThreadPool();
  explicit ThreadPool(Options options);
  ~ThreadPool();  // Shutdown()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. True when it was queued or, with kRunInline, has run on the caller's thread;
  // false when it was refused or dropped, or the pool has stopped (it never runs then).
  bool Go(std::function<void()> task);
  // Blocks until no task waits or runs. Called from one of the pool's own tasks it logs and
  // returns at once instead of waiting for itself.
  void WaitIdle();
  // Stops taking tasks, finishes the queued ones and joins the threads; later tasks are refused
  // (and, unless the policy is kRefuse, logged). Safe to call twice, and from a task.
  void Shutdown();

  // Tasks waiting or running.
  size_t Pending() const;
  // True once Shutdown has begun: Go refuses every task from then on.
  bool Stopped() const;
  const Options& options() const { return options_; }

 private:
  struct State;
  friend class Blocking;
  static void Work(const std::shared_ptr<State>& st);
  Options options_;
  std::shared_ptr<State> st_;
};

}  // namespace utils
