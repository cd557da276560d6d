#pragma once
// The one way the layers below logging (this library, the server, the database layer, the
// services) write a record: a process-wide hook that core's logging installs when it builds its
// loggers. Until then, and whenever the hook is cleared, each record goes to standard error as
// one JSON line. Fields never carry secrets.
#include <functional>
#include <string_view>

#include "utils/loose.h"

namespace utils {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn" or "error".
std::string_view LevelName(LogLevel level);

// Receives every record, from any thread. A hook that throws loses the record to standard error.
using LogHook = std::function<void(LogLevel level, std::string_view message, const Map& fields)>;

// Replaces the hook; an empty one restores standard error.
void SetLogHook(LogHook hook);

// Writes one record through the current hook.
void WriteLog(LogLevel level, std::string_view message, const Map& fields = {});
inline void LogError(std::string_view message, const Map& fields = {}) {
  WriteLog(LogLevel::kError, message, fields);
}
inline void LogWarn(std::string_view message, const Map& fields = {}) {
  WriteLog(LogLevel::kWarn, message, fields);
}
inline void LogInfo(std::string_view message, const Map& fields = {}) {
  WriteLog(LogLevel::kInfo, message, fields);
}

}  // namespace utils
