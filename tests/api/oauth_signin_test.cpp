// QQ sign-in through the whole /api/ chain on each engine, against the provider double: the
// switch, starting a flow as JSON or as a redirect, the browser cookie a flow is bound to, the
// callback that binds the account before it answers, the redirects it follows, and `take`.
#include <gtest/gtest.h>

#include "api/control/oauth.h"
#include "api/controller_fixture.h"
#include "core/env.h"
#include "model/oauth.h"
#include "service/oauth_fake.h"
#include "utils/curl.h"

namespace {

using utils::Value;

struct Reply {
  int status = 0;
  std::string location, cookie;
  Value body;
};

class OAuthApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::OAuth, "oauth", {});
    if (HasFatalFailure()) return;
    ApiCache(false);
    peer_ = std::make_unique<testfake::FakePeer>([this](const testfake::Request& r) { return qq_.Handle(r); });
    Provider(true);
    core::Env.ProxyPrivate.store(true);
  }
  void TearDown() override {
    core::Env.ProxyPrivate.store(false);
    peer_.reset();
    ControllerTest::TearDown();
  }
  void Provider(bool open) {
    std::string url = peer_->Url();
    core::Env.Update([open, url](core::types::EnvConfig& c) {
      c.OAuth.QQ.Open = open;
      c.OAuth.QQ.AppId = "101";
      c.OAuth.QQ.AppKey = "APP-SECRET";
      c.OAuth.QQ.BaseUrl = url;
      return true;
    });
  }
  // One GET with the browser's cookie (when given); status, Location, the flow cookie set and
  // the envelope when the answer is one.
  Reply Get(const std::string& target, const std::string& cookie = "", const std::string& ip = "203.0.113.9") {
    server::Request r;
    r.method = "GET";
    r.SetTarget(target);
    r.remote_addr = ip + ":5000";
    r.remote_ip = ip;
    r.host = "site.test";
    r.headers.Add("Host", "site.test");
    if (!cookie.empty()) r.headers.Add("Cookie", std::string(control::OAuthClass::kCookie) + "=" + cookie);
    server::Context ctx(std::move(r));
    engine_.Serve(ctx);
    Settle();
    Reply out;
    out.status = ctx.response().status;
    out.location = std::string(ctx.response().headers.Get("Location"));
    std::string set(ctx.response().headers.Get("Set-Cookie"));
    std::string prefix = std::string(control::OAuthClass::kCookie) + "=";
    if (set.starts_with(prefix)) {
      out.cookie = set.substr(prefix.size(), set.find(';') - prefix.size());
      EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
      EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;
    }
    if (out.location.empty()) EXPECT_TRUE(utils::Json.Parse(ctx.response().body, out.body).ok()) << ctx.response().body;
    return out;
  }
  // A started flow: its state and the browser's cookie.
  std::pair<std::string, std::string> Start(const std::string& redirect = "") {
    auto r = Get("/api/oauth/sign-in?isJson=true&redirect=" + redirect);
    EXPECT_EQ(Code(r.body), 200) << utils::Json.Encode(r.body);
    if (Code(r.body) != 200) return {};
    return {utils::cast::String(r.body.at("data").at("uuid")), r.cookie};
  }
  int64_t Users() {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::Users>(db_).Count(n).ok());
    return n;
  }

  testfake::FakeQQ qq_;
  std::unique_ptr<testfake::FakePeer> peer_;
};

TEST_P(OAuthApi, SwitchedOffAndBadRequests) {
  Provider(false);
  for (const char* t : {"/api/oauth/sign-in", "/api/oauth/qq", "/api/oauth/qq?code=1&state=2"}) {
    auto r = Get(t);
    EXPECT_EQ(Code(r.body), 400) << t;
    EXPECT_EQ(Msg(r.body), "QQ授权登录未开启！") << t;
  }
  EXPECT_EQ(Code(Get("/api/oauth/take?uuid=1").body), 400);
  Provider(true);
  EXPECT_EQ(Code(Get("/api/oauth/sign-in?scene=wechat").body), 400);
  auto no_state = Get("/api/oauth/qq?code=C");
  EXPECT_EQ(Code(no_state.body), 400);
  EXPECT_EQ(Msg(no_state.body), "What are you 哝撒咧？");
}

