#pragma once
// Values kept decoded in this process between requests. An entry holds while the change counter
// `Changes` (cache::Writes for values read through the cache, db::Writes for database reads) is
// where it was before the value was read, and for at most a second, which bounds how late a
// change made from outside the process is seen. A miss is a wait point (utils/wait.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "utils/error.h"
#include "utils/wait.h"

namespace utils {

template <class T, uint64_t (*Changes)()>
class Memo {
 public:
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
    auto now = std::chrono::steady_clock::now();
    uint64_t writes = Changes();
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
    if (items_.size() >= kMaxItems) items_.clear();
    items_[key] = Item{writes, now, out};
    return {};
  }

  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

 private:
  static constexpr auto kFor = std::chrono::milliseconds(1000);
  static constexpr size_t kMaxItems = 4096;
  enum class Claim { kNone, kIo, kWorker };  // who reads the entry again (see TryGet)
  struct Item {
    uint64_t writes = 0;  // Changes() before the value was read
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const T> value;
    Claim claim = Claim::kNone;
  };
  void Unclaim(const std::string& key) {
    std::lock_guard lk(mu_);
    if (auto it = items_.find(key); it != items_.end()) it->second.claim = Claim::kNone;
  }
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
};

}  // namespace utils
