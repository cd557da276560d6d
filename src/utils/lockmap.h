#pragma once
// A value guarded by one lock, shared by several tasks; used over a loose map (the process-wide
// shared map and short-lived collecting maps).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "utils/loose.h"

namespace utils {

// A task group: Add before starting a task, Done when it ends, Wait until all have ended.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

template <class T>
class AsyncClass;

// The map form, the only one the system uses. Every operation takes the lock exclusively (readers
// exclude each other too); values are copied out, so a caller never holds a reference into the
// map after the lock is released.
template <>
class AsyncClass<Map> {
 public:
  std::shared_mutex Mutex;
  WaitGroup Wait;  // for callers that start tasks filling the data; unused by the operations
  Map Data;

  Value Get(std::string_view key) {
    std::unique_lock lock(Mutex);
    if (Data.empty()) return nullptr;
    auto it = Data.find(key);
    return it == Data.end() ? Value() : it->value();
  }

  void Set(std::string_view key, Value val) {
    std::unique_lock lock(Mutex);
    Data[key] = std::move(val);
    writes_.fetch_add(1, std::memory_order_release);
  }

  // Raised by every Set (and by Result, which hands the map out to be written): a caller that
  // read a key at one count knows it unchanged while the count stays there, without the lock.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }

  // A key stored with nothing as its value counts as present.
  bool Has(std::string_view key) {
    std::unique_lock lock(Mutex);
    if (Data.empty()) return false;
    return Data.contains(key);
  }

  // The map itself, read without the lock: only after the last Set of every other task.
  Map& Result() {
    std::unique_lock lock(Mutex);
    writes_.fetch_add(1, std::memory_order_release);
    return Data;
  }

 private:
  std::atomic<uint64_t> writes_{0};
};

// A new guarded, empty map. Shared ownership, so background tasks can keep it alive.
inline std::shared_ptr<AsyncClass<Map>> Async() { return std::make_shared<AsyncClass<Map>>(); }

}  // namespace utils
