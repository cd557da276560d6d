#pragma once
// Form parsing (bracketed form keys into nested maps and lists) and HTML to plain text.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/loose.h"

namespace utils {

// Fields of a form-encoded body or a query: each key with its non-empty list of values.
using FormValues = std::map<std::string, std::vector<std::string>>;

class ParseClass {
 public:
  // The largest list index a form key may carry; larger ones are dropped, so one request
  // cannot make the server allocate a huge list.
  static constexpr int64_t kMaxIndex = 1000;
  // Dotted keys nest at most this deep; deeper keys are dropped.
  static constexpr std::size_t kMaxDepth = 64;
  // What a request may send before it is refused (see `Bounded`): values in one query or form,
  // and names per key ("a[b][c]" and "a.b.c" are three).
  static constexpr std::size_t kMaxValues = 1000;
  static constexpr std::size_t kMaxNames = 8;

  // Whether a form is small enough to be converted: at most kMaxValues values, no key deeper
  // than kMaxNames, and no list index at or past the number of indexed keys given for that list
  // (so a list is never longer than what was sent). Checked before anything is built, so a
  // request past a bound is refused without costing memory.
  bool Bounded(const FormValues& values) const;

  // Flat map: "a[b][c]" → "a.b.c" with the first value; "tags[]" → "tags." with every value;
  // "a[0]", "a[1]" → "a." holding a list with the values at their places.
  Map ParamsBefore(const FormValues& values) const;
  // Nested map of a flat map: "a.b.c" → {a: {b: {c: v}}}; a plain value wins over a nested one.
  Map Params(const Map& flat) const;

  // Plain text of HTML: references decoded, block tags as line breaks, other tags removed,
  // blanks folded; `length` > 0 keeps that many characters followed by "...". `isLine` keeps
  // line breaks, otherwise they become blanks.
  std::string HtmlToText(std::string_view html, int64_t length, bool isLine) const;
  // The same, but image tags stay (marked "emoji").
  std::string HtmlToTextRetainImg(std::string_view html, int64_t length, bool isLine) const;
  // Adds the class "emoji" to every image tag that does not have it.
  std::string ProcessImgTags(std::string_view content) const;
};
inline constexpr ParseClass Parse{};

namespace detail {
// HTML character references (named, decimal, hexadecimal) replaced by their characters.
std::string UnescapeHtml(std::string_view s);
}  // namespace detail

}  // namespace utils
