#pragma once
// Setting rows read on every request, held decoded in memory and published to the request
// threads (utils::Published: a read takes no lock and touches no file). A held row is dropped
// by every deletion of this process that drops the setting rows' cached entries (their writers
// all drop the "config" tag, see SettingDrops), and it is read again after at most a second, so
// that a write made by another process is seen within a second. Past half that age the first
// reader starts the read again in the background, so that under load nobody waits for it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/lookups.h"
#include "utils/background.h"
#include "utils/coarse_clock.h"
#include "utils/published.h"
#include "utils/wait.h"

namespace cache {

template <class P>
class HeldSetting {
 public:
  struct Value {
    P payload;            // the row's payload; the payload's defaults when the row is missing
    bool stored = false;  // the row exists
  };

  explicit HeldSetting(std::string no) : no_(std::move(no)) {}
  HeldSetting(const HeldSetting&) = delete;
  HeldSetting& operator=(const HeldSetting&) = delete;

  // The row from memory while it holds, else read through the cache (a wait point) and held. A
  // failed read is the answer (`out` then null) and is held nowhere.
  utils::Error Get(std::shared_ptr<const Value>& out) {
    auto now = utils::CoarseClock::now();
    if (auto e = held_.load(); e && e->drops == SettingDrops()) {
      auto age = now - e->at;
      if (age < kFor) {
        if (age >= kFor / 2) RefreshSoon();
        // under the entry's count, which the load made this thread's own
        const Value* v = e->value.get();
        out = std::shared_ptr<const Value>(std::move(e), v);
        return {};
      }
    }
    utils::WaitPoint();
    return Load(out);
  }

  // Forgets the held row (tests).
  void Reset() { held_.store(nullptr); }

 private:
  static constexpr std::chrono::milliseconds kFor{1000};
  struct Entry {
    std::shared_ptr<const Value> value;
    uint64_t drops = 0;  // SettingDrops() before the row was read
    utils::CoarseClock::time_point at;  // when the read began
  };

  utils::Error Load(std::shared_ptr<const Value>& out) {
    out.reset();
    uint64_t drops = SettingDrops();
    auto at = utils::CoarseClock::now();
    auto v = std::make_shared<Value>();
    model::Config row;
    if (auto e = Config.Read(no_, v->payload, row); !e.ok()) return e;
    v->stored = row.Id != 0;
    out = v;
    held_.store(std::make_shared<const Entry>(Entry{std::move(v), drops, at}));
    return {};
  }

  void RefreshSoon() {
    if (refreshing_.exchange(true, std::memory_order_acq_rel)) return;
    utils::Background.Go([this] {
      std::shared_ptr<const Value> ignored;
      std::ignore = Load(ignored);  // a failure leaves the held row to run out
      refreshing_.store(false, std::memory_order_release);
    });
  }

  const std::string no_;
  utils::Published<const Entry> held_;
  std::atomic<bool> refreshing_{false};
};

}  // namespace cache
