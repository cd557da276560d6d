/*
 * Turns text and JSON-like values into the forms callers show, compare or log: trimmed and
 * re-cased strings, masked contacts, sorted key=value lists, version order and time spans. The
 * text helpers step through UTF-8 with one decoder, which reports a bad byte as a unit of length
 * 1, so case mapping and trimming carry such bytes through unchanged. Loosely typed input is first
 * made a string or an integer by the cast helpers, and the work is done on that. State that
 * outlives a call is limited to patterns and a locale built on first use, and a per-thread cache
 * of camel-cased names.
 */
#include "utils/text.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale.h>
#include <unordered_map>
#include <vector>
#include <wctype.h>

#include <re2/re2.h>

#include "utils/record.h"
#include "utils/regex.h"

namespace utils {

namespace {

// Lies above U+10FFFF, so no decoded rune can be mistaken for it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// One rune at s[i]; `len` is its byte length. An invalid byte gives kInvalid with length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the range tests below. The caller must pass i < s.size(), since b(0) is read unchecked.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop, so b(k) never
  // reads past s.
  if (n == 0 || i + n > s.size()) return kInvalid;
  char32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  // Each continuation byte adds six bits. For E4 BD A0 the lead gives 4, then 0x13D, then 0x4F60.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return kInvalid;
  // Set only on success. The failure paths leave len at 1, so a caller adding len to its position
  // moves on by one byte and tries again there.
  len = n;
  return r;
}

// The reverse of DecodeRune. It does not check its argument, so callers test for kInvalid first;
// that value would otherwise be written as four meaningless bytes.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A private locale object: case mapping never depends on (or changes) the process locale.
locale_t Utf8Locale() {
  // Built once, on the first non-ASCII rune, and kept for the life of the process. newlocale gives
  // a null locale where the system has no C.UTF-8; MapRune checks for that.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Maps one rune to one rune, so a letter whose other case needs two letters cannot be expanded.
// ASCII is handled by arithmetic and never touches the locale.
char32_t MapRune(char32_t r, bool upper) {
  if (r < 0x80) {
    if (upper && r >= 'a' && r <= 'z') return r - 32;
    if (!upper && r >= 'A' && r <= 'Z') return r + 32;
    return r;
  }
  locale_t loc = Utf8Locale();
  // Without the locale, non-ASCII letters keep their case instead of failing the call.
  if (loc == static_cast<locale_t>(nullptr)) return r;
  auto w = static_cast<wint_t>(r);
  return static_cast<char32_t>(upper ? towupper_l(w, loc) : towlower_l(w, loc));
}

// Applies `map` to every rune; invalid bytes are copied unchanged.
template <class F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  // Only a first guess: a mapped rune may take more or fewer bytes than the one it replaces.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = DecodeRune(s, i, len);
    if (r == kInvalid) out += s[i];
    else AppendRune(out, map(r));
    i += len;
  }
  return out;
}

// The text with its first rune passed through `first` and the rest through `rest`.
template <class F, class G>
std::string MapFirst(std::string_view s, F first, G rest) {
  if (s.empty()) return {};
  std::size_t len = 1;
  char32_t r = DecodeRune(s, 0, len);
  std::string out;
  if (r == kInvalid) out += s[0];
  else AppendRune(out, first(r));
  // `rest` gets the whole tail as one string, unlike `first`, which gets a single rune. After an
  // invalid first byte len is 1, so the tail starts at the very next byte.
  out += rest(s.substr(len));
  return out;
}

// Lowers the tail as well as raising the first letter: "TIME" becomes "Time".
std::string Title(std::string_view piece) {
  return MapFirst(
      piece, [](char32_t r) { return MapRune(r, true); }, [](std::string_view t) { return ToLower(t); });
}

void AppendFloatV(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The scientific form is made first because its exponent decides which notation is used.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  int exp = 0;
  auto e = sci.find('e');
  if (e != std::string_view::npos) {
    std::string_view t = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus, so "+06" has to lose its sign to be read as
    // 6.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::from_chars(t.data(), t.data() + t.size(), exp);
  }
  // The shortest form switches to an exponent from the 7th digit before the point.
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  // Reached only for exponents from -4 to 5, so 100000 prints in full while 1000000 has already
  // gone out as 1e+06.
  char fix[400];
  auto [fend, fec] = std::to_chars(fix, fix + sizeof fix, d, std::chars_format::fixed);
  if (fec == std::errc()) out.append(fix, fend);
}

