// The whole /api/ chain on an engine in this process, over an SQLite main database and the file
// cache: who may call which route, what a failed token check does, the signature and API-key
// switches, and who may set the stored site address.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/checks.h"
#include "api/control/test.h"
#include "api/meta.h"
#include "api/route.h"
#include "api/token.h"
#include "cache/model_fixture.h"
#include "cache/users.h"
#include "core/comm.h"
#include "model/api_keys.h"
#include "utils/cipher.h"
#include "utils/hash.h"

namespace {

using cachetest::kNow;

// Who called, and whether as a manager.
void Who(server::Context& ctx) {
  api::Json(ctx, utils::Map{{"uid", api::User(ctx).Id}, {"manage", api::Manage(ctx)}}, "ok", 200);
}

// A controller with one route of each access type; each answers Who.
class Demo final : public api::API {
 public:
  api::Routes GenRoute() const override {
    return {"demo",
            "演示 API",
            {{.verb = "GET", .key = "common", .access = api::kCommon, .handler = Who},
             {.verb = "GET", .key = "login", .access = api::kLogin, .handler = Who},
             {.verb = "GET", .key = "default", .access = api::kGranted, .handler = Who}},
            {}};
  }
};
const Demo kDemo;

// Routes mounted once sign-ins were made, as a start stores the rules of its routes in the
// background while the first callers sign in.
class Late final : public api::API {
 public:
  api::Routes GenRoute() const override {
    return {"late",
            "后来的 API",
            {{.verb = "GET", .key = "login", .access = api::kLogin, .handler = Who},
             {.verb = "GET", .key = "default", .access = api::kGranted, .handler = Who}},
            {}};
  }
};
const Late kLate;

// The random-image route, the one the API-key check lets through.
class Files final : public api::API {
 public:
  api::Routes GenRoute() const override {
    return {"file", "文件 API", {{.verb = "GET", .key = "rand", .access = api::kCommon,
                                .handler = [](server::Context& ctx) {
                                   api::Json(ctx, utils::Value(nullptr), "ok", 200);
                                 }}}, {}};
  }
};
const Files kFiles;

class Chain : public cachetest::CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // in the settings file too: a write of the file (the stored site address) reads it back
    core::Env.Update([](core::types::EnvConfig& c) {
      c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      c.Crypt.Jwt.Expired = 3600;
      return true;
    });
    ASSERT_TRUE(api::Route(engine_, {&kDemo, &kFiles, &control::Test}).ok());
    Settle();
    ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
    Settle();
    manager_ = AddUser(1, "normal");
    user_ = AddUser(2, "normal");
  }

  model::Users AddUser(int64_t id, const std::string& status) {
    model::Users u;
    u.Id = id;
    u.Account = "user" + std::to_string(id);
    u.Password = "$2a$04$hash-of-user-" + std::to_string(id);
    u.Status = status;
    u.SignInTime = kNow - 100;
    return Insert(u);
  }

  // A signed token carrying the claims the user's record expects (or others).
  std::string TokenOf(const model::Users& u, int64_t sign_in_time = 0, std::string hash = "") {
    core::types::JwtData d;
    d.Uid = u.Id;
    d.Hash = hash.empty() ? utils::Hash.Sum32(u.Password) : hash;
    d.Status = u.Status;
    d.SignInTime = sign_in_time ? sign_in_time : u.SignInTime;
    d.Expired = kNow + 3600;
    return core::Comm.JwtCreate(d).Value;
  }

  std::unique_ptr<server::Context> Call(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                                        std::string method = "GET") {
    server::Request r;
    r.method = std::move(method);
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    bool host = false;
    for (auto& [k, v] : headers) {
      if (k == "Host") {
        r.host = v;
        host = true;
      }
      r.headers.Add(k, v);
    }
    if (!host) {
      r.host = "site.test";
      r.headers.Add("Host", "site.test");
    }
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    Settle();
    return ctx;
  }
  // The request Call makes, started as an I/O thread starts it: whether it was answered there,
  // and the context, finished on this thread when it had to move.
  std::pair<bool, std::unique_ptr<server::Context>> Started(const std::string& target,
                                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    server::Request r;
    r.method = "GET";
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.host = "site.test";
    r.headers.Add("Host", "site.test");  // after the others, as Call adds it
    auto ctx = std::make_unique<server::Context>(std::move(r));
    bool on_io = engine_.Start(*ctx);
    if (!on_io) engine_.Finish(*ctx);
    Settle();
    return {on_io, std::move(ctx)};
  }
  static std::string Body(const std::unique_ptr<server::Context>& c) { return c->response().body; }
  static int64_t Code(const std::unique_ptr<server::Context>& c) {
    utils::Value v;
    if (!utils::Json.Parse(c->response().body, v).ok() || !v.is_object()) return -1;
    return utils::cast::Int64(v.get_object().at("code"));
  }
  static std::pair<std::string, std::string> Bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }

  // Changes the payload of a setting row and drops the cached rows.
  void SetSetting(const std::string& no, const std::function<void(utils::Map&)>& change) {
    model::Config row;
    ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", utils::Value(no)).First(row).ok()) << no;
    utils::Map payload = row.Json.is_object() ? row.Json.get_object() : utils::Map{};
    change(payload);
    row.Json = payload;
    ASSERT_TRUE(db::Save(db_, row).ok());
    c_->Tags({"config"}).Delete();
  }

  server::Engine engine_;
  model::Users manager_, user_;
};

