#pragma once
// Application settings: config/toml/app.toml (port, debug mode, token cookie name), created
// from the built-in template when missing, kept decoded while the file changes, and repaired
// once, a while after start, when it lacks keys of the template.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "utils/config_file.h"
#include "utils/loose.h"
#include "utils/record.h"
#include "utils/mutex.h"

namespace core {

namespace types {
struct TomlApp {
  int64_t Port = 0;
  bool Debug = false;
  std::string TokenName;
  static const utils::Record& Describe();
};
// The decoded settings; the database connections are kept by the database layer.
struct Toml {
  TomlApp App;
  static const utils::Record& Describe();
};
}  // namespace types

// The text of a new app.toml; the values are rendered as TOML (texts quoted and escaped).
std::string AppTemplate(const utils::Value& port = 2000, const utils::Value& debug = false,
                        const utils::Value& token_name = "QUEN_LOGIN_TOKEN");

// The port a site is served on when app.toml names none.
inline constexpr int kDefaultPort = 8080;

// The port of app.toml's `app.port` value: nothing gives kDefaultPort; an integer (or a text of
// digits) from 1 to 65535 is that port; anything else is an error that names the value.
std::pair<int, utils::Error> ServedPort(const utils::Value& port);

// The start's look at config/toml/app.toml under `root` before anything is set up: an error when
// the file exists but does not parse, or names a port ServedPort refuses (a missing file is
// created from the template later).
utils::Error CheckAppToml(const std::string& root);

class AppClass {
 public:
  ~AppClass();

  // Reads or creates the file and keeps its response; false when neither worked.
  bool toml();
  // The one-time repair, at once (the start-up runs it after Env.Interval).
  void update();
  // Set-up: read, decode, watch, and schedule the repair.
  void Init();
  // Stops the watch and a pending repair.
  void Stop();

  // The current settings (a copy).
  types::Toml Get() const;
  // The token cookie's name; "QUEN_LOGIN_TOKEN" when the setting is empty.
  std::string TokenName() const;
  // The response of app.toml; no reader when it could not be read or created.
  utils::ConfigFileResponse Response() const;

 private:
  void Decode();

  mutable std::mutex mu_;
  types::Toml toml_;
  utils::ConfigFileResponse response_;
  // The pending repair, shared with its wait on the timer thread, which may end after this
  // object has gone: a stopped turn does nothing.
  struct Repair {
    utils::Mutex mu;
    utils::CondVar ended;
    AppClass* app = nullptr;
    uint64_t turn GUARDED_BY(mu) = 0;  // a wait of an earlier turn does nothing
    bool due GUARDED_BY(mu) = false;  // this turn's repair is sent or has run
    bool running GUARDED_BY(mu) = false;
    void Run(uint64_t at);  // on the background executor
  };
  std::shared_ptr<Repair> repair_ = std::make_shared<Repair>();
};
inline AppClass App;

}  // namespace core
