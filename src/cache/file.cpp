#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "cache/drivers.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "utils/file.h"
#include "utils/hash.h"
#include "utils/rand.h"
#include "utils/log_hook.h"

namespace cache {

namespace {

constexpr int64_t kForeverSeconds = 3153600000;  // 100 years

// Adding a name to a tag index is a read-modify-write of the whole list; one lock per index
// (striped) keeps concurrent Sets from losing members, across drivers replaced by a rebuild too.
std::mutex& IndexLock(std::string_view path) {
  static std::array<std::mutex, 32> locks;
  return locks[utils::Hash.Fnv1(path) % locks.size()];
}

std::string TempName(const std::string& path) {
  unsigned char raw[8];
  utils::SecureRandom::Fill(raw, sizeof raw);
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "/." + base + "." + utils::Hash.Hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)) + ".tmp";
}

// The names listed in an index; false when it cannot be read or decoded.
bool ReadIndex(const std::string& path, std::vector<std::string>& names) {
  std::string text;
  if (!FileClass::Read(path, text).ok()) return false;
  utils::Value v;
  if (!utils::Json.Parse(text, v).ok() || !v.is_array()) return false;
  for (const auto& n : v.get_array())
    if (n.is_string()) names.emplace_back(n.get_string());
  return true;
}

// A counter step is a read-modify-write of one entry file; one lock per file (striped) makes it
// atomic for every driver of this process.
std::mutex& CounterLock(std::string_view path) {
  static std::array<std::mutex, 64> locks;
  return locks[utils::Hash.Fnv1(path) % locks.size()];
}

}  // namespace

const utils::Record& FileCacheResp::Describe() {
  static const auto r = utils::Record::Make<FileCacheResp>("FileCacheResp",
      UTILS_FIELD(FileCacheResp, Expired),
      UTILS_FIELD(FileCacheResp, Key),
      UTILS_FIELD(FileCacheResp, Value));
  return r;
}

void FileClass::Init(const core::types::FileCache& conf) {
  Root = core::Env.GetRoot() + "/runtime/cache";
  Suffix = "json";
  defaults_ = {};
  if (!conf.Prefix.empty()) defaults_.Prefix = conf.Prefix;
  // The prefix becomes part of every file name; one that could reach outside Root is refused.
  if (!PlainName(Name("0"))) {
    core::Log.Warn({{"prefix", defaults_.Prefix}}, "cache prefix is not a plain file name; using QUEN");
    defaults_.Prefix = "QUEN";
  }
  defaults_.Expired = LifetimeOf(conf.Expired);
}

bool FileClass::PlainName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '=' || c == '.' || c == ',' || c == '&' || c == '@' || c == '+' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string FileClass::Name(std::string_view key) const {
  return defaults_.Prefix + "-" + utils::Hash.Sha256(key) + "." + Suffix;
}

std::string FileClass::Dest(std::string_view key) const { return Root + "/" + Name(key); }

std::string FileClass::IndexFile(std::string_view index_name) const {
  std::string name = defaults_.Prefix + "-" + std::string(index_name) + "." + Suffix;
  if (PlainName(name)) return name;
  return defaults_.Prefix + "-TAG-~" + utils::Hash.Sha256(index_name) + "." + Suffix;
}

utils::Error FileClass::Write(const std::string& path, std::string_view bytes) {
  std::string tmp = TempName(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error::Wrap("创建文件失败: %w", utils::OsError("open", path, errno));
  utils::Error err;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = utils::Error::Wrap("写入文件内容失败: %w", utils::OsError("write", path, errno));
      break;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0 && err.ok()) err = utils::OsError("close", path, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = utils::Error::Wrap("写入文件内容失败: %w", utils::OsError("rename", path, errno));
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

utils::Error FileClass::Read(const std::string& path, std::string& out, struct stat* status) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Error::Wrap("打开文件失败: %w", utils::OsError("open", path, errno));
  utils::Error err;
  struct stat own{};
  struct stat& st = status ? *status : own;
  if (::fstat(fd, &st) != 0) {
    err = utils::Error::Wrap("获取文件信息失败: %w", utils::OsError("stat", path, errno));
  } else {
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = utils::Error::Wrap("读取文件内容失败: %w", utils::OsError("read", path, errno));
        break;
      }
      if (n == 0) break;  // the end of the file is no error
      done += size_t(n);
    }
    out.resize(done);
  }
  if (::close(fd) != 0 && err.ok()) err = utils::OsError("close", path, errno);
  return err;
}