// The chain and the test routes need nothing but memory once the setting rows, rules and
// sign-ins they read are held: the request is answered where it started, byte for byte as on a
// worker. A route whose handler may block, or a chain whose rows were just dropped, moves once.
TEST_P(Chain, AnsweredWhereItStartedWhileMemoryHoldsWhatItNeeds) {
  auto signed_in = Bearer(TokenOf(user_));
  struct Case {
    const char* target;
    bool signed_in;
    bool on_io;
  } cases[] = {
      {"/api/test", false, true},
      {"/api/test/request?a=1", true, true},
      {"/api/test/request", false, false},  // refused after a read of the route's stored rule
      {"/api/demo/common", false, false},  // its handler may block
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.signed_in) h.push_back(signed_in);
    // the reads that fill the memos store their results in the background; the next fill holds
    std::string whole = Body(Call(c.target, h));
    ASSERT_EQ(Body(Call(c.target, h)), whole) << c.target;
    auto [on_io, ctx] = Started(c.target, h);
    EXPECT_EQ(on_io, c.on_io) << c.target;
    EXPECT_EQ(Body(ctx), whole) << c.target;

    SetSetting("SYSTEM_SAFETY_API", [](utils::Map&) {});  // drops the held rows
    auto [cold_on_io, cold] = Started(c.target, h);
    EXPECT_FALSE(cold_on_io) << c.target;
    EXPECT_EQ(Body(cold), whole) << c.target;
  }
}

