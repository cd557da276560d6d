/*
 * Hashes passwords with bcrypt through the Password object and checks them again, with the hash
 * whole, relabelled or deliberately damaged. Create returns its error beside the result, while
 * Verify answers only true or false, so a malformed hash or an over-long password has to come out
 * as a plain mismatch.
 */
#include <gtest/gtest.h>

#include "utils/password.h"

namespace {

using utils::Password;

TEST(PasswordBcrypt, CreateThenVerify) {
  auto made = Password.Create("s3cret-密码");
  ASSERT_TRUE(made.error.ok()) << made.error.message();
  ASSERT_EQ(made.result.size(), 60u);
  // The first 7 of the 60 characters hold the variant and the two-digit cost; 22 characters of
  // salt and 31 of digest follow.
  EXPECT_EQ(made.result.substr(0, 7), "$2a$04$");
  EXPECT_TRUE(Password.Verify(made.result, "s3cret-密码"));
  EXPECT_FALSE(Password.Verify(made.result, "s3cret-密码x"));
  EXPECT_FALSE(Password.Verify(made.result, ""));
  // A fresh salt every time.
  EXPECT_NE(Password.Create("same").result, Password.Create("same").result);
  // Loose values verify by their text.
  auto num = Password.Create("123456");
  EXPECT_TRUE(Password.Verify(utils::Value(num.result.c_str()), utils::Value(123456)));
}

TEST(PasswordBcrypt, SeventyTwoByteLimit) {
  const std::string max(72, 'p');
  auto ok = Password.Create(max);
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_TRUE(Password.Verify(ok.result, max));
  // Longer passwords are refused, not silently cut: bcrypt ignores bytes past 72.
  auto refused = Password.Create(max + "q");
  EXPECT_FALSE(refused.error.ok());
  EXPECT_TRUE(refused.result.empty());
  EXPECT_FALSE(Password.Verify(ok.result, max + "q"));
  // The explicit length 5 keeps the zero byte inside the string; built from the bare literal it
  // would end at "ab".
  auto nul = Password.Create(std::string("ab\0cd", 5));
  EXPECT_FALSE(nul.error.ok());
  // A password cut at its zero byte would equal "ab" and match this hash.
  EXPECT_FALSE(Password.Verify(Password.Create("ab").result, std::string("ab\0cd", 5)));
}

TEST(PasswordBcrypt, AcceptsEveryBcryptPrefix) {
  auto made = Password.Create("hello");
  ASSERT_TRUE(made.error.ok()) << made.error.message();
  for (char v : {'a', 'b', 'y'}) {
    std::string h = made.result;
    // Index 2 is the variant letter; cost, salt and digest stay the same.
    h[2] = v;
    EXPECT_TRUE(Password.Verify(h, "hello")) << h;
  }
  // Known hash from another bcrypt implementation: "U*U" at cost 5.
  EXPECT_TRUE(Password.Verify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
}

TEST(PasswordBcrypt, MalformedHashesAreFalse) {
  const std::string good = Password.Create("pw").result;
  std::string badChar = good;
  // Index 30 lies in the digest, since prefix and salt fill 0 to 28.
  badChar[30] = '!';
  std::string highCost = good;
  // Together the two digits turn cost 04 into 32, one above bcrypt's highest cost of 31.
  highCost[4] = '3';
  highCost[5] = '2';
  for (const std::string& h :
       {std::string(), std::string("*0"), std::string("$2a$"), good.substr(0, 59), good + "x",
        std::string("$1$abcdefgh$abcdefghijklmnopqrstuv"), badChar, highCost,
        std::string("$2x$") + good.substr(4), std::string("$2a$03$") + good.substr(7),
        std::string(60, '$')}) {
    EXPECT_FALSE(Password.Verify(h, "pw")) << h;
  }
}

}  // namespace