// Appends to `out` and calls itself for nested values, so a whole tree is written into one string.
void AppendV(std::string& out, const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::double_:
      AppendFloatV(out, v.get_double());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendV(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // Sorted so that equal objects print alike whatever order their keys were added in. The
      // views point into v, which must not change meanwhile.
      std::vector<std::string_view> keys;
      for (const auto& kv : v.get_object()) keys.push_back(kv.key());
      std::sort(keys.begin(), keys.end());
      out += "map[";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i];
        out += ':';
        AppendV(out, v.get_object().at(keys[i]));
      }
      out += ']';
      return;
    }
    default:
      out += cast::String(v);
  }
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 1;
    char32_t r = DecodeRune(s, b, len);
    // An invalid byte counts as content, so trimming stops at it and keeps it.
    if (r == kInvalid || !IsSpace(r)) break;
    b += len;
  }
  // The second scan also runs forward, since runes can only be decoded from their first byte. For
  // "  a b " b is 2 and e ends at 5, giving "a b"; for all-white text e stays at b and the result
  // is empty.
  std::size_t e = b;  // end of the last rune that is not white space
  for (std::size_t i = b; i < s.size();) {
    std::size_t len = 1;
    char32_t r = DecodeRune(s, i, len);
    i += len;
    if (r == kInvalid || !IsSpace(r)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return MapRune(r, false); });
}

// Touches only A to Z, so the bytes of multi-byte runes pass through as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return MapRune(r, true); });
}

std::string FormatV(const Value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

// ---- Cases ----

std::string CasesClass::Split(const Value& name, std::string_view sep) const {
  // Finds a lower-case letter followed by an upper-case one. A run of capitals has no such border:
  // "pageSize" splits, "HTTPServer" does not.
  static const RE2 boundary("([a-z])([A-Z])");
  std::string s = cast::String(name);
  // `sep` becomes part of an RE2 rewrite string, where a backslash has a special meaning; a
  // separator containing one would need escaping.
  std::string rewrite = "\\1" + std::string(sep) + "\\2";
  RE2::GlobalReplace(&s, boundary, rewrite);
  // Must follow the replacement, which needs the original case to find the borders. "pageSize"
  // goes to "page_Size", then "page_size".
  s = Params.IsUpper ? ToUpper(s) : ToLower(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ') out += sep;
    else out += c;
  }
  return out;
}

std::string CasesClass::Snake(const Value& name) const { return Split(name, "_"); }

std::string CasesClass::Kebab(const Value& name) const { return Split(name, "-"); }

std::string CasesClass::Camel(const Value& name) const {
  // Most names are plain ASCII words ("pageSize", "Title"): one piece, only the first letter
  // lowered. The binding asks for them many times per request.
  if (!Params.IsUpper && name.is_string()) {
    // The characters tested below are the ones CamelSplit splits on, plus non-ASCII bytes, whose
    // case needs MapRune. A separator added to that pattern must be added here too, or names
    // holding it would skip the split.
    std::string_view v = name.get_string();
    bool plain = true;
    for (char c : v)
      if (static_cast<unsigned char>(c) >= 0x80 || c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\f' ||
          c == '\r') {
        plain = false;
        break;
      }
    if (plain) {
      std::string out(v);
      if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
      return out;
    }
    // Column names ("create_time") come back on every request: each thread keeps what it
    // computed, up to a bound, since request keys are names from outside too.
    thread_local std::unordered_map<std::string, std::string> known;
    // The cache is shared by all objects of this class on the thread. That works because this
    // branch runs only with IsUpper off, so the result depends on the key alone. Once 1024 names
    // are held, new ones are computed on each call and not stored.
    std::string key(v);
    if (auto it = known.find(key); it != known.end()) return it->second;
    std::string out = CamelSplit(key);
    if (known.size() < 1024) known.emplace(std::move(key), out);
    return out;
  }
  return CamelSplit(cast::String(name));
}

std::string CasesClass::CamelSplit(const std::string& s) const {
  static const RE2 separator(R"([\s_]+)");
  // Pieces between separators; one at the start or end leaves an empty piece there.
  std::vector<std::string_view> pieces;
  // The pieces are views into s and hold only while s does. The pattern matches at least one
  // character, so pos grows on each pass and the loop ends.
  std::string_view text(s);
  re2::StringPiece input(s);
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= s.size() && separator.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    std::size_t at = static_cast<std::size_t>(m.data() - s.data());
    pieces.push_back(text.substr(pos, at - pos));
    pos = at + m.size();
  }
  pieces.push_back(text.substr(pos));

  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // In lower camel case the first piece keeps its inner capitals, while later ones go through
    // Title: "create_time" gives "create" and "Time".
    if (i == 0 && !Params.IsUpper) out += pieces[i];
    else out += Title(pieces[i]);
  }
  if (Params.IsUpper) return out;
  // Lowers the first letter of the joined text, not of the first piece, which may be empty: "_id"
  // has the pieces "" and "id", joins to "Id" and ends as "id".
  return MapFirst(
      out, [](char32_t r) { return MapRune(r, false); }, [](std::string_view t) { return std::string(t); });
}

