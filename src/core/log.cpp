#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "utils/log_hook.h"
#include "utils/record.h"
#include "utils/regex.h"
#include "utils/text.h"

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

utils::Value MaskValue(const utils::Value& v) {
  if (v.is_object()) return MaskFields(v.get_object());
  if (v.is_array()) return MaskList(v.get_array());
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s.find(':') != std::string_view::npos) return utils::Value(ScrubText(s));
  }
  return v;
}

void WriteValue(std::string& out, const utils::Value& v) {
  if (!utils::jsonw::Write(out, v)) out += "null";
}

}  // namespace

utils::Map MaskFields(const utils::Map& fields) {
  utils::Map out;
  for (const auto& kv : fields) {
    std::string lower = Lower(std::string_view(kv.key().data(), kv.key().size()));
    if (IsCredentialHeader(lower)) continue;
    if (IsSecretName(lower)) {
      if (!kv.value().is_null()) out[kv.key()] = "******";
      else out[kv.key()] = nullptr;
      continue;
    }
    out[kv.key()] = MaskValue(kv.value());
  }
  return out;
}

std::string FormatRecord(std::string_view level, std::string_view time, std::string_view msg,
                         const utils::Map& fields) {
  utils::Map masked = MaskFields(fields);
  std::vector<std::string_view> keys;
  for (const auto& kv : masked) keys.emplace_back(kv.key().data(), kv.key().size());
  std::sort(keys.begin(), keys.end());
  std::string out = "{\"level\":";
  utils::jsonw::String(out, level);
  out += ",\"time\":";
  utils::jsonw::String(out, time);
  out += ",\"msg\":";
  utils::jsonw::String(out, msg);
  for (auto k : keys) {
    out += ',';
    utils::jsonw::String(out, k);
    out += ':';
    WriteValue(out, masked.at(k));
  }
  out += '}';
  return out;
}

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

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

// ---- LevelLogger ----

LevelLogger::LevelLogger(std::string level, std::string path, RotateOptions options)
    : level_(std::move(level)), path_(std::move(path)), options_(options) {}

LevelLogger::~LevelLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool LevelLogger::OpenLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) return false;
  struct stat st {};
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
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  fs::path dir = fs::path(path_).parent_path();
  std::string base = level_ + "-" + stamp + frac;
  fs::path target = dir / (base + ".log");
  for (int i = 1; fs::exists(target); ++i) target = dir / (base + "-" + std::to_string(i) + ".log");
  std::error_code ec;
  fs::rename(path_, target, ec);
  PruneLocked();
}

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
    size_t drop = rotated.size() - static_cast<size_t>(options_.max_backups);
    for (size_t i = 0; i < drop; ++i) fs::remove(rotated[i], ec);
  }
}

void LevelLogger::Write(std::string_view msg, const utils::Map& fields) {
  std::string line = FormatRecord(level_, LocalTimeText(NowUnix()), msg, fields);
  line += '\n';
  std::lock_guard lk(mu_);
  if (!OpenLocked()) return;
  int64_t limit = options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes;
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > limit) {
    RotateLocked();
    if (!OpenLocked()) return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
}

// ---- the level functions ----

void LogFunctions::Replace(std::shared_ptr<const Set> set) {
  std::lock_guard lk(mu_);
  set_ = std::move(set);
}

std::shared_ptr<const LogFunctions::Set> LogFunctions::Current() const {
  std::lock_guard lk(mu_);
  return set_;
}

void LogFunctions::Emit(int level, const utils::Map& fields, std::string msg) const {
  static const char* names[] = {"info", "warn", "error", "debug"};
  if (fields.empty()) return;
  auto set = Current();
  if (!set) return;
  const auto& logger = level == 0 ? set->info : level == 1 ? set->warn : level == 2 ? set->error : set->debug;
  if (!logger) return;
  if (msg.empty()) msg = names[level];
  logger->Write(msg, fields);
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
  o.max_bytes = section.Size * 1024 * 1024;
  o.max_age_days = section.Age;
  o.max_backups = section.Backups;
  std::string path = "runtime/logs/" + LocalDateText(NowUnix()) + "/" + std::string(level) + ".log";
  return std::make_shared<LevelLogger>(std::string(level), std::move(path), o);
}

void LoggerBuilder::Init() {
  std::lock_guard lk(mu_);
  auto conf = Env.Get();
  Env.Adopt([&](types::EnvConfig& c) { c.Log = conf.Log; });
  Hash = conf.Log.Hash;
  auto set = std::make_shared<LogFunctions::Set>();
  set->info = NewLevel("info");
  set->warn = NewLevel("warn");
  set->error = NewLevel("error");
  set->debug = NewLevel("debug");
  Log.Replace(std::move(set));
  utils::SetLogHook(ToLog);
}

void LoggerBuilder::Watcher() {
  auto conf = Env.Get();
  Env.Adopt([&](types::EnvConfig& c) { c.Log = conf.Log; });
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = Hash != conf.Log.Hash;
  }
  if (changed) Init();
}

}  // namespace core
