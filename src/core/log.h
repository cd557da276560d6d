#pragma once
// Logging: one JSON-lines file per level under runtime/logs/<build day>/<level>.log, rotated by
// size, age and count. Records hold level, time and msg, then the caller's fields sorted by key.
// Secrets never reach a file: fields named like passwords, codes, tokens, secrets or keys are
// masked, and Authorization, Cookie and X-Api-Key are dropped.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/mutex.h"

namespace core {

struct RotateOptions {
  int64_t max_bytes = 0;   // 0: the writer's own default (100 MB)
  int64_t max_age_days = 0;  // 0: rotated files of any age are kept
  int64_t max_backups = 0;   // 0: any number of rotated files is kept
};

// The fields of a record as its line holds them, added one by one by a caller that knows them
// (the request log) without building a map: each masked as every record's fields are (a
// credential header left out, a secret-looking name's value hidden, header lines cut from texts).
// The caller adds them in key order, the order FormatRecord sorts a map's fields into.
class RecordFields {
 public:
  // A key judged once (dropped, hidden or kept) with its JSON text, for a caller that writes
  // the same keys in every record.
  class Key {
   public:
    explicit Key(std::string_view name);

   private:
    friend class RecordFields;
    std::string text_;  // ,"name":
    bool dropped_, secret_;
  };
  void Value(std::string_view key, const utils::Value& v) { Add(Key(key), &v, {}); }
  void String(std::string_view key, std::string_view text) { Add(Key(key), nullptr, text); }
  void Value(const Key& key, const utils::Value& v) { Add(key, &v, {}); }
  void String(const Key& key, std::string_view text) { Add(key, nullptr, text); }
  // A text that is as a rule the same as in the caller's last record (a request's path or
  // agent): `last` keeps the text and what it wrote, for the next record (one per thread).
  struct LastText {
    bool known = false;
    std::string text, json;
  };
  void String(const Key& key, std::string_view text, LastText& last);
  // A value the caller has written as JSON already (a request's cost, its empty parameters).
  void Json(const Key& key, std::string_view json);
  // ",key:value" for each field kept, in the order added.
  const std::string& Text() const { return out_; }
  // The fields as one JSON object.
  std::string Object() const;
  // No fields, the room kept: for a caller that writes a record per request.
  void Clear() { out_.clear(); }

 private:
  void Add(const Key& key, const utils::Value* value, std::string_view text);
  std::string out_;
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
  // Writes one record (after what WriteLater kept); a file that cannot be written loses it.
  void Write(std::string_view msg, const utils::Map& fields);
  // Formats the record now and keeps the line in memory. Kept lines reach the file in one write
  // within about 25 ms, or at the next Write or Flush, or when the logger goes away. For records
  // written per request: the caller makes no system call and wakes no thread.
  void WriteLater(std::string_view msg, const utils::Map& fields);
  void WriteLater(std::string_view msg, const RecordFields& fields);
  // Writes what WriteLater kept.
  void Flush();

 private:
  void KeepLine(std::string line);
  bool OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);
  // Appends whole lines, rotating between lines as the size limit says.
  void AppendLocked(std::string_view lines) REQUIRES(mu_);

  std::string level_, path_;
  RotateOptions options_;
  // Lines kept by WriteLater, in a few shards so that threads writing at once rarely meet; a
  // thread always uses the same shard, which keeps its own lines in order.
  // A shard's text is swapped with its `written_` buffer (emptied after its last write), so
  // neither starts again from nothing: a buffer regrown from empty at every flush is copied over
  // and over and, past malloc's mapping threshold, faults in fresh pages each time.
  struct alignas(64) Shard {
    utils::Mutex mu;  // taken after mu_
    std::string lines GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 8;
  void WriteKeptLocked() REQUIRES(mu_);  // every shard's lines, written and emptied

  utils::Mutex mu_;  // the file
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::array<Shard, kShards> later_;
  std::array<std::string, kShards> written_ GUARDED_BY(mu_);  // the shards' written buffers
  std::atomic<bool> registered_{false};  // known to the flusher
};

// One record line (without the line feed): {"level","time","msg", sorted masked fields}.
std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const utils::Map& fields);
std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const RecordFields& fields);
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
  // Info through LevelLogger::WriteLater: the record reaches the file within about 25 ms.
  template <class... M>
  void InfoLater(const utils::Map& fields, const M&... msg) const { Emit(0, fields, First(msg...), true); }
  void InfoLater(const RecordFields& fields, std::string_view msg) const;
  // Writes what the loggers keep for later.
  void Flush() const;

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
  void Emit(int level, const utils::Map& fields, std::string msg, bool later = false) const;

  // The current set, cached per thread: a record takes no lock while the set stays the same.
  const Set* Cached() const;

  mutable utils::Mutex mu_;
  std::shared_ptr<const Set> set_ GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};   // bumped by Replace
};
inline LogFunctions Log;

// Faults of a client's own making (a forged or broken token) are worth one error record per
// client per second: more would let any client push the real errors out of the rotated files.
// Admit says whether the fault of `client` (its address) may be written now; addresses are
// forgotten each second, and a flood of new addresses within one second is cut at a bound.
class ClientFaultGate {
 public:
  static constexpr std::size_t kMaxClients = 4096;
  bool Admit(std::string_view client);

 private:
  utils::Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = 0;
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);  // the clients written this second
};
inline ClientFaultGate ClientFaults;

// Builds the loggers from the log section and rebuilds them when the section changes. The
// first build also makes the loggers the destination of the layers below (utils/log_hook.h).
class LoggerBuilder {
 public:
  std::string Hash;

  void Init();
  void Watcher();
  std::shared_ptr<LevelLogger> NewLevel(std::string_view level) const;

 private:
  utils::Mutex mu_;
};
inline LoggerBuilder LogBuilder;

}  // namespace core
