#include "utils/lang.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "utils/coarse_clock.h"
#include "utils/config_file.h"
#include "utils/file.h"
#include "utils/record.h"

namespace utils {

namespace {

constexpr int kMaxWidth = 1024;  // a width or precision above this is clamped

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return "int";
    case json::kind::uint64: return "uint";
    case json::kind::double_: return "float64";
    case json::kind::string: return "string";
    case json::kind::array: return "[]interface {}";
    case json::kind::object: return "map[string]interface {}";
  }
  return "?";
}

std::string FloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(d);
  if (d != 0 && (a < 1e-4 || a >= 1e21)) return fmt::format("{}", d);
  return cast::FloatText(d);
}

// The %v form of any value.
std::string Plain(const Value& v) {
  switch (v.kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return FloatV(v.get_double());
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        if (out.size() > 1) out += ' ';
        out += Plain(e);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::vector<std::pair<std::string, std::string>> kv;
      for (const auto& e : v.get_object()) kv.emplace_back(std::string(e.key()), Plain(e.value()));
      std::sort(kv.begin(), kv.end());
      std::string out = "map[";
      for (size_t i = 0; i < kv.size(); ++i) {
        if (i) out += ' ';
        out += kv[i].first + ":" + kv[i].second;
      }
      return out + "]";
    }
  }
  return {};
}

// %q: a double-quoted text with its quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s) { return TomlQuote(s); }

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = Runes(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.compare(at, 2, "0x") == 0 || s.compare(at, 2, "0X") == 0) at += 2;
    return s.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + s;
}

std::string Signed(std::string digits, bool negative, const Spec& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

bool AsInteger(const Value& v, bool& negative, uint64_t& mag) {
  if (v.is_int64()) {
    int64_t i = v.get_int64();
    negative = i < 0;
    mag = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    return true;
  }
  if (v.is_uint64()) {
    negative = false;
    mag = v.get_uint64();
    return true;
  }
  return false;
}

std::string Bad(char verb, const Value& v) {
  if (v.is_null()) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + GoTypeName(v) + "=" + Plain(v) + ")";
}

std::string FormatOne(char verb, const Spec& sp, const Value& v) {
  switch (verb) {
    case 'v':
      if (v.is_int64() || v.is_uint64()) return FormatOne('d', sp, v);
      if (v.is_double()) return FormatOne('g', sp, v);
      return Pad(sp.sharp && v.is_string() ? Quote(v.get_string()) : Plain(v), sp, false);
    case 's':
    case 'q': {
      if (!v.is_string()) return Bad(verb, v);
      std::string s(v.get_string());
      if (sp.prec >= 0) {
        size_t keep = 0, runes = 0;
        while (keep < s.size() && runes < static_cast<size_t>(sp.prec)) {
          ++keep;
          while (keep < s.size() && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) ++keep;
          ++runes;
        }
        s.resize(keep);
      }
      return Pad(verb == 'q' ? Quote(s) : s, sp, false);
    }
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'c': {
      if ((verb == 'x' || verb == 'X') && v.is_string()) {
        std::string out;
        for (unsigned char c : v.get_string()) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return Pad(out, sp, false);
      }
      bool neg = false;
      uint64_t mag = 0;
      if (!AsInteger(v, neg, mag)) return Bad(verb, v);
      if (verb == 'c') {
        std::string out;
        uint32_t cp = mag > 0x10FFFF || neg ? 0xFFFD : static_cast<uint32_t>(mag);
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        return Pad(out, sp, false);
      }
      std::string digits = verb == 'd' ? fmt::format("{}", mag)
                           : verb == 'x' ? fmt::format("{:x}", mag)
                           : verb == 'X' ? fmt::format("{:X}", mag)
                           : verb == 'o' ? fmt::format("{:o}", mag)
                                         : fmt::format("{:b}", mag);
      if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
      if (sp.sharp && verb == 'x') digits = "0x" + digits;
      if (sp.sharp && verb == 'X') digits = "0X" + digits;
      if (sp.sharp && verb == 'o') digits = "0" + digits;
      Spec p = sp;
      if (sp.prec >= 0) p.zero = false;
      return Pad(Signed(digits, neg, sp), p, true);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (!v.is_double()) return Bad(verb, v);
      double d = v.get_double();
      if (std::isnan(d)) return Pad("NaN", sp, false);
      bool neg = std::signbit(d);
      double a = std::fabs(d);
      std::string body;
      if (std::isinf(a)) return Pad(neg ? "-Inf" : "+Inf", sp, false);
      char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
      if (lower == 'g' && sp.prec < 0) {
        body = FloatV(a);
      } else {
        int prec = sp.prec < 0 ? 6 : sp.prec;
        if (lower == 'f') body = fmt::format("{:.{}f}", a, prec);
        else if (lower == 'e') body = fmt::format("{:.{}e}", a, prec);
        else body = fmt::format("{:.{}g}", a, prec == 0 ? 1 : prec);
      }
      if (verb == 'E' || verb == 'G')
        for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Pad(Signed(body, neg, sp), sp, true);
    }
    case 't':
      if (!v.is_bool()) return Bad(verb, v);
      return Pad(v.get_bool() ? "true" : "false", sp, false);
    default:
      return Bad(verb, v);
  }
}

int ReadNumber(std::string_view f, size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    n = std::min(kMaxWidth, n * 10 + (f[i] - '0'));
    ++i;
  }
  return n;
}

