/*
 * Flattens a nested value depth-first into key and value pieces and joins pieces into one query
 * text. The recursion in BuildInto grows the bracketed key path on the way down and adds a piece
 * at a leaf; Build, Encoded and EncodedKeys start it, the last two once per entry of the map. Join
 * writes the pieces out in their order, just as they are. QueryEscape is called by none of these,
 * so a caller applies it where a text may hold reserved characters. Nothing is shared between
 * calls.
 */
#include "utils/url.h"

#include "utils/lang.h"

namespace utils {

void QueryEscape(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte from 0x80 up stays positive and c >> 4 is an index from 0 to 15.
  // UTF-8 text is escaped byte by byte: 0xE6 becomes %E6.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}


namespace {

void BuildInto(std::string key, const Value& v, std::vector<UrlPiece>& out) {
  switch (v.kind()) {
    case json::kind::string:
      out.push_back({std::move(key), std::string(v.get_string())});
      return;
    case json::kind::array: {
      const auto& a = v.get_array();
      // An empty array, like an empty object, adds no piece, so its key is missing from the
      // result. With key a, {"b":[1,2]} gives a[b][0]=1 and a[b][1]=2.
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
  // The recursion drops the nesting: [1,[2,3]] gives "1,2,3", and an empty array gives "".
  if (!v.is_array()) return Sprintf("%v", List{v});
  std::string out;
  bool first = true;
  for (const auto& e : v.get_array()) {
    if (!first) out.push_back(',');
    first = false;
    out += Stringify(e);
  }
  return out;
}

}  // namespace utils