TEST_P(Chain, WhoMayCallWhichRoute) {
  // a member of a group granted the "default" route, without the manager right
  auto member = AddUser(3, "normal");
  model::AuthGroup g;
  g.Name = "readers";
  g.Uids = "|3|";
  g.Rules = "|" + std::to_string(model::AuthRules::GenHash("GET", "/api/demo/default")) + "|";
  Insert(g);
  c_->Tags({"auth-group"}).Delete();

  struct Case {
    const char* who;
    std::string token;
    const char* route;
    std::string body;
  };
  std::string anon_login = R"({"code":401,"data":null,"msg":"请先登录！"})";
  std::string denied = R"({"code":403,"data":null,"msg":"无权限！"})";
  std::vector<Case> cases = {
      {"anonymous", "", "common", R"({"msg":"ok","code":200,"data":{"uid":0,"manage":false}})"},
      {"anonymous", "", "login", anon_login},
      {"anonymous", "", "default", denied},
      {"user", TokenOf(user_), "common", R"({"msg":"ok","code":200,"data":{"uid":2,"manage":false}})"},
      {"user", TokenOf(user_), "login", R"({"msg":"ok","code":200,"data":{"uid":2,"manage":false}})"},
      {"user", TokenOf(user_), "default", denied},
      {"member", TokenOf(member), "default", R"({"msg":"ok","code":200,"data":{"uid":3,"manage":false}})"},
      {"manager", TokenOf(manager_), "common", R"({"msg":"ok","code":200,"data":{"uid":1,"manage":true}})"},
      {"manager", TokenOf(manager_), "login", R"({"msg":"ok","code":200,"data":{"uid":1,"manage":true}})"},
      {"manager", TokenOf(manager_), "default", R"({"msg":"ok","code":200,"data":{"uid":1,"manage":true}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.token.empty()) h.push_back(Bearer(c.token));
    auto r = Call(std::string("/api/demo/") + c.route, h);
    EXPECT_EQ(Body(r), c.body) << c.who << " " << c.route;
    EXPECT_EQ(r->response().headers.Get("Set-Cookie"), "") << c.who << " " << c.route;
  }
  // the echo of the test routes
  auto echo = Call("/api/test/request?id=5", {Bearer(TokenOf(user_)), {"X-Twice", "1"}, {"x-twice", "2"}}, "DELETE");
  utils::Value v;
  ASSERT_TRUE(utils::Json.Parse(Body(echo), v).ok()) << Body(echo);
  EXPECT_EQ(v.at("data").at("method"), "DELETE");
  EXPECT_EQ(utils::Json.Encode(v.at("data").at("params")), R"({"id":"5"})");
  EXPECT_EQ(v.at("data").at("headers").at("X-Twice"), "1");
  EXPECT_EQ(v.at("data").at("headers").at("Host"), "site.test");
}

// The echo is written as text: it must read as the encoding of the map of it, the first value
// of each header name (canonical case) in arrival order, whatever the names and values hold.
TEST_P(Chain, TheEchoIsTheEncodingOfItsMap) {
  auto canonical = [](std::string name) {
    bool upper = true;
    for (auto& c : name) {
      c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    return name;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 40; ++i) many.emplace_back("x-h" + std::to_string(i), "v" + std::to_string(i));
  many.emplace_back("X-H3", "late duplicate of an early name");
  many.emplace_back("x-H39", "late duplicate of a late name");
  many.emplace_back("x-new", "after the long list");
  struct Case {
    const char* name;
    bool host_header;  // HTTP/1.1 sends one; HTTP/2 names the host in :authority only
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target, body;
  };
  const Case cases[] = {
      {"http2", false, {{"user-agent", "h2load"}, {"x-twice", "1"}, {"X-TWICE", "2"}}, "/api/test/request?k=v", ""},
      {"escapes", true,
       {{"X-Quote", "a\"b\\c<d>&e"}, {"X-Bytes", "\xff\xfe ok \xe2\x80\xa8"}, {"x-quote", "dropped"}, {"content-type", "application/json"}},
       "/api/test/request?q=%3Cx%3E&id=5", R"({"n":1.5,"list":[1,"two",{"k":null}],"id":3})"},
      {"many", false, many, "/api/test/request?a=1", ""},
  };
  for (const auto& c : cases) {
    server::Request r;
    r.method = c.body.empty() ? "GET" : "POST";
    r.SetTarget(c.target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    r.host = "site.test";
    r.headers.Add("Authorization", "Bearer " + TokenOf(user_));
    if (c.host_header) r.headers.Add("Host", "site.test");
    for (auto& [k, v] : c.headers) r.headers.Add(k, v);
    r.body = c.body;
    const server::Request sent = r;
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    Settle();
    utils::Map headers;
    if (!sent.headers.Has("Host")) headers["Host"] = sent.host;
    for (const auto& [k, v] : sent.headers.entries())
      if (!headers.contains(canonical(std::string(k)))) headers[canonical(std::string(k))] = v;
    utils::Map echo{{"method", sent.method}, {"params", ctx->params}, {"headers", std::move(headers)}};
    std::string want = R"({"msg":"数据请求成功！","code":200,"data":)" + utils::Json.Encode(utils::Value(std::move(echo))) + "}";
    EXPECT_EQ(Body(ctx), want) << c.name;
    EXPECT_FALSE(ctx->params.empty()) << c.name;  // the parameters did reach the echo
  }
}

TEST_P(Chain, AFailedTokenCheckOnACommonRouteLeavesTheCallerAnonymous) {
  // issued before the password changed: the hash in the token is not the stored one's
  std::string stale = TokenOf(user_, 0, "12345");
  auto common = Call("/api/demo/common", {Bearer(stale)});
  EXPECT_EQ(Body(common), R"({"msg":"ok","code":200,"data":{"uid":0,"manage":false}})");
  ASSERT_NE(api::FindMeta(*common), nullptr);
  EXPECT_EQ(api::FindMeta(*common)->user, nullptr);
  for (const auto& r : api::Auth(*common).Apis) EXPECT_EQ(r.Type, "common") << r.Route;
  // a manager's stale token does not keep the manager right either
  auto mgr = Call("/api/demo/common", {Bearer(TokenOf(manager_, 0, "1"))});
  EXPECT_EQ(Body(mgr), R"({"msg":"ok","code":200,"data":{"uid":0,"manage":false}})");

  // elsewhere: 401, and the cookie is expired with the domain it was set with
  auto login = Call("/api/demo/login", {Bearer(stale), {"Host", "site.test:8080"}});
  EXPECT_EQ(Body(login), R"({"msg":"您的账号在别处登录，请重新登录！","code":401,"data":null})");
  EXPECT_EQ(login->response().headers.Get("Set-Cookie"), "QUEN_LOGIN_TOKEN=; Path=/; Domain=site.test; Max-Age=0");
  EXPECT_EQ(Code(Call("/api/demo/default", {Bearer(stale)})), 401);

  // a token that does not verify at all is nobody's, everywhere
  auto forged = TokenOf(user_);
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Body(Call("/api/demo/login", {Bearer(forged)})), R"({"code":401,"data":null,"msg":"请先登录！"})");
  EXPECT_EQ(Body(Call("/api/demo/common", {Bearer(forged)})), R"({"msg":"ok","code":200,"data":{"uid":0,"manage":false}})");
}

TEST_P(Chain, ABannedAccountIsRefusedEverywhere) {
  auto banned = AddUser(4, "banned");
  for (const char* route : {"common", "login"}) {
    auto r = Call(std::string("/api/demo/") + route, {Bearer(TokenOf(banned))});
    EXPECT_EQ(Body(r), R"({"msg":"您的账号已被封禁！","code":403,"data":null})") << route;
    EXPECT_EQ(r->response().headers.Get("Set-Cookie"), "QUEN_LOGIN_TOKEN=; Path=/; Domain=site.test; Max-Age=0");
  }
}

TEST_P(Chain, SingleSignInEndsEarlierSignIns) {
  // the record holds the latest sign-in; a token of an earlier one differs only in that time
  std::string earlier = TokenOf(user_, kNow - 5000);
  EXPECT_EQ(Code(Call("/api/demo/login", {Bearer(earlier)})), 200);
  SetSetting("SIGN_IN_UP", [](utils::Map& p) { p["sign_in"] = utils::Map{{"unique", true}}; });
  auto r = Call("/api/demo/login", {Bearer(earlier)});
  EXPECT_EQ(Body(r), R"({"msg":"您的账号在别处登录，请重新登录！","code":401,"data":null})");
  EXPECT_EQ(Code(Call("/api/demo/login", {Bearer(TokenOf(user_))})), 200);
}

TEST_P(Chain, TokenNumbersAndTheTokenCookie) {
  cache::SignInInfo info;
  ASSERT_TRUE(cache::Users.GetSignInInfo(user_.Id, info).ok());
  Settle();
  ASSERT_EQ(info.User.Id, user_.Id);
  cache::TokenResp token;
  token.No = "0123456789abcdef0123456789abcdef0123";
  token.Value = TokenOf(user_);
  token.Expired = kNow + 3600;
  auto signin = Call("/api/demo/common", {{"Host", "[::1]:2000"}});
  api::Func.SetToken(*signin, true, token, info);
  Settle();
  EXPECT_EQ(signin->response().headers.Get("Set-Cookie"),
            "QUEN_LOGIN_TOKEN=" + token.Value + "; Path=/; Domain=[::1]; Max-Age=3600; HttpOnly; SameSite=Lax");

  EXPECT_EQ(Body(Call("/api/demo/login", {Bearer(token.No)})), R"({"msg":"ok","code":200,"data":{"uid":2,"manage":false}})");
  EXPECT_EQ(Body(Call("/api/demo/login", {{"Cookie", "QUEN_LOGIN_TOKEN=" + token.Value}})),
            R"({"msg":"ok","code":200,"data":{"uid":2,"manage":false}})");
  // an unknown number is nobody's
  EXPECT_EQ(Code(Call("/api/demo/login", {Bearer("ffffffff-ffff-ffff-ffff-ffffffffffff")})), 401);
  // a record whose kept token no longer verifies (the signing key changed) is refused
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Crypt.Jwt.Key = "QUEN-JWT-OTHERKEY-0123456789abc"; });
  EXPECT_EQ(Body(Call("/api/demo/login", {Bearer(token.No)})),
            R"({"msg":"您的账号在别处登录，请重新登录！","code":401,"data":null})");
  EXPECT_EQ(Body(Call("/api/demo/common", {Bearer(token.No)})), R"({"msg":"ok","code":200,"data":{"uid":0,"manage":false}})");
}

