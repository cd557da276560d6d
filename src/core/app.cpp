#include "core/app.h"

#include <set>

#include "core/env.h"
#include "core/log.h"
#include "utils/file.h"

namespace core {

const utils::Record& types::TomlApp::Describe() {
  static const auto r = utils::Record::Make<TomlApp>("TomlApp",
      UTILS_FIELD(TomlApp, Port).Json("port"),
      UTILS_FIELD(TomlApp, Debug).Json("debug"),
      UTILS_FIELD(TomlApp, TokenName).Json("token_name"));
  return r;
}

const utils::Record& types::Toml::Describe() {
  static const auto r = utils::Record::Make<Toml>("Toml",
      UTILS_FIELD(Toml, App).Json("app"));
  return r;
}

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

AppClass::~AppClass() { Stop(); }

bool AppClass::toml() {
  utils::ConfigFile file{"config/toml", "toml", "app", AppTemplate()};
  auto res = file.Read();
  if (!res.Error.ok()) {
    Log.Error(FailFields(res.Error));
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
  std::string rendered = AppTemplate(pick("app.port", 2000), pick("app.debug", false),
                                     pick("app.token_name", "QUEN_LOGIN_TOKEN"));
  auto res = utils::File().Save(rendered, path);
  if (!res.Error.ok()) Log.Error(FailFields(res.Error));
}

void AppClass::Init() {
  if (!toml()) return;
  Decode();
  {
    std::lock_guard lk(wait_mu_);
    stopping_ = false;
  }
  if (!repair_.joinable()) {
    auto delay = Env.Interval;
    repair_ = std::thread([this, delay] {
      std::unique_lock lk(wait_mu_);
      if (wait_cv_.wait_for(lk, delay, [this] { return stopping_; })) return;
      lk.unlock();
      update();
    });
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
    std::lock_guard lk(wait_mu_);
    stopping_ = true;
  }
  wait_cv_.notify_all();
  if (repair_.joinable() && repair_.get_id() != std::this_thread::get_id()) repair_.join();
  std::shared_ptr<utils::ConfigReader> reader;
  {
    std::lock_guard lk(mu_);
    reader = response_.Reader;
  }
  if (reader) reader->StopWatch();
}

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
