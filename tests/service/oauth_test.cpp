/*
 * Checks the QQ sign-in driver against a loopback peer that plays the provider. Settings are saved
 * to `core::Env` and picked up by `OAuthInst.Watcher()`, and `NewOAuth` then hands out a driver
 * built from them, so a test has to save before it asks for a driver. From there Code() builds the
 * authorize address, AccessToken() trades a code for a token, and Quick() does that trade and goes
 * on to fetch the profile. The tests look at both ends: what the driver returns and which requests
 * the peer received.
 */
#include "service/oauth.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/fixture.h"
#include "service/oauth_fake.h"
#include "utils/curl.h"

namespace {

using namespace service;
using testfake::FakePeer;
using testfake::FakeQQ;
using testfake::Reply;
using testfake::Request;

// The caller's own target type for Quick, which fills it from the profile answer. A value that
// does not fit a field's type, such as text for Ret, makes the call fail.
struct Profile {
  int64_t Ret = 0;
  std::string Msg;
  std::string Nickname;
  static const utils::Record& Describe() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const auto r = utils::Record::Make<Profile>("Profile",
        UTILS_FIELD(Profile, Ret),
        UTILS_FIELD(Profile, Msg),
        UTILS_FIELD(Profile, Nickname));
    return r;
  }
};

class OAuthTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    utils::CurlClass::AllowPrivate(true);
  }
  // Edits a copy of the settings, saves it, then runs the watcher step by hand so that the next
  // NewOAuth sees the new values at once.
  static void SaveQQ(const std::string& base_url, const std::string& hash = "") {
    auto c = core::Env.Get();
    c.OAuth.QQ.AppId = "101";
    c.OAuth.QQ.AppKey = "APP-SECRET";
    c.OAuth.QQ.BaseUrl = base_url;
    c.OAuth.Hash = hash;
    core::Env.Save(c);
    OAuthInst.Watcher();
  }
  // A driver with a complete body. The tests below look for CODE-1 and the callback in what is
  // sent, so changing these values means changing those checks too.
  static std::shared_ptr<OAuthQQClass> Driver() {
    auto d = std::dynamic_pointer_cast<OAuthQQClass>(NewOAuth("qq"));
    d->SetBody({.Code = "CODE-1", .UUID = "state-1", .Callback = "https://site.example/cb", .Redirect = "", .Scope = "get_user_info"});
    return d;
  }
};

TEST_F(OAuthTest, EveryModeGivesAQQDriverOfItsOwnFromTheLiveSettings) {
  SaveQQ("http://qq.example");
  // The mode does not select anything here: "wechat" and the empty string also yield a QQ driver.
  for (utils::Value mode : {utils::Value("qq"), utils::Value("QQ"), utils::Value("wechat"), utils::Value("")}) {
    auto d = NewOAuth(mode);
    auto qq = std::dynamic_pointer_cast<OAuthQQClass>(d);
    ASSERT_TRUE(qq);
    // The shared `OAuth` pointer follows the driver created last.
    EXPECT_EQ(OAuth.Load(), d);
    EXPECT_EQ(qq->Config.AppId, "101");
    EXPECT_EQ(qq->Config.AppKey, "APP-SECRET");
    EXPECT_EQ(qq->Config.BaseUrl, "http://qq.example");
    EXPECT_TRUE(qq->Body.Code.empty());
  }
  // Two calls give two objects, so setting the body for one sign-in cannot disturb another.
  EXPECT_NE(NewOAuth("qq"), NewOAuth("qq"));
  SaveQQ("");
  // An empty base address falls back to the provider's public one.
  EXPECT_EQ(std::dynamic_pointer_cast<OAuthQQClass>(NewOAuth("qq"))->Config.BaseUrl, "https://graph.qq.com");
}

TEST_F(OAuthTest, CodeEncodesOnlyTheCallback) {
  SaveQQ("http://qq.example");
  auto d = Driver();
  d->SetBody({.Code = "", .UUID = "u-1", .Callback = "http://a.example:80/cb?x=1 y", .Redirect = "/home", .Scope = ""});
  std::string url = d->Code();
  const std::string prefix = "http://qq.example/oauth2.0/authorize?";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // A set, because the order of the query items does not matter. The comparison is still complete:
  // an item too many, such as one for Redirect, would fail it.
  std::set<std::string> items;
  std::string q = url.substr(prefix.size());
  // The `<=` lets an empty item after a trailing `&` be seen. After the last item p becomes size +
  // 1, which ends the loop.
  for (size_t p = 0; p <= q.size();) {
    size_t e = q.find('&', p);
    if (e == std::string::npos) e = q.size();
    items.insert(q.substr(p, e - p));
    p = e + 1;
  }
  // An empty scope is still sent as "scope=". In the callback the colon, slashes and question mark
  // are percent-encoded and the space becomes "+".
  std::set<std::string> want = {"response_type=code", "state=u-1", "scope=", "client_id=101",
                                "redirect_uri=http%3A%2F%2Fa.example%3A80%2Fcb%3Fx%3D1+y"};
  EXPECT_EQ(items, want);

  // A state or scope cannot add query items of its own.
  d->SetBody({.Code = "", .UUID = "a&client_id=evil", .Callback = "", .Redirect = "", .Scope = "get_user_info,list"});
  url = d->Code();
  EXPECT_NE(url.find("state=a%26client_id%3Devil"), std::string::npos) << url;
  // The comma separating scopes stays readable; only characters that would break the query are
  // encoded.
  EXPECT_NE(url.find("scope=get_user_info,list"), std::string::npos) << url;
}

