/*
 * Loads TOML text into loose maps with lower-cased keys, serves lookups from them, and renders
 * values back to TOML. Text goes through ParseToml, TableToMap and FromToml into a fresh map,
 * which then replaces the reader's settings in one step, so a reader sees either the old settings
 * or the new ones. Two locks divide the shared state: mu_ covers the file's location and the
 * settings, watch_mu_ the callbacks and the watcher. ConfigFile::Read sits on top and writes its
 * template when the first read fails.
 */
#include "utils/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include <toml++/toml.h>

#include "utils/archive.h"
#include "utils/file.h"
#include <tuple>

namespace utils {

namespace {

// The cast to unsigned char is needed because tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal takes no end for the second range.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Declared ahead because tables and nodes convert each other recursively.
Value FromToml(const toml::node& n);

// Lowering the keys here lets Lookup fold only the requested key. Keys that differ only in case,
// such as Port and port, fall onto one entry, and the one visited last stays.
Map TableToMap(const toml::table& t) {
  Map m;
  for (auto&& [k, v] : t) m[Lower(k.str())] = FromToml(v);
  return m;
}

Value FromToml(const toml::node& n) {
  if (auto* t = n.as_table()) return Value(TableToMap(*t));
  if (auto* a = n.as_array()) {
    List l;
    for (const auto& e : *a) l.push_back(FromToml(e));
    return Value(std::move(l));
  }
  // value_exact yields a value only when the node already has that type, so an integer 1 is not
  // taken for a double or a boolean.
  if (auto s = n.value_exact<std::string>()) return Value(json::string(*s));
  if (auto i = n.value_exact<int64_t>()) return Value(*i);
  if (auto d = n.value_exact<double>()) return Value(*d);
  if (auto b = n.value_exact<bool>()) return Value(*b);
  // Dates and times keep their TOML text.
  std::ostringstream os;
  if (auto* d = n.as_date()) os << *d;
  else if (auto* t = n.as_time()) os << *t;
  else if (auto* dt = n.as_date_time()) os << *dt;
  return Value(json::string(os.str()));
}

// `out` is assigned only after the whole text has parsed, so a failure leaves it as it was.
Error ParseToml(std::string_view text, const std::string& source, Map& out) {
  try {
    toml::table t = toml::parse(text, source);
    out = TableToMap(t);
    return {};
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Error("While parsing config: " + std::string(e.description()) + " (line " +
                 std::to_string(b.line) + ", column " + std::to_string(b.column) + ")");
  }
}

// Walks one table per dotted part: "Database.Host" is lowered, "database" is found in the root,
// then "host" inside it. The result points into `m`, so the caller must keep its lock until the
// value is copied. A key that itself contains a dot cannot be reached, since every dot splits.
const Value* Lookup(const Map& m, std::string_view key) {
  const Map* cur = &m;
  std::string k = Lower(key);
  std::string_view rest = k;
  while (true) {
    auto dot = rest.find('.');
    // Without a further dot the count is npos, and substr then gives all that is left.
    const Value* v = cur->if_contains(rest.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    if (!v->is_object()) return nullptr;
    cur = &v->get_object();
    rest.remove_prefix(dot + 1);
  }
}

// An empty table counts as a leaf, so it still shows up: {a: {b: 1, c: {}}} gives "a.b" and "a.c".
void Leaves(const Map& m, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& kv : m) {
    std::string k = prefix + std::string(kv.key());
    if (kv.value().is_object() && !kv.value().get_object().empty()) Leaves(kv.value().get_object(), k + ".", out);
    else out.push_back(k);
  }
}

}  // namespace

// ---- TOML text ----

std::string TomlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text intact. Walking unsigned
  // values stops them from comparing as below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string TomlQuote(std::string_view text) { return "\"" + TomlEscape(text) + "\""; }

std::string TomlValue(const Value& v) {
  switch (v.kind()) {
    case json::kind::null: return "\"\"";
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: {
      std::string t = cast::FloatText(v.get_double());
      if (t == "NaN" || t == "+Inf" || t == "-Inf") return t == "NaN" ? "nan" : (t[0] == '-' ? "-inf" : "inf");
      // A whole number written as "3" would be read back as a TOML integer, so it becomes "3.0";
      // text with a point or an exponent is a float already.
      if (t.find_first_of(".eE") == std::string::npos) t += ".0";
      return t;
    }
    case json::kind::string: return TomlQuote(v.get_string());
    case json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        // A length above 1 means an element already follows the opening bracket.
        if (out.size() > 1) out += ", ";
        out += TomlValue(e);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "{";
      for (const auto& kv : v.get_object()) {
        if (out.size() > 1) out += ", ";
        // Quoting the key keeps one with dots or spaces a single key.
        out += TomlQuote(kv.key()) + " = " + TomlValue(kv.value());
      }
      return out + "}";
    }
  }
  return "\"\"";
}