utils::Error FileClass::MakeRoot() const {
  auto slash = Root.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto e = utils::MkdirAll(Root.substr(0, slash), 0755); !e.ok()) return e;
  return utils::MkdirAll(Root, 0700);
}

int FileClass::Load(std::string_view key, const std::string& path, FileCacheResp& out, FileIdentity* id) {
  std::string text;
  struct stat before {};
  if (!Read(path, text, &before).ok()) return 0;  // missing or unreadable: a miss
  if (id) *id = FileIdentity::Of(before);
  utils::Value v;
  out = {};
  if (utils::Json.Parse(text, v).ok() && v.is_object()) {
    // the stored value is moved out first: decoding would copy the whole document
    utils::Value stored;
    if (auto* p = v.get_object().if_contains("value")) stored = std::exchange(*p, nullptr);
    if (!utils::Codec<FileCacheResp>::from_value(v, out).ok()) out.Expired = 0;
    out.Value = std::move(stored);
  }
  if (out.Expired >= core::NowUnix()) return out.Key == utils::Hash.Hex(key) ? 1 : 0;
  // A writer may have renamed a fresh entry into place meanwhile: only the file read goes.
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev) {
    ::unlink(path.c_str());
    copies_.Drop(path.substr(Root.size() + 1));
  }
  return -1;
}

