/*
 * Turns loosely typed JSON values into strings, numbers, booleans, lists and maps, and builds
 * pattern checks and list collectors on top. The cast functions switch on the value's kind and
 * give a zero or empty result where no conversion applies; text goes through the parsers placed
 * before them. The pattern checks match the output of cast::String, while the UnityClass
 * collectors ask detail::ValueKind whether to scan a text or take a list's items. Apart from
 * compiled patterns and constant tables, nothing is kept between calls.
 */
#include "utils/loose.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <re2/re2.h>

#include "utils/regex.h"

namespace utils {

namespace detail {

KindInfo ValueKind(const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      // Null shares the kind name "string" with real text, so callers must test `nothing` before
      // acting on the kind; Keys would otherwise call get_string on a null.
      return {"string", true, true};
    case json::kind::bool_:
      return {"bool", !v.get_bool()};
    case json::kind::int64:
      return {"int", v.get_int64() == 0};
    case json::kind::uint64:
      return {"int", v.get_uint64() == 0};
    case json::kind::double_:
      return {"float", v.get_double() == 0};
    case json::kind::string:
      return {"string", v.get_string().empty()};
    case json::kind::array:
      // One object among the items is enough for "2d slice". Pieces and Keys accept only "slice",
      // so such a list adds nothing to their results.
      return {AnyHoldsMap(v.get_array()) ? "2d slice" : "slice", v.get_array().empty()};
    case json::kind::object:
      return {"map", v.get_object().empty()};
  }
  return {"other", true};
}

void StrangeKind() { std::fputs("奇怪的数据类型\n", stdout); }

}  // namespace detail

namespace cast {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go-style underscore rule: underscores only between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. "0x_1F" passes because the prefix counts as a digit;
  // "1__2" fails at the second underscore and "12_" at the final check.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if (IsDigit(c) || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Integer text with base prefixes (0x, 0o, 0b, leading 0) and underscores between digits;
// false when the text is no valid number or does not fit in 64 bits.
bool ParseIntBase0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::string digits;
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoreOK(s)) return false;
    for (char c : s)
      if (c != '_') digits.push_back(c);
  } else {
    digits.assign(s);
  }
  std::string_view d = digits;
  int base = 10;
  // "0x1F" is read in base 16 as 31 and "010" in base 8 as 8, while "08" fails because 8 is no
  // octal digit. A lone "0" is too short for this branch and stays decimal.
  if (d.size() >= 2 && d[0] == '0') {
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') base = 16, d.remove_prefix(2);
    else if (p == 'b') base = 2, d.remove_prefix(2);
    else if (p == 'o') base = 8, d.remove_prefix(2);
    else base = 8, d.remove_prefix(1);
  }
  if (d.empty()) return false;
  uint64_t mag = 0;
  // Parsing into an unsigned type accepts no sign, so a second one, as in "--5", is refused. The
  // end pointer check refuses trailing characters, as in "12a".
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), mag, base);
  if (ec != std::errc() || ptr != d.data() + d.size()) return false;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return false;
    // The magnitude of the smallest int64 is one above the largest positive value, so it cannot be
    // cast and negated like the others and is returned directly.
    out = mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// "12.7", "-.5", "3." : an optional sign, digits and a fraction.
bool IsDecimalText(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool any = false;
  for (; i < s.size(); ++i) {
    if (i == dot) continue;
    if (!IsDigit(s[i])) return false;
    any = true;
  }
  return any;
}

// Truncates toward zero, so -2.9 gives -2. Casting NaN or an out-of-range double to an integer is
// undefined in C++, hence the checks first. The upper literal rounds to 2^63, the first value that
// does not fit, which is why the comparison includes equality.
int64_t FloatToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t TextToInt64(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view t = s;
  // Only plain decimal text loses its fraction: "12.7" becomes "12", and "-.5" becomes "-", which
  // the next line turns into 0. "1e3" has no dot, goes on whole and gives 0 because the integer
  // parser stops at the 'e'.
  if (IsDecimalText(t)) t = t.substr(0, t.find('.'));
  if (t.empty() || t == "+" || t == "-") return 0;
  int64_t out = 0;
  if (!ParseIntBase0(t, out)) return 0;
  return out;
}

