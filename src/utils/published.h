#pragma once
// A shared value that is replaced seldom and read on every request. A load of
// std::atomic<std::shared_ptr> takes a spin lock inside the library, and request threads that
// load one pointer all the time end up queuing on it. Here each thread keeps the copy it loaded
// and loads again only after a store. A replaced value therefore lives on until every thread that
// read it has read again: meant for long-lived values (engines, not per-request data).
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
        c.value = value_.load();
        c.version = now;
      }
      return c.value;
    }
    copies.push_back({this, now, value_.load()});
    return copies.back().value;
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
    std::shared_ptr<T> value;
  };
  inline static std::atomic<uint64_t> next_{0};
  std::atomic<std::shared_ptr<T>> value_;
  // 0 until the first store; a copy made before it holds null, which is the value then.
  std::atomic<uint64_t> version_{0};
};

}  // namespace utils