const Value* ValueAt(const Value& root, std::string_view key) {
  const Value* cur = &root;
  while (true) {
    if (!cur->is_object()) return nullptr;
    auto dot = key.find('.');
    cur = cur->get_object().if_contains(key.substr(0, dot));
    if (cur == nullptr || dot == std::string_view::npos) return cur;
    key.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Sprintf(std::string_view f, const List& args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') sp.width = ReadNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = ReadNumber(f, i);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // One code point: the verb may be a multi-byte character in a bad format.
    size_t vlen = 1;
    while (i + vlen < f.size() && (static_cast<unsigned char>(f[i + vlen]) & 0xC0) == 0x80) ++vlen;
    std::string_view verb = f.substr(i, vlen);
    i += vlen;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + std::string(verb) + "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    if (vlen > 1) {
      out += "%!" + std::string(verb) + "(" + GoTypeName(a) + "=" + Plain(a) + ")";
      continue;
    }
    out += FormatOne(verb[0], sp, a);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].is_null() ? "<nil>" : GoTypeName(args[k]) + "=" + Plain(args[k]);
    }
    out += ")";
  }
  return out;
}

// ---- LangClass ----

LangClass LangClass::New() const {
  LangClass rec;
  return New(rec);
}

LangClass& LangClass::New(LangClass& rec) const {
  if (rec.Lang.empty()) rec.Lang = kDefaultLang;
  if (rec.Mode.empty()) rec.Mode = "json";
  if (rec.Directory.empty()) rec.Directory = "config/i18n/";
  return rec;
}

std::string LangClass::SafeCode(std::string_view code) {
  // 1 to 32 of [a-z0-9_-] after lowering ASCII: the code names a file
  if (code.empty() || code.size() > 32) return kDefaultLang;
  std::string lower(code);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return kDefaultLang;
  }
  return lower;
}

std::string LangClass::FilePath() const { return Directory + SafeCode(Lang) + "." + Mode; }

