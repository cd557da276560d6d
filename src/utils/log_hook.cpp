/*
 * Sends each log record to the installed hook or, when there is none or it throws, to standard
 * error as one JSON line. SetLogHook swaps a shared pointer under a mutex; WriteLog copies that
 * pointer under the same mutex and calls the hook after releasing it, so a hook can call either
 * function without deadlocking on hook_mu.
 */
#include "utils/log_hook.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "utils/record.h"

namespace utils {

namespace {

std::mutex hook_mu;
std::shared_ptr<const LogHook>& Current() {
  static std::shared_ptr<const LogHook> hook;
  return hook;
}

void ToStderr(LogLevel level, std::string_view message, const Map& fields) {
  std::string line = "{\"level\":";
  jsonw::String(line, LevelName(level));
  line += ",\"msg\":";
  jsonw::String(line, message);
  for (const auto& kv : fields) {
    line += ',';
    jsonw::String(line, std::string_view(kv.key().data(), kv.key().size()));
    line += ':';
    if (!jsonw::Write(line, kv.value())) line += "null";
  }
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

void SetLogHook(LogHook hook) {
  auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(hook_mu);
  Current() = std::move(next);
}

void WriteLog(LogLevel level, std::string_view message, const Map& fields) {
  std::shared_ptr<const LogHook> hook;
  {
    std::lock_guard lk(hook_mu);
    // The copy keeps this hook alive until the call ends, even if another thread replaces it
    // meanwhile.
    hook = Current();
  }
  if (!hook) return ToStderr(level, message, fields);
  try {
    (*hook)(level, message, fields);
  } catch (...) {
    ToStderr(level, message, fields);
  }
}

}  // namespace utils