// Goes field by field, so settings no field asks for are ignored. An error can only come from a
// nested record whose value is not a map, and the fields handled before it keep their new values.
Error DecodeSettings(const Record& r, void* obj, const Map& settings) {
  for (const auto& f : r.fields) {
    if (f.skip()) continue;
    const Value* v = nullptr;
    // A linear search, because the map's own lookup minds case; the first match in map order wins.
    for (const auto& kv : settings) {
      if (EqualFold(kv.key(), f.key) || EqualFold(kv.key(), f.name)) {
        v = &kv.value();
        break;
      }
    }
    if (v == nullptr) continue;
    if (f.kind == Kind::Record && f.ops.nested && f.record) {
      if (!v->is_object())
        return Error("'" + f.name + "' expected a map, got '" + std::string(detail::JsonKindName(*v)) + "'");
      // ops.nested gives the address of the inner record within `obj`, which the inner call then
      // fills in place.
      if (auto e = DecodeSettings(*f.record(), f.ops.nested(obj), v->get_object()); !e.ok()) return e;
      continue;
    }
    f.ops.set_loose(obj, *v);
  }
  return {};
}

// ---- ConfigReader ----

ConfigReader::~ConfigReader() { StopWatch(); }

// The three setters only change where the next read looks; the settings already held stay until
// then.
void ConfigReader::SetConfigPath(std::string dir) {
  std::unique_lock lock(mu_);
  dir_ = std::move(dir);
}
void ConfigReader::SetConfigType(std::string type) {
  std::unique_lock lock(mu_);
  type_ = std::move(type);
}
void ConfigReader::SetConfigName(std::string name) {
  std::unique_lock lock(mu_);
  name_ = std::move(name);
}

std::string ConfigReader::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return (dir_.empty() ? std::string(".") : dir_) + "/" + name_ + "." + type_;
}

// ConfigFileUsed takes and releases the lock itself, so no lock is held while the file is read and
// parsed, and lookups go on meanwhile.
Error ConfigReader::ReadInConfig() {
  std::string path = ConfigFileUsed();
  auto f = File();
  if (!f.Exist(path)) {
    std::shared_lock lock(mu_);
    // With an error code, absolute reports a failure there instead of throwing.
    std::error_code ec;
    std::string dir = CleanPath(std::filesystem::absolute(dir_.empty() ? "." : dir_, ec).string());
    return Error("Config File \"" + name_ + "\" Not Found in \"[" + dir + "]\"");
  }
  auto res = f.Byte(path);
  if (!res.Error.ok()) return res.Error;
  Map parsed;
  if (auto e = ParseToml(res.Text, path, parsed); !e.ok()) return e;
  // The exclusive lock covers only the swap of the finished map.
  std::unique_lock lock(mu_);
  settings_ = std::move(parsed);
  return {};
}

// An empty text is valid TOML, so it replaces the settings with an empty map.
Error ConfigReader::ReadConfig(std::string_view text) {
  Map parsed;
  if (auto e = ParseToml(text, "", parsed); !e.ok()) return e;
  std::unique_lock lock(mu_);
  settings_ = std::move(parsed);
  return {};
}

Value ConfigReader::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  const Value* v = Lookup(settings_, key);
  // Copied while the lock is held, since a re-read would destroy the value the pointer leads to.
  return v ? *v : Value();
}

Map ConfigReader::AllSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Map ConfigReader::GetStringMap(std::string_view key) const {
  std::shared_lock lock(mu_);
  const Value* v = Lookup(settings_, key);
  return v && v->is_object() ? v->get_object() : Map();
}