// ---- Ascii ----

std::string AsciiClass::ToString(const Map& params, bool omitempty) const {
  // Keys are put in byte order, so the text does not depend on the order of the map. Pairs with an
  // empty key are left out, and values are written without any escaping.
  std::vector<std::string_view> keys;
  keys.reserve(params.size());
  for (const auto& kv : params) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto k : keys) {
    if (k.empty()) continue;
    std::string v = cast::String(params.at(k));
    if (v.empty() && omitempty) continue;
    out.append(k);
    out += '=';
    out += v;
    out += '&';
  }
  // Each pair ends in '&', so one is left over, unless no pair was written.
  if (!out.empty()) out.pop_back();
  return out;
}

namespace detail {
std::string AsciiText(const Map& params, bool omitempty) { return Ascii.ToString(params, omitempty); }
}  // namespace detail

// ---- Mask ----

std::string MaskClass::Phone(std::string_view phone) const {
  // Lengths are in bytes. The stars fill exactly what is cut out, so the length is kept: 11 digits
  // show as 3, four stars and 4. The bounds also keep the unsigned n - 7 and n - 4 from wrapping.
  std::size_t n = phone.size();
  if (n > 7) return std::string(phone.substr(0, 3)) + std::string(n - 7, '*') + std::string(phone.substr(n - 4));
  if (n >= 4) return std::string(phone.substr(0, 3)) + std::string(n - 4, '*') + phone.back();
  return std::string(phone);
}

std::string MaskClass::Email(std::string_view email) const {
  static const RE2 address(R"(^[\w-]+(\.[\w-]+)*@[\w-]+(\.[\w-]+)+$)");
  if (email.empty()) return {};
  // Text that does not have the form of an address comes back unmasked.
  if (!RE2::FullMatch(email, address)) return std::string(email);
  auto at = email.find('@');
  std::string_view name = email.substr(0, at);
  std::string out;
  // Four stars whatever the name's length, so the length does not show: "alice" becomes
  // "ali****e". Names of up to three characters stay whole.
  if (name.size() > 3) out = std::string(name.substr(0, 3)) + "****" + name.back();
  else out = name;
  out += email.substr(at);
  return out;
}

// ---- Identify ----

IdentifyResult IdentifyClass::EmailOrPhone(std::string_view input) const {
  // The checks run on a copy without white space, so that input spoiled only by spaces gets a
  // message about the spaces. An email is refused only for white space touching the @, a phone
  // number for white space anywhere.
  std::string compact;
  compact.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    std::size_t len = 1;
    char32_t r = DecodeRune(input, i, len);
    if (r == kInvalid || !IsSpace(r)) compact.append(input.substr(i, len));
    i += len;
  }
  if (Is.Email(Value(compact))) {
    auto at = input.find('@');
    bool spaced = false;
    if (at != std::string_view::npos) {
      // The rune after "@", and the rune that ends right before it.
      if (at + 1 < input.size()) {
        std::size_t len = 1;
        char32_t r = DecodeRune(input, at + 1, len);
        spaced = r != kInvalid && IsSpace(r);
      }
      // Steps back until a rune decodes that ends exactly at the @. For the three-byte space
      // U+3000, one and two bytes back land on continuation bytes, which are invalid; three back
      // decodes with len 3. Four is the longest rune.
      for (std::size_t back = 1; !spaced && back <= 4 && back <= at; ++back) {
        std::size_t len = 1;
        char32_t r = DecodeRune(input, at - back, len);
        if (r != kInvalid && len == back) {
          spaced = IsSpace(r);
          break;
        }
      }
    }
    if (spaced) return {"", Error("邮箱不能在 @ 符号前后包含空格")};
    return {"email", {}};
  }
  if (Is.Phone(Value(compact))) {
    if (compact != input) return {"", Error("手机号不能包含空格")};
    return {"phone", {}};
  }
  return {"", Error("既不是有效的邮箱也不是手机号")};
}

// ---- Version ----

int VersionClass::Compare(const Value& v1, const Value& v2) const {
  // The sign is the reverse of the usual compare: 1 means v1 is the lower version, -1 that it is
  // the higher. Only runs of digits count, so "1.2" and "1.10" become {1, 2} and {1, 10} and give
  // 1.
  static const RE2 digits(R"(\d+)");
  auto groups = [](const Value& v) {
    std::vector<int64_t> out;
    for (const auto& run : regex::FindAll(digits, cast::String(v))) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
      (void)p;
      constexpr auto kMax = std::numeric_limits<int64_t>::max();
      // A number too big for int64_t is held at the maximum instead of wrapping, so two such
      // numbers compare as equal.
      out.push_back(ec != std::errc() || n > uint64_t(kMax) ? kMax : static_cast<int64_t>(n));
    }
    return out;
  };
  auto a = groups(v1);
  auto b = groups(v2);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing groups count as 0, so "1" equals "1.0".
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (x < y) return 1;
    if (x > y) return -1;
  }
  return 0;
}

