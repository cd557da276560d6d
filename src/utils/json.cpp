// JSON text for loose values and described records, and the generic record algorithms.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/json/parser.hpp>

#include "utils/record.h"

namespace utils {

// ---- writer ----
namespace jsonw {

namespace {
const char kHex[] = "0123456789abcdef";

void Escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t Utf8Len(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n = 0;
  unsigned min = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

namespace {
// Printable ASCII that JSON text carries as it is (the HTML-significant <, > and & are escaped).
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether all eight bytes are plain ASCII (kPlainAscii), tested at once: long plain runs are the
// common case of every reply.
bool PlainWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  if (w & kHigh) return false;  // a byte from 0x80 up
  // with every byte below 0x80 these tests are exact: a byte below 0x20, a byte equal to c
  if ((w - kOnes * 0x20) & ~w & kHigh) return false;
  auto has = [&](unsigned char c) {
    uint64_t x = w ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  return !has('"') && !has('\\') && !has('<') && !has('>') && !has('&');
}
}  // namespace

void String(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // runs of characters written as they are (plain ASCII, and valid UTF-8 other than the two
    // line separators) are copied at once
    std::size_t j = i;
    while (j < s.size()) {
      if (s.size() - j >= 8 && PlainWord(s.data() + j)) {
        j += 8;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (kPlainAscii[c]) {
        ++j;
        continue;
      }
      if (c < 0x80) break;
      unsigned cp = 0;
      std::size_t n = Utf8Len(s, j, cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) break;
      j += n;
    }
    if (j != i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': Escape(out, c); break;
        default:
          if (c < 0x20) Escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) Escape(out, cp);
    else out.append(s.data() + i, n);
    i += n;
  }
  out += '"';
}

bool Double(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return false;
  std::size_t n = static_cast<std::size_t>(ptr - buf);
  // 1e-07 is written 1e-7
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

bool Write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return true;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    case json::kind::int64: out += std::to_string(v.get_int64()); return true;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return true;
    case json::kind::double_: return Double(out, v.get_double());
    case json::kind::string: String(out, v.get_string()); return true;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!Write(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        String(out, kv.key());
        out += ':';
        if (!Write(out, kv.value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace jsonw

// ---- fields and records ----

Field& Field::Json(std::string_view tag) {
  json = tag;
  auto comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  omitempty = false;
  if (comma != std::string_view::npos) {
    std::string_view opts = tag.substr(comma + 1);
    while (!opts.empty()) {
      auto c = opts.find(',');
      if (opts.substr(0, c) == "omitempty") omitempty = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
  }
  if (name == "-" && comma == std::string_view::npos) key = "-";
  else if (!name.empty()) key = name;
  return *this;
}

std::string_view Field::Tag(std::string_view tag) const {
  for (const auto& [k, v] : tags)
    if (k == tag) return v;
  return {};
}

void Record::Prepare() {
  for (auto& f : fields) {
    f.quoted.clear();
    jsonw::String(f.quoted, f.key);
    f.quoted += ':';
  }
}

namespace {
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Field* Record::FindJson(std::string_view key) const {
  for (const auto& f : fields)
    if (!f.skip() && f.key == key) return &f;
  for (const auto& f : fields)
    if (!f.skip() && KeyEqualFold(f.key, key)) return &f;
  return nullptr;
}

const Field* Record::FindName(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

const Field* Record::OwnerField() const {
  for (const auto& f : fields)
    if (f.owner) return &f;
  return nullptr;
}

std::vector<std::string> Record::HiddenKeys() const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (f.hidden && !f.skip()) out.push_back(f.key);
  return out;
}

bool WriteRecord(std::string& out, const Record& r, const void* obj) {
  out += '{';
  bool first = true;
  bool api = detail::api_output > 0;
  for (const auto& f : r.fields) {
    if (f.skip() || (api && f.hidden)) continue;
    if (f.omitempty && f.ops.is_zero(obj)) continue;
    if (!first) out += ',';
    first = false;
    out += f.quoted;
    if (!f.ops.write(out, obj)) return false;
  }
  out += '}';
  return true;
}

Value RecordToValue(const Record& r, const void* obj) {
  Map m;
  m.reserve(r.fields.size());
  bool api = detail::api_output > 0;
  for (const auto& f : r.fields) {
    if (f.skip() || (api && f.hidden)) continue;
    if (f.omitempty && f.ops.is_zero(obj)) continue;
    m[f.key] = f.ops.get(obj);
  }
  return Value(std::move(m));
}

Error AssignRecord(const Record& r, void* obj, const Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return detail::TypeError(detail::JsonKindName(v), r.name);
  static constexpr std::string_view kPlain = " into value of type ";
  for (const auto& kv : v.get_object()) {
    const Field* f = r.FindJson(kv.key());
    if (f == nullptr) continue;
    if (auto e = f->ops.assign(obj, kv.value()); !e.ok()) {
      const std::string& m = e.message();
      auto pos = m.find(kPlain);
      if (pos == std::string::npos) return e;
      return Error(m.substr(0, pos) + " into field " + r.name + "." + f->key + " of type " +
                   m.substr(pos + kPlain.size()));
    }
  }
  return {};
}

Error DefaultsOf(const Record& r, void* obj) {
  for (const auto& f : r.fields) {
    if (f.kind == Kind::Record && f.ops.nested && f.record) {
      if (auto e = DefaultsOf(*f.record(), f.ops.nested(obj)); !e.ok())
        return Error::Wrap("处理嵌套结构体 " + f.name + " 时出错: %w", e);
      continue;
    }
    if (f.kind == Kind::Optional && f.ops.nested && f.record) {
      if (void* p = f.ops.nested(obj)) {
        if (auto e = DefaultsOf(*f.record(), p); !e.ok())
          return Error::Wrap("处理指针字段 " + f.name + " 时出错: %w", e);
        continue;
      }
    }
    if (f.def.empty() || !f.ops.is_zero(obj)) continue;
    if (auto e = f.ops.set_default(obj, f.def); !e.ok())
      return Error::Wrap("设置字段 " + f.name + " 默认值 '" + f.def + "' 时出错: %w", e);
  }
  return {};
}

// ---- parsing helpers ----
namespace detail {

Error TypeError(std::string_view got, std::string_view type_name) {
  return Error("json: cannot unmarshal " + std::string(got) + " into value of type " +
               std::string(type_name));
}

std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

bool IntFromValue(const Value& v, int64_t& out) {
  if (v.is_int64()) return out = v.get_int64(), true;
  if (v.is_uint64()) {
    if (v.get_uint64() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    return out = static_cast<int64_t>(v.get_uint64()), true;
  }
  if (v.is_double()) {
    // An integral float is written as an integer, so it reads back as one.
    double d = v.get_double();
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return out = static_cast<int64_t>(d), true;
  }
  return false;
}

bool UintFromValue(const Value& v, uint64_t& out) {
  if (v.is_uint64()) return out = v.get_uint64(), true;
  if (v.is_int64()) {
    if (v.get_int64() < 0) return false;
    return out = static_cast<uint64_t>(v.get_int64()), true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return false;
    return out = static_cast<uint64_t>(d), true;
  }
  return false;
}

namespace {
Error Syntax(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}
Error Range(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(text) +
               "\": value out of range");
}
}  // namespace

Error ParseIntText(std::string_view text, int64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return Syntax("ParseInt", text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return Range("ParseInt", text);
  if (ec != std::errc() || ptr != t.data() + t.size()) return Syntax("ParseInt", text);
  return {};
}

Error ParseUintText(std::string_view text, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return Syntax("ParseUint", text);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return Range("ParseUint", text);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Syntax("ParseUint", text);
  return {};
}

Error ParseFloatText(std::string_view text, double& out) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (t[0] == '-' && t.size() > 1 && t[1] == '+'))
    return Syntax("ParseFloat", text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return Range("ParseFloat", text);
  if (ec != std::errc() || ptr != t.data() + t.size()) return Syntax("ParseFloat", text);
  return {};
}

Error ParseBoolText(std::string_view text, bool& out) {
  if (!cast::ParseBool(text, out)) return Syntax("ParseBool", text);
  return {};
}

Error ParseDurationText(std::string_view text, int64_t& ns) {
  auto invalid = [&] { return Error("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return ns = 0, Error();
  if (s.empty()) return invalid();
  // Sum in long double: each piece is exact enough, and the total is range-checked.
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i++] - '0');
        scale *= 10;
        digits = true;
      }
    }
    if (!digits) return invalid();
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Error("time: missing unit in duration \"" + std::string(text) + "\"");
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else
      return Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                   std::string(text) + "\"");
    total += (whole + frac / scale) * mult;
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  ns = static_cast<int64_t>(neg ? -total : total);
  return {};
}

}  // namespace detail

// ---- JsonClass ----

Error JsonClass::Parse(std::string_view text, Value& out) const {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Error("unexpected end of JSON input");
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  json::parser p({}, opt);
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  if (ec) {
    if (ec == json::error::too_deep)
      return Error("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (ec == json::error::incomplete || ec == json::error::extra_data || n >= text.size())
      return Error(n >= text.size() ? "unexpected end of JSON input"
                                    : "invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
    return Error("invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
  }
  out = p.release();
  return {};
}

Value JsonClass::Decode(const Value& data) const {
  Value out;
  if (!Parse(cast::String(data), out).ok()) return Value();
  return out;
}

std::pair<Value, Error> JsonClass::Get(const Value& jsonString, const Value& key) const {
  Value cur;
  if (auto e = Parse(cast::String(jsonString), cur); !e.ok()) return {Value(), e};
  std::string k = cast::String(key);
  std::string_view rest = k;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!cur.is_object()) return {Value(), Error("invalid key: " + std::string(part))};
    auto* next = cur.get_object().if_contains(part);
    if (next == nullptr) return {Value(), Error("key not found: " + std::string(part))};
    Value tmp = *next;
    cur = std::move(tmp);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {cur, Error()};
}

}  // namespace utils
