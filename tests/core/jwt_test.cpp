/*
 * Checks how login tokens are created, verified, compared with expected claims and logged when
 * bad. The setup fixes the clock and the signing key, which makes everything but a token's random
 * id predictable. Tokens come from core::Comm.JwtCreate or are built by hand with OpenSSL, then go
 * through core::Jwt().Parse or Comm.JwtCheck. Tests move time with FixClock and change the key or
 * lifetime with Env.Adopt, so the order of these calls decides what a token is judged against.
 */
#include "core/comm.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sstream>

#include "utils/cipher.h"
#include "core/jwt.h"
#include "fixture.h"

namespace {

class JwtTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    FixClock(1'700'000'000);
    core::Env.Adopt([](core::types::EnvConfig& c) {
      c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      // Zero stands for "not set" and gives the default lifetime of 604800 seconds, which several
      // expected values below rely on.
      c.Crypt.Jwt.Expired = 0;
    });
  }
  // Decodes one dot-separated part, counted from 0. For "h.c.s" and i = 1, the start lands after
  // the first dot and the end on the second, giving "c". The token must hold at least i dots.
  static std::string Part(const std::string& token, int i) {
    size_t a = 0;
    for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
    size_t b = token.find('.', a);
    std::string out;
    EXPECT_TRUE(utils::Base64.UrlDecode(token.substr(a, b == std::string::npos ? std::string::npos : b - a), out).ok());
    return out;
  }
  // Signs whatever it is given, without using the code under test. The header's algorithm name and
  // the digest in md are independent, so a header can claim one thing while the signature is made
  // another way.
  static std::string Sign(const std::string& header, const std::string& claims, const std::string& key,
                          const char* md) {
    // The signature covers the encoded text with its dot, not the raw JSON.
    std::string s = utils::Base64.UrlEncode(header) + "." + utils::Base64.UrlEncode(claims);
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(s.data()), s.size(), buf, &len);
    return s + "." + utils::Base64.UrlEncode(std::string(reinterpret_cast<char*>(buf), len));
  }
  // Signed in 1000 seconds before the fixed clock; the end, 1700604800, is the clock plus 604800.
  core::types::JwtData data{7, "123456", "normal", 1'699'999'000, 1'700'604'800};
};

TEST_F(JwtTest, CreateThenParse) {
  auto res = core::Comm.JwtCreate(data);
  ASSERT_TRUE(res.Error.ok()) << res.Error.message();
  EXPECT_EQ(res.No.size(), 36u);
  EXPECT_EQ(Part(res.Value, 0), R"({"alg":"HS256","typ":"JWT"})");
  // the claims a client reads, then the token's own random id (16 bytes, base64url)
  std::string claims = Part(res.Value, 1);
  const std::string read =
      R"({"data":{"uid":7,"hash":"123456","status":"normal","signInTime":1699999000,"expired":1700604800},)"
      R"("iss":"quen","sub":"quen","exp":1700604800,"iat":1700000000,"jti":")";
  // Only the start can be compared as text, since the id after it is random.
  EXPECT_EQ(claims.substr(0, read.size()), read);
  std::string jti = claims.substr(read.size());
  // 16 bytes are 128 bits, which take 22 base64url characters at 6 bits each without padding. The
  // closing quote and brace make 24.
  ASSERT_EQ(jti.size(), 24u) << claims;
  EXPECT_EQ(jti.substr(22), "\"}");
  std::string id;
  EXPECT_TRUE(utils::Base64.UrlDecode(jti.substr(0, 22), id).ok());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(res.Expired, 1'700'000'000 + 604800);
  core::types::JwtData dest;
  core::JwtRequest r;
  // Parse writes the claims through this pointer, so the target must outlive the call.
  r.Dest = &dest;
  auto p = core::Jwt(r).Parse(utils::Value(res.Value));
  ASSERT_TRUE(p.Error.ok()) << p.Error.message();
  EXPECT_EQ(p.Expired, res.Expired);
  EXPECT_EQ(utils::Json.Encode(dest), utils::Json.Encode(data));
}

// The clock stands still: two tokens of one user and one second still differ, and each parses.
TEST_F(JwtTest, TokensOfOneSecondDiffer) {
  // Issue time, expiry and user data are equal in both, so only the random id can tell them apart.
  auto a = core::Comm.JwtCreate(data), b = core::Comm.JwtCreate(data);
  ASSERT_TRUE(a.Error.ok() && b.Error.ok());
  EXPECT_NE(a.Value, b.Value);
  EXPECT_EQ(a.Expired, b.Expired);
  for (const auto& t : {a.Value, b.Value}) {
    core::types::JwtData dest;
    core::JwtRequest r;
    r.Dest = &dest;
    EXPECT_TRUE(core::Jwt(r).Parse(utils::Value(t)).Error.ok());
    EXPECT_EQ(utils::Json.Encode(dest), utils::Json.Encode(data));
  }
}

