// The database settings file and the watch that keeps the connections in step with it.
#include "db/dbconf.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "utils/background.h"
#include "utils/file.h"
#include "utils/regex.h"

namespace db {

namespace {

// The parts of one key's two template lines. The default is not written into the template, which
// holds a placeholder instead; DefaultDatabaseToml looks it up.
struct KeyLine {
  const char* key;
  const char* pad;  // blanks between the key and "="
  const char* comment;
  const char* def;
};

// The seven keys of a section, in file order, with their defaults.
constexpr KeyLine kKeys[] = {
    {"type", " \t     ", "# 数据库类型（支持：MySQL、PostgreSQL、SQLite）", "MySQL"},
    {"hostname", "     ", "# 数据库地址", "localhost"},
    {"port", "     \t ", "# 数据库端口", "3306"},
    {"username", "     ", "# 数据库用户", ""},
    {"database", "     ", "# 数据库名称", ""},
    {"password", "     ", "# 数据库密码", ""},
    {"prefix", "       ", "# 表前缀", "quen_"},
};

// For main and port this writes the comment line and then port = "${main.port}", with the pad
// before the equals sign. The quotes make every value a TOML string, numbers included.
void Section(std::string& out, const char* name) {
  for (const auto& k : kKeys) {
    out += k.comment;
    out += "\n";
    out += std::string(k.key) + k.pad + "= \"${" + name + "." + k.key + "}\"\n";
  }
}

// Guards the directory, the two overrides, the stop generation and the watched readers below. It
// is not recursive, so functions that lock it must not be called while it is held.
std::mutex g_mu;
std::string g_dir = "config/toml";
// While unset, ServiceSide follows core::Env.IsServe.
std::optional<bool> g_service;
std::optional<std::chrono::milliseconds> g_delay;
std::condition_variable g_stop_cv;
// Counts the calls of StopWatchDB. A waiter compares it with the number it was given, so a stop
// that came before the wait began is noticed too.
uint64_t g_stop_gen = 0;
// Readers whose watch reloads the connections; kept so the watches live on.
std::vector<std::shared_ptr<utils::ConfigReader>> g_watched;

std::string Text(const utils::Value& v) { return v.is_null() ? std::string() : utils::cast::String(v); }

// A failure is only logged, under the caller's message; s is returned as Unmarshal left it.
DatabaseSettings SettingsOf(const utils::ConfigReader& reader, std::string_view failure = "解析数据库配置失败") {
  DatabaseSettings s;
  if (auto e = reader.Unmarshal(s); !e.ok()) core::Log.Error({{"error", e.message()}}, failure);
  return s;
}

}  // namespace

std::string TempDatabase(bool extra) {
  std::string out = "# ======== 数据库配置 ========\n\n\n[main]\n";
  Section(out, "main");
  if (extra) {
    out += "\n\n# extra 数据库配置\n[extra]\n";
    Section(out, "extra");
  }
  return out;
}

// Copies the template and puts value(key) in place of each placeholder, where key is dotted, such
// as main.port.
std::string FillDatabaseTemplate(bool extra, const std::function<std::string(const std::string&)>& value) {
  std::string tmpl = TempDatabase(extra);
  // "${key}": the shortest run up to the next closing brace is the dotted key.
  auto re = utils::regex::Compile(R"(\$\{(.+?)\})");
  std::string out;
  re2::StringPiece input(tmpl), key;
  const char* last = tmpl.data();
  // Each match moves input past itself. key points into tmpl, which must therefore stay unchanged
  // during the loop for the pointer arithmetic to hold.
  while (re2::RE2::FindAndConsume(&input, *re, &key)) {
    // Two characters back from the key lies the "${"; one past its end lies the "}", which last
    // skips below.
    const char* start = key.data() - 2;
    out.append(last, static_cast<size_t>(start - last));
    // The value lands between double quotes, so a quote in a password would end the string early
    // without escaping.
    out += utils::TomlEscape(value(std::string(key)));
    last = key.data() + key.size() + 1;
  }
  // The rest after the last placeholder, at least its closing quote and newline.
  out.append(last, static_cast<size_t>(tmpl.data() + tmpl.size() - last));
  return out;
}

std::string DefaultDatabaseToml(bool extra) {
  return FillDatabaseTemplate(extra, [](const std::string& key) {
    // Drops the section: main.port and extra.port both become port and give 3306. An unknown key
    // gives empty text.
    auto dot = key.find('.');
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    for (const auto& k : kKeys)
      if (name == k.key) return std::string(k.def);
    return std::string();
  });
}

void SetDBTomlDir(std::string dir) {
  std::lock_guard lk(g_mu);
  g_dir = std::move(dir);
}
std::string DBTomlDir() {
  std::lock_guard lk(g_mu);
  return g_dir;
}
std::string DBTomlPath() { return DBTomlDir() + "/database.toml"; }
void SetServiceSide(std::optional<bool> service_side) {
  std::lock_guard lk(g_mu);
  g_service = service_side;
}
bool ServiceSide() {
  std::lock_guard lk(g_mu);
  return g_service.value_or(core::Env.IsServe);
}
void SetDBTomlUpdateDelay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lk(g_mu);
  g_delay = delay;
}

