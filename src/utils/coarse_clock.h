#pragma once
// A monotonic clock read from the kernel's last tick (CLOCK_MONOTONIC_COARSE): a few
// nanoseconds a read where the precise clock costs tens in a virtual machine, at the price of
// lagging by up to one tick (a few milliseconds). For the checks a request makes many of, such
// as whether a held value is still within its second, never for measuring a request's time.
#include <time.h>

#include <chrono>

namespace utils {

struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace utils