TEST_F(JwtTest, RefusedTokens) {
  // The same key as in the setup, so the hand-made tokens below are not refused merely for a wrong
  // key.
  const std::string key = "QUEN-JWT-TESTKEY-0123456789abcd";
  auto good = core::Comm.JwtCreate(data).Value;
  // Expires 100 seconds after the fixed clock, so expiry cannot be the reason for a refusal.
  std::string claims = R"({"data":{"uid":7},"exp":1700000100,"iat":1700000000})";
  std::string tampered = good;
  // Flips one bit in the payload's fifth character: 'Y' becomes 'X', and the decoded "data"
  // becomes "d]ta". That is still valid JSON, so the refusal has to come from the signature.
  tampered[tampered.find('.') + 5] ^= 1;
  std::string sig_changed = good;
  sig_changed.back() = sig_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"other key", core::Jwt({.Key = "another-key-000000"}).Create(data).Value},
      {"payload changed", tampered},
      {"signature changed", sig_changed},
      {"alg none", utils::Base64.UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                       utils::Base64.UrlEncode(claims) + "."},
      {"alg none signed", Sign(R"({"alg":"none","typ":"JWT"})", claims, key, "sha256")},
      {"alg RS256", Sign(R"({"alg":"RS256","typ":"JWT"})", claims, key, "sha256")},
      {"no exp", Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"data":{"uid":7}})", key, "sha256")},
      {"not yet valid", Sign(R"({"alg":"HS256","typ":"JWT"})",
                             R"({"data":{"uid":7},"exp":1700000100,"nbf":1700000050})", key, "sha256")},
      {"garbage", "abc"},
      {"empty", ""},
  };
  // Each token goes through both entry points, so a check made in one path but not in the other
  // would show.
  for (const auto& c : cases) {
    auto p = core::Jwt().Parse(utils::Value(c.token));
    EXPECT_FALSE(p.Error.ok()) << c.name;
    EXPECT_FALSE(core::Comm.JwtCheck(false, c.token, data)) << c.name;
  }
}

TEST_F(JwtTest, OtherHmacAlgorithmsVerify) {
  const std::string key = "QUEN-JWT-TESTKEY-0123456789abcd";
  std::string claims = R"({"data":{"uid":7,"hash":"h"},"exp":1700000100,"iat":1700000000})";
  // Each pair holds the name written in the token's header and OpenSSL's name for the matching
  // digest.
  for (auto [alg, md] : {std::pair{"HS384", "sha384"}, std::pair{"HS512", "sha512"}}) {
    auto t = Sign(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims, key, md);
    auto p = core::Jwt().Parse(utils::Value(t));
    EXPECT_TRUE(p.Error.ok()) << alg;
    // No Dest was given, so the claims are read from the result's own Data.
    EXPECT_EQ(p.Data.Hash, "h");
  }
}

TEST_F(JwtTest, ExpiryFollowsTheClock) {
  // The lifetime is fixed when the token is created: 1700000000 + 60. One second before that it
  // passes and one second after it fails; the exact second is left untested.
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Expired = 60; });
  auto t = core::Comm.JwtCreate(data).Value;
  FixClock(1'700'000'059);
  EXPECT_TRUE(core::Jwt().Parse(utils::Value(t)).Error.ok());
  FixClock(1'700'000'061);
  EXPECT_FALSE(core::Jwt().Parse(utils::Value(t)).Error.ok());
}

// A token that passed once is kept as passed only under the key it passed with.
TEST_F(JwtTest, APassedTokenIsRefusedOnceTheKeyChanges) {
  auto t = core::Comm.JwtCreate(data).Value;
  ASSERT_TRUE(core::Jwt().Parse(utils::Value(t)).Error.ok());
  // The second pass may be answered from the kept result, which is the state the key change below
  // has to overrule.
  ASSERT_TRUE(core::Jwt().Parse(utils::Value(t)).Error.ok());
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key = "QUEN-JWT-OTHERKEY-0123456789abc"; });
  EXPECT_FALSE(core::Jwt().Parse(utils::Value(t)).Error.ok());
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd"; });
  // With the first key back the token passes again, so the refusal in between must not stick to
  // it.
  EXPECT_TRUE(core::Jwt().Parse(utils::Value(t)).Error.ok());
}