double TextToFloat(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view t = s;
  // from_chars accepts a leading minus but no plus, so one plus is removed here. Text that
  // overflows a double, such as "1e400", sets an error code and gives 0 instead of infinity.
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return 0;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return d;
}

bool ParseBool(std::string_view s, bool& out) {
  static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Spellings must match exactly, so "tRUE" is refused. The comma expression stores the value in
  // `out` and returns true for success; `out` is left alone when neither table matches.
  for (auto y : yes)
    if (s == y) return out = true, true;
  for (auto n : no)
    if (s == n) return out = false, true;
  return false;
}

bool TextToBool(std::string_view s) {
  bool b = false;
  return ParseBool(s, b) && b;
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every zero: the largest doubles need 309 digits and the smallest a
  // little over 320 characters, so 400 is enough for any finite value.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

std::string String(const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return {};
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return FloatText(v.get_double());
    case json::kind::string:
      return std::string(v.get_string());
    default:
      return {};
  }
}

int64_t Int64(const Value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return v.get_bool() ? 1 : 0;
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      return static_cast<int64_t>(v.get_uint64());
    case json::kind::double_:
      return FloatToInt(v.get_double());
    case json::kind::string:
      return TextToInt64(v.get_string());
    default:
      return 0;
  }
}

double Float(const Value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return v.get_bool() ? 1 : 0;
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    case json::kind::string:
      return TextToFloat(v.get_string());
    default:
      return 0;
  }
}

bool Bool(const Value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0;
    case json::kind::string:
      return TextToBool(v.get_string());
    default:
      return false;
  }
}

std::vector<std::string> Strings(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case json::kind::array:
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        // A nested list or object discards the items collected so far: [1, [2]] gives an empty
        // result, not "1". A null item does not; it becomes an empty string.
        if (e.is_array() || e.is_object()) return {};
        out.push_back(String(e));
      }
      return out;
    case json::kind::string: {
      std::string_view s = v.get_string();
      std::size_t i = 0;
      auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      };
      while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !space(s[j])) ++j;
        // The check drops the empty piece that trailing whitespace would otherwise add.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
      }
      return out;
    }
    case json::kind::null:
    case json::kind::object:
      return out;
    default:
      out.push_back(String(v));
      return out;
  }
}

List Slice(const Value& v) {
  if (v.is_array()) return v.get_array();
  return {};
}

Map ToMap(const Value& v) {
  if (v.is_object()) return v.get_object();
  if (v.is_string()) {
    boost::system::error_code ec;
    json::parse_options opt;
    // Text nested deeper than this makes the parse report an error, and the result is then an
    // empty map, as it is for valid JSON that is not an object.
    opt.max_depth = 64;
    auto parsed = json::parse(v.get_string(), ec, {}, opt);
    if (!ec && parsed.is_object()) return std::move(parsed.get_object());
  }
  return {};
}

}  // namespace cast

bool IsClass::Email(const Value& v) const {
  if (v.is_null()) return false;
  static const RE2 re(R"(\w[-\w.+]*@([A-Za-z0-9][-A-Za-z0-9]+\.)+[A-Za-z]{2,14})");
  return RE2::PartialMatch(cast::String(v), re);
}

bool IsClass::Phone(const Value& v) const {
  if (v.is_null()) return false;
  // The anchors make PartialMatch cover the whole text. An integer value is tested through its
  // decimal text, so it can pass just like a string.
  static const RE2 re(R"(^1[3456789]\d{9}$)");
  return RE2::PartialMatch(cast::String(v), re);
}

bool IsClass::MacAddr(const Value& v) const {
  if (v.is_null()) return false;
  static const RE2 re(R"(^([A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2}$)");
  return RE2::PartialMatch(cast::String(v), re);
}