std::vector<std::string> ConfigReader::AllKeys() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    Leaves(settings_, "", out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ConfigReader::OnConfigChange(ChangeFn fn) {
  std::lock_guard lock(watch_mu_);
  on_change_ = std::move(fn);
}

void ConfigReader::OnConfigError(ErrorFn fn) {
  std::lock_guard lock(watch_mu_);
  on_error_ = std::move(fn);
}

// The callback holds a weak pointer: the reader owns the watcher and the watcher the callback, so
// a shared one would keep all three alive for good. The watched path is fixed at this call; a
// later setter changes what is re-read, not what is watched.
Error ConfigReader::WatchConfig() {
  std::weak_ptr<ConfigReader> self = weak_from_this();
  auto [w, err] = FileV2.Watcher(ConfigFileUsed(), [self](const FileEvent& ev) {
    auto reader = self.lock();
    if (!reader) return;
    // A file being removed or half written does not parse: the settings held stay, the holder
    // hears why, and hears of the file again once it is whole.
    if (auto e = reader->ReadInConfig(); !e.ok()) {
      ErrorFn on_error;
      {
        // The function is copied out and called without the lock, so it may itself register
        // another callback without deadlock.
        std::lock_guard lock(reader->watch_mu_);
        on_error = reader->on_error_;
      }
      if (on_error) on_error(e);
      return;
    }
    ChangeFn fn;
    {
      std::lock_guard lock(reader->watch_mu_);
      fn = reader->on_change_;
    }
    if (fn) fn(ev);
  });
  if (!err.ok()) return err;
  w->Start();
  // A repeated call replaces the earlier watch; the new one is started before the old one is
  // stopped.
  std::lock_guard lock(watch_mu_);
  if (watcher_) watcher_->Stop();
  watcher_ = std::move(w);
  return {};
}

// Moving the watcher out under the lock makes a second call find nothing, so the destructor can
// follow an explicit stop.
void ConfigReader::StopWatch() {
  std::unique_ptr<FileWatcher> w;
  {
    std::lock_guard lock(watch_mu_);
    w = std::move(watcher_);
  }
  if (w) w->Stop();
}

// ---- ConfigFileResponse / ConfigFile ----

Value ConfigFileResponse::Get(std::string_view key, const Value& def) const {
  // Values come from Reader rather than from Result, so later re-reads show here while Result
  // stays as first read.
  if (!Error.ok() || !HasResult || !Reader) return def;
  Value v = Reader->Get(key);
  if (Is.Empty(v)) return def;
  return v;
}

namespace {

// Keeps a copy of a settings file that is about to be replaced. Owner-only: it may hold
// passwords.
Error Backup(const std::string& file) {
  auto old = File().Byte(file);
  if (!old.Error.ok()) return old.Error;
  auto saved = File().Save(old.Text, file + ".bak", 0600);
  return saved.Error;
}

}  // namespace

// Result is taken before the template is written, so after a creation it is still empty; the
// template's values appear with the next read.
ConfigFileResponse ConfigFile::Read() const {
  ConfigFileResponse out;
  auto reader = ConfigReader::New();
  if (!Path.empty()) reader->SetConfigPath(Path);
  if (!Mode.empty()) reader->SetConfigType(Mode);
  if (!Name.empty()) reader->SetConfigName(Name);
  // a folder that cannot be made shows as the read failure below
  if (!Path.empty() && !File().Exist(Path)) std::ignore = MkdirAll(Path, 0755);

  Error err = reader->ReadInConfig();
  out.Result = reader->AllSettings();
  out.HasResult = true;
  out.Reader = reader;
  if (err.ok()) return out;
  // The reader reports a missing file with its own error, so a missing file goes on to be
  // created; without a template there is nothing to write.
  if (Content.empty()) {
    out.Error = err;
    return out;
  }

  // The reader's own name of the file: an empty Path means the working directory, not "/".
  std::string file = reader->ConfigFileUsed();
  struct stat st{};
  // lstat looks at the name itself, so a dangling link counts as existing and goes to Backup.
  if (::lstat(file.c_str(), &st) == 0) {
    if (auto e = Backup(file); !e.ok()) {
      out.Error = Error::Wrap("备份配置文件失败: %w", e);
      return out;
    }
  } else {
    // Created owner-only: settings files such as database.toml hold passwords.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only the creation matters here; the open below does the writing, and reports the failure if
    // the file could not be made.
    if (fd >= 0) ::close(fd);
  }
  // Truncation comes after the backup has succeeded, so the old content is never the only copy
  // lost.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    out.Error = Error("invalid argument: " + OsError("open", file, errno).message());
    return out;
  }
  size_t off = 0;
  // write may take fewer bytes than offered, so the loop continues from `off`.
  while (off < Content.size()) {
    ssize_t w = ::write(fd, Content.data() + off, Content.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // a failed write shows in the next read of the file
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) out.Error = OsError("close", file, errno);
  return out;
}

}  // namespace utils
