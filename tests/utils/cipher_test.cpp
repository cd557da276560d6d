/*
 * Checks the Base64 codec and AES in CBC mode against known vectors, by round trips and with
 * damaged input. AES(key, iv) gives a request object: Encrypt returns the raw ciphertext in Byte
 * and its Base64 form in Text, and Decrypt takes that Base64 text back. Faults are reported
 * through the Error of the result, including a bad key or IV, which shows up when Encrypt or
 * Decrypt is called. After a fault both outputs must be empty.
 */
#include <gtest/gtest.h>

#include "utils/cipher.h"

namespace {

using utils::AES;
using utils::Base64;

// Reads two digits at a time, so "2b7e" becomes the bytes 0x2b and 0x7e. An odd last digit is
// ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string kKey16 = "0123456789ABCDEF";
const std::string kIv = "FEDCBA9876543210";

TEST(Base64Codec, Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64.Encode(c.plain), c.encoded);
    std::string out;
    EXPECT_TRUE(Base64.Decode(c.encoded, out).ok()) << c.encoded;
    EXPECT_EQ(out, c.plain);
  }
}

TEST(Base64Codec, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v=", "=Zm9", "Zg==Zg==", "Zm9v!", "Zm 9v",
                               "Zm9vY", "Zm9v-_=="}) {
    // Starts out filled so that the check below proves a failed Decode clears it.
    std::string out = "stale";
    utils::Error e = Base64.Decode(bad, out);
    EXPECT_FALSE(e.ok()) << bad;
    EXPECT_TRUE(out.empty()) << bad;
    EXPECT_EQ(e.message().rfind("illegal base64 data at input byte ", 0), 0u) << e.message();
  }
  std::string out;
  EXPECT_TRUE(Base64.Decode("Zm9v\r\nYmFy", out).ok());  // line breaks are skipped
  EXPECT_EQ(out, "foobar");
}

TEST(Base64Codec, UrlFormHasNoPadding) {
  // These bits split into the indexes 62, 63 and 60. The first two are where the alphabets differ:
  // "+/" in the standard one, "-_" in the URL one.
  const std::string bytes("\xfb\xff", 2);
  EXPECT_EQ(Base64.Encode(bytes), "+/8=");
  EXPECT_EQ(Base64.UrlEncode(bytes), "-_8");
  std::string out;
  EXPECT_TRUE(Base64.UrlDecode("-_8", out).ok());
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(Base64.UrlDecode("-_8=", out).ok());
  EXPECT_FALSE(Base64.UrlDecode("+/8", out).ok());
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64.UrlDecode("A", out).ok());
}

TEST(AesCbc, MatchesTheNistVector) {
  // SP 800-38A F.2.1, first block; PKCS#7 adds a second, all-padding block.
  auto aes = AES(Unhex("2b7e151628aed2a6abf7158809cf4f3c"), Unhex("000102030405060708090a0b0c0d0e0f"));
  auto r = aes.Encrypt(Unhex("6bc1bee22e409f96e93d7e117393172a"));
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  ASSERT_EQ(r.Byte.size(), 32u);
  // Only the first block is compared, since the published vector has no padding block.
  EXPECT_EQ(r.Byte.substr(0, 16), Unhex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(r.Text, Base64.Encode(r.Byte));
}

TEST(AesCbc, RoundTripsEveryKeySizeAndLength) {
  // The three lengths select AES-128, AES-192 and AES-256.
  for (size_t keyLen : {16u, 24u, 32u}) {
    auto aes = AES(std::string(keyLen, 'k'), kIv);
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
      std::string text(n, 'x');
      if (n > 0) text[0] = '\0';  // raw bytes survive, NUL included
      auto enc = aes.Encrypt(text);
      ASSERT_TRUE(enc.Error.ok()) << enc.Error.message();
      // Padding adds 1 to 16 bytes, so 15 bytes give 16 but 16 bytes give 32. In Base64 those
      // become 24 and 44 characters.
      EXPECT_EQ(enc.Byte.size(), (n / 16 + 1) * 16) << n;
      EXPECT_EQ(enc.Text.size(), (enc.Byte.size() + 2) / 3 * 4);
      auto dec = aes.Decrypt(enc.Text);
      ASSERT_TRUE(dec.Error.ok()) << dec.Error.message();
      EXPECT_EQ(dec.Text, text);
      EXPECT_EQ(dec.Byte, text);
    }
  }
  auto empty = AES(kKey16, kIv).Encrypt("");
  EXPECT_EQ(empty.Byte.size(), 16u);
  EXPECT_EQ(empty.Text.size(), 24u);
}