TEST_P(OAuthApi, StartsAsJsonOrAsARedirect) {
  auto json = Get("/api/oauth/sign-in?isJson=true");
  ASSERT_EQ(Code(json.body), 200);
  EXPECT_EQ(Msg(json.body), "OK！");
  std::string uuid = utils::cast::String(json.body.at("data").at("uuid"));
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789"), std::string::npos) << uuid;
  std::string url = utils::cast::String(json.body.at("data").at("url"));
  EXPECT_TRUE(url.starts_with(peer_->Url("/oauth2.0/authorize?"))) << url;
  EXPECT_NE(url.find("state=" + uuid), std::string::npos);
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2Fsite.test%2Fapi%2Foauth%2Fqq"), std::string::npos) << url;
  EXPECT_EQ(json.cookie.size(), 32u);

  auto redirect = Get("/api/oauth/qq");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_TRUE(redirect.location.starts_with(peer_->Url("/oauth2.0/authorize?"))) << redirect.location;
  // a browser that has the cookie keeps it for its next flow
  auto next = Get("/api/oauth/sign-in?isJson=true", json.cookie);
  EXPECT_EQ(next.cookie, json.cookie);
}

TEST_P(OAuthApi, TheFlowBelongsToTheBrowserThatStartedIt) {
  auto [state, cookie] = Start("%2Fhome");
  ASSERT_FALSE(state.empty());
  auto waiting = Get("/api/oauth/take?uuid=" + state, cookie);
  EXPECT_EQ(Code(waiting.body), 202);
  EXPECT_EQ(Msg(waiting.body), "等待授权！");
  // another browser: an unknown state everywhere
  EXPECT_EQ(Msg(Get("/api/oauth/qq?code=C&state=" + state).body), "What are you 哝撒咧？");
  EXPECT_EQ(Msg(Get("/api/oauth/qq?code=C&state=" + state, std::string(32, 'a')).body), "What are you 哝撒咧？");
  int64_t before = Users();
  EXPECT_EQ(Users(), before);

  auto back = Get("/api/oauth/qq?code=C&state=" + state, cookie);
  ASSERT_EQ(back.status, 302) << utils::Json.Encode(back.body);
  EXPECT_EQ(back.location, "/home?uuid=" + state);
  EXPECT_EQ(Users(), before + 1);
  // a completed state cannot be completed again, with another account
  qq_.token.Body = R"({"access_token":"TOKEN-2","expires_in":"7776000","openid":"OPEN-2"})";
  EXPECT_EQ(Msg(Get("/api/oauth/qq?code=E&state=" + state, cookie).body), "What are you 哝撒咧？");
  qq_.token.Body = R"({"access_token":"TOKEN-1","expires_in":"7776000","openid":"OPEN-1"})";
  EXPECT_EQ(Users(), before + 1);
  EXPECT_EQ(Msg(Get("/api/oauth/take?uuid=" + state).body), "登录状态已过期！");
  auto taken = Get("/api/oauth/take?uuid=" + state, cookie);
  ASSERT_EQ(Code(taken.body), 200) << utils::Json.Encode(taken.body);
  EXPECT_EQ(Msg(taken.body), "登录成功！");
  const auto& user = taken.body.at("data").at("user");
  EXPECT_EQ(user.at("nickname"), "Alice");
  EXPECT_EQ(user.at("source"), "qq");
  EXPECT_EQ(user.at("password"), "not-set");
  // {user, token: its text, expired, auth}
  std::vector<std::string> keys;
  for (const auto& kv : taken.body.at("data").get_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "token", "expired", "auth"}));
  const auto& token = taken.body.at("data").at("token");
  ASSERT_TRUE(token.is_string()) << utils::Json.Encode(token);
  EXPECT_GT(token.get_string().size(), 36u);
  EXPECT_GT(utils::cast::Int64(taken.body.at("data").at("expired")), cachetest::kNow);
  // the flow signs in once: a second take of the state, by the same browser, is too late
  auto twice = Get("/api/oauth/take?uuid=" + state, cookie);
  EXPECT_EQ(Code(twice.body), 400);
  EXPECT_EQ(Msg(twice.body), "登录状态已过期！");
  int64_t uid = utils::cast::Int64(user.at("id"));

  // a second sign-in of the same account signs the same user in
  auto [again, cookie2] = Start();
  auto answered = Get("/api/oauth/qq?code=D&state=" + again, cookie2);
  EXPECT_EQ(Code(answered.body), 200);
  EXPECT_EQ(answered.body.at("data").at("row").at("nickname"), "Alice");
  EXPECT_EQ(Users(), before + 1);
  auto second = Get("/api/oauth/take?uuid=" + again, cookie2);
  ASSERT_EQ(Code(second.body), 200);
  EXPECT_EQ(utils::cast::Int64(second.body.at("data").at("user").at("id")), uid);
  std::vector<model::Oauth> bindings;
  ASSERT_TRUE(db::Query<model::Oauth>(db_).Find(bindings).ok());
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].Openid, "OPEN-1");
  EXPECT_EQ(bindings[0].Uid, uid);

  // a banned account is refused, a gone one has no sign-in (each in a flow of its own)
  auto completed = [&] {
    auto [s, c] = Start();
    EXPECT_EQ(Code(Get("/api/oauth/qq?code=F&state=" + s, c).body), 200);
    return std::pair{s, c};
  };
  auto [banned, cookie3] = completed();
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(uid)).Update("status", Value("ban")).ok());
  EXPECT_EQ(Code(Get("/api/oauth/take?uuid=" + banned, cookie3).body), 403);
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(uid)).Update("status", Value("normal")).ok());
  auto [gone, cookie4] = completed();
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(uid)).Delete().ok());
  EXPECT_EQ(Msg(Get("/api/oauth/take?uuid=" + gone, cookie4).body), "登录状态已过期！");
}

