/*
 * Wraps OpenSSL and a few system sources behind string-in, string-out functions that share no
 * state between calls. The url-safe Base64 pair is built on the standard pair, and both AES entry
 * points go through Run, which checks sizes before touching the cipher. Decoders and AES fill
 * their output argument only on success, so a caller's old value survives a failure. A failing
 * random source throws, while missing host facts come back as an empty string.
 */
#include "core/interim.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace core::interim {

// A name other than "sha384" or "sha512" falls through to SHA-256. The result is 32, 48 or 64 raw
// bytes and may hold zero bytes, hence the explicit length on return.
std::string Hmac(std::string_view algorithm, std::string_view key, std::string_view data) {
  const EVP_MD* md = algorithm == "sha384" ? EVP_sha384() : algorithm == "sha512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// Multiplying before the XOR is what makes this FNV-1; the other order is FNV-1a and gives
// different hashes. Overflow wraps modulo 2^32, and empty input returns the starting value.
uint32_t Fnv1(std::string_view data) {
  uint32_t h = 2166136261u;
  // Read as unsigned: a signed char above 127 would extend its sign into the upper bits of h.
  for (unsigned char c : data) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Unbase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock itself skips surrounding white space, so strictness has to come from this
  // check.
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  std::string buf(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // "TQ==" decodes to n = 3 with pad = 2, which leaves the single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
  buf.resize(static_cast<size_t>(n) - pad);  // EVP_DecodeBlock keeps padding bytes
  out = std::move(buf);
  return true;
}

std::string Base64Url(std::string_view data) {
  std::string s = Base64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Accepts just what Base64Url would produce. "TQ" and "TR" both decode to "M", but "M" encodes to
// "TQ", so "TR" is refused.
bool UnBase64Url(std::string_view text, std::string& out) {
  std::string s(text);
  for (char c : s)
    if (c == '+' || c == '/' || c == '=') return false;
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // One leftover character carries 6 bits, too few for a byte, so no padding could complete it.
  if (s.size() % 4 == 1) return false;
  while (s.size() % 4) s += '=';
  std::string raw;
  if (!Unbase64(s, raw)) return false;
  // Only the canonical form: unused low bits set would let one token have several spellings.
  if (Base64Url(raw) != text) return false;
  out = std::move(raw);
  return true;
}

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
const EVP_CIPHER* CipherFor(size_t n) {
  return n == 16 ? EVP_aes_128_cbc() : n == 24 ? EVP_aes_192_cbc() : n == 32 ? EVP_aes_256_cbc() : nullptr;
}
// Shared by both directions; the key length picks the AES variant, while the IV is 16 bytes for
// all of them.
utils::Error Run(bool enc, std::string_view key, std::string_view iv, std::string_view in, std::string& out) {
  const EVP_CIPHER* c = CipherFor(key.size());
  if (!c) return utils::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  // OpenSSL takes the IV as a bare pointer and reads a full block from it, so its length must be
  // checked here.
  if (iv.size() != 16) return utils::Error("IV length must equal block size");
  if (!enc && (in.empty() || in.size() % 16 != 0)) return utils::Error("密文长度不是块大小的整数倍");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, k, v, enc ? 1 : 0) != 1) return utils::Error("aes init failed");
  // Padding adds 1 to 16 bytes: 16 bytes of plain text become 32, within the 48 reserved.
  std::string buf(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(buf.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
    return utils::Error("无效的填充");
  buf.resize(static_cast<size_t>(n1 + n2));
  out = std::move(buf);
  return {};
}
}  // namespace

utils::Error AesEncrypt(std::string_view key, std::string_view iv, std::string_view plain, std::string& out) {
  return Run(true, key, iv, plain, out);
}
utils::Error AesDecrypt(std::string_view key, std::string_view iv, std::string_view cipher, std::string& out) {
  return Run(false, key, iv, cipher, out);
}

std::string Uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, 16) != 1) throw std::runtime_error("random source failed");
  // Sets the version 4 and variant bits: 0xff becomes 0x4f here and 0xbf in the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string RandomDigits(size_t n) {
  std::string s;
  while (s.size() < n) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
    // 250 is a multiple of 10, so each digit has exactly 25 byte values; 250 to 255 are thrown
    // away and the outer loop draws more when needed.
    for (unsigned char c : b)
      if (c < 250 && s.size() < n) s += static_cast<char>('0' + c % 10);  // no modulo bias
  }
  return s;
}

std::string MacAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string best;
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || (p->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_halen != 6) continue;
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                  ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    if (std::string(buf) == "00:00:00:00:00:00") continue;
    best = buf;
    // Leaves the loop instead of returning, so that the interface list is still freed.
    break;
  }
  freeifaddrs(list);
  return best;
}

// Returns the first line of the first file that has a non-empty one.
std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    std::string id;
    if (f && std::getline(f, id) && !id.empty()) return id;
  }
  return {};
}

}  // namespace core::interim
