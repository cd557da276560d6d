#include "utils/mime.h"

#include "utils/text.h"

namespace utils {

std::string MimeClass::Type(const Value& suffix) const {
  std::string ext = ToLower(cast::String(suffix));
  std::string_view key(ext);
  if (!key.empty() && key.front() == '.') key.remove_prefix(1);
  return std::string(MimeMap.Find(key));
}

}  // namespace utils
