/*
 * Tests random identifiers, serial numbers, codes and integers by the properties of their samples,
 * such as length, alphabet and range, since the values cannot be predicted. Serial numbers also
 * have a fixed start, which is compared exactly by passing in a set time and holding the process
 * zone at UTC. Checks that a whole alphabet or range turns up rely on samples large enough to make
 * a miss very unlikely.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <set>

#include "utils/rand.h"

namespace {

using utils::Gen;
using utils::Rand;
using utils::Value;

// An empty string passes, as it holds nothing outside the alphabet, so callers check the length
// separately.
bool OnlyOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(GenUuid, IsVersion4Canonical) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = Gen.UUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[pos], '-') << u;
    // Index 14 opens the third group and holds the version digit.
    EXPECT_EQ(u[14], '4') << u;
    // Index 19 opens the fourth group; its top two bits are fixed at 10, which leaves the digits
    // 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    std::string hex = u;
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    EXPECT_TRUE(OnlyOf(hex, "0123456789abcdef")) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Runs the body with the process zone set to UTC, then restores it.
class SerialNoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied before setenv runs, because changing the variable may invalidate the
    // pointer from getenv.
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    // Tells an unset zone from one set to an empty text, which saved_ alone could not.
    had_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // Makes the C library read the changed TZ; TearDown needs the same call after it puts the old
    // value back.
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // 2024-03-05 07:08:09 UTC
  std::chrono::system_clock::time_point at_ = std::chrono::system_clock::from_time_t(1709622489);

 private:
  std::string saved_;
  bool had_ = false;
};

// A serial number is the prefix, 14 digits of time, then random digits up to the length.
// "QUEN-JWT-" has 9 characters, so 9 + 14 = 23 and a length of 32 leaves 9 random digits. With
// length 10 and no prefix the time itself is cut, to "2024030507".
TEST_F(SerialNoTest, FixedPartThenRandomDigits) {
  struct Case {
    Value prefix;
    int64_t length;
    std::string fixed;  // the expected start
    size_t random;      // random digits after it
  } cases[] = {
      {Value(""), 24, "20240305070809", 10},
      {Value(nullptr), 24, "20240305070809", 10},
      {Value(""), 10, "2024030507", 0},
      {Value("QUEN-JWT-"), 32, "QUEN-JWT-20240305070809", 9},
      {Value(7), 16, "720240305070809", 1},
      {Value(""), 0, "", 0},
      {Value(""), 40, "20240305070809", 26},  // beyond 18 digits still exact
  };
  for (const auto& c : cases) {
    std::string s = Gen.SerialNo(c.prefix, c.length, at_);
    ASSERT_EQ(s.size(), c.fixed.size() + c.random) << s;
    EXPECT_EQ(s.substr(0, c.fixed.size()), c.fixed);
    EXPECT_TRUE(OnlyOf(s.substr(c.fixed.size()), kDigits)) << s;
  }
  EXPECT_EQ(Gen.SerialNo("", 24).size(), 24u);
}

TEST(RandNumber, DigitsOfTheLength) {
  struct Case {
    // Text that reads as a number counts as one; negative lengths and other text give an empty
    // result.
    Value length;
    size_t want;
  } cases[] = {{Value(6), 6}, {Value("4"), 4}, {Value(0), 0}, {Value(-3), 0}, {Value("x"), 0}};
  for (const auto& c : cases) {
    std::string s = Rand.Number(c.length);
    EXPECT_EQ(s.size(), c.want);
    EXPECT_TRUE(OnlyOf(s, kDigits)) << s;
  }
  // Every digit turns up, leading zeros included.
  std::string many = Rand.Number(5000);
  for (char d : kDigits) EXPECT_NE(many.find(d), std::string::npos) << d;
}

TEST(RandString, AlphabetsAndLengths) {
  std::string s = Rand.String(2000);
  EXPECT_EQ(s.size(), 2000u);
  EXPECT_TRUE(OnlyOf(s, kAlnum));
  // With 2000 draws from 62 characters each is expected about 32 times, so a missing one points to
  // a wrong alphabet and not to chance.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), kAlnum.size());
  std::string ab = Rand.String(200, "ab");
  EXPECT_TRUE(OnlyOf(ab, "ab"));
  EXPECT_EQ(std::set<char>(ab.begin(), ab.end()).size(), 2u);
  EXPECT_EQ(Rand.String(5, ""), "");
  EXPECT_EQ(Rand.String(0), "");
  EXPECT_EQ(Rand.String(-1, "ab"), "");
}

TEST(RandCode, Modes) {
  struct Case {
    std::string_view mode;
    std::string_view alphabet;
  } cases[] = {{"number", kDigits}, {"letter", kLetters}, {"mix", kAlnum}, {"other", kDigits}, {"", kDigits}};
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      std::string code = Rand.Code(6, c.mode);
      ASSERT_EQ(code.size(), 6u);
      EXPECT_TRUE(OnlyOf(code, c.alphabet)) << c.mode << ": " << code;
    }
  }
  EXPECT_TRUE(OnlyOf(Rand.Code(6), kDigits));
  std::string letters;
  for (int i = 0; i < 50; ++i) letters += Rand.Code(6, "letter");
  // These are 300 letters, so finding no capital by chance has odds of about 1 in 2 to the power
  // of 300.
  EXPECT_NE(letters.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
}

// The upper bound is excluded and the bounds may come in either order: 5 and 10 give 5 to 9 both
// ways. Equal bounds return that value.
TEST(RandInt, RangesAndSwaps) {
  struct Case {
    Value max;
    std::optional<Value> min;
    int64_t lo, hi;  // inclusive bounds of the result
  } cases[] = {
      {Value(5), std::nullopt, 0, 4}, {Value(5), Value(10), 5, 9}, {Value(10), Value(5), 5, 9},
      {Value(5), Value(5), 5, 5},     {Value(0), std::nullopt, 0, 0}, {Value("3"), Value(-3), -3, 2},
  };
  for (const auto& c : cases) {
    std::set<int64_t> seen;
    for (int i = 0; i < 300; ++i) {
      int64_t v = c.min ? Rand.Int(c.max, *c.min) : Rand.Int(c.max);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    // The widest range here, -3 to 2, has 6 values, so 300 draws should meet them all; a smaller
    // count means an end is never reached.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.hi - c.lo + 1));
  }
  // The whole 64-bit span neither overflows nor reaches the excluded top.
  const int64_t top = std::numeric_limits<int64_t>::max();
  // The distance between these bounds is 2^64 - 1, which does not fit in int64_t and has to be
  // worked out unsigned.
  for (int i = 0; i < 100; ++i) EXPECT_LT(Rand.Int(top, std::numeric_limits<int64_t>::min()), top);
}

TEST(SecureRandomSource, WorksAsAGenerator) {
  // No number lies below 0, so this bound needs an answer of its own, which is 0.
  EXPECT_EQ(utils::SecureRandom::Below(0), 0u);
  EXPECT_EQ(utils::SecureRandom::Below(1), 0u);
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  auto shuffled = v;
  std::shuffle(shuffled.begin(), shuffled.end(), utils::SecureRandom{});
  EXPECT_TRUE(std::is_permutation(v.begin(), v.end(), shuffled.begin()));
  EXPECT_NE(v, shuffled);  // 1 in 50! to fail
}

}  // namespace
