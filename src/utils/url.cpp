#include "utils/url.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace utils {

namespace {

void BuildInto(std::string key, const Value& v, std::vector<UrlPiece>& out);

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 21) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void BuildInto(std::string key, const Value& v, std::vector<UrlPiece>& out) {
  switch (v.kind()) {
    case json::kind::string:
      out.push_back({std::move(key), std::string(v.get_string())});
      return;
    case json::kind::array: {
      const auto& a = v.get_array();
      for (size_t i = 0; i < a.size(); ++i)
        BuildInto(key + "[" + std::to_string(i) + "]", a[i], out);
      return;
    }
    case json::kind::object:
      for (const auto& [k, e] : v.get_object()) BuildInto(key + "[" + std::string(k) + "]", e, out);
      return;
    default:
      out.push_back({std::move(key), Url.Stringify(v)});
  }
}

}  // namespace

std::vector<UrlPiece> UrlClass::Build(std::string_view key, const Value& v) const {
  std::vector<UrlPiece> out;
  BuildInto(std::string(key), v, out);
  return out;
}

std::vector<UrlPiece> UrlClass::BuildTexts(std::string_view key,
                                           const std::vector<std::string>& v) const {
  std::vector<UrlPiece> out;
  for (const auto& e : v) out.push_back({std::string(key) + "[]", e});
  return out;
}

std::vector<UrlPiece> UrlClass::BuildInts(std::string_view key, const std::vector<int64_t>& v) const {
  std::vector<UrlPiece> out;
  for (int64_t e : v) out.push_back({std::string(key) + "[]", std::to_string(e)});
  return out;
}

std::string UrlClass::Join(const std::vector<UrlPiece>& pieces) const {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (i > 0) out.push_back('&');
    out += p.key;
    out.push_back('=');
    out += p.value;
  }
  return out;
}

std::string UrlClass::Encoded(const Map& params) const {
  std::vector<UrlPiece> pieces;
  for (const auto& [k, v] : params) BuildInto(std::string(k), v, pieces);
  return Join(pieces);
}

std::vector<std::string> UrlClass::EncodedKeys(const Map& params) const {
  // Taken from the pieces themselves, so an "&" or "=" inside a key or value cannot split them.
  std::vector<UrlPiece> pieces;
  for (const auto& [k, v] : params) BuildInto(std::string(k), v, pieces);
  std::vector<std::string> keys;
  keys.reserve(pieces.size());
  for (auto& p : pieces) keys.push_back(std::move(p.key));
  return keys;
}

std::string UrlClass::Stringify(const Value& v) const {
  switch (v.kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return FloatText(v.get_double());
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        out += Stringify(e);
      }
      return out;
    }
    case json::kind::object: {
      // The platform's default form of a map: map[k:v k:v] with keys sorted.
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [k, e] : v.get_object()) items.emplace_back(std::string(k), Stringify(e));
      std::sort(items.begin(), items.end());
      std::string out = "map[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(' ');
        out += items[i].first + ":" + items[i].second;
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace utils
