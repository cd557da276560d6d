/*
 * Produces random digits, texts, numbers, serial numbers and UUIDs from one secure byte source.
 * Everything random flows through SecureRandom::Fill, which asks OpenSSL first and turns to the
 * kernel when that fails. Digits consumes those bytes directly, while alphabet texts and ranged
 * integers go through Below, which removes modulo bias. No generator state is kept here between
 * calls.
 */
#include "utils/rand.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "utils/hash.h"

namespace utils {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

void FillFromKernel(unsigned char* p, size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and retries on EINTR.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source available");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

// Digits from bytes below 250, so each of 0..9 is equally likely.
std::string Digits(int64_t length) {
  std::string out;
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(length));
  unsigned char buf[64];
  while (out.size() < static_cast<size_t>(length)) {
    SecureRandom::Fill(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 256 is not a multiple of 10: keeping 250 to 255 would make 0 to 5 more likely. A byte of
      // 137 yields '7'.
      if (b >= 250) continue;
      out.push_back(static_cast<char>('0' + b % 10));
      if (out.size() == static_cast<size_t>(length)) break;
    }
  }
  return out;
}

std::string FromAlphabet(int64_t length, std::string_view chars) {
  std::string out;
  if (length <= 0 || chars.empty()) return out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) out.push_back(chars[SecureRandom::Below(chars.size())]);
  return out;
}

}  // namespace

void SecureRandom::Fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are split into chunks of at most 2^30
    // bytes.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      // Chunks already filled stay; the kernel supplies only the remainder from p onward.
      FillFromKernel(p, n);
      return;
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

SecureRandom::result_type SecureRandom::operator()() const {
  uint64_t v;
  Fill(&v, sizeof v);
  return v;
}

uint64_t SecureRandom::Below(uint64_t n) {
  if (n == 0) return 0;
  // Reject the top partial range so that every residue is equally likely.
  const uint64_t limit = max() - max() % n;
  SecureRandom gen;
  for (;;) {
    uint64_t v = gen();
    // For n = 10, max() % 10 is 5, so limit is max() - 5, a multiple of 10; the few values from
    // limit up are drawn again.
    if (v < limit) return v % n;
  }
}

std::string GenClass::SerialNo(const Value& prefix, int64_t length) const {
  return SerialNo(prefix, length, std::chrono::system_clock::now());
}

std::string GenClass::SerialNo(const Value& prefix, int64_t length,
                               std::chrono::system_clock::time_point now) const {
  std::string fixed = cast::String(prefix);
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  fixed.append(stamp, n);
  if (length <= 0) return {};
  // The stamp takes 14 bytes for a four-digit year. With a one-byte prefix, length 20 leaves 5
  // random digits, and length 10 keeps just the first 10 bytes. The cast is sound because length
  // is positive by now.
  if (fixed.size() >= static_cast<uint64_t>(length)) {
    fixed.resize(static_cast<size_t>(length));
    return fixed;
  }
  return fixed + Digits(length - static_cast<int64_t>(fixed.size()));
}

std::string GenClass::UUID() const {
  unsigned char b[16];
  SecureRandom::Fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC variant
  std::string out = Hash.Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // Positions refer to the string as it grows, so they must be applied in ascending order; 32 hex
  // digits become groups of 8-4-4-4-12.
  for (size_t pos : {8u, 13u, 18u, 23u}) out.insert(pos, 1, '-');
  return out;
}

std::string RandClass::Number(const Value& length) const { return Digits(cast::Int64(length)); }

std::string RandClass::String(const Value& length) const {
  return FromAlphabet(cast::Int64(length), kAlnum);
}

std::string RandClass::String(const Value& length, std::string_view chars) const {
  return FromAlphabet(cast::Int64(length), chars);
}

std::string RandClass::Code(const Value& length, std::string_view mode) const {
  if (mode == "mix") return String(length, kAlnum);
  if (mode == "letter") return String(length, kLetters);
  return Number(length);
}

// A negative max works through the swap of bounds: -5 gives a number from -5 to -1.
int64_t RandClass::Int(const Value& max) const { return Int(max, Value(0)); }

int64_t RandClass::Int(const Value& max, const Value& min) const {
  int64_t lower = cast::Int64(min);
  int64_t upper = cast::Int64(max);
  if (lower >= upper) std::swap(lower, upper);
  if (lower == upper) return lower;
  // Unsigned arithmetic keeps the span exact even across the whole int64 range.
  const uint64_t span = static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower);
  // With bounds -5 and 5 the span is 10, so the result runs from -5 to 4; the unsigned sum wraps
  // back to the right signed value.
  return static_cast<int64_t>(static_cast<uint64_t>(lower) + SecureRandom::Below(span));
}

}  // namespace utils
