/*
 * Computes checksums, digests and keyed digests, the latter two through OpenSSL. Digest and Hmac
 * yield raw bytes, and Hex turns them into lowercase text for the methods that return printable
 * results. A failing OpenSSL call throws, whereas an algorithm name that Hmac does not know gives
 * an empty string.
 */
#include "utils/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <stdexcept>

#include "utils/rand.h"

namespace utils {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  // The length is passed on because raw digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

uint32_t HashClass::Fnv1(std::string_view text) const {
  uint32_t h = 2166136261u;
  // FNV-1 multiplies before the XOR; swapping the two lines would give FNV-1a and other values.
  // Overflow wraps modulo 2^32, and unsigned bytes keep values from 0x80 up from being
  // sign-extended.
  for (unsigned char b : text) {
    h *= 16777619u;
    h ^= b;
  }
  return h;
}

std::string HashClass::Sum32(std::string_view text) const {
  char buf[16];
  // A 32-bit number has at most ten digits, so the buffer suffices. to_chars writes no terminator;
  // r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, Fnv1(text));
  return std::string(buf, r.ptr);
}

std::string HashClass::Token(std::string_view value, int64_t length) const {
  if (length <= 0) return {};
  std::string hex = Md5(value);
  // The cast is valid because lengths up to 0 have returned already. The MD5 text has 32
  // characters, so a larger length still gives 32.
  if (static_cast<uint64_t>(length) < hex.size()) hex.resize(static_cast<size_t>(length));
  return hex;
}

std::string HashClass::Number(const Value& length) const { return Rand.Number(length); }

std::string HashClass::Md5(std::string_view data) const { return Hex(Digest(EVP_md5(), data)); }
std::string HashClass::Sha1(std::string_view data) const { return Hex(Digest(EVP_sha1(), data)); }
std::string HashClass::Sha256(std::string_view data) const {
  return Hex(Digest(EVP_sha256(), data));
}

std::string HashClass::Hmac(std::string_view algorithm, std::string_view key,
                            std::string_view data) const {
  // Names must match exactly, in lowercase.
  const EVP_MD* md = algorithm == "sha1"     ? EVP_sha1()
                     : algorithm == "sha256" ? EVP_sha256()
                     : algorithm == "sha384" ? EVP_sha384()
                     : algorithm == "sha512" ? EVP_sha512()
                                             : nullptr;
  if (md == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNone = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNone) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr)
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HashClass::HmacSha256(std::string_view key, std::string_view data) const {
  return Hmac("sha256", key, data);
}

std::string HashClass::HmacSha256Hex(std::string_view key, std::string_view data) const {
  return Hex(HmacSha256(key, data));
}

std::string HashClass::Hex(std::string_view bytes) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are taken as unsigned so that the shift gives an index from 0 to 15: 0xAF becomes "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool HashClass::Equal(std::string_view a, std::string_view b) const {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a value matched. Different lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace utils