void InitDBToml() {
  utils::ConfigFile file{DBTomlDir(), "toml", "database", DefaultDatabaseToml(ServiceSide())};
  auto res = file.Read();
  // Returning here leaves DBToml untouched, so a handle stored earlier stays in use.
  if (!res.Error.ok()) {
    core::Log.Error(core::FailFields(res.Error), "数据库配置初始化错误");
    return;
  }
  // A file just created from the template is read back, so the handle holds its defaults.
  if (res.Reader && res.Reader->AllSettings().empty() && res.Reader->ReadInConfig().ok())
    res.Result = res.Reader->AllSettings();
  // Code that loaded the previous handle keeps it alive through its own pointer while the new one
  // takes its place.
  DBToml.store(std::make_shared<const utils::ConfigFileResponse>(std::move(res)));
}

DatabaseSettings CurrentDatabaseSettings() {
  auto h = DBToml.load();
  if (!h || !h->Reader) return {};
  return SettingsOf(*h->Reader);
}

void InitDB() {
  auto h = DBToml.load();
  if (!h || !h->Reader) {
    core::Log.Error({{"note", "DBToml or its reader is nil"}}, "无法初始化数据库配置");
    return;
  }
  InitDB(SettingsOf(*h->Reader), ServiceSide());
}

utils::Error SafeReloadDB() {
  auto h = DBToml.load();
  if (!h || !h->Reader) return utils::Error("no database settings file");
  auto s = SettingsOf(*h->Reader, "解析数据库配置失败（SafeReloadDB）");
  return SafeReloadDB(s, ServiceSide());
}

// Rewrites the settings file when it lacks a key of the current template, and otherwise leaves it
// alone. The new text is the template filled with the values of the DBToml handle, so keys and
// comments outside the template are not carried over.
void DBTomlRepair() {
  auto h = DBToml.load();
  if (!h) {
    core::Log.Info({{"note", "DBToml is nil, skipping update check"}}, "跳过数据库配置文件更新检查");
    return;
  }
  std::error_code ec;
  std::string path = std::filesystem::absolute(DBTomlPath(), ec).string();
  auto current = utils::File().Byte(path);
  // A file that cannot be read counts as empty text.
  std::string text = !current.Error.ok() ? std::string() : std::string(current.Text);
  auto file_reader = utils::ConfigReader::New();
  if (auto e = file_reader->ReadConfig(text); !e.ok()) {
    core::Log.Error({{"error", e.message()}, {"path", path}}, "读取当前 database.toml 失败");
    return;
  }
  // Read once, so the comparison and the rewrite use the same set of sections.
  bool extra = ServiceSide();
  auto tmpl_reader = utils::ConfigReader::New();
  if (auto e = tmpl_reader->ReadConfig(TempDatabase(extra)); !e.ok()) {
    core::Log.Error({{"error", e.message()}}, "解析内置 TempDatabase 失败");
    return;
  }
  // The binary search below relies on these keys being sorted.
  auto have = file_reader->AllKeys();
  bool missing = false;
  for (const auto& k : tmpl_reader->AllKeys())
    if (!std::binary_search(have.begin(), have.end(), k)) missing = true;
  if (!missing) return;
  std::string out = FillDatabaseTemplate(extra, [&](const std::string& key) { return Text(h->Get(key)); });
  // Owner-only: the file holds database passwords.
  auto saved = utils::File().Save(out, path, 0600);
  if (!saved.Error.ok()) core::Log.Error({{"error", saved.Error.message()}, {"path", path}}, "保存生成的 database.toml 失败");
}