TEST(AesCbc, LooseArgumentsAreTheirText) {
  auto a = AES(utils::Value(kKey16.c_str()), kIv);
  // The number is encrypted as its decimal digits, and decrypting gives text, not a number.
  auto enc = a.Encrypt(utils::Value(12345));
  auto dec = a.Decrypt(enc.Text);
  EXPECT_EQ(dec.Text, "12345");
}

// A ciphertext whose single block decrypts to `block`: the first block of its encryption.
std::string SingleBlock(const utils::AESRequest& aes, const std::string& block) {
  // The block must be exactly 16 bytes. In CBC the first ciphertext block depends only on the key,
  // the IV and the first plaintext block, so cutting off the padding block leaves valid ciphertext
  // whose own last bytes are then read as padding.
  auto enc = aes.Encrypt(block);
  return Base64.Encode(enc.Byte.substr(0, 16));
}

TEST(AesCbc, EveryFaultIsAnError) {
  const auto aes = AES(kKey16, kIv);
  // Fourteen bytes leave room for two more, which each padding case picks for itself.
  std::string body(14, 'a');
  struct Case {
    std::string name;
    utils::AESRequest aes;
    std::string input;
    std::string want;  // prefix of the error text
    bool encrypt = false;
  } cases[] = {
      {"short key encrypt", AES(std::string(15, 'k'), kIv), "hi", "invalid key size 15", true},
      {"short key decrypt", AES(std::string(15, 'k'), kIv), aes.Encrypt("hi").Text,
       "invalid key size 15"},
      {"short iv encrypt", AES(kKey16, "short"), "hi", "IV length", true},
      {"short iv decrypt", AES(kKey16, "short"), aes.Encrypt("hi").Text, "IV length"},
      {"empty", aes, "", "empty ciphertext"},
      {"not base64", aes, "not base64!", "illegal base64 data"},
      {"24 bytes", aes, Base64.Encode(std::string(24, 'z')), "invalid ciphertext"},
      {"pad byte 0", aes, SingleBlock(aes, body + "a" + std::string(1, '\0')), "invalid padding"},
      {"pad byte 17", aes, SingleBlock(aes, body + "a\x11"), "invalid padding"},
      {"pad bytes differ", aes, SingleBlock(aes, body + "\x01\x02"), "invalid padding"},
  };
  // The decrypt rows with a short key or IV use ciphertext made with good ones, so only the key or
  // IV can be at fault. In the padding rows, 0 and 17 lie outside the range 1 to 16, and a last
  // byte of 2 needs the byte before it to be 2 as well.
  for (const auto& c : cases) {
    auto r = c.encrypt ? c.aes.Encrypt(c.input) : c.aes.Decrypt(c.input);
    ASSERT_FALSE(r.Error.ok()) << c.name;
    EXPECT_EQ(r.Error.message().rfind(c.want, 0), 0u) << c.name << ": " << r.Error.message();
    EXPECT_TRUE(r.Byte.empty()) << c.name;
    EXPECT_TRUE(r.Text.empty()) << c.name;
  }
  // A well-formed single pad byte is removed.
  auto ok = aes.Decrypt(SingleBlock(aes, body + "b\x01"));
  ASSERT_TRUE(ok.Error.ok()) << ok.Error.message();
  EXPECT_EQ(ok.Text, body + "b");
}

TEST(AesCbc, WrongKeyNeverReadsOutOfBounds) {
  // Decrypting with another key yields garbage padding: an error or some text, never a crash.
  const auto enc = AES(kKey16, kIv).Encrypt(std::string(40, 'q'));
  int refused = 0;
  for (char k = 'a'; k <= 'z'; ++k) {
    // Each key repeats one lower-case letter, so none of the 26 equals kKey16.
    auto r = AES(std::string(16, k), kIv).Decrypt(enc.Text);
    if (!r.Error.ok()) {
      ++refused;
      EXPECT_TRUE(r.Text.empty());
    }
  }
  // Random last blocks rarely end in valid PKCS#7 padding.
  EXPECT_GE(refused, 20);
}

}  // namespace