TEST_F(JwtTest, FailedParseIsLogged) {
  core::Env.Get();
  core::LogBuilder.Init();
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd"; });
  core::Jwt().Parse(utils::Value("a.b.c"));
  auto text = coretest::ReadFile(core::Log.Current()->error->path());
  EXPECT_NE(text.find("\"msg\":\"JWT解析错误\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"func_name\""), std::string::npos);
}

// A client sending bad tokens in a loop writes one error record a second, not one a request.
TEST_F(JwtTest, BadTokensOfAClientLoggedOncePerSecond) {
  core::Env.Get();
  core::LogBuilder.Init();
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd"; });
  auto parse = [](const char* client, int times) {
    for (int i = 0; i < times; ++i) {
      core::JwtRequest r;
      // The log limit is counted per client, so each call has to name one.
      r.Client = client;
      EXPECT_FALSE(core::Jwt(r).Parse(utils::Value("a.b.c")).Error.ok());
    }
  };
  auto count = [](const std::string& client) {
    core::Log.Flush();
    std::istringstream in(coretest::ReadFile(core::Log.Current()->error->path()));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("JWT解析错误") != std::string::npos && line.find("\"" + client + "\"") != std::string::npos) ++n;
    return n;
  };
  FixClock(1'800'000'000);
  parse("198.51.100.1", 5);
  parse("198.51.100.2", 3);
  EXPECT_EQ(count("198.51.100.1"), 1);
  EXPECT_EQ(count("198.51.100.2"), 1);
  FixClock(1'800'000'001);
  parse("198.51.100.1", 4);
  // Nine bad tokens over two seconds give two records. The other client sent nothing in the second
  // one, so its count stays at 1.
  EXPECT_EQ(count("198.51.100.1"), 2);
  EXPECT_EQ(count("198.51.100.2"), 1);
}

// The first argument selects the strict mode. With false, a different user id and sign-in time are
// accepted, but the hash and the status must still match, so a changed password or a ban ends the
// session. With true, a sign-in time off by one second is enough to refuse.
TEST_F(JwtTest, CheckModes) {
  auto t = core::Comm.JwtCreate(data).Value;
  auto other = data;
  other.Uid = 8;
  other.SignInTime = 5;
  EXPECT_TRUE(core::Comm.JwtCheck(true, t, data));
  EXPECT_FALSE(core::Comm.JwtCheck(true, t, other));
  EXPECT_TRUE(core::Comm.JwtCheck(false, t, other));
  auto pw = data;
  pw.Hash = "999";
  EXPECT_FALSE(core::Comm.JwtCheck(false, t, pw));
  auto banned = data;
  banned.Status = "banned";
  EXPECT_FALSE(core::Comm.JwtCheck(false, t, banned));
  // the expected claims of a sign-in check never carry the token's end
  auto expected = data;
  // Zero differs from the end stored in the token, yet the strict check passes, so this field is
  // not compared.
  expected.Expired = 0;
  EXPECT_TRUE(core::Comm.JwtCheck(true, t, expected));
  auto later = expected;
  later.SignInTime += 1;
  EXPECT_FALSE(core::Comm.JwtCheck(true, t, later));
}

TEST_F(JwtTest, ExpiredSettingAndDefaults) {
  EXPECT_EQ(core::Comm.GetJwtExpired(), 1'700'000'000 + 604800);
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Expired = 86400; });
  EXPECT_EQ(core::Comm.GetJwtExpired(), 1'700'000'000 + 86400);
  auto j = core::Jwt();
  EXPECT_EQ(j.request.Expired, 86400);
  EXPECT_EQ(j.request.Issuer, "quen");
  // An empty key never falls back to a built-in one: a random process key is used.
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key.clear(); });
  auto k = core::Jwt().request.Key;
  EXPECT_EQ(k.size(), 32u);
  // The random key must stay the same for the life of the process, or a token signed by one Jwt
  // object would be refused by the next.
  EXPECT_EQ(core::Jwt().request.Key, k);
}

TEST_F(JwtTest, CryptWatcherTakesTheSectionOver) {
  auto r = core::Env.Get();
  // Takes the current section hash as the baseline that Watcher later compares against, so it has
  // to run before the change is saved.
  core::CryptInst.Init();
  EXPECT_EQ(core::CryptInst.Hash, r.Crypt.Hash);
  // Changes a local copy. Its Crypt.Hash keeps the old value, which is why the last check can use
  // it as the hash from before the save.
  r.Crypt.Jwt.Expired = 120;
  core::Env.Save(r);
  core::CryptInst.Watcher();
  EXPECT_EQ(core::Env.Current().Crypt.Jwt.Expired, 120);
  EXPECT_EQ(core::CryptInst.Hash, core::Env.Get().Crypt.Hash);
  EXPECT_NE(core::CryptInst.Hash, r.Crypt.Hash);
}

}  // namespace
