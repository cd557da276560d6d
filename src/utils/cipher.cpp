/*
 * Converts bytes to and from Base64 and encrypts text with AES in CBC mode. Encrypt checks key and
 * IV sizes, pads the text, runs it through Cbc and encodes the result; Decrypt goes the opposite
 * way and verifies the padding itself. Failures travel as Error values, which the AES methods wrap
 * in a response through Failed. The functions share constant tables only, so calls don't depend on
 * one another.
 */
#include "utils/cipher.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace utils {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kBlock = 16;

// Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first. One byte
// left over gives two characters, two give three: "M" (77) yields indexes 19 and 16, so "TQ=="
// with padding and "TQ" without.
std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast keeps bytes of 128 and above from being sign-extended and spilling into the
  // neighbouring bits.
  auto byte = [&in](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  size_t left = in.size() - i;
  if (left > 0) {
    uint32_t v = byte(i) << 16;
    if (left == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

Error Illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes `text`; `padded` demands "=" padding to whole quads, otherwise "=" is refused.
Error Decode(std::string_view text, std::string_view alphabet, bool padded, std::string& out) {
  // `out` is emptied here and again on each error, so a caller never sees a partly decoded result.
  out.clear();
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = int(k);

  uint32_t acc = 0;
  int have = 0;      // sextets in the current quad
  int padding = 0;   // "=" seen so far
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Remembers the last byte that isn't a line break, for errors that show only at the end of the
    // text.
    last = i;
    if (c == '=' && padded) {
      // Padding may start only after two or three characters of a quad, and may not run past its
      // end. "TQ==" passes; in "TWFu=" the quad is already complete, so have is 0 and the "=" is
      // refused.
      if (have < 2 || padding + have >= 4) return out.clear(), Illegal(i);
      ++padding;
      continue;
    }
    if (padding > 0) return out.clear(), Illegal(i);  // data after padding
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return out.clear(), Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padded) {
    if (have == 0 && padding == 0) return {};
    // Catches a quad that stops short: "TQ=" has two characters and one "=", which makes 3, and is
    // reported at byte 2.
    if (have + padding != 4) return out.clear(), Illegal(text.empty() ? 0 : last);
  } else if (have == 1) {
    // A single leftover character carries 6 bits, too few for a byte.
    return out.clear(), Illegal(last);
  }
  // Two characters hold 12 bits, of which the upper 8 are the byte: "TQ" gives 19 * 64 + 16 =
  // 1232, and 1232 >> 4 is 77, "M". Three hold 18 bits, so two bytes come out and the low 2 bits
  // are dropped.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return {};
}

// The key length in bytes alone selects AES-128, AES-192 or AES-256. Null means an unsupported
// length, which callers must test before calling Cbc.
const EVP_CIPHER* CipherFor(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

Error KeySizeError(size_t n) { return Error("invalid key size " + std::to_string(n)); }
Error IvError() { return Error("IV length must equal block size"); }

// Runs whole blocks through CBC without OpenSSL's own padding.
Error Cbc(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, bool encrypt,
          std::string_view in, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return Error("cipher context unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // OpenSSL receives bare pointers without lengths, so key and IV must already have the sizes the
  // cipher reads. With padding off, the final call fails unless the input is a multiple of 16
  // bytes.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return Error("cipher setup failed");
  // One spare block beyond the input; the resize after the final call cuts `out` to the bytes
  // really written.
  out.resize(in.size() + kBlock);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    out.clear();
    return Error("cipher operation failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return {};
}

AESResponse Failed(Error e) {
  AESResponse r;
  r.Error = std::move(e);
  return r;
}

}  // namespace

// The utils:: prefix is required: inside the class, plain Encode would name the member and hide
// the free function.
std::string Base64Class::Encode(std::string_view bytes) const { return utils::Encode(bytes, kStd, true); }
std::string Base64Class::UrlEncode(std::string_view bytes) const {
  return utils::Encode(bytes, kUrl, false);
}
Error Base64Class::Decode(std::string_view text, std::string& out) const {
  return utils::Decode(text, kStd, true, out);
}
Error Base64Class::UrlDecode(std::string_view text, std::string& out) const {
  return utils::Decode(text, kUrl, false, out);
}

AESResponse AESRequest::Encrypt(std::string_view text) const {
  const EVP_CIPHER* cipher = CipherFor(Key.size());
  if (!cipher) return Failed(KeySizeError(Key.size()));
  if (Iv.size() != kBlock) return Failed(IvError());
  std::string padded(text);
  // PKCS#7 padding of 1 to 16 bytes, each holding the count. A 5-byte text gets 11 bytes of value
  // 11; a 16-byte text gets a whole extra block, so that Decrypt can always find a count at the
  // end.
  const size_t n = kBlock - text.size() % kBlock;
  padded.append(n, static_cast<char>(n));
  AESResponse r;
  if (Error e = Cbc(cipher, Key, Iv, true, padded, r.Byte); !e.ok()) return Failed(std::move(e));
  r.Text = Base64.Encode(r.Byte);
  return r;
}

AESResponse AESRequest::Decrypt(std::string_view text) const {
  std::string raw;
  if (Error e = Base64.Decode(text, raw); !e.ok()) return Failed(std::move(e));
  const EVP_CIPHER* cipher = CipherFor(Key.size());
  if (!cipher) return Failed(KeySizeError(Key.size()));
  if (raw.size() % kBlock != 0) return Failed(Error("invalid ciphertext"));
  if (Iv.size() != kBlock) return Failed(IvError());
  // Zero length passes the multiple-of-16 test above, yet the padding check reads the last byte of
  // the plain text and needs at least one.
  if (raw.empty()) return Failed(Error("empty ciphertext"));
  std::string plain;
  if (Error e = Cbc(cipher, Key, Iv, false, raw, plain); !e.ok()) return Failed(std::move(e));
  // PKCS#7: the last byte n (1..16) says how many bytes of value n end the text.
  const auto n = static_cast<unsigned char>(plain.back());
  if (n == 0 || n > kBlock || n > plain.size()) return Failed(Error("invalid padding"));
  // Every padding byte must repeat the count, not just the last one.
  for (size_t k = plain.size() - n; k < plain.size(); ++k)
    if (static_cast<unsigned char>(plain[k]) != n) return Failed(Error("invalid padding"));
  AESResponse r;
  r.Byte.assign(plain.data(), plain.size() - n);
  // Here Text is the plain text itself, the same as Byte, whereas Encrypt puts Base64 there.
  r.Text = r.Byte;
  return r;
}

}  // namespace utils
