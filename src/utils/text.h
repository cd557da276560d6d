#pragma once
// Text helpers: case conversion, canonical key=value text, masking, versions, MIME types.
#include <string>

#include "utils/loose.h"

namespace utils {

class AsciiClass {
 public:
  // Keys sorted by byte order, "key=value" joined by "&"; values are loose texts, not escaped.
  std::string ToString(const Map& params, bool omitempty) const;
};
inline constexpr AsciiClass Ascii{};

}  // namespace utils