namespace {

bool IsScalarKind(std::string_view k) {
  return k == "string" || k == "int" || k == "int64" || k == "float";
}

// Scalars are turned into text and scanned, so one value can yield several results; list items are
// converted whole, without the pattern. For Ids, the text "a12b7" gives 12 and 7, but the list
// item "a12" converts to 0. Nulls, booleans, objects and "2d slice" lists are skipped.
template <class T, class Conv>
void Pieces(const std::vector<Value>& args, const RE2& re, Conv conv, std::vector<T>& out) {
  for (const auto& a : args) {
    auto k = detail::ValueKind(a);
    if (k.nothing) continue;
    if (IsScalarKind(k.kind)) {
      for (auto& run : regex::FindAll(re, cast::String(a))) out.push_back(conv(run));
    } else if (k.kind == "slice") {
      for (auto& s : cast::Strings(a)) out.push_back(conv(s));
    }
  }
}

// Keeps the first of equal values in their original order. It needs only ==, at the price of
// comparing each value with all those kept, so the time grows with the square of the length.
template <class T>
void Dedupe(std::vector<T>& v) {
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& x : v) {
    bool seen = false;
    for (auto& y : out)
      if (y == x) {
        seen = true;
        break;
      }
    if (!seen) out.push_back(x);
  }
  v.swap(out);
}

void DedupeStrings(std::vector<std::string>& v) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  // insert copies the string into the set, so moving the original into the result afterwards is
  // sound.
  for (auto& s : v)
    if (seen.insert(s).second) out.push_back(std::move(s));
  v.swap(out);
}

std::string Trim(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

List UnityClass::Ids(std::initializer_list<Value> param) const {
  static const RE2 re(R"(\d+)");
  std::vector<int64_t> ids;
  Pieces<int64_t>(std::vector<Value>(param), re, [](std::string_view s) { return cast::TextToInt64(s); },
                  ids);
  // Zero is also what text that cannot be converted gives, so this removes failed list items along
  // with real zeros.
  std::erase(ids, 0);
  Dedupe(ids);
  List out;
  for (auto id : ids) out.emplace_back(id);
  return out;
}

std::vector<int64_t> UnityClass::Int(std::initializer_list<Value> value) const {
  // The minus belongs to the match, so "3-5" gives 3 and -5. Unlike Ids, zeros stay in the result.
  static const RE2 re(R"(-?\d+)");
  std::vector<int64_t> out;
  Pieces<int64_t>(std::vector<Value>(value), re, [](std::string_view s) { return cast::TextToInt64(s); },
                  out);
  Dedupe(out);
  return out;
}

std::vector<double> UnityClass::Float(std::initializer_list<Value> value) const {
  // A number takes at most one fraction: "1.2.3" gives 1.2 and 3.
  static const RE2 re(R"(-?\d+(?:\.\d+)?)");
  std::vector<double> out;
  Pieces<double>(std::vector<Value>(value), re, [](std::string_view s) { return cast::TextToFloat(s); },
                 out);
  Dedupe(out);
  return out;
}

List UnityClass::Keys(const Value& param, std::string_view reg) const {
  std::vector<std::string> keys;
  auto k = detail::ValueKind(param);
  if (!k.nothing && k.kind == "string") {
    auto re = regex::Compile(reg.empty() ? std::string_view("[^,]+") : reg);
    // A pattern that does not compile leaves `keys` empty, so the caller gets an empty list.
    // get_string is valid here because a kind of "string" without `nothing` means the value really
    // holds text.
    if (re) keys = regex::FindAll(*re, param.get_string());
  } else if (!k.nothing && k.kind == "slice") {
    keys = cast::Strings(param);
  }
  std::erase_if(keys, [](const std::string& s) { return s.empty(); });
  DedupeStrings(keys);
  List out;
  for (auto& key : keys) out.emplace_back(Trim(key));
  return out;
}

std::string UnityClass::Join(const Value& elems, bool unique, std::string_view sep) const {
  // A text is split at whitespace by cast::Strings, so "a b" joins like a list of two items.
  auto items = cast::Strings(elems);
  if (unique) {
    std::erase_if(items, [](const std::string& s) { return s.empty(); });
    DedupeStrings(items);
  }
  if (items.empty()) return {};
  // Starting with the separator and adding one after each item puts every item between two
  // separators. Without `unique`, empty items remain: "a", "" and "b" joined by "," give ",a,,b,".
  std::string out(sep);
  for (auto& s : items) {
    out += s;
    out += sep;
  }
  return out;
}

}  // namespace utils