// A sign-in is judged by the rules and groups as they are stored, not as they were when its
// record was made: rules stored after it (a later mount), a group written without ending
// anybody's sign-in, and a write made by another process, which drops nothing in this one.
TEST_P(Chain, RightsFollowTheStoredRulesAndGroups) {
  const std::string user = TokenOf(user_), manager = TokenOf(manager_);
  const std::string number = "0123456789abcdef0123456789abcdef0123";
  cache::SignInInfo info;
  ASSERT_TRUE(cache::Users.GetSignInInfo(user_.Id, info).ok());
  info.Token = {number, user, kNow + 3600};
  cache::Users.StoreSignIn(info);
  for (const auto& t : {user, manager, number}) ASSERT_EQ(Code(Call("/api/demo/login", {Bearer(t)})), 200) << t;

  const std::string as_user = R"({"msg":"ok","code":200,"data":{"uid":2,"manage":false}})";
  const std::string denied = R"({"code":403,"data":null,"msg":"无权限！"})";
  ASSERT_TRUE(api::Route(engine_, {&kLate}).ok());
  Settle();
  ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
  EXPECT_EQ(Body(Call("/api/late/login", {Bearer(user)})), as_user);
  EXPECT_EQ(Body(Call("/api/late/login", {Bearer(number)})), as_user);
  EXPECT_EQ(Body(Call("/api/late/default", {Bearer(manager)})), R"({"msg":"ok","code":200,"data":{"uid":1,"manage":true}})");
  EXPECT_EQ(Body(Call("/api/late/default", {Bearer(user)})), denied);

  model::AuthGroup g;
  g.Name = "late readers";
  g.Uids = "|2|";
  g.Rules = "|" + std::to_string(model::AuthRules::GenHash("GET", "/api/late/default")) + "|";
  g = Insert(g);
  c_->Tags({"auth-group"}).Delete();  // as the group's writers drop it
  for (const auto& t : {user, number}) EXPECT_EQ(Body(Call("/api/late/default", {Bearer(t)})), as_user) << t;

  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", utils::Value(g.Id)).Update("uids", utils::Value("")).ok());
  const auto written = std::chrono::steady_clock::now();
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - written < std::chrono::seconds(5)) {
    refused = Body(Call("/api/late/default", {Bearer(user)})) == denied;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused) << "a member removed elsewhere keeps the group's right";
  EXPECT_EQ(Body(Call("/api/late/default", {Bearer(number)})), denied);
}