namespace {
int64_t RealNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

std::shared_ptr<const FileEntry> FileClass::Entry(std::string_view key) {
  if (auto held = copies_.Find(key)) {
    struct stat st {};
    // Past its expiry the entry is read as any other, so its file goes as it always has.
    if (::stat(held->path.c_str(), &st) == 0 && FileIdentity::Of(st) == held->id && held->expired >= core::NowUnix())
      return held;
    copies_.Forget(*held);
  }
  auto e = std::make_shared<FileEntry>();
  e->name = Name(key);
  e->path = Root + "/" + e->name;
  // the file's times come from the same clock, read before the file is
  int64_t read_at = RealNanos();
  FileCacheResp r;
  if (Load(key, e->path, r, &e->id) != 1) return nullptr;
  e->key = std::string(key);
  e->expired = r.Expired;
  e->value = std::move(r.Value);
  // every change of a file's content or times moves its change time
  if (e->id.ctime_ns < read_at - Settle.count())
    copies_.Put(e, ValueBytes(e->value) + e->key.size() + e->name.size() + e->path.size());
  return e;
}

bool FileClass::Exists(std::string_view key) { return Entry(key) != nullptr; }

utils::Value FileClass::Fetch(std::string_view key) {
  if (key.empty()) return nullptr;
  auto e = Entry(key);
  if (!e) return nullptr;
  return e->value;
}

std::shared_ptr<const utils::Value> FileClass::FetchShared(std::string_view key) {
  if (key.empty()) return nullptr;
  auto e = Entry(key);
  if (!e || e->value.is_null()) return nullptr;
  return std::shared_ptr<const utils::Value>(e, &e->value);
}

namespace {
int64_t ExpiryOf(const Lifetime& l) {
  if (l.forever) return core::NowUnix() + kForeverSeconds;
  return std::chrono::floor<std::chrono::seconds>(core::Now() + l.span).time_since_epoch().count();
}
}  // namespace

Counted FileClass::Counter(std::string_view key, const CountRule& rule) {
  if (!MakeRoot().ok()) return {0, false, false};
  std::string name = Name(key);
  std::string path = Root + "/" + name;
  std::lock_guard lk(CounterLock(path));
  FileCacheResp r;
  int64_t n = 0;
  bool held = Load(key, path, r) == 1;
  if (held && !utils::detail::IntFromValue(r.Value, n)) n = 0;
  auto write = [&](int64_t value, int64_t expired) {
    std::string body = "{\"expired\":" + std::to_string(expired) + ",\"key\":\"" + utils::Hash.Hex(key) + "\"" +
                       ",\"value\":" + std::to_string(value) + "}";
    bool ok = Write(path, body).ok();
    copies_.Drop(name);
    return ok;
  };
  if (held && n >= rule.limit) {
    bool ok = true;
    if (rule.hold) ok = write(n, ExpiryOf(*rule.hold));
    return {n, true, ok};
  }
  if (!rule.raise) return {n, false, true};
  int64_t expired = held && rule.keep ? r.Expired : ExpiryOf(rule.window);
  if (rule.reached && n + 1 >= rule.limit) expired = ExpiryOf(*rule.reached);
  return {n + 1, false, write(n + 1, expired)};
}

bool FileClass::Store(const CacheParams& p, std::string_view key, const std::string& json) {
  if (!MakeRoot().ok()) return false;
  int64_t expired;
  if (p.Expired.forever) {
    expired = core::NowUnix() + kForeverSeconds;
  } else {
    auto at = std::chrono::floor<std::chrono::seconds>(core::Now() + p.Expired.span);
    expired = at.time_since_epoch().count();
  }
  // The value is already JSON text; the entry object wraps it as it is.
  std::string body = "{\"expired\":" + std::to_string(expired) + ",\"key\":\"" + utils::Hash.Hex(key) + "\"" +
                     ",\"value\":" + json + "}";
  std::string name = Name(key);
  bool written = Write(Root + "/" + name, body).ok();
  copies_.Drop(name);
  if (!written) return false;
  SetTags(p, name);
  return true;
}

void FileClass::SetTags(const CacheParams& p, const std::string& name) {
  for (const auto& tag : p.Tags) {
    std::string path = Root + "/" + IndexFile(tag);
    std::lock_guard lk(IndexLock(path));
    std::vector<std::string> names;
    if (!ReadIndex(path, names)) names.clear();
    // names whose entries are gone are dropped, so an index does not outgrow its entries
    std::erase_if(names, [&](const std::string& n) {
      return n != name && (!PlainName(n) || ::access((Root + "/" + n).c_str(), F_OK) != 0);
    });
    names.push_back(name);
    PutAhead(names, {});  // drops repeats, keeping the first occurrence
    if (auto e = Write(path, utils::Json.Encode(names)); !e.ok())
      utils::LogWarn("file cache index not written", utils::Map{{"path", path}, {"error", e.message()}});
  }
}

void FileClass::DelTags(const CacheParams& p) {
  for (const auto& tag : p.Tags) {
    std::string path = Root + "/" + IndexFile(tag);
    std::lock_guard lk(IndexLock(path));
    if (::access(path.c_str(), F_OK) != 0) continue;
    std::vector<std::string> names;
    if (ReadIndex(path, names)) {
      // An index is data on disk: only plain names inside Root are removed.
      for (const auto& n : names) {
        if (!PlainName(n)) continue;
        ::unlink((Root + "/" + n).c_str());
        copies_.Drop(n);
      }
    }
    ::unlink(path.c_str());
  }
}

void FileClass::Remove(const CacheParams& p) {
  for (const auto& n : p.Keys) {
    if (!PlainName(n)) continue;
    ::unlink((Root + "/" + n).c_str());
    copies_.Drop(n);
  }
  DelTags(p);
}

bool FileClass::Flush() {
  // Entries written while the folder is being removed would make the removal fail ("not
  // empty"): the folder is first moved aside in one step, so writers that come later start a
  // fresh one, and what was moved aside is removed at leisure.
  std::error_code ec;
  std::string aside = Root + ".flush-" + utils::Rand.String(utils::Value(12));
  std::filesystem::rename(Root, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  bool moved = !ec;
  copies_.DropAll();
  if (!MakeRoot().ok()) return false;
  // A writer that was inside the old folder may still finish into it: one more pass then.
  for (int pass = 0; moved && pass < 2; ++pass)
    if (std::filesystem::remove_all(aside, ec); !ec) break;
  return true;
}

}  // namespace cache
