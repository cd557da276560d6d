#pragma once
// TOML settings files: a reader that matches keys without regard to case, reaches nested tables
// through dotted keys, decodes into described records, re-reads and watches its file; and
// ConfigFile, which opens one settings file and creates it from a template when it is missing or
// broken.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"
#include "utils/watcher.h"

namespace utils {

// ---- TOML text helpers for rendering templates ----

// The content of a TOML basic string: backslash, double quote and control characters escaped.
std::string TomlEscape(std::string_view text);
// A quoted TOML basic string.
std::string TomlQuote(std::string_view text);
// A loose value as a TOML value: texts quoted and escaped, numbers and booleans bare, lists
// and maps inline; nothing gives the empty string "".
std::string TomlValue(const Value& v);

// Decodes a map into a described record by key name: a key fills the field whose JSON key or
// declared name equals it without regard to case; values are converted loosely (numbers from
// their text and so on); keys the map lacks leave their fields as they were.
Error DecodeSettings(const Record& r, void* obj, const Map& settings);

class ConfigReader : public std::enable_shared_from_this<ConfigReader> {
 public:
  using ChangeFn = std::function<void(const FileEvent&)>;
  using ErrorFn = std::function<void(const Error&)>;

  static std::shared_ptr<ConfigReader> New() { return std::shared_ptr<ConfigReader>(new ConfigReader()); }
  ~ConfigReader();

  void SetConfigPath(std::string dir);
  void SetConfigType(std::string type);
  void SetConfigName(std::string name);
  // dir + "/" + name + "." + type.
  std::string ConfigFileUsed() const;

  // Reads and parses the file; on failure the settings held so far stay. A missing file gives
  // the reader's own "Config File ... Not Found" error.
  Error ReadInConfig();
  // Replaces the settings with those of a TOML text.
  Error ReadConfig(std::string_view text);

  // The value under a dotted key, any case; nothing when absent.
  Value Get(std::string_view key) const;
  Map AllSettings() const;
  // The table under a dotted key; an empty map when it is not a table.
  Map GetStringMap(std::string_view key) const;
  // Every leaf key, dotted, lower case, sorted.
  std::vector<std::string> AllKeys() const;

  template <Described T>
  Error Unmarshal(T& out) const {
    return DecodeSettings(T::Describe(), &out, AllSettings());
  }

  // The function called after each change of the file, once it has been re-read successfully.
  void OnConfigChange(ChangeFn fn);
  // The function called after a change of the file that could not be re-read (the settings
  // held so far stay).
  void OnConfigError(ErrorFn fn);
  // Watches the file (debounced; a file replaced or created again is still followed).
  Error WatchConfig();
  // Ends the watch without waiting.
  void StopWatch();

 private:
  ConfigReader() = default;
  mutable std::shared_mutex mu_;
  std::string dir_, type_ = "toml", name_ = "config";
  Map settings_;
  std::mutex watch_mu_;
  ChangeFn on_change_;
  ErrorFn on_error_;
  std::unique_ptr<FileWatcher> watcher_;
};

struct ConfigFileResponse {
  Map Result;
  utils::Error Error;
  std::shared_ptr<ConfigReader> Reader;
  bool HasResult = false;  // Result was filled by Read

  // The reader's live value for a dotted key; `def` when reading failed or the value is empty.
  Value Get(std::string_view key, const Value& def = nullptr) const;
};

struct ConfigFile {
  std::string Path;
  std::string Mode;
  std::string Name;
  std::string Content;

  // Reads the file; a missing or unparsable file is (re)created from Content. A file that
  // exists but cannot be parsed is first kept as "<name>.<mode>.bak" (mode 0600), so settings
  // such as passwords are never lost; when that copy cannot be made the file stays untouched.
  ConfigFileResponse Read() const;
};

}  // namespace utils