TEST_P(Chain, AnEmptyRuleTableRefusesEveryone) {
  Empty<model::AuthRules>();
  c_->Tags({"auth-rules"}).Delete();
  std::string denied = R"({"code":403,"data":null,"msg":"无权限！"})";
  for (const char* route : {"/api/demo/common", "/api/demo/login", "/api/test", "/api/test/request"}) {
    EXPECT_EQ(Body(Call(route)), denied) << route;
    EXPECT_EQ(Body(Call(route, {Bearer(TokenOf(user_))})), denied) << route;
  }
}

TEST_P(Chain, SignatureHeaders) {
  EXPECT_EQ(Code(Call("/api/test")), 200);
  SetSetting("SYSTEM_SAFETY_API", [](utils::Map& p) { p["sign"] = true; });
  std::string stub = utils::ToUpper(utils::Hash.Md5("a=1"));
  std::string helios = utils::Base64.Encode("0123456789abcdef0123456789ABCDEF");
  std::string now = std::to_string(kNow);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string msg;
  } cases[] = {
      {{}, "X-Ss-Stub 缺失"},
      {{{"X-Ss-Stub", "abc"}}, "X-Ss-Stub 必须是32位大写字母和数字"},
      {{{"X-Ss-Stub", std::string(32, 'A')}}, "X-Ss-Stub 数据篡改"},
      {{{"X-Ss-Stub", stub}}, "X-Khronos 缺失"},
      {{{"X-Ss-Stub", stub}, {"X-Khronos", std::to_string(kNow - 601)}}, "X-Khronos 已过期"},
      {{{"X-Ss-Stub", stub}, {"X-Khronos", now}}, "X-Helios 缺失"},
      {{{"X-Ss-Stub", stub}, {"X-Khronos", now}, {"X-Helios", helios}}, "X-Medusa 缺失"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Body(Call("/api/test?a=1", c.headers)), R"({"msg":")" + c.msg + R"(","code":400,"data":null})") << c.msg;
  }
  auto ok = Call("/api/test?a=1", {{"X-Ss-Stub", stub}, {"X-Khronos", now}, {"X-Helios", helios}, {"X-Medusa", "m"}});
  EXPECT_EQ(Code(ok), 200) << Body(ok);
}

