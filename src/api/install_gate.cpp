#include "api/install_gate.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <string>

#include "core/env.h"

namespace api {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the lock file exists, looked up at most once per interval by whichever request
// finds the last look too old.
struct LockState {
  static constexpr auto kInterval = std::chrono::milliseconds(100);
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> checked{kNever};  // steady nanoseconds of the last look
  std::atomic<bool> exists{false};

  bool Exists(Clock::time_point now) {
    int64_t t = now.time_since_epoch().count();
    int64_t last = checked.load(std::memory_order_acquire);
    if (last != kNever && t - last < std::chrono::nanoseconds(kInterval).count() && t >= last)
      return exists.load(std::memory_order_relaxed);
    // one request looks; the others meanwhile take the last answer
    if (last == kNever || checked.compare_exchange_strong(last, t, std::memory_order_acq_rel)) {
      struct stat st {};
      bool e = ::stat(core::Env.InstallLock.c_str(), &st) == 0;
      exists.store(e, std::memory_order_relaxed);
      checked.store(t, std::memory_order_release);
      return e;
    }
    return exists.load(std::memory_order_relaxed);
  }
};
LockState lock_state;

// Both refusals are maps with their keys in alphabetical order, as every reply of this system.
const std::string& RefusalBody(bool installed) {
  static const std::string done = utils::Json.Encode(
      utils::Value(utils::Map{{"code", 411}, {"data", nullptr}, {"msg", "程序已完成安装，禁止访问！"}}));
  static const std::string pending = utils::Json.Encode(
      utils::Value(utils::Map{{"code", 411}, {"data", nullptr}, {"msg", "安装引导未完成，禁止访问！"}}));
  return installed ? done : pending;
}

void Refuse(server::Context& ctx, bool installed) {
  ctx.Data(200, "application/json; charset=utf-8", RefusalBody(installed));
  ctx.Abort();
}

}  // namespace

void RefuseInstalled(server::Context& ctx) { Refuse(ctx, true); }

void RecheckInstallLock() { lock_state.checked.store(LockState::kNever, std::memory_order_release); }

server::Handler Install() {
  return [](server::Context& ctx) {
    const std::string& path = ctx.Path();
    if (!lock_state.Exists(ctx.start())) {
      if (path.starts_with("/dev/install")) Refuse(ctx, true);
      return;
    }
    if (server::EqualFold(ctx.Method(), "GET") && path == "/") {
      ctx.Redirect(302, "/admin/#/install");
      ctx.Abort();
    } else if (path.starts_with("/api/")) {
      Refuse(ctx, false);
    }
  };
}

}  // namespace api
