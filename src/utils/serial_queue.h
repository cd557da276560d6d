#pragma once
// Work that must run in order: one named thread takes the queued items one at a time, first in
// first out, and hands each to the queue's handler. What a full queue does to a sender and what
// becomes of the items still queued at Stop are the queue's options, chosen when it is made.
// Items may be queued before Start; they wait for the thread.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "utils/log_hook.h"
#include "utils/mutex.h"
#include "utils/thread_name.h"
#include "utils/thread_pool.h"

namespace utils {

template <class T>
class SerialQueue {
 public:
  enum class WhenFull {
    kRefuse,      // Offer returns false and keeps nothing
    kDropOldest,  // Offer drops the oldest queued item, so the newest gets through
  };
  enum class AtStop {
    kDrain,    // the thread handles every item queued before Stop, then ends
    kDiscard,  // the thread ends after the item in hand; the rest is dropped
  };
  struct Options {
    std::string_view name;  // the thread's name (utils/thread_name.h)
    size_t capacity = 0;    // items queued at most; 0: no bound
    // Offers that find the queue full wait in a line of this many, without blocking the sender;
    // the line moves up as the thread takes items, ahead of senders blocked in Push.
    size_t waiting = 0;
    WhenFull when_full = WhenFull::kRefuse;  // an Offer that finds the line full too
    AtStop at_stop = AtStop::kDrain;
  };
  // Runs on the queue's thread. An exception it lets out is logged; the thread goes on.
  using Handler = std::function<void(T&)>;

  SerialQueue(Options options, Handler handler) : options_(options), handler_(std::move(handler)) {}
  ~SerialQueue() { Stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Starts the thread unless it runs; a stopped queue takes items again.
  void Start() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (running_) return;
    running_ = true;
    closed_ = false;
    thread_ = StartThread(options_.name, [this] { Work(); });
  }

  // Takes no more items and ends the thread as AtStop says; waits for it. Safe to call twice.
  void Stop() EXCLUDES(mu_) {
    std::thread t;
    {
      MutexLock lk(mu_);
      closed_ = true;
      t = std::move(thread_);
    }
    take_.NotifyAll();
    put_.NotifyAll();
    idle_.NotifyAll();
    // a handler stopping its own queue: the thread ends by itself after this item
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    MutexLock lk(mu_);
    running_ = false;
    if (options_.at_stop == AtStop::kDiscard) {
      items_.clear();
      waiting_.clear();
    }
  }

  // Queues `item`, waiting while the queue is full. False (nothing queued) once stopped.
  bool Push(T item) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (Full()) {
        Blocking waiting;  // on the queue's thread
        put_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || !Full(); });
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    take_.NotifyOne();
    return true;
  }

  // Queues `item` without ever waiting: into the queue when it has room, else into the line,
  // else as WhenFull says. False when nothing was kept or the queue is stopped.
  bool Offer(T item) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (closed_) return false;
      if (!Full() && waiting_.empty()) {
        items_.push_back(std::move(item));
      } else if (waiting_.size() < options_.waiting) {
        waiting_.push_back(std::move(item));
        return true;
      } else if (options_.when_full == WhenFull::kDropOldest && !items_.empty()) {
        items_.pop_front();
        items_.push_back(std::move(item));
      } else {
        return false;
      }
    }
    take_.NotifyOne();
    return true;
  }

  // A paused queue's thread takes nothing until it is resumed (Stop still ends it).
  void Pause(bool paused) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      paused_ = paused;
    }
    take_.NotifyAll();
  }

  // Items queued or in the line, not yet taken.
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return items_.size() + waiting_.size();
  }

  // Waits until every item queued so far has been handled, or the queue is stopped.
  void WaitIdle() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    idle_.Wait(mu_, [this]() REQUIRES(mu_) { return (items_.empty() && waiting_.empty() && busy_ == 0) || closed_; });
  }

 private:
  bool Full() const REQUIRES(mu_) { return options_.capacity != 0 && items_.size() >= options_.capacity; }

  void Work() EXCLUDES(mu_) {
    for (;;) {
      T item;
      {
        MutexLock lk(mu_);
        take_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ || (!paused_ && !items_.empty()); });
        if (closed_ && (options_.at_stop == AtStop::kDiscard || items_.empty())) return;
        item = std::move(items_.front());
        items_.pop_front();
        ++busy_;
        if (!waiting_.empty()) {
          // the line moves up before blocked senders get the place
          items_.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        } else {
          put_.NotifyOne();
        }
      }
      try {
        handler_(item);
      } catch (const std::exception& e) {
        LogError("serial queue task failed", Map{{"queue", std::string(options_.name)}, {"error", e.what()}});
      } catch (...) {
        LogError("serial queue task failed", Map{{"queue", std::string(options_.name)}, {"error", "unknown fault"}});
      }
      {
        MutexLock lk(mu_);
        --busy_;
      }
      idle_.NotifyAll();
    }
  }

  const Options options_;
  const Handler handler_;
  mutable Mutex mu_;
  CondVar take_, put_, idle_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::deque<T> waiting_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;  // items in the handler
  bool closed_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace utils