TEST_F(OAuthTest, AccessTokenSendsTheBodyCodeOrTheGivenOne) {
  FakeQQ qq;
  FakePeer peer([&](const Request& r) { return qq.Handle(r); });
  SaveQQ(peer.Url());
  auto d = Driver();
  // Without an argument the code from the body is used; a given value replaces it, and a number is
  // turned into text.
  struct Case {
    std::optional<utils::Value> arg;
    std::string sent;
  } cases[] = {{std::nullopt, "CODE-1"}, {utils::Value("CODE-2"), "CODE-2"}, {utils::Value(42), "42"}};
  // The same peer serves all the cases, one request each, so n picks out the request that belongs
  // to the current case.
  size_t n = 0;
  for (const auto& c : cases) {
    OAuthAccessTokenQQ tok;
    auto r = d->AccessToken(tok, c.arg);
    ASSERT_TRUE(r.Error.ok()) << r.Error.message();
    EXPECT_EQ(tok.AccessToken, "TOKEN-1");
    EXPECT_EQ(tok.ExpiresIn, "7776000");
    EXPECT_EQ(tok.OpenId, "OPEN-1");
    // The answer comes back in three forms: the typed token, the decoded Json and the untouched
    // text in Byte.
    EXPECT_EQ(utils::cast::String(r.Json["openid"]), "OPEN-1");
    EXPECT_EQ(r.Byte, qq.token.Body);
    auto rq = peer.Requests().at(n++);
    EXPECT_EQ(rq.Method, "GET");
    std::map<std::string, std::string> want = {
        {"fmt", "json"},       {"need_openid", "1"}, {"code", c.sent},
        {"client_id", "101"},  {"grant_type", "authorization_code"},
        {"redirect_uri", "https://site.example/cb"}, {"client_secret", "APP-SECRET"}};
    for (const auto& [k, v] : want) {
      bool found = false;
      // Param alone cannot tell a missing item from an empty one, hence the separate flag.
      EXPECT_EQ(rq.Param(k, &found), v) << k;
      EXPECT_TRUE(found) << k;
    }
    // A code passed as an argument is also stored in the body, so it replaces the earlier one for
    // later calls on this driver.
    EXPECT_EQ(d->Body.Code, c.sent);
  }
}

TEST_F(OAuthTest, QuickTurnsTheCodeIntoTheProfile) {
  FakeQQ qq;
  FakePeer peer([&](const Request& r) { return qq.Handle(r); });
  SaveQQ(peer.Url());
  Profile p;
  auto r = Driver()->Quick(p);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(p.Nickname, "Alice");
  EXPECT_EQ(r.OpenId, "OPEN-1");
  EXPECT_EQ(utils::cast::String(r.Json["nickname"]), "Alice");
  EXPECT_EQ(r.Byte, qq.info.Body);
  auto reqs = peer.Requests();
  // Exactly two requests, token first, since the profile request needs the access token and openid
  // taken from the first answer.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Path, "/user/get_user_info");
  EXPECT_EQ(reqs[1].Param("access_token"), "TOKEN-1");
  EXPECT_EQ(reqs[1].Param("openid"), "OPEN-1");
  // The profile endpoint takes the application id under a different name than the token endpoint,
  // which calls it client_id.
  EXPECT_EQ(reqs[1].Param("oauth_consumer_key"), "101");
  EXPECT_EQ(reqs[1].Param("fmt"), "json");
}