// A QQ account whose user is in the trash keeps its binding, so a restore brings its sign-in
// back; once the user is deleted for good, its next sign-in drops the binding and signs up anew.
TEST_P(OAuthApi, ABindingOutlivesTheTrashButNotTheDeletion) {
  auto sign_in = [&]() -> Value {
    auto [state, cookie] = Start();
    auto back = Get("/api/oauth/qq?code=C&state=" + state, cookie);
    EXPECT_EQ(Code(back.body), 200) << utils::Json.Encode(back.body);
    return Get("/api/oauth/take?uuid=" + state, cookie).body;
  };
  auto first = sign_in();
  ASSERT_EQ(Code(first), 200) << utils::Json.Encode(first);
  int64_t uid = utils::cast::Int64(first.at("data").at("user").at("id"));
  int64_t users = Users();

  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(uid)).Delete().ok());  // the trash
  EXPECT_EQ(Msg(sign_in()), "登录状态已过期！");
  EXPECT_EQ(Users(), users - 1) << "no new account while the old one is in the trash";
  ASSERT_TRUE(db::Query<model::Users>(db_).Unscoped().Eq("id", Value(uid)).Update("delete_time", Value(0)).ok());
  auto restored = sign_in();
  ASSERT_EQ(Code(restored), 200) << utils::Json.Encode(restored);
  EXPECT_EQ(utils::cast::Int64(restored.at("data").at("user").at("id")), uid);

  ASSERT_TRUE(db::Query<model::Users>(db_).Unscoped().Eq("id", Value(uid)).Delete().ok());  // for good
  auto anew = sign_in();
  ASSERT_EQ(Code(anew), 200) << utils::Json.Encode(anew);
  int64_t fresh = utils::cast::Int64(anew.at("data").at("user").at("id"));
  EXPECT_NE(fresh, uid);
  EXPECT_EQ(anew.at("data").at("user").at("source"), "qq");
  EXPECT_EQ(Users(), users);
  std::vector<model::Oauth> bindings;
  ASSERT_TRUE(db::Query<model::Oauth>(db_).Unscoped().Find(bindings).ok());
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].Openid, "OPEN-1");
  EXPECT_EQ(bindings[0].Uid, fresh);
}

