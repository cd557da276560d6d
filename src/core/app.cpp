/*
 * Reads app.toml into typed settings and keeps them current while the program runs. Init reads the
 * file through toml(), decodes it, schedules one delayed repair and then watches the file, with
 * each change running Decode again. Two locks divide the state: mu_ guards the decoded settings
 * and the file response, while the shared Repair block has its own for the turn number and flags.
 * Stop outdates a waiting repair, waits for a running one and then ends the watch. CheckAppToml
 * and ServedPort work on the file and values alone, without an AppClass.
 */
#include "core/app.h"

#include <charconv>
#include <set>
#include <string_view>

#include "core/env.h"
#include "core/log.h"
#include "utils/file.h"
#include "utils/timers.h"

namespace core {

const utils::Record& types::TomlApp::Describe() {
  static const auto r = utils::Record::Make<TomlApp>("TomlApp",
      UTILS_FIELD(TomlApp, Port).Json("port"),
      UTILS_FIELD(TomlApp, Debug).Json("debug"),
      UTILS_FIELD(TomlApp, TokenName).Json("token_name"));
  return r;
}

// The JSON names match the table and keys that AppTemplate writes, so a renamed setting must
// change in both.
const utils::Record& types::Toml::Describe() {
  static const auto r = utils::Record::Make<Toml>("Toml",
      UTILS_FIELD(Toml, App).Json("app"));
  return r;
}

// update() takes the keys of this text as the required set. A setting added here makes older files
// count as incomplete, and needs its own pick there to keep a user's value.
std::string AppTemplate(const utils::Value& port, const utils::Value& debug, const utils::Value& token_name) {
  std::string out;
  out += "# ======== 基础服务配置 - 修改此文件建议重启服务 ========\n";
  out += "\n";
  out += "# 应用配置\n";
  out += "[app]\n";
  out += "# 项目运行端口\n";
  out += "port        = " + utils::TomlValue(port) + "\n";
  out += "# 调试模式\n";
  out += "debug       = " + utils::TomlValue(debug) + "\n";
  out += "# 登录token名称（别乱改，别作死）\n";
  out += "token_name  = " + utils::TomlValue(token_name) + "\n";
  return out;
}

std::pair<int, utils::Error> ServedPort(const utils::Value& port) {
  if (port.is_null()) return {kDefaultPort, {}};
  int64_t n = 0;
  bool whole = false;
  if (port.is_int64()) {
    n = port.as_int64();
    whole = true;
  } else if (port.is_uint64()) {
    // The range is tested before the cast, so a huge unsigned value cannot wrap into a valid port.
    whole = port.as_uint64() <= 65535;
    n = whole ? static_cast<int64_t>(port.as_uint64()) : 0;
  } else if (port.is_string()) {
    std::string_view t = port.as_string();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be digits: "8080" passes, while "80a" stops before the end and is
    // refused.
    whole = !t.empty() && t.front() != '-' && ec == std::errc() && p == t.data() + t.size();
  }
  if (whole && n >= 1 && n <= 65535) return {static_cast<int>(n), {}};
  return {0, utils::Error("port " + utils::TomlValue(port) + " is not a port from 1 to 65535")};
}

utils::Error CheckAppToml(const std::string& root) {
  std::string path = root + "/config/toml/app.toml";
  auto f = utils::File();
  if (!f.Exist(path)) return {};
  auto bytes = f.Byte(path);
  if (!bytes.Error.ok()) return utils::Error(path + ": " + bytes.Error.message());
  auto reader = utils::ConfigReader::New();
  if (auto e = reader->ReadConfig(bytes.Text); !e.ok()) return utils::Error(path + ": " + e.message());
  if (auto [port, e] = ServedPort(reader->Get("app.port")); !e.ok()) return utils::Error(path + ": " + e.message());
  return {};
}

AppClass::~AppClass() { Stop(); }

namespace {
thread_local bool tRepairing = false;  // this thread runs a repair
}  // namespace

void AppClass::Repair::Run(uint64_t at) {
  {
    utils::MutexLock lk(mu);
    // Stop raises the turn, so a wait scheduled at turn 0 that wakes at turn 1 leaves before
    // touching app.
    if (at != turn) return;
    running = true;
  }
  tRepairing = true;
  try {
    app->update();
  } catch (const std::exception& e) {
    Log.Error({{"error", e.what()}}, "配置修复失败");
  }
  tRepairing = false;
  utils::MutexLock lk(mu);
  running = false;
  ended.NotifyAll();
}

bool AppClass::toml() {
  utils::ConfigFile file{"config/toml", "toml", "app", AppTemplate()};
  auto res = file.Read();
  if (!res.Error.ok()) {
    Log.Error(FailFields(res.Error));
    // An error alone is not fatal: with a Reader present the response is still kept and Init goes
    // on.
    if (!res.Reader) return false;
  }
  std::lock_guard lk(mu_);
  response_ = res;
  return true;
}

void AppClass::Decode() {
  std::shared_ptr<utils::ConfigReader> reader;
  {
    std::lock_guard lk(mu_);
    reader = response_.Reader;
  }
  if (!reader) return;
  // Decoding fills a copy outside the lock, so a file that fails to decode leaves the settings in
  // use unchanged.
  types::Toml next = Get();
  if (auto e = reader->Unmarshal(next); !e.ok()) {
    Log.Error(FailFields(e));
    return;
  }
  std::lock_guard lk(mu_);
  toml_ = next;
}

void AppClass::update() {
  std::string path = Env.GetRoot() + "/config/toml/app.toml";
  auto bytes = utils::File().Byte(path);
  std::string text = !bytes.Error.ok() ? std::string() : bytes.Text;
  auto have = utils::ConfigReader::New();
  if (!have->ReadConfig(text).ok()) return;  // not TOML: left alone
  auto want = utils::ConfigReader::New();
  if (!want->ReadConfig(AppTemplate()).ok()) return;
  auto keys = have->AllKeys();
  std::set<std::string> present(keys.begin(), keys.end());
  bool missing = false;
  for (const auto& k : want->AllKeys())
    if (!present.count(k)) missing = true;
  if (!missing) return;
  auto pick = [&](const char* key, const utils::Value& def) {
    auto v = have->Get(key);
    return v.is_null() ? def : v;
  };
  // A missing port is written as kDefaultPort, not the template's own 2000, because ServedPort
  // already gives 8080 for such a file and the repair must not move the site.
  std::string rendered = AppTemplate(pick("app.port", kDefaultPort), pick("app.debug", false),
                                     pick("app.token_name", "QUEN_LOGIN_TOKEN"));
  auto res = utils::File().Save(rendered, path);
  if (!res.Error.ok()) Log.Error(FailFields(res.Error));
}

void AppClass::Init() {
  if (!toml()) return;
  Decode();
  {
    utils::MutexLock lk(repair_->mu);
    repair_->app = this;
    // The flag stays set after the repair has run, so a second Init schedules another only after a
    // Stop.
    if (!repair_->due) {
      repair_->due = true;
      utils::Later(std::chrono::duration_cast<std::chrono::milliseconds>(Env.Interval),
                   [r = repair_, at = repair_->turn] { r->Run(at); });
    }
  }
  std::shared_ptr<utils::ConfigReader> reader;
  {
    std::lock_guard lk(mu_);
    reader = response_.Reader;
  }
  reader->OnConfigChange([this](const utils::FileEvent&) { Decode(); });
  if (auto e = reader->WatchConfig(); !e.ok()) Log.Error(FailFields(e));
}

void AppClass::Stop() {
  {
    utils::MutexLock lk(repair_->mu);
    ++repair_->turn;
    repair_->due = false;
    // a repair under way ends first (unless it is the one stopping)
    repair_->ended.Wait(repair_->mu, [&]() REQUIRES(repair_->mu) { return !repair_->running || tRepairing; });
  }
  std::shared_ptr<utils::ConfigReader> reader;
  {
    std::lock_guard lk(mu_);
    reader = response_.Reader;
  }
  // Called without mu_ held, so a change callback still in Decode can take that lock and finish.
  if (reader) reader->StopWatch();
}

// Copying under the lock gives a caller the settings from before or after a Decode, not a mix.
types::Toml AppClass::Get() const {
  std::lock_guard lk(mu_);
  return toml_;
}

std::string AppClass::TokenName() const {
  auto name = Get().App.TokenName;
  return name.empty() ? std::string("QUEN_LOGIN_TOKEN") : name;
}

utils::ConfigFileResponse AppClass::Response() const {
  std::lock_guard lk(mu_);
  return response_;
}

}  // namespace core
