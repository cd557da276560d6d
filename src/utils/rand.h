#pragma once
// Random texts, numbers, serial numbers and UUIDs. Every random bit comes from OpenSSL's
// cryptographic generator (RAND_bytes, getrandom as the fallback); nothing is time-seeded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "utils/loose.h"

namespace utils {

// Uniform random bits from the secure source. It satisfies UniformRandomBitGenerator, so it
// stands wherever a seedable generator is expected (std::shuffle, distributions...).
class SecureRandom {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const;

  // Fills `n` bytes; throws std::runtime_error only when the system has no random source.
  static void Fill(void* out, size_t n);
  // Uniform in [0, n) without modulo bias; 0 for n == 0.
  static uint64_t Below(uint64_t n);
};

class GenClass {
 public:
  // p + local YYYYMMDD + HHMMSS, then random digits up to `length` bytes; cut to `length` when
  // the fixed part is already longer.
  std::string SerialNo(const Value& prefix, int64_t length) const;
  std::string SerialNo(const Value& prefix, int64_t length,
                       std::chrono::system_clock::time_point now) const;
  // Random version-4 UUID, 36 lower-case characters.
  std::string UUID() const;
};
inline constexpr GenClass Gen{};

class RandClass {
 public:
  // `length` decimal digits, each uniform; may begin with 0.
  std::string Number(const Value& length) const;
  // `length` bytes drawn from `chars` (default a-z, A-Z, 0-9), taken byte by byte.
  std::string String(const Value& length) const;
  std::string String(const Value& length, std::string_view chars) const;
  // mode "mix": letters and digits; "letter": letters; anything else: digits.
  std::string Code(const Value& length, std::string_view mode = "number") const;
  // Uniform in [min, max) (bounds swapped when min > max); min == max gives that number.
  int64_t Int(const Value& max) const;
  int64_t Int(const Value& max, const Value& min) const;
};
inline constexpr RandClass Rand{};

}  // namespace utils
