/*
 * Turns log calls into one-line JSON records with secrets masked, and appends them to one file per
 * level. LogFunctions picks the logger of the current set; LevelLogger either writes at once or
 * keeps lines in per-thread shards, which LaterFlusher empties on a timer. Files rotate by size
 * and old ones are pruned by age and count. LoggerBuilder builds the set from the settings and
 * swaps it in when their hash changes. Locks are taken in the order flusher, logger, shard, and
 * code here must not reverse it.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/clock.h"
#include "core/env.h"
#include "utils/log_hook.h"
#include "utils/record.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/timers.h"

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxBytes = 100LL * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Header names whose values are credentials: such fields are dropped entirely.
bool IsCredentialHeader(const std::string& lower) {
  return lower == "authorization" || lower == "cookie" || lower == "set-cookie" || lower == "x-api-key" ||
         lower == "proxy-authorization";
}

// Names of fields that hold secrets: passwords, verification codes, tokens, secrets and keys
// ("password", "verifyCode", "access_key_secret", "app_key", "token"...).
bool IsSecretName(const std::string& lower) {
  static const char* parts[] = {"password", "passwd", "pwd", "secret", "token", "captcha"};
  for (const char* p : parts)
    if (lower.find(p) != std::string::npos) return true;
  // Matched at the end only: "app_key" is masked while "keyword" is not.
  return lower.ends_with("code") || lower.ends_with("key");
}

utils::Value MaskValue(const utils::Value& v);

utils::List MaskList(const utils::List& l) {
  utils::List out;
  out.reserve(l.size());
  for (const auto& e : l) out.push_back(MaskValue(e));
  return out;
}

// Credential header lines inside text (request dumps) are cut out.
std::string ScrubText(std::string_view s) {
  static const auto re = utils::regex::Compile("(?im)^(authorization|proxy-authorization|cookie|x-api-key)[ \\t]*:[^\\r\\n]*");
  std::string out(s);
  if (re && RE2::PartialMatch(out, *re)) RE2::GlobalReplace(&out, *re, "\\1: ******");
  return out;
}

// Walks nested objects and arrays, so a secret name is masked at any depth. Strings without a
// colon skip the regular expression, since its pattern cannot match them.
utils::Value MaskValue(const utils::Value& v) {
  if (v.is_object()) return MaskFields(v.get_object());
  if (v.is_array()) return MaskList(v.get_array());
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s.find(':') != std::string_view::npos) return utils::Value(ScrubText(s));
  }
  return v;
}

}  // namespace

utils::Map MaskFields(const utils::Map& fields) {
  utils::Map out;
  for (const auto& kv : fields) {
    std::string lower = Lower(std::string_view(kv.key().data(), kv.key().size()));
    if (IsCredentialHeader(lower)) continue;
    if (IsSecretName(lower)) {
      // A null secret stays null, so a reader of the log can tell a missing value from a hidden
      // one.
      if (!kv.value().is_null()) out[kv.key()] = "******";
      else out[kv.key()] = nullptr;
      continue;
    }
    out[kv.key()] = MaskValue(kv.value());
  }
  return out;
}

namespace {

// Declared ahead because maps and values call each other. These writers have to follow the same
// rules as MaskFields and MaskValue, or the two forms of a record would differ.
bool WriteMaskedValue(std::string& out, const utils::Value& v);

// The JSON text of MaskFields(m), written without building the masked copy.
bool WriteMaskedMap(std::string& out, const utils::Map& m) {
  out += '{';
  // Tracks the first field actually written; a dropped credential header must not leave a stray
  // comma.
  bool first = true;
  for (const auto& kv : m) {
    std::string_view key(kv.key().data(), kv.key().size());
    std::string lower = Lower(key);
    if (IsCredentialHeader(lower)) continue;
    if (!first) out += ',';
    first = false;
    utils::jsonw::String(out, key);
    out += ':';
    // A false result stops the writing halfway and leaves partial text in `out`, which the caller
    // has to cut off.
    if (IsSecretName(lower)) out += kv.value().is_null() ? "null" : "\"******\"";
    else if (!WriteMaskedValue(out, kv.value())) return false;
  }
  out += '}';
  return true;
}

// The JSON text of MaskValue(v).
bool WriteMaskedValue(std::string& out, const utils::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: return WriteMaskedMap(out, v.get_object());
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!WriteMaskedValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (s.find(':') != std::string_view::npos) utils::jsonw::String(out, ScrubText(s));
      else utils::jsonw::String(out, s);
      return true;
    }
    default: return utils::jsonw::Write(out, v);
  }
}

}  // namespace

// Does the name checks and the escaping once, so a Key that is reused costs no more than an
// append. The text starts with a comma: "uid" is stored as ,"uid": and fits straight after a
// record's head.
RecordFields::Key::Key(std::string_view name) {
  std::string lower = Lower(name);
  dropped_ = IsCredentialHeader(lower);
  secret_ = IsSecretName(lower);
  text_ = ",";
  utils::jsonw::String(text_, name);
  text_ += ':';
}

// `value` wins when given; with a null pointer `text` is written as a JSON string instead.
void RecordFields::Add(const Key& key, const utils::Value* value, std::string_view text) {
  if (key.dropped_) return;
  if (out_.empty()) out_.reserve(256);  // a request's fields, without regrowing
  out_ += key.text_;
  if (key.secret_) {
    out_ += value && value->is_null() ? "null" : "\"******\"";
    return;
  }
  if (!value) {
    if (text.find(':') != std::string_view::npos) utils::jsonw::String(out_, ScrubText(text));
    else utils::jsonw::String(out_, text);
    return;
  }
  // Remembers where the value starts, so a failed write can be undone without losing the key.
  size_t mark = out_.size();
  if (!WriteMaskedValue(out_, *value)) {
    out_.resize(mark);  // a value JSON cannot carry (NaN, say) is written as null
    out_ += "null";
  }
}

// For a field that often repeats its text: `last` keeps the previous text with its finished JSON,
// and an equal text skips both scrubbing and escaping. Dropped and secret keys go through Add and
// never reach the cache.
void RecordFields::String(const Key& key, std::string_view text, LastText& last) {
  if (key.dropped_ || key.secret_) return Add(key, nullptr, text);
  if (!last.known || last.text != text) {
    // Cleared until text and JSON agree again, so an exception in between cannot leave a
    // mismatched pair in use.
    last.known = false;
    last.json.clear();
    if (text.find(':') != std::string_view::npos) utils::jsonw::String(last.json, ScrubText(text));
    else utils::jsonw::String(last.json, text);
    last.text.assign(text);
    last.known = true;
  }
  if (out_.empty()) out_.reserve(256);
  out_ += key.text_;
  out_ += last.json;
}

// The caller supplies finished JSON, which is appended as it stands; only the key's own rules
// apply, not the masking of nested names.
void RecordFields::Json(const Key& key, std::string_view json) {
  if (key.dropped_) return;
  if (out_.empty()) out_.reserve(256);
  out_ += key.text_;
  if (key.secret_) out_ += json == "null" ? "null" : "\"******\"";
  else out_ += json;
}

std::string RecordFields::Object() const {
  if (out_.empty()) return "{}";
  std::string out = "{";
  // Starts at 1 to skip the leading comma: ,"a":1 becomes {"a":1}.
  out.append(out_, 1);
  out += '}';
  return out;
}

namespace {
// FormatRecord's line, appended to `out`.
void AppendRecord(std::string& out, std::string_view level, std::string_view time, std::string_view msg,
                  const RecordFields& fields) {
  // line after line the same level, second and message: a thread keeps the last ones' JSON
  struct Head {
    std::string level, time, msg, json;
  };
  thread_local Head head;
  if (head.json.empty() || head.time != time || head.msg != msg || head.level != level) {
    head.json.clear();
    head.json += "{\"level\":";
    utils::jsonw::String(head.json, level);
    head.json += ",\"time\":";
    utils::jsonw::String(head.json, time);
    head.json += ",\"msg\":";
    utils::jsonw::String(head.json, msg);
    head.level.assign(level);
    head.time.assign(time);
    head.msg.assign(msg);
  }
  // The 64 covers the fixed names and punctuation, so a typical line is appended with one growth
  // at most.
  out.reserve(out.size() + 64 + level.size() + time.size() + msg.size() + fields.Text().size());
  out += head.json;
  out += fields.Text();
  out += '}';
}
}  // namespace

std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const RecordFields& fields) {
  std::string out;
  AppendRecord(out, level, time, msg, fields);
  return out;
}

// Fields are ordered by name, whatever order the map holds them in. Only pointers are sorted, so
// the values are not copied.
std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const utils::Map& fields) {
  boost::container::small_vector<const utils::Map::value_type*, 16> sorted;
  for (const auto& kv : fields) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  RecordFields kept;
  for (const auto* kv : sorted) kept.Value(std::string_view(kv->key().data(), kv->key().size()), kv->value());
  return FormatRecord(level, time, msg, kept);
}

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The first 10 characters of "2026-03-01 08:00:05" are the date.
std::string LocalDateText(int64_t unix_seconds) { return LocalTimeText(unix_seconds).substr(0, 10); }

utils::Map FailFields(const utils::Error& err, std::source_location loc) {
  auto caller = utils::GetCaller(loc);
  utils::Map m;
  m["error"] = err.message();
  m["func_name"] = caller.funcName;
  m["file_name"] = caller.fileName;
  m["file_line"] = caller.line;
  return m;
}

namespace {

// Writes the lines kept by WriteLater every 25 ms (often enough that a busy shard stays well below
// its bound and keeps its buffers: a request line per request is megabytes a second), in rounds that wait on the process's timer
// thread and write on the background executor (the loggers flush themselves as they go away, so
// lines left when that has stopped are not lost). It lives until the process ends (never
// destroyed, so that a logger going away at exit can still leave its list).
class LaterFlusher {
 public:
  static LaterFlusher& Get() {
    static auto* f = new LaterFlusher();
    return *f;
  }
  // The timer starts with the first logger and then keeps itself going, so later loggers just join
  // the list.
  void Add(LevelLogger* l) {
    utils::MutexLock lk(mu_);
    loggers_.push_back(l);
    if (!started_) {
      started_ = true;
      Next();
    }
  }
  // Once this returns, the flusher no longer touches `l`.
  void Remove(LevelLogger* l) {
    // A flush round holds this same lock from start to end, so taking it waits for a running round
    // to finish with `l`.
    utils::MutexLock lk(mu_);
    std::erase(loggers_, l);
  }

 private:
  void Next() REQUIRES(mu_) {
    utils::Later(std::chrono::milliseconds(25), [this] {
      utils::MutexLock lk(mu_);
      for (auto* l : loggers_) l->Flush();
      // Armed again only after the flush, so rounds cannot overlap however slow the disk is.
      Next();
    });
  }
  utils::Mutex mu_;
  std::vector<LevelLogger*> loggers_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

// Lines kept for later in one shard beyond this are written by the caller: memory stays bounded
// when the disk is slower than the requests.
constexpr size_t kMaxLater = 1u << 20;

// The shard of the calling thread, the same for all its life.
size_t ThreadShard() {
  // Threads are numbered in order of first use and callers reduce the number modulo kShards, which
  // spreads them evenly. Relaxed order is enough because only uniqueness matters.
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// The local time text of the current second, formatted once per second per thread.
const std::string& TimeTextNow() {
  // Starts at -1 so that the first call formats. The returned reference holds until the same
  // thread calls again in another second.
  thread_local int64_t second = -1;
  thread_local std::string text;
  int64_t now = NowUnix();
  if (now != second) {
    text = LocalTimeText(now);
    second = now;
  }
  return text;
}

}  // namespace

// ---- LevelLogger ----

LevelLogger::LevelLogger(std::string level, std::string path, RotateOptions options)
    : level_(std::move(level)), path_(std::move(path)), options_(options) {}

LevelLogger::~LevelLogger() {
  // Leave the flusher first, then write what is still kept, then close. In another order a timer
  // round could reach a logger that is being destroyed.
  if (registered_.load()) LaterFlusher::Get().Remove(this);
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

// Opens on first use, so a level that logs nothing creates no file. Returns true at once when a
// file is already open.
bool LevelLogger::OpenLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) return false;
  struct stat st {};
  // An existing file is continued, so its current length has to count towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

void LevelLogger::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Rotated names carry the time of rotation: "<level>-2026-03-01T08-00-05.123.log".
  auto now = Now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string stamp = LocalTimeText(ms / 1000);
  std::replace(stamp.begin(), stamp.end(), ' ', 'T');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  char frac[8];
  // Zero-padded to three digits: 7 ms gives ".007", which keeps names in time order when sorted as
  // text.
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  fs::path dir = fs::path(path_).parent_path();
  std::string base = level_ + "-" + stamp + frac;
  fs::path target = dir / (base + ".log");
  // Two rotations in the same millisecond would share a name; the later one gets "-1", "-2" and so
  // on instead of replacing the earlier file.
  for (int i = 1; fs::exists(target); ++i) target = dir / (base + "-" + std::to_string(i) + ".log");
  std::error_code ec;
  fs::rename(path_, target, ec);
  PruneLocked();
}

// The prefix "info-" matches rotated files but not the live "info.log". Zero for either setting
// turns that limit off.
void LevelLogger::PruneLocked() {
  fs::path dir = fs::path(path_).parent_path();
  std::string prefix = level_ + "-";
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".log") && e.is_regular_file()) rotated.push_back(e.path());
  }
  std::sort(rotated.begin(), rotated.end());  // names sort by rotation time
  if (options_.max_age_days > 0) {
    auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24 * options_.max_age_days);
    // Files removed for their age also leave the list, so the count below sees only the survivors.
    // A file whose time cannot be read is kept.
    std::erase_if(rotated, [&](const fs::path& p) {
      std::error_code e2;
      auto t = fs::last_write_time(p, e2);
      if (!e2 && t < limit) {
        fs::remove(p, e2);
        return true;
      }
      return false;
    });
  }
  if (options_.max_backups > 0 && static_cast<int64_t>(rotated.size()) > options_.max_backups) {
    // With 12 files and a limit of 10, drop is 2, and the two at the front, the oldest, go.
    size_t drop = rotated.size() - static_cast<size_t>(options_.max_backups);
    for (size_t i = 0; i < drop; ++i) fs::remove(rotated[i], ec);
  }
}

// Splits between lines, so no record is spread over two files. With a limit of 100, size_ at 90
// and 30 bytes whose first line takes 8, those 8 are written; the next line does not fit in the
// remaining 2, so the file rotates and the other 22 bytes go into the new one.
void LevelLogger::AppendLocked(std::string_view lines) {
  if (lines.empty() || !OpenLocked()) return;
  const int64_t limit = options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes;
  while (!lines.empty()) {
    // as many whole lines as fit before the limit; at least one line into an empty file
    size_t take = lines.size();
    if (size_ + static_cast<int64_t>(take) > limit) {
      size_t room = size_ < limit ? static_cast<size_t>(limit - size_) : 0;
      auto cut = room > 0 ? lines.rfind('\n', room - 1) : std::string_view::npos;
      if (cut != std::string_view::npos) {
        take = cut + 1;
      } else if (size_ > 0) {
        RotateLocked();
        if (!OpenLocked()) return;
        continue;
      } else {
        // A line longer than the limit still has to go somewhere: an empty file takes it whole,
        // since rotating again would gain nothing.
        take = lines.find('\n');
        take = take == std::string_view::npos ? lines.size() : take + 1;
      }
    }
    const char* p = lines.data();
    size_t left = take;
    while (left > 0) {
      // write may take only part of the data; size_ follows what really reached the file. An
      // interrupted call is retried, any other error gives up the remaining lines.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += n;
    }
    lines.remove_prefix(take);
  }
}

// Needs mu_, which also protects the written_ buffers. Each shard is locked only for a swap, so
// threads adding lines never wait for the disk here. The swap hands the shard an emptied buffer
// that keeps its capacity.
void LevelLogger::WriteKeptLocked() {
  // a buffer grown past this by a burst is given back rather than kept
  constexpr size_t kKeep = 2 * kMaxLater;
  for (size_t i = 0; i < kShards; ++i) {
    auto& sh = later_[i];
    auto& written = written_[i];
    {
      utils::MutexLock lk(sh.mu);
      if (sh.lines.empty()) continue;
      sh.lines.swap(written);
    }
    AppendLocked(written);
    written.clear();
    if (written.capacity() > kKeep) std::string().swap(written);
  }
}

// Formats before taking the lock, then writes the kept lines first, so lines already waiting come
// before this one in the file.
void LevelLogger::Write(std::string_view msg, const utils::Map& fields) {
  std::string line = FormatRecord(level_, LocalTimeText(NowUnix()), msg, fields);
  line += '\n';
  utils::MutexLock lk(mu_);
  WriteKeptLocked();
  AppendLocked(line);
}

void LevelLogger::WriteLater(std::string_view msg, const utils::Map& fields) {
  std::string line = FormatRecord(level_, TimeTextNow(), msg, fields);
  line += '\n';
  KeepLine(std::move(line));
}

void LevelLogger::WriteLater(std::string_view msg, const RecordFields& fields) {
  // written straight into the thread's shard: every request's line, with no copy of its own
  const std::string& time = TimeTextNow();
  // The plain load keeps the usual path cheap, and exchange lets exactly one thread register the
  // logger. It must come before the shard lock: a flush round takes the flusher's lock first and
  // the shard's later, so the reverse could deadlock.
  if (!registered_.load(std::memory_order_relaxed) && !registered_.exchange(true)) LaterFlusher::Get().Add(this);
  std::string full;
  {
    auto& sh = later_[ThreadShard() % kShards];
    utils::MutexLock lk(sh.mu);
    AppendRecord(sh.lines, level_, time, msg, fields);
    sh.lines += '\n';
    // Moves the whole shard out under its lock; the disk write follows after release, so other
    // threads of this shard can go on.
    if (sh.lines.size() >= kMaxLater) full.swap(sh.lines);
  }
  if (!full.empty()) {
    utils::MutexLock lk(mu_);
    AppendLocked(full);
  }
}

// Same path as the RecordFields form of WriteLater, for a line that is already complete with its
// newline.
void LevelLogger::KeepLine(std::string line) {
  if (!registered_.load(std::memory_order_relaxed) && !registered_.exchange(true)) LaterFlusher::Get().Add(this);
  std::string full;
  {
    auto& sh = later_[ThreadShard() % kShards];
    utils::MutexLock lk(sh.mu);
    sh.lines += line;
    if (sh.lines.size() >= kMaxLater) full.swap(sh.lines);
  }
  if (!full.empty()) {
    utils::MutexLock lk(mu_);
    AppendLocked(full);
  }
}

void LevelLogger::Flush() {
  utils::MutexLock lk(mu_);
  WriteKeptLocked();
}

// ---- the level functions ----

void LogFunctions::Replace(std::shared_ptr<const Set> set) {
  utils::MutexLock lk(mu_);
  set_ = std::move(set);
  // Bumped after set_ is stored, and both under mu_, so a thread that sees the new number also
  // gets the new set from Current.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

const LogFunctions::Set* LogFunctions::Cached() const {
  // A thread that logs keeps the set it last saw until Replace bumps the generation; the
  // replaced loggers go away once no thread holds them any more.
  struct Seen {
    const LogFunctions* owner = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<const Set> set;
  };
  thread_local Seen seen;
  // Read before the set is fetched: if Replace runs in between, the newer set is kept under the
  // older number and the next call merely fetches again. The other way round, an old set could
  // pass as current.
  uint64_t g = generation_.load(std::memory_order_acquire);
  // The owner is compared too, because the thread-local slot is shared by every LogFunctions
  // object.
  if (seen.owner != this || seen.generation != g) {
    seen.set = Current();
    seen.owner = this;
    seen.generation = g;
  }
  return seen.set.get();
}

std::shared_ptr<const LogFunctions::Set> LogFunctions::Current() const {
  utils::MutexLock lk(mu_);
  return set_;
}

void LogFunctions::Flush() const {
  // Holds a shared pointer of its own, so the loggers stay alive through the flush even if Replace
  // runs meanwhile.
  auto set = Current();
  if (!set) return;
  for (const auto& l : {set->info, set->warn, set->error, set->debug})
    if (l) l->Flush();
}

void LogFunctions::InfoLater(const RecordFields& fields, std::string_view msg) const {
  // A record without fields is not written, whatever its message; this also holds when all its
  // fields were dropped as credentials. Emit has a similar rule for an empty map.
  if (fields.Text().empty()) return;
  const Set* set = Cached();
  if (set && set->info) set->info->WriteLater(msg.empty() ? "info" : msg, fields);
}

// `level` indexes names and must be 0 to 3. An empty message is replaced by the level's name.
void LogFunctions::Emit(int level, const utils::Map& fields, std::string msg, bool later) const {
  static const char* names[] = {"info", "warn", "error", "debug"};
  if (fields.empty()) return;
  const Set* set = Cached();
  if (!set) return;
  const auto& logger = level == 0 ? set->info : level == 1 ? set->warn : level == 2 ? set->error : set->debug;
  if (!logger) return;
  if (msg.empty()) msg = names[level];
  if (later) logger->WriteLater(msg, fields);
  else logger->Write(msg, fields);
}

// ---- LoggerBuilder ----

namespace {
void ToLog(utils::LogLevel level, std::string_view msg, const utils::Map& fields) {
  switch (level) {
    case utils::LogLevel::kError: return Log.Error(fields, msg);
    case utils::LogLevel::kWarn: return Log.Warn(fields, msg);
    case utils::LogLevel::kDebug: return Log.Debug(fields, msg);
    case utils::LogLevel::kInfo: return Log.Info(fields, msg);
  }
}
}  // namespace

std::shared_ptr<LevelLogger> LoggerBuilder::NewLevel(std::string_view level) const {
  auto section = Env.Current().Log;
  RotateOptions o;
  // Settings give the size in megabytes: 5 becomes 5242880 bytes. Zero makes AppendLocked use its
  // default limit.
  o.max_bytes = section.Size * 1024 * 1024;
  o.max_age_days = section.Age;
  o.max_backups = section.Backups;
  // The date folder is chosen when the logger is built and stays the same for that logger's life.
  std::string path = "runtime/logs/" + LocalDateText(NowUnix()) + "/" + std::string(level) + ".log";
  return std::make_shared<LevelLogger>(std::string(level), std::move(path), o);
}

void LoggerBuilder::Init() {
  utils::MutexLock lk(mu_);
  auto conf = Env.Get();
  // Adopted before the loggers are built, because NewLevel reads its limits from Env.Current().
  Env.Adopt([&](types::EnvConfig& c) { c.Log = conf.Log; });
  Hash = conf.Log.Hash;
  auto set = std::make_shared<LogFunctions::Set>();
  set->info = NewLevel("info");
  set->warn = NewLevel("warn");
  set->error = NewLevel("error");
  set->debug = NewLevel("debug");
  Log.Replace(std::move(set));
  // Hooked up after Replace, so lines from the utility library find the new loggers in place.
  utils::SetLogHook(ToLog);
}

void LoggerBuilder::Watcher() {
  auto conf = Env.Get();
  Env.Adopt([&](types::EnvConfig& c) { c.Log = conf.Log; });
  bool changed;
  {
    // Locked for the comparison alone; Init takes the same mutex itself.
    utils::MutexLock lk(mu_);
    changed = Hash != conf.Log.Hash;
  }
  if (changed) Init();
}

// True for a client's first fault in a second, false for its repeats. Once kMaxClients addresses
// are held, everyone is refused until the second changes, which bounds both memory and log volume.
bool ClientFaultGate::Admit(std::string_view client) {
  int64_t now = NowUnix();
  utils::MutexLock lk(mu_);
  if (now != second_) {
    second_ = now;
    seen_.clear();
  }
  if (seen_.size() >= kMaxClients) return false;
  return seen_.emplace(client).second;
}

}  // namespace core
