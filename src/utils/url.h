#pragma once
// Flattening of nested maps into key=value pieces with bracket keys (a[b], a[0], a[]).
// Nothing is escaped: callers escape values that may hold reserved characters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/loose.h"

namespace utils {

struct UrlPiece {
  std::string key;
  std::string value;
};

// Query-string escaping: unreserved characters stay, a blank becomes "+", the rest is %XX.
void QueryEscape(std::string& out, std::string_view s);

class UrlClass {
 public:
  // Pieces of every entry joined by "&"; the empty map gives "".
  std::string Encoded(const Map& params) const;
  // The key paths of those pieces, in the same order; the empty map gives none.
  std::vector<std::string> EncodedKeys(const Map& params) const;

  // Pieces of one key path and value: texts as they are, lists by index (K[0]), maps by key
  // (K[k]), anything else through Stringify.
  std::vector<UrlPiece> Build(std::string_view key, const Value& v) const;
  // Lists of one declared element type give "K[]" pieces.
  std::vector<UrlPiece> BuildTexts(std::string_view key, const std::vector<std::string>& v) const;
  std::vector<UrlPiece> BuildInts(std::string_view key, const std::vector<int64_t>& v) const;
  // key=value pieces joined by "&".
  std::string Join(const std::vector<UrlPiece>& pieces) const;

  // The "%v" text of a value (see Sprintf): shortest decimal numbers, true/false, "<nil>" for
  // nothing; list elements are joined by ",".
  std::string Stringify(const Value& v) const;
};
inline constexpr UrlClass Url{};

}  // namespace utils