// Every start leaves a state in the shared cache for its lifetime: one address holds a bounded
// number of them, whatever cookie it sends; other addresses are not concerned.
TEST_P(OAuthApi, OneAddressStartsABoundedNumberOfFlows) {
  for (int i = 0; i < 20; ++i) {
    auto r = Get("/api/oauth/sign-in?isJson=true", i % 2 ? "" : std::string(32, 'b'), "198.51.100.7");
    ASSERT_EQ(Code(r.body), 200) << i << " " << utils::Json.Encode(r.body);
  }
  for (const char* t : {"/api/oauth/sign-in?isJson=true", "/api/oauth/qq"}) {
    auto refused = Get(t, "", "198.51.100.7");
    EXPECT_EQ(Code(refused.body), 429) << t;
    EXPECT_EQ(Msg(refused.body), "请求过于频繁！") << t;
    EXPECT_TRUE(refused.cookie.empty());
  }
  EXPECT_EQ(Code(Get("/api/oauth/sign-in?isJson=true", "", "198.51.100.8").body), 200);
  // the file cache follows the fixed clock: once the states have ended, the address starts again
  if (GetParam() != db::Engine::SQLite) return;
  core::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(cachetest::kNow + 601)); });
  EXPECT_EQ(Code(Get("/api/oauth/sign-in?isJson=true", "", "198.51.100.7").body), 200);
}

TEST_P(OAuthApi, RedirectsOnlyToThisSite) {
  struct Case {
    const char* redirect;  // as sent in the query
    const char* location;  // before the uuid; "" answers JSON
  } cases[] = {
      {"%2Fa%3Fx%3D1", "/a?x=1&"},
      {"%2Fb", "/b?"},
      {"%2F%2Fx", ""},
      {"%2F%5Cx", ""},
      {"http%3A%2F%2Fevil.test%2Fp", ""},
      {"http%3A%2F%2Fsite.test.evil%2Fp", ""},
      {"http%3A%2F%2Fsite.test%2Fp", "http://site.test/p?"},
  };
  for (const auto& c : cases) {
    auto [state, cookie] = Start(c.redirect);
    auto back = Get("/api/oauth/qq?code=C&state=" + state, cookie);
    if (*c.location == 0) {
      EXPECT_EQ(back.status, 200) << c.redirect << " " << back.location;
      EXPECT_EQ(Code(back.body), 200) << c.redirect;
    } else {
      EXPECT_EQ(back.status, 302) << c.redirect;
      EXPECT_EQ(back.location, std::string(c.location) + "uuid=" + state) << c.redirect;
    }
  }
}

TEST_P(OAuthApi, ProviderFailuresAndPrivateAddresses) {
  qq_.info.Body = R"({"ret":1002,"msg":"请先登录"})";
  auto [state, cookie] = Start();
  auto r = Get("/api/oauth/qq?code=C&state=" + state, cookie);
  EXPECT_EQ(Code(r.body), 400);
  EXPECT_EQ(Msg(r.body), "请先登录");
  // the provider's address is loopback: refused unless .env allows private addresses
  core::Env.ProxyPrivate.store(false);
  bool allowed = utils::CurlClass::PrivateAllowed();
  utils::CurlClass::AllowPrivate(false);
  auto [s2, c2] = Start();
  auto refused = Get("/api/oauth/qq?code=C&state=" + s2, c2);
  utils::CurlClass::AllowPrivate(allowed);
  EXPECT_EQ(Code(refused.body), 400);
  EXPECT_TRUE(peer_->Requests().size() <= 2u);
}

CACHE_ENGINES(OAuthApi);

}  // namespace