// ---- Date ----

namespace {

void AppendMinutesSeconds(std::string& out, int64_t rest) {
  int64_t m = rest / 60, s = rest % 60;
  if (m > 0) out.append(std::to_string(m)).append("分钟");
  if (s == 0) return;
  if (s < 10) out += '0';  // seconds below ten keep a leading zero
  out.append(std::to_string(s)).append("秒");
}

}  // namespace

std::string DateClass::FormatSeconds(const Value& seconds) const {
  int64_t s = cast::Int64(seconds);
  // Negative values end here too and keep their sign; the units below see only 60 and up.
  if (s < 60) return std::to_string(s) + "秒";
  std::string out;
  if (s < 3600) {
    AppendMinutesSeconds(out, s);
    return out;
  }
  if (s < 86400) {
    out = std::to_string(s / 3600) + "小时";
    AppendMinutesSeconds(out, s % 3600);
    return out;
  }
  // Parts that are zero are left out. 90061 gives 1天, 1小时, 1分钟 and 01秒. s % 3600 still holds the
  // minutes and seconds, as a day is a whole number of hours.
  out = std::to_string(s / 86400) + "天";
  int64_t h = s % 86400 / 3600;
  if (h > 0) out += std::to_string(h) + "小时";
  AppendMinutesSeconds(out, s % 3600);
  return out;
}

// ---- Replace, GetCaller ----

std::string Replace(const Value& value, const Map& params) {
  // Keys are applied one after another in the map's order, so text put in for one key can be
  // changed by a later one.
  std::string s = cast::String(value);
  for (const auto& kv : params) {
    std::string_view key = kv.key();
    // An empty key occurs everywhere; replacing it would interleave the value between letters.
    if (key.empty()) continue;
    std::string with = cast::String(kv.value());
    std::string out;
    std::size_t pos = 0;
    for (auto hit = s.find(key); hit != std::string::npos; hit = s.find(key, pos)) {
      out.append(s, pos, hit - pos);
      out += with;
      // Continues after the hit in the old text, so a value that contains its own key is not
      // replaced again.
      pos = hit + key.size();
    }
    out.append(s, pos);
    s.swap(out);
  }
  return s;
}

Caller GetCaller(const std::source_location& where) {
  if (where.file_name() == nullptr || *where.file_name() == '\0') return {};
  return {where.function_name(), where.file_name(), static_cast<int>(where.line())};
}

}  // namespace utils

namespace utils {

namespace {
// Written into a buffer of the caller's (64 bytes hold the longest duration): every request's
// log line has one, and one append is far cheaper than a dozen.
char* PutNumber(char* at, uint64_t v) { return std::to_chars(at, at + 24, v).ptr; }
// The integer part and up to `digits` (at most 9) fraction digits without trailing zeros.
char* PutFixed(char* at, uint64_t v, int digits) {
  // `scale` is the number of base units in one printed unit. For v = 1050 and 3 digits that is 1
  // and a rest of 50, padded to "050" and trimmed, so "1.05".
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  at = PutNumber(at, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return at;
  char f[9];
  for (int i = digits - 1; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
  int n = digits;
  while (n > 0 && f[n - 1] == '0') --n;
  *at++ = '.';
  std::memcpy(at, f, static_cast<size_t>(n));
  return at + n;
}
char* PutText(char* at, std::string_view t) {
  std::memcpy(at, t.data(), t.size());
  return at + t.size();
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDurationText(out, d);
  return out;
}

void AppendDurationText(std::string& out, std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) {
    out += "0s";
    return;
  }
  bool neg = n < 0;
  // Negated as unsigned because the lowest int64_t has no positive counterpart; this way it yields
  // 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char buf[64];
  char* at = buf;
  if (neg) *at++ = '-';
  if (u < 1000) {
    at = PutText(PutNumber(at, u), "ns");
  } else if (u < 1000000) {
    at = PutText(PutFixed(at, u, 3), "µs");
  } else if (u < 1000000000) {
    at = PutText(PutFixed(at, u, 6), "ms");
  } else {
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h) at = PutText(PutNumber(at, h), "h");
    // Minutes are printed after hours even when zero, and seconds always: one hour is "1h0m0s",
    // ninety seconds "1m30s".
    if (h || m) at = PutText(PutNumber(at, m), "m");
    // Seconds and fraction are joined as nanoseconds so that PutFixed can place the point; below
    // 60 seconds the product easily fits 64 bits.
    at = PutText(PutFixed(at, s * 1000000000 + frac, 9), "s");
  }
  out.append(buf, static_cast<size_t>(at - buf));
}

}  // namespace utils