TEST_P(Chain, ApiKeys) {
  SetSetting("SYSTEM_SAFETY_API", [](utils::Map& p) { p["key"] = true; });
  model::ApiKeys k;
  k.Value_ = "key-0123456789";
  Insert(k);
  EXPECT_EQ(Body(Call("/api/test")), R"({"msg":"您开启了API KEY，但未在请求配置中设置API KEY！","code":403,"data":null})");
  EXPECT_EQ(Body(Call("/api/test", {{"X-Api-Key", "key-012345678"}})), R"({"msg":"API KEY配置有误！","code":403,"data":null})");
  EXPECT_EQ(Body(Call("/api/test", {{"X-Api-Key", "key-0123456789x"}})), R"({"msg":"API KEY配置有误！","code":403,"data":null})");
  EXPECT_EQ(Code(Call("/api/test", {{"X-Api-Key", "key-0123456789"}})), 200);
  EXPECT_EQ(Code(Call("/api/file/rand")), 200);
}

// A read of the database that fails inside the chain answers a failure, never "sign in first",
// "no rights" or an anonymous reply; once the table is back the same request passes.
TEST_P(Chain, FailedReadsAnswerAFailure) {
  SetSetting("SYSTEM_SAFETY_API", [](utils::Map& p) { p["key"] = true; });
  model::ApiKeys k;
  k.Value_ = "key-0123456789";
  Insert(k);
  const std::string msg_first = R"({"msg":"数据读取失败！","code":500,"data":null})";
  const std::string code_first = R"({"code":500,"msg":"数据读取失败！","data":null})";
  struct Case {
    const char* name;
    std::string table;
    bool signed_in;
    const char* route;
    std::string body;
  };
  const Case cases[] = {
      {"sign-in record", model::Users{}.TableName(), true, "login", msg_first},
      {"rights of the user", model::AuthGroup{}.TableName(), true, "login", msg_first},
      {"rights of nobody", model::AuthRules{}.TableName(), false, "common", msg_first},
      {"ip list", model::Ips{}.TableName(), false, "common", code_first},
      {"api keys", model::ApiKeys{}.TableName(), true, "login", msg_first},
  };
  const auto& q = db_.dialect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h{{"X-Api-Key", "key-0123456789"}};
    if (c.signed_in) h.push_back(Bearer(TokenOf(user_)));
    ASSERT_TRUE(EmptyCache());
    ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(c.table) + " RENAME TO " + q.Quote(c.table + "_away")).ok());
    EXPECT_EQ(Body(Call(std::string("/api/demo/") + c.route, h)), c.body);
    ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(c.table + "_away") + " RENAME TO " + q.Quote(c.table)).ok());
    auto r = Call(std::string("/api/demo/") + c.route, h);
    EXPECT_EQ(Code(r), 200) << Body(r);
  }
}

TEST_P(Chain, OnlyAManagerSetsTheStoredSiteAddress) {
  auto stored = [&] {
    Settle();
    return core::Env.Get().Storage.Local.Domain;
  };
  std::string before = stored();
  Call("/api/demo/common", {{"Host", "evil.example"}});
  Call("/api/demo/login", {{"Host", "evil.example"}, Bearer(TokenOf(user_))});
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(c_->Get("domain").is_null());
  Call("/api/demo/common", {{"Host", "good.example:8080"}, Bearer(TokenOf(manager_))});
  EXPECT_EQ(stored(), "http://good.example:8080");
  EXPECT_EQ(c_->Get("domain"), "http://good.example:8080");
}

TEST_P(Chain, AllowedHostsDecideTheStoredSiteAddress) {
  core::Env.AllowedHosts = {"good.example"};
  auto bad = Call("/api/test", {{"Host", "evil.example"}});
  EXPECT_EQ(Body(bad), R"({"msg":"请求的主机名不被允许！","code":400,"data":null})");
  Settle();
  EXPECT_NE(core::Env.Get().Storage.Local.Domain, "http://evil.example");
  EXPECT_EQ(Code(Call("/api/test", {{"Host", "GOOD.example:8080"}})), 200);
  Settle();
  EXPECT_EQ(core::Env.Get().Storage.Local.Domain, "http://GOOD.example:8080");
  core::Env.AllowedHosts.clear();
}

[[maybe_unused]] auto* const g_background_end = ::testing::AddGlobalTestEnvironment(new modeltest::BackgroundEnd);

INSTANTIATE_TEST_SUITE_P(SQLite, Chain, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);

}  // namespace
