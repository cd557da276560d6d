#pragma once
// A shared value that is replaced seldom and read on every request. A load of
// std::atomic<std::shared_ptr> takes a spin lock inside the library, and request threads that
// load one pointer all the time end up queuing on it. Here each thread keeps the copy it loaded
// and loads again only after a store. A replaced value therefore lives on until every thread that
// read it has read again: meant for long-lived values (engines, not per-request data). What a load
// hands out shares a count of this thread's own, not the value's: many threads taking and
// dropping the one count of a value make its cache line travel between cores on every request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace utils {

template <class T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<T> load() const {
    uint64_t now = version_.load(std::memory_order_acquire);
    thread_local std::vector<Copy> copies;  // one per holder this thread has read
    for (auto& c : copies) {
      if (c.owner != this) continue;
      if (c.version != now) {
        c.local = Local(value_.load());
        c.version = now;
      }
      return Share(c);
    }
    copies.push_back({this, now, Local(value_.load())});
    return Share(copies.back());
  }
  void store(std::shared_ptr<T> v) {
    value_.store(std::move(v));
    // Stamps come from one counter for every holder of T, so a holder made where an old one
    // lay never matches the old one's copies.
    version_.store(next_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  struct Copy {
    const Published* owner;
    uint64_t version;
    std::shared_ptr<const std::shared_ptr<T>> local;  // the value, under this thread's count
  };
  static std::shared_ptr<const std::shared_ptr<T>> Local(std::shared_ptr<T> v) {
    return std::make_shared<const std::shared_ptr<T>>(std::move(v));
  }
  static std::shared_ptr<T> Share(const Copy& c) {
    if (!*c.local) return nullptr;
    return std::shared_ptr<T>(c.local, c.local->get());
  }
  inline static std::atomic<uint64_t> next_{0};
  std::atomic<std::shared_ptr<T>> value_;
  // 0 until the first store; a copy made before it holds null, which is the value then.
  std::atomic<uint64_t> version_{0};
};

}  // namespace utils
