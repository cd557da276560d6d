#pragma once
// Values kept decoded in this process between requests. An entry holds while the change counter
// `Changes` (cache::Writes for values read through the cache, db::Writes for database reads) is
// where it was before the value was read, and for at most a second, which bounds how late a
// change made from outside the process is seen. A miss is a wait point (utils/wait.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "utils/coarse_clock.h"
#include "utils/error.h"
#include "utils/wait.h"

namespace utils {

template <class T, uint64_t (*Changes)()>
class Memo {
 public:
  // At most `max_items` entries: past them every entry is forgotten at once.
  explicit Memo(size_t max_items = kMaxItems) : max_items_(max_items) {}
  // The value under `key`, from memory or else from `load`.
  template <class Load>
  std::shared_ptr<const T> Get(const std::string& key, Load&& load) {
    std::shared_ptr<const T> out;
    std::ignore = TryGet(key, [&](T& v) {  // a load that cannot fail
      v = load();
      return utils::Error{};
    }, out);
    return out;
  }
  // The same with a `load` that can fail (`utils::Error(T&)`): a failure is the answer (`out`
  // then null) and is kept nowhere, so the next call reads again.
  template <class Load>
  utils::Error TryGet(const std::string& key, Load&& load, std::shared_ptr<const T>& out) {
    out.reset();
    auto now = CoarseClock::now();
    uint64_t writes = Changes();
    // The entry this thread was given last, while no store has been made since: it is then what
    // the map holds, and in its first half-second the map would hand it out as it is.
    Recent* recent = RecentOf();
    if (recent->stores == stores_.load(std::memory_order_acquire) && recent->writes == writes &&
        now - recent->at < kFor / 2 && recent->key == key) {
      out = std::shared_ptr<const T>(recent->holder, recent->holder->get());
      return {};
    }
    bool reading = false;  // this call read it again after its first half-second
    {
      std::lock_guard lk(mu_);
      auto it = items_.find(key);
      if (it != items_.end() && it->second.writes == writes && now - it->second.at < kFor) {
        Item& item = it->second;
        // In its second half-second one caller reads the entry again while the others keep it,
        // so that under load it is renewed before it runs out and nobody waits for it: on an I/O
        // thread the caller claims it and moves to a worker, where a caller reads it.
        const bool fresh = now - item.at < kFor / 2;
        if (fresh || item.claim == Claim::kWorker || (!MayWait() && item.claim == Claim::kIo)) {
          if (fresh) Keep(*recent, key, item);
          out = item.value;
          return {};
        }
        item.claim = MayWait() ? Claim::kWorker : Claim::kIo;
        reading = true;
      }
    }
    utils::WaitPoint();  // the load reads the cache or the database
    auto value = std::make_shared<T>();
    if (auto e = load(*value); !e.ok()) {
      if (reading) Unclaim(key);
      return e;
    }
    out = value;
    std::lock_guard lk(mu_);
    // Many keys (one per signed-in user) are cheap to forget all at once.
    if (items_.size() >= max_items_) items_.clear();
    Item& item = items_[key] = Item{writes, now, out};
    stores_.fetch_add(1, std::memory_order_release);
    Keep(*RecentOf(), key, item);  // the load may have asked other memos: looked up again
    return {};
  }

  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
    stores_.fetch_add(1, std::memory_order_release);
  }

 private:
  static constexpr auto kFor = std::chrono::milliseconds(1000);
  static constexpr size_t kMaxItems = 4096;
  enum class Claim { kNone, kIo, kWorker };  // who reads the entry again (see TryGet)
  struct Item {
    uint64_t writes = 0;  // Changes() before the value was read
    CoarseClock::time_point at;
    std::shared_ptr<const T> value;
    Claim claim = Claim::kNone;
  };
  void Unclaim(const std::string& key) {
    std::lock_guard lk(mu_);
    if (auto it = items_.find(key); it != items_.end()) it->second.claim = Claim::kNone;
  }

  // A thread's last entry of one memo. The value is held under a count of the thread's own: the
  // requests of every thread taking the one count of a value would bounce it between cores.
  struct Recent {
    uint64_t memo = 0;                // the memo's id: an address may be a later memo's
    uint64_t stores = UINT64_MAX;     // stores_ when it was kept; no store is ever at this count
    uint64_t writes = 0;              // the entry's
    CoarseClock::time_point at;  // the entry's
    std::string key;
    std::shared_ptr<std::shared_ptr<const T>> holder;
  };
  Recent* RecentOf() const {
    thread_local std::vector<Recent> kept;  // one per memo of this type the thread has asked
    for (auto& r : kept)
      if (r.memo == id_) return &r;
    if (kept.size() >= kMaxRecent) kept.clear();  // memos made and dropped again and again (tests)
    kept.push_back(Recent{.memo = id_});
    return &kept.back();
  }
  // Under mu_: `item`, the entry of `key` at the current store count, becomes the thread's last.
  void Keep(Recent& r, const std::string& key, const Item& item) {
    if (r.holder && r.holder.use_count() == 1) {
      // nothing this thread handed out holds it any more: taken again without a new block
      std::atomic_thread_fence(std::memory_order_acquire);
      *r.holder = item.value;
    } else {
      r.holder = std::make_shared<std::shared_ptr<const T>>(item.value);
    }
    r.key = key;
    r.stores = stores_.load(std::memory_order_relaxed);
    r.writes = item.writes;
    r.at = item.at;
  }

  static constexpr size_t kMaxRecent = 16;
  inline static std::atomic<uint64_t> next_id_{0};
  const uint64_t id_ = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  const size_t max_items_;
  // raised by every store and Clear, under mu_: a thread's last entry holds while it stays
  std::atomic<uint64_t> stores_{0};
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
};

}  // namespace utils
