#pragma once
// Logging: one JSON-lines file per level under runtime/logs/<build day>/<level>.log, rotated by
// size, age and count. Records hold level, time and msg, then the caller's fields sorted by key.
// Secrets never reach a file: fields named like passwords, codes, tokens, secrets or keys are
// masked, and Authorization, Cookie and X-Api-Key are dropped.
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/loose.h"

namespace core {

struct RotateOptions {
  int64_t max_bytes = 0;   // 0: the writer's own default (100 MB)
  int64_t max_age_days = 0;  // 0: rotated files of any age are kept
  int64_t max_backups = 0;   // 0: any number of rotated files is kept
};

// One level's logger and its rotating file.
class LevelLogger {
 public:
  LevelLogger(std::string level, std::string path, RotateOptions options);
  ~LevelLogger();
  LevelLogger(const LevelLogger&) = delete;
  LevelLogger& operator=(const LevelLogger&) = delete;

  const std::string& level() const { return level_; }
  const std::string& path() const { return path_; }
  // Writes one record; a file that cannot be written loses the record.
  void Write(std::string_view msg, const utils::Map& fields);

 private:
  bool OpenLocked();
  void RotateLocked();
  void PruneLocked();

  std::string level_, path_;
  RotateOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// One record line (without the line feed): {"level","time","msg", sorted masked fields}.
std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const utils::Map& fields);
// The fields with secrets masked and credential headers removed, at any depth.
utils::Map MaskFields(const utils::Map& fields);
// Local time as "2006-01-02 15:04:05" and the local date as "2006-01-02".
std::string LocalTimeText(int64_t unix_seconds);
std::string LocalDateText(int64_t unix_seconds);

// The usual fields of a failure record: error, func_name, file_name, file_line.
utils::Map FailFields(const utils::Error& err, std::source_location loc = std::source_location::current());

// The process-wide level functions. Until the loggers are built they write nothing.
class LogFunctions {
 public:
  template <class... M>
  void Info(const utils::Map& fields, const M&... msg) const { Emit(0, fields, First(msg...)); }
  template <class... M>
  void Warn(const utils::Map& fields, const M&... msg) const { Emit(1, fields, First(msg...)); }
  template <class... M>
  void Error(const utils::Map& fields, const M&... msg) const { Emit(2, fields, First(msg...)); }
  template <class... M>
  void Debug(const utils::Map& fields, const M&... msg) const { Emit(3, fields, First(msg...)); }

  struct Set {
    std::shared_ptr<LevelLogger> info, warn, error, debug;
  };
  void Replace(std::shared_ptr<const Set> set);
  std::shared_ptr<const Set> Current() const;
  bool Ready() const { return Current() != nullptr; }

 private:
  static std::string First() { return {}; }
  static std::string Text(const utils::Value& v) { return utils::cast::String(v); }
  static std::string Text(const utils::Error& e) { return e.message(); }
  static std::string Text(std::string_view s) { return std::string(s); }
  static std::string Text(const char* s) { return s ? s : ""; }
  template <class N>
  static std::string Text(const N& n) { return utils::cast::String(utils::Value(n)); }
  // Only the first message value is used.
  template <class A, class... R>
  static std::string First(const A& a, const R&...) { return Text(a); }
  void Emit(int level, const utils::Map& fields, std::string msg) const;

  mutable std::mutex mu_;
  std::shared_ptr<const Set> set_;
};
inline LogFunctions Log;

// Builds the loggers from the log section and rebuilds them when the section changes. The
// first build also makes the loggers the destination of the layers below (utils/log_hook.h).
class LoggerBuilder {
 public:
  std::string Hash;

  void Init();
  void Watcher();
  std::shared_ptr<LevelLogger> NewLevel(std::string_view level) const;

 private:
  std::mutex mu_;
};
inline LoggerBuilder LogBuilder;

}  // namespace core
