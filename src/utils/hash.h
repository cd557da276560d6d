#pragma once
// Hashes: the 32-bit FNV-1 names of rules, cache keys and settings sections, cut MD5 tokens, and
// the digests and MACs the token and signature code builds on.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/loose.h"

namespace utils {

namespace detail {
// Text form of an argument that accepts any value: texts as they are, everything else through
// the loose text conversion.
template <class T>
std::string LooseText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return cast::String(Value(v));
  }
}
}  // namespace detail

class HashClass {
 public:
  // FNV-1 (multiply, then XOR), 32 bits, as unsigned decimal text.
  std::string Sum32(std::string_view text) const;
  template <class T>
  std::string Sum32(const T& text) const {
    return Sum32(std::string_view(detail::LooseText(text)));
  }
  // The raw FNV-1 value, for callers that store it as a number.
  uint32_t Fnv1(std::string_view text) const;

  // The first `length` characters of the lower-case MD5 hex digest (all 32 when longer).
  std::string Token(std::string_view value, int64_t length) const;
  template <class T>
  std::string Token(const T& value, int64_t length) const {
    return Token(std::string_view(detail::LooseText(value)), length);
  }

  // `length` random decimal digits (may begin with 0); 0 or less, or no number, gives "".
  std::string Number(const Value& length) const;

  // Lower-case hex digests.
  std::string Md5(std::string_view data) const;
  std::string Sha1(std::string_view data) const;
  std::string Sha256(std::string_view data) const;
  // Raw HMAC of `data` under `key` with "sha1", "sha256", "sha384" or "sha512"; empty for
  // any other algorithm.
  std::string Hmac(std::string_view algorithm, std::string_view key, std::string_view data) const;
  // Raw 32-byte HMAC-SHA256 of `data` under `key`, and its lower-case hex form.
  std::string HmacSha256(std::string_view key, std::string_view data) const;
  std::string HmacSha256Hex(std::string_view key, std::string_view data) const;

  // Lower-case hex of raw bytes, high half of each byte first.
  std::string Hex(std::string_view bytes) const;
  // Compares two texts in time that depends only on their lengths (for MACs and signatures).
  bool Equal(std::string_view a, std::string_view b) const;
};
inline constexpr HashClass Hash{};

}  // namespace utils