namespace {
// Every reply looks its message up, so a message file is parsed once and kept while its
// identity, size and change times stay the same, and those are looked at no more than once a
// second: a lookup costs no system call, and an edited or replaced file is read again within a
// second.
constexpr auto kRecheck = std::chrono::seconds(1);
struct ParsedFile {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  std::shared_ptr<const utils::Value> doc;
  CoarseClock::time_point checked;
  bool Same(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// The message file's object (an empty one when it is no JSON object), or null when it cannot
// be read; `checked` is when the file was last looked at.
std::shared_ptr<const utils::Value> MessageFile(const std::string& path, CoarseClock::time_point now,
                                                CoarseClock::time_point& checked) {
  static std::mutex mu;
  static std::unordered_map<std::string, ParsedFile> parsed;
  checked = now;
  {
    std::lock_guard lk(mu);
    if (auto it = parsed.find(path); it != parsed.end() && now - it->second.checked < kRecheck) {
      checked = it->second.checked;
      return it->second.doc;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard lk(mu);
    parsed.erase(path);
    return nullptr;
  }
  {
    std::lock_guard lk(mu);
    if (auto it = parsed.find(path); it != parsed.end() && it->second.Same(st)) {
      it->second.checked = now;
      return it->second.doc;
    }
  }
  auto file = File().Byte(path);
  if (!file.Error.ok()) return nullptr;
  auto doc = std::make_shared<utils::Value>();
  if (!Json.Parse(file.Text, *doc).ok() || !doc->is_object()) *doc = Map();
  std::lock_guard lk(mu);
  // The names come from the site's own language codes; a flood of them starts the map afresh.
  if (parsed.size() >= 256) parsed.clear();
  parsed[path] = ParsedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, doc, now};
  return doc;
}

// The message file of a record. Every reply asks for one, nearly always the same: each thread
// keeps the last it was given, for as long as the shared map would give it unchanged (a
// second from that file's last look), so the path is not built nor the map locked again. What
// is handed out is the thread's own pointer, valid until its next call: a copy would take the
// document's one count, which every request thread takes too.
const std::shared_ptr<const utils::Value>& MessageFileOf(const LangClass& rec) {
  struct Recent {
    std::string directory, lang, mode;
    std::shared_ptr<const utils::Value> doc;  // null: nothing kept
    CoarseClock::time_point checked;
  };
  thread_local Recent recent;
  const auto now = CoarseClock::now();
  if (recent.doc && now - recent.checked < kRecheck && now >= recent.checked && recent.lang == rec.Lang &&
      recent.directory == rec.Directory && recent.mode == rec.Mode)
    return recent.doc;
  CoarseClock::time_point checked;
  auto doc = MessageFile(rec.FilePath(), now, checked);
  if (doc) {
    recent.directory = rec.Directory;
    recent.lang = rec.Lang;
    recent.mode = rec.Mode;
    recent.checked = checked;
  }
  recent.doc = std::move(doc);
  return recent.doc;
}
}  // namespace

namespace {
// The message of `key` in a message file's object: the key whole, then as a dotted path; null
// when neither holds a value that is not empty.
const utils::Value* Message(const utils::Value& doc, std::string_view key) {
  const utils::Value* found = doc.get_object().if_contains(key);
  if (found == nullptr || Is.Empty(*found)) {
    if (const auto* nested = ValueAt(doc, key)) found = nested;
  }
  return found == nullptr || Is.Empty(*found) ? nullptr : found;
}
}  // namespace

Value LangClass::Value(const utils::Value& key, const List& args) const {
  const auto& parsed = MessageFileOf(*this);
  if (!parsed) return nullptr;
  const std::string k = cast::String(key);
  const utils::Value* found = Message(*parsed, k);
  if (found == nullptr) return args.empty() ? utils::Value(json::string(k)) : utils::Value(json::string(Sprintf(k, args)));
  if (args.empty()) return *found;
  return json::string(Sprintf(cast::String(*found), args));
}

bool LangClass::Text(std::string_view key, const List& args, std::string& out) const {
  out.clear();
  const auto& parsed = MessageFileOf(*this);
  if (!parsed) return false;
  // Every reply looks up one of a few messages: a thread keeps the last one it found in the
  // document it holds (the document is kept with it, so another one made later at the same
  // address is never taken for it).
  struct Last {
    std::shared_ptr<const utils::Value> doc;
    std::string key, text;
  };
  thread_local Last last;
  if (args.empty() && last.doc == parsed && last.key == key) {
    out = last.text;
    return true;
  }
  const utils::Value* found = Message(*parsed, key);
  if (found == nullptr) out = args.empty() ? std::string(key) : Sprintf(key, args);
  else if (args.empty()) out = cast::String(*found);
  else out = Sprintf(cast::String(*found), args);
  if (args.empty()) {
    last.doc = nullptr;  // cleared first: a copy that throws leaves nothing half set
    last.key.assign(key);
    last.text = out;
    last.doc = parsed;
  }
  return true;
}

AcceptLanguageResult LangClass::AcceptLanguage(const utils::Value& value) const {
  AcceptLanguageResult out;
  const std::string text = cast::String(value);
  double best_q = 0;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    auto semi = part.find(';');
    utils::Language entry;
    entry.Language = std::string(part.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view q = part.substr(semi + 1);
      q = q.substr(0, q.find(';'));
      if (q.substr(0, 2) == "q=") q.remove_prefix(2);
      double d = 0;
      auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), d);
      if (ec != std::errc() || p != q.data() + q.size()) {
        std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return {"", {}, Error("invalid quality value: strconv.ParseFloat: parsing " + Quote(q) + ": " + why)};
      }
      entry.Quality = d;
    }
    if (out.Best.empty() || entry.Quality > best_q) {
      out.Best = entry.Language;
      best_q = entry.Quality;
    }
    out.Languages.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace utils
