#pragma once
// The process clock. Everything that depends on time (token expiry, signature windows, log
// times) reads it here, so tests can move time without sleeping.
#include <chrono>
#include <cstdint>
#include <functional>

namespace core {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The current time: the injected clock, else the system clock.
std::chrono::system_clock::time_point Now();
// Unix seconds of Now().
int64_t NowUnix();
// Replaces the clock; an empty function restores the system clock.
void SetClock(Clock clock);

}  // namespace core
