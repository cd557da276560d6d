#pragma once
// AES-CBC with PKCS#7 padding carried as Base64 text, and the Base64 forms themselves.
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/hash.h"

namespace utils {

class Base64Class {
 public:
  // Standard alphabet with "=" padding, no line breaks.
  std::string Encode(std::string_view bytes) const;
  // Standard alphabet, padding required; line breaks are skipped. On error `out` is empty.
  Error Decode(std::string_view text, std::string& out) const;
  // URL-safe alphabet without padding (JSON Web Tokens).
  std::string UrlEncode(std::string_view bytes) const;
  Error UrlDecode(std::string_view text, std::string& out) const;
};
inline constexpr Base64Class Base64{};

// The outcome of one Encrypt or Decrypt. After a failure Byte and Text are empty.
struct AESResponse {
  std::string Byte;  // raw bytes: the ciphertext, or the plain bytes
  std::string Text;  // Base64 of the ciphertext, or the plain bytes as text
  utils::Error Error;
};

// The raw bytes of Key select AES-128/192/256 (16, 24 or 32 bytes); Iv must be 16 bytes.
// Nothing is derived or padded. Read-only after creation, so one request serves many threads.
struct AESRequest {
  std::string Key;
  std::string Iv;

  AESResponse Encrypt(std::string_view text) const;
  // Base64 in; the PKCS#7 padding is checked and removed.
  AESResponse Decrypt(std::string_view text) const;

  template <class T>
  AESResponse Encrypt(const T& text) const {
    return Encrypt(std::string_view(detail::LooseText(text)));
  }
  template <class T>
  AESResponse Decrypt(const T& text) const {
    return Decrypt(std::string_view(detail::LooseText(text)));
  }
};

template <class K, class I>
AESRequest AES(const K& key, const I& iv) {
  return AESRequest{detail::LooseText(key), detail::LooseText(iv)};
}

}  // namespace utils