TEST_F(OAuthTest, ProviderErrorsReachTheCallerAsAnswers) {
  // Separates a refusal by the provider, which arrives as ordinary data in the profile's Msg, from
  // an answer that cannot be decoded into the expected types, which is an Error.
  struct Case {
    const char* name;
    std::string token_body;
    std::string info_body;
    bool want_error;
    std::string want_msg;
  } cases[] = {
      // The JSONP form the provider uses for token failures: no error here, empty token.
      {"jsonp token error", "callback( {\"error\":100019,\"error_description\":\"code to access token error\"} );\n",
       R"({"ret":-1,"msg":"client request's parameters are invalid, invalid openid"})", false,
       "client request's parameters are invalid, invalid openid"},
      {"token without openid", R"({"access_token":"T","expires_in":"1"})", R"({"ret":1002,"msg":"请先登录"})", false,
       "请先登录"},
      {"number where text is expected", R"({"access_token":123,"openid":"O"})", "{}", true, ""},
      {"token not json", "<html>", "{}", true, ""},
      {"profile not fitting", R"({"access_token":"T","openid":"O"})", R"({"ret":"zero"})", true, ""},
  };
  for (const auto& c : cases) {
    FakeQQ qq;
    qq.token.Body = c.token_body;
    qq.info.Body = c.info_body;
    FakePeer peer([&](const Request& r) { return qq.Handle(r); });
    SaveQQ(peer.Url());
    Profile p;
    auto r = Driver()->Quick(p);
    EXPECT_EQ(!r.Error.ok(), c.want_error) << c.name << ": " << r.Error.message();
    if (c.want_error) {
      // On an error nothing partial is handed out, even when the token step had already produced
      // an openid, as in the last case.
      EXPECT_TRUE(r.Json.empty() && r.Byte.empty() && r.OpenId.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(p.Msg, c.want_msg) << c.name;
    EXPECT_EQ(r.OpenId, "") << c.name;
    auto reqs = peer.Requests();
    // A refused token does not stop Quick: the profile request still goes out with an empty
    // openid, and its message is what the caller sees.
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].Param("openid"), "") << c.name;
  }

  // The JSONP token answer itself decodes to the provider's error members.
  FakeQQ qq;
  qq.token.Body = "callback( {\"error\":100019,\"error_description\":\"bad code\"} );";
  FakePeer peer([&](const Request& r) { return qq.Handle(r); });
  SaveQQ(peer.Url());
  OAuthAccessTokenQQ tok;
  auto r = Driver()->AccessToken(tok);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(utils::cast::String(r.Json["error_description"]), "bad code");
  // Json is read from inside the callback wrapper, while Byte keeps the wrapper as it was
  // received.
  EXPECT_EQ(r.Byte, qq.token.Body);
  EXPECT_TRUE(tok.AccessToken.empty());
}

TEST_F(OAuthTest, AFailingProfileRequestIsTheErrorAndSecretsStayOut) {
  FakeQQ qq;
  // Only the profile step fails; the token step still succeeds, so a real token is in play when
  // the error is formed.
  qq.info.Drop = true;
  FakePeer peer([&](const Request& r) { return qq.Handle(r); });
  SaveQQ(peer.Url());
  Profile p;
  auto r = Driver()->Quick(p);
  ASSERT_FALSE(r.Error.ok());
  EXPECT_TRUE(r.Json.empty());
  EXPECT_TRUE(r.Byte.empty());
  EXPECT_TRUE(r.OpenId.empty());
  // The token travels in the query of the failed request, so an error quoting the whole address
  // would expose it.
  EXPECT_EQ(r.Error.message().find("TOKEN-1"), std::string::npos) << r.Error.message();

  // A peer that is not there: the error names the address, never the application key.
  int port = 0;
  // Listening and closing again yields a port number with no listener behind it, so the connection
  // is refused.
  int fd = testfake::Listen(port);
  ::close(fd);
  SaveQQ("http://127.0.0.1:" + std::to_string(port));
  OAuthAccessTokenQQ tok;
  auto t = Driver()->AccessToken(tok);
  ASSERT_FALSE(t.Error.ok());
  EXPECT_EQ(t.Error.message().find("APP-SECRET"), std::string::npos) << t.Error.message();
  // The one-time code sits in the same query as the application key and must be kept out of the
  // message as well.
  EXPECT_EQ(t.Error.message().find("CODE-1"), std::string::npos) << t.Error.message();
}

TEST_F(OAuthTest, WatcherTakesTheLiveSectionAndRemembersANewHash) {
  SaveQQ("http://one.example", "h1");
  OAuthInst.Init();
  EXPECT_EQ(OAuthInst.Hash(), "h1");
  // Same hash: the live settings still follow the file.
  SaveQQ("http://two.example", "h1");
  EXPECT_EQ(OAuthInst.Hash(), "h1");
  EXPECT_EQ(std::dynamic_pointer_cast<OAuthQQClass>(NewOAuth("qq"))->Config.BaseUrl, "http://two.example");
  SaveQQ("http://three.example", "h2");
  // The remembered hash moves only when the saved one differs; the settings are taken over in both
  // cases, as the base addresses show.
  EXPECT_EQ(OAuthInst.Hash(), "h2");
  EXPECT_EQ(std::dynamic_pointer_cast<OAuthQQClass>(NewOAuth("qq"))->Config.BaseUrl, "http://three.example");
}

}  // namespace