namespace {
// Waits the upgrade delay unless a stop comes after generation `gen`, then repairs.
void DelayedRepair(uint64_t gen) {
  {
    // The wait releases g_mu, so setters and StopWatchDB can take it meanwhile. A changed
    // generation ends the wait with true and skips the repair; a timeout gives false and goes on
    // to it.
    std::unique_lock lk(g_mu);
    auto delay = g_delay.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(core::Env.Interval));
    // StopWatchDB cuts the wait short, so a stopping process does not wait for the repair.
    if (g_stop_cv.wait_for(lk, delay, [&] { return g_stop_gen != gen; })) return;
  }
  // Runs after the lock is released, because the repair calls DBTomlPath and ServiceSide, which
  // lock g_mu themselves.
  DBTomlRepair();
}
uint64_t StopGeneration() {
  std::lock_guard lk(g_mu);
  return g_stop_gen;
}
}  // namespace

// Runs in the caller's thread and blocks for the delay; only a stop after this call cancels it.
void DBTomlUpdate() { DelayedRepair(StopGeneration()); }

void WatchDB(bool change) {
  // CurrentDatabaseSettings loads DBToml anew on each call, so it can be registered before the
  // handle exists.
  SetSettingsSource(CurrentDatabaseSettings);
  InitDBToml();
  auto h = DBToml.load();
  if (!h) {
    core::Log.Error({{"note", "DBToml is nil after initDBToml"}}, "数据库配置未能初始化");
    return;
  }
  InitDB();
  // The generation is read here and not inside the task, so a stop that comes before the task
  // starts still cancels the repair.
  utils::Background.Go([gen = StopGeneration()] { DelayedRepair(gen); });
  if (!change || !h->Reader) return;
  // The reader re-reads the file before it calls back; the reload takes that reader's values.
  std::weak_ptr<utils::ConfigReader> weak = h->Reader;
  // The reader keeps this callback, so a shared pointer to itself in it would be a cycle that is
  // never freed; hence the weak one.
  h->Reader->OnConfigChange([weak](const utils::FileEvent&) {
    auto reader = weak.lock();
    if (!reader) return;
    auto s = SettingsOf(*reader, "解析数据库配置失败（SafeReloadDB）");
    // a failure is logged where it happens and keeps the running connections
    std::ignore = SafeReloadDB(s, ServiceSide());
  });
  if (auto e = h->Reader->WatchConfig(); !e.ok()) {
    core::Log.Error({{"error", e.message()}}, "监听数据库配置失败");
    return;
  }
  // Reached only when the watch has started, so StopWatchDB finds just running watches.
  std::lock_guard lk(g_mu);
  g_watched.push_back(h->Reader);
}

// True only for the call that ran WatchDB. Others arriving meanwhile wait until it has finished
// and then get false.
bool WatchDBOnce() {
  static std::once_flag once;
  bool ran = false;
  std::call_once(once, [&] {
    WatchDB(true);
    ran = true;
  });
  return ran;
}

void StopWatchDB() {
  std::vector<std::shared_ptr<utils::ConfigReader>> readers;
  {
    std::lock_guard lk(g_mu);
    // Takes the readers out under the lock and stops them after it is released, so a reload
    // callback that needs g_mu through ServiceSide can still finish.
    readers.swap(g_watched);
    // Raised under g_mu, so a waiter cannot miss it between testing the generation and going to
    // sleep.
    ++g_stop_gen;
  }
  g_stop_cv.notify_all();
  for (auto& r : readers) r->StopWatch();
}

}  // namespace db
