#pragma once
// The database settings file "config/toml/database.toml": its built-in template, the settings
// handle `DBToml`, the delayed repair of missing keys, and `WatchDB`, which brings the database
// layer up from the file and reloads the connections whenever the file changes.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "db/engine.h"
#include "utils/config_file.h"

namespace db {

// The template with "${section.key}" placeholders; with `extra` the [extra] section follows.
std::string TempDatabase(bool extra);
// The template with every placeholder replaced by the TOML-escaped value `value(key)`.
std::string FillDatabaseTemplate(bool extra, const std::function<std::string(const std::string&)>& value);
// The template filled with the defaults ("MySQL", "localhost", "3306", "", "", "", "quen_").
std::string DefaultDatabaseToml(bool extra);

// The handle of the last successful read of the file; nothing before the first one.
inline std::atomic<std::shared_ptr<const utils::ConfigFileResponse>> DBToml;

// Where the file lives (default "config/toml" below the working directory) and whether this
// process is the service side (default: the environment's flag). Tests point these elsewhere.
void SetDBTomlDir(std::string dir);
std::string DBTomlDir();
std::string DBTomlPath();
void SetServiceSide(std::optional<bool> service_side);
bool ServiceSide();
// The wait before the repair (default: the environment's upgrade interval).
void SetDBTomlUpdateDelay(std::optional<std::chrono::milliseconds> delay);

// Reads or creates the file (owner-only) and sets `DBToml`; a failure keeps the previous handle.
void InitDBToml();
// The settings of both sections as the handle holds them now (empty when there is none).
DatabaseSettings CurrentDatabaseSettings();
// Opens and publishes the engines from `DBToml`.
void InitDB();
// Hot reload from `DBToml` after the file changed; the main connection's error, if any.
utils::Error SafeReloadDB();
// Rewrites the file from the template when it lacks keys of the template, keeping the values
// the handle holds. `DBTomlUpdate` waits first; `DBTomlRepair` does not.
void DBTomlRepair();
void DBTomlUpdate();
// Reads or creates the file, opens the engines, starts the delayed repair and, with `change`,
// reloads the connections after every change of the file.
void WatchDB(bool change = false);
// `WatchDB(true)` once per process: the first call runs it (and returns true), later calls and
// calls meanwhile wait for it and return false. Everything that brings the database up goes
// through here; a second `WatchDB` would replace the engines under a migration already running
// (on SQLite the second connection can then fail with "database is locked").
bool WatchDBOnce();
// Ends every watch started by `WatchDB` and cancels the repairs still waiting (tests, shutdown).
void StopWatchDB();

}  // namespace db
