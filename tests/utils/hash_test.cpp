/*
 * Checks the hash helpers against published vectors and fixes how they treat loose values, lengths
 * and unequal texts. Sum32 and Token accept values other than text and hash their text form, which
 * is why numbers are compared with their string spelling.
 */
#include <gtest/gtest.h>

#include "utils/hash.h"

namespace {

using utils::Hash;
using utils::Value;

TEST(HashSum32, KnownVectors) {
  // Empty input returns the FNV basis itself. For "a", basis times prime modulo 2^32 is
  // 0x050C5D1F, and XOR with 0x61 gives 0x050C5D7E = 84696446.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "2166136261"},
      {"abc", "1134309195"},
      {"[GET]/api/config/take", "2401110209"},
      {"a", "84696446"},  // FNV-1 of one byte: (basis * prime) ^ 'a'
  };
  for (const auto& c : cases) EXPECT_EQ(Hash.Sum32(c.in), c.want) << c.in;
}

TEST(HashSum32, IsFnv1NotFnv1a) {
  // FNV-1a of "a" is 3826002220; FNV-1 multiplies first.
  EXPECT_NE(Hash.Sum32("a"), "3826002220");
  EXPECT_EQ(Hash.Fnv1("abc"), 1134309195u);
}

TEST(HashSum32, LooseValuesHashTheirText) {
  EXPECT_EQ(Hash.Sum32(123), Hash.Sum32("123"));
  EXPECT_EQ(Hash.Sum32(Value(true)), Hash.Sum32("true"));
  // Null hashes like empty text, not like the word "null".
  EXPECT_EQ(Hash.Sum32(Value(nullptr)), Hash.Sum32(""));
  EXPECT_EQ(Hash.Sum32(std::string("abc")), "1134309195");
}

TEST(HashToken, CutsTheMd5Digest) {
  const std::string md5abc = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    int64_t length;
    // The length counts hex digits from the front. Above 32 the whole digest is returned without
    // padding, and zero or less gives an empty text.
    std::string want;
  } cases[] = {{16, md5abc.substr(0, 16)}, {32, md5abc}, {64, md5abc}, {0, ""}, {-1, ""}, {1, "9"}};
  for (const auto& c : cases) EXPECT_EQ(Hash.Token("abc", c.length), c.want) << c.length;
  EXPECT_EQ(Hash.Token(Value(123), 32), Hash.Md5("123"));
}

TEST(HashDigests, KnownVectors) {
  EXPECT_EQ(Hash.Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hash.Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hash.Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hash.Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hash.Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashHmac, Rfc4231Vectors) {
  // Test cases 1 and 2 of RFC 4231.
  EXPECT_EQ(Hash.HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hash.HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The raw digest has 32 bytes; its hex form doubles that to 64, even with an empty key and
  // message.
  EXPECT_EQ(Hash.HmacSha256("Jefe", "what do ya want for nothing?").size(), 32u);
  EXPECT_EQ(Hash.HmacSha256Hex("", "").size(), 64u);
}

TEST(HashNumber, DigitsOfTheLength) {
  // The length may be an integer, numeric text or a double. Only the count and kind of characters
  // are checked, since no particular digits are promised.
  for (Value len : {Value(6), Value("6"), Value(6.0)}) {
    auto s = Hash.Number(len);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
  }
  EXPECT_EQ(Hash.Number(0), "");
  EXPECT_EQ(Hash.Number(-2), "");
  // Text that is not a number acts like length 0.
  EXPECT_EQ(Hash.Number("x"), "");
}

TEST(HashEqual, ComparesWholeTexts) {
  EXPECT_TRUE(Hash.Equal("abc", "abc"));
  EXPECT_FALSE(Hash.Equal("abc", "abd"));
  EXPECT_FALSE(Hash.Equal("abc", "ab"));
  EXPECT_TRUE(Hash.Equal("", ""));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(Hash.Hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
