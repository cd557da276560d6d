// The service-settings routes and the relay on an engine in this process (SQLite, file cache),
// and the connection tests against loopback fakes of the mail server, the SMS providers and the
// object stores, and against the real Redis of scripts/services.sh.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/control/comm.h"
#include "api/control/proxy.h"
#include "api/control/toml.h"
#include "api/route.h"
#include "cache/fixture.h"
#include "cache/model_fixture.h"
#include "core/env.h"
#include "service/connection_tests.h"
#include "service/sms_fakes.h"
#include "service/storage_fake.h"
#include "utils/cipher.h"
#include "utils/curl.h"
#include "utils/password.h"

namespace {

using control::TomlClass;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A port nothing listens on.
int ClosedPort() {
  // Binding with port 0 lets the system choose a free port, which getsockname reads back. The
  // socket does not listen and is closed at once, so a later connect is refused quickly instead of
  // timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the settings routes and the relay inside the process: Call builds a request and serves it,
// Admin adds the manager's token, and Reply, Msg and Code take the answer apart. The settings live
// in core::Env, which tests both seed and read back to see whether a write was stored.
class TomlSettings : public cachetest::CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // The secrets are distinct texts, so one found in an answer can be traced to its setting;
    // kSecrets repeats them. The engines start as "file" and "local", the values that refused
    // switches must leave in place.
    core::Env.Update([&](core::types::EnvConfig& c) {
      c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      c.Crypt.Jwt.Expired = 3600;
      c.SMS.Email.Password = "mail-secret";
      c.SMS.Aliyun.AccessKeySecret = "aliyunsecret";
      c.SMS.Tencent.SecretKey = "tencentsecret";
      c.SMS.Smsbao.ApiKey = "smsbaosecret";
      c.SMS.Smsbao.Account = "baoaccount";
      c.SMS.Smsbao.SignName = "站点";
      c.Cache.Redis.Password = "redissecret";
      c.Storage.Oss.AccessKeySecret = "osssecret";
      c.Storage.Cos.SecretKey = "cossecret";
      c.Cache.Engine = "file";
      c.Storage.Engine = "local";
      return true;
    });
    // The routes have to be mounted before the route task is flushed and before the sign-ins,
    // which go through /api/comm/sign-in themselves.
    ASSERT_TRUE(api::Route(engine_, {&control::Comm, &control::Toml, &control::Proxy}).ok());
    Settle();
    ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
    Settle();
    AddUser("admin", "admin-pass");
    AddUser("alice", "alice-pass");
    admin_ = SignIn("admin", "admin-pass");
    alice_ = SignIn("alice", "alice-pass");
  }
  void TearDown() override {
    // Both switches are process-wide and would otherwise reach the next test: one lets requests go
    // to private addresses, the other points the COS client at a fake that is gone by then.
    utils::CurlClass::AllowPrivate(false);
    service::SetCosEndpoint("");
    CacheModelTest::TearDown();
  }

  void AddUser(const std::string& account, const std::string& password) {
    model::Users u;
    u.Account = account;
    u.Password = utils::Password.Create(password).result;
    u.Status = "normal";
    u.SignInTime = cachetest::kNow - 100;
    Insert(u);
  }
  // The fixed host is what the local storage test expects to find in the stored domain. A content
  // type is sent only along with a body. Settle runs before the return, so that work the request
  // left behind is done before a test looks at the results.
  std::unique_ptr<server::Context> Call(const std::string& method, const std::string& target,
                                        const std::string& body = "", Headers headers = {},
                                        const std::string& type = "application/json") {
    server::Request r;
    r.method = method;
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    r.host = "site.test:8080";
    r.headers.Add("Host", "site.test:8080");
    if (!body.empty()) {
      r.body = body;
      r.headers.Add("Content-Type", type);
    }
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    Settle();
    return ctx;
  }
  // As the manager.
  std::unique_ptr<server::Context> Admin(const std::string& method, const std::string& target,
                                         const std::string& body = "", Headers headers = {}) {
    headers.push_back({"Authorization", "Bearer " + admin_});
    return Call(method, target, body, headers);
  }
  // A body that does not parse gives a null value, from which Msg makes "" and Code -1, so a
  // broken answer fails a comparison instead of throwing.
  static utils::Value Reply(const std::unique_ptr<server::Context>& c) {
    utils::Value v;
    if (!utils::Json.Parse(c->response().body, v).ok()) return nullptr;
    return v;
  }
  static std::string Msg(const std::unique_ptr<server::Context>& c) {
    auto v = Reply(c);
    return v.is_object() && v.at("msg").is_string() ? std::string(v.at("msg").get_string()) : "";
  }
  static int64_t Code(const std::unique_ptr<server::Context>& c) {
    auto v = Reply(c);
    return v.is_object() ? utils::cast::Int64(v.at("code")) : -1;
  }
  std::string SignIn(const std::string& account, const std::string& password) {
    auto r = Call("POST", "/api/comm/sign-in", R"({"account":")" + account + R"(","password":")" + password + R"("})");
    EXPECT_EQ(Msg(r), "登录成功！") << r->response().body;
    auto v = Reply(r);
    return v.is_object() ? utils::cast::String(v.at("data").at("token").at("no")) : "";
  }

  server::Engine engine_;
  std::string admin_, alice_;
};

// Has to match the secrets set in SetUp: one changed there but not here would no longer be
// searched for, and the test would still pass.
const char* const kSecrets[] = {"mail-secret", "aliyunsecret", "tencentsecret", "smsbaosecret",
                                "redissecret",  "osssecret",    "cossecret",     "QUEN-JWT-TESTKEY-0123456789abcd"};

TEST_P(TomlSettings, ReadsNeverCarryASecret) {
  const char* reads[] = {"/api/toml/sms",          "/api/toml/sms?engine=email",   "/api/toml/sms?engine=aliyun",
                         "/api/toml/sms?engine=tencent", "/api/toml/sms?engine=smsbao", "/api/toml/cache",
                         "/api/toml/cache?engine=redis", "/api/toml/crypt",        "/api/toml/crypt?name=jwt",
                         "/api/toml/storage",      "/api/toml/storage?name=OSS",   "/api/toml/storage?name=cos"};
  for (const char* target : reads) {
    auto r = Admin("GET", target);
    // The success message is checked as well, because an error body would hold no secret either
    // and would pass the search for the wrong reason.
    EXPECT_EQ(Msg(r), "数据请求成功！") << target << " " << r->response().body;
    for (const char* secret : kSecrets)
      EXPECT_EQ(r->response().body.find(secret), std::string::npos) << target << " shows " << secret;
  }
  // the selected records, with their secret members present but empty
  auto v = Reply(Admin("GET", "/api/toml/sms?engine=smsbao"));
  EXPECT_EQ(v.at("data").at("api_key"), "");
  EXPECT_EQ(v.at("data").at("account"), "baoaccount");
  EXPECT_EQ(Reply(Admin("GET", "/api/toml/storage?name=OSS")).at("data").at("access_key_secret"), "");
  EXPECT_EQ(Reply(Admin("GET", "/api/toml/crypt?name=jwt")).at("data").at("key"), "");
  // capitals fail the enumeration; a caller without a rule never gets here
  EXPECT_EQ(Code(Admin("GET", "/api/toml/sms?engine=EMAIL")), 400);
  // alice is signed in but has no rule for these routes. A caller without a token gets the same
  // 403 here, while the relay answers 401.
  EXPECT_EQ(Code(Call("GET", "/api/toml/sms", "", {{"Authorization", "Bearer " + alice_}})), 403);
  EXPECT_EQ(Code(Call("GET", "/api/toml/cache")), 403);
}

TEST_P(TomlSettings, AnEmptySecretKeepsTheStoredOne) {
  // the connection test runs with the stored secret, and the secret stays stored
  smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
  auto mail = Admin("PUT", "/api/toml/sms",
                    R"({"engine":"email","host":"127.0.0.1","port":)" + std::to_string(smtp.Port()) +
                        R"(,"account":"robot@site.test","password":"","to":"robot@site.test"})");
  EXPECT_EQ(Msg(mail), "修改成功！") << mail->response().body;
  auto sessions = smtp.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // AUTH PLAIN is a NUL, the account, a NUL and the password: 1 + 15 + 1 + 11 = 28 bytes. The
  // length has to be given because the literal starts with a NUL and would read as empty without
  // it. The password is the stored one although the request sent an empty text.
  EXPECT_EQ(sessions[0].AuthPlain, std::string("\0robot@site.test\0mail-secret", 28));
  auto stored = core::Env.Get().SMS;
  EXPECT_EQ(stored.Email.Password, "mail-secret");
  EXPECT_EQ(stored.Email.Account, "robot@site.test");
  EXPECT_EQ(stored.Engine.Email, "email");

  const std::string key = core::Env.Get().Crypt.Jwt.Key;
  // The empty key leaves the stored one in place while the lifetime sent with it goes from 3600 to
  // 100. Eleven characters are refused as a key and twelve accepted, so the lower limit applies to
  // a key that is given and not to the empty one.
  auto kept = Admin("PUT", "/api/toml/crypt-jwt", R"({"key":"","expired":100})");
  EXPECT_EQ(Msg(kept), "修改成功！") << kept->response().body;
  EXPECT_EQ(core::Env.Get().Crypt.Jwt.Key, key);
  EXPECT_EQ(core::Env.Get().Crypt.Jwt.Expired, 100);
  EXPECT_EQ(Code(Admin("PUT", "/api/toml/crypt-jwt", R"({"key":"12345678901"})")), 400);
  EXPECT_EQ(core::Env.Get().Crypt.Jwt.Key, key);
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/crypt-jwt", R"({"key":"123456789012"})")), "修改成功！");
  EXPECT_EQ(core::Env.Get().Crypt.Jwt.Key, "123456789012");
}

TEST_P(TomlSettings, SwitchesAndWritesRefusedWhenTheirTestFails) {
  utils::CurlClass::AllowPrivate(true);
  testfake::FakePeer missing([](const testfake::Request&) { return testfake::Reply{404, "<Error/>"}; });
  testfake::FakePeer refusing([](const testfake::Request&) { return testfake::Reply{200, "30"}; });
  // The Redis port is closed, the stores answer 404 and the SMS gateway "30", so the connection
  // tests fail in different ways. The SMS engine is set to aliyun so that a switch to smsbao that
  // got through would show.
  core::Env.Update([&](core::types::EnvConfig& c) {
    c.Cache.Redis.Host = "127.0.0.1";
    c.Cache.Redis.Port = ClosedPort();
    c.Storage.Oss = {"AKID", "osssecret", missing.Url(), "bucket", "", "quen"};
    c.Storage.Cos = {"1250000000", "SID", "cossecret", "bucket", "ap-guangzhou", "", "quen"};
    c.SMS.Smsbao.BaseUrl = refusing.Url();
    c.SMS.Engine.Sms = "aliyun";
    return true;
  });
  service::SetCosEndpoint(missing.Url());
  const auto before = core::Env.Get();
  struct Case {
    const char* target;
    const char* body;
    const char* prefix;
  } cases[] = {
      {"/api/toml/cache-engine", R"({"engine":"redis","api":true})", "redis 连接测试异常："},
      {"/api/toml/storage-engine", R"({"engine":"oss"})", "阿里云OSS 连接测试异常：bucket 不存在！"},
      {"/api/toml/storage-engine", R"({"engine":"cos"})", "腾讯云COS 连接测试异常：bucket 不存在！"},
      {"/api/toml/sms-engine", R"({"sms":"smsbao","to":"13900000009"})", "短信宝服务 连接测试异常：短信宝配置有误！"},
      {"/api/toml/storage-oss", R"({"access_key_id":"AKID","endpoint":"127.0.0.1","bucket":"b"})",
       "oss 连接测试异常："},
  };
  for (const auto& c : cases) {
    auto r = Admin("PUT", c.target, c.body);
    EXPECT_EQ(Code(r), 400) << c.target << " " << c.body;
    EXPECT_EQ(Msg(r).rfind(c.prefix, 0), 0u) << c.target << ": " << Msg(r);
  }
  auto after = core::Env.Get();
  EXPECT_EQ(after.Cache.Engine, "file");
  // The refused switch also carried api = true, so this shows that such a request is dropped whole
  // and not stored in part.
  EXPECT_FALSE(after.Cache.Api);
  EXPECT_EQ(after.Storage.Engine, "local");
  EXPECT_EQ(after.SMS.Engine.Sms, "aliyun");
  EXPECT_EQ(after.Storage.Oss.Endpoint, before.Storage.Oss.Endpoint);

  // without a test, or once the test passes, the switch is stored
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/cache-engine", R"({"engine":"file","api":true})")), "修改成功！");
  EXPECT_TRUE(core::Env.Get().Cache.Api);
  testfake::FakePeer found([](const testfake::Request&) { return testfake::Reply{200, ""}; });
  service::SetCosEndpoint(found.Url());
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/storage-engine", R"({"engine":"cos"})")), "修改成功！");
  EXPECT_EQ(core::Env.Get().Storage.Engine, "cos");
  ASSERT_FALSE(found.Requests().empty());
  EXPECT_EQ(found.Requests()[0].Method, "HEAD");
}

TEST_P(TomlSettings, AWriteWithoutAnEngineSaysSo) {
  auto r = Admin("PUT", "/api/toml/sms", R"({"account":"a"})");
  EXPECT_EQ(r->response().body, R"({"msg":"engine 不能为空！","code":400,"data":null})");
  EXPECT_EQ(Code(Admin("PUT", "/api/toml/sms", R"({"engine":"fax"})")), 400);
}

TEST_P(TomlSettings, LocalStorageTakesTheRequestAddressAndFileCacheStoresWithoutTest) {
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/storage-local", "{}")), "修改成功！");
  // The body names no domain, so the stored one is built from the scheme and the host of the
  // request, port included.
  EXPECT_EQ(core::Env.Get().Storage.Local.Domain, "http://site.test:8080");
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/cache-file", R"({"expired":60,"prefix":"NEW"})")), "修改成功！");
  EXPECT_EQ(core::Env.Get().Cache.File.Prefix, "NEW");
  EXPECT_EQ(Code(Admin("PUT", "/api/toml/cache-file", R"({"prefix":"has space"})")), 400);
}

// Test messages go where the manager chose: the request's "to", else his own address on record;
// with neither nothing is sent and nothing stored.
TEST_P(TomlSettings, TestMessagesGoOnlyWhereTheManagerChose) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
  // refused before anything is sent: the stored gateway is never asked
  const std::string bao = R"({"account":"acct","api_key":"key","sign_name":"站点")";
  const std::string mail =
      R"({"host":"127.0.0.1","port":)" + std::to_string(smtp.Port()) + R"(,"account":"robot@site.test","password":"pw")";
  // The cases fail for three reasons: no recipient in the request and none on the account, a text
  // that is no phone number, or a recipient of the wrong kind, such as a mail address for an SMS
  // or a phone number for a mail.
  struct Case {
    std::string target, body;
  } refused[] = {
      {"/api/toml/sms-smsbao", bao + "}"},
      {"/api/toml/sms-smsbao", bao + R"(,"to":"not-a-phone"})"},
      {"/api/toml/sms-smsbao", bao + R"(,"to":"boss@site.test"})"},
      {"/api/toml/sms-email", mail + "}"},
      {"/api/toml/sms-email", mail + R"(,"to":"13900000009"})"},
      {"/api/toml/sms-engine", R"({"sms":"smsbao"})"},
      {"/api/toml/sms-engine", R"({"sms":"tencent"})"},
  };
  const auto before = core::Env.Get().SMS;
  for (const auto& c : refused) EXPECT_EQ(Code(Admin("PUT", c.target, c.body)), 400) << c.target << " " << c.body;
  // No session at all means that the refusal came before a connection was opened and not after a
  // failed delivery.
  EXPECT_TRUE(smtp.Sessions().empty());
  EXPECT_EQ(core::Env.Get().SMS.Smsbao.Account, before.Smsbao.Account);
  EXPECT_EQ(core::Env.Get().SMS.Email.Account, before.Email.Account);

  // Waits for n sessions and takes the recipient of the nth; substr(8) drops "RCPT TO:" and keeps
  // the angle brackets. If the session does not come, the result is "" and the comparison fails.
  auto rcpt = [&](size_t n) {
    auto sessions = smtp.Sessions(n);
    std::string to;
    if (sessions.size() >= n)
      for (const auto& c : sessions[n - 1].Commands)
        if (c.rfind("RCPT TO:", 0) == 0) to = c.substr(8);
    return to;
  };
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/sms-email", mail + R"(,"to":"boss@site.test"})")), "修改成功！");
  EXPECT_EQ(rcpt(1), "<boss@site.test>");
  // the manager's own address on record, when the request names none
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("account", utils::Value("admin")).Update("email", utils::Value("admin@site.test")).ok());
  // The address went straight into the table, so a new sign-in gives a token issued after the
  // change, and the test does not depend on what the earlier session held about the user.
  admin_ = SignIn("admin", "admin-pass");
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/sms-email", mail + "}")), "修改成功！");
  EXPECT_EQ(rcpt(2), "<admin@site.test>");
}

// A write the settings file does not take is no success: the answer says so and the old values
// stay, for a driver write and for an engine switch alike.
TEST_P(TomlSettings, AWriteTheFileDoesNotTakeIsAFailure) {
  namespace fs = std::filesystem;
  const fs::path file = core::Env.FilePath();
  const fs::path away = file.string() + ".away";
  ASSERT_TRUE(fs::exists(file));
  fs::rename(file, away);
  // Taking away the write permission would not do, as that does not stop a process running as
  // root; a directory under the same name does.
  fs::create_directory(file);  // a directory where the file was: nothing can write it
  struct Case {
    const char *target, *body;
  } cases[] = {
      {"/api/toml/cache-file", R"({"expired":60,"prefix":"NEW"})"},
      {"/api/toml/cache-engine", R"({"engine":"file","api":true})"},
      {"/api/toml/storage-engine", R"({"engine":"local"})"},
  };
  // The last case writes the engine already in force and still has to answer 500: success means
  // that the file was written, not merely that the value is right.
  for (const auto& c : cases) {
    auto r = Admin("PUT", c.target, c.body);
    EXPECT_EQ(Code(r), 500) << c.target << " " << r->response().body;
    EXPECT_NE(Msg(r), "修改成功！") << c.target;
  }
  // With the file back in place the same request succeeds, so the failures came from the file and
  // not from the request. The prefix is read before that retry, since a failed save must not leave
  // the new value in memory.
  fs::remove(file);
  fs::rename(away, file);
  EXPECT_NE(core::Env.Get().Cache.File.Prefix, "NEW");
  EXPECT_EQ(Msg(Admin("PUT", "/api/toml/cache-file", R"({"expired":60,"prefix":"NEW"})")), "修改成功！");
  EXPECT_EQ(core::Env.Get().Cache.File.Prefix, "NEW");
}

// ---- the relay ----

TEST_P(TomlSettings, RelayRefusesLoopbackAndMetadataAlsoThroughARedirect) {
  testfake::FakePeer target([](const testfake::Request&) { return testfake::Reply{200, R"({"a":1})"}; });
  testfake::FakePeer bouncer([](const testfake::Request&) {
    return testfake::Reply{302, "", "Location: http://169.254.169.254/latest/meta-data/\r\n"};
  });
  auto refused = [&](const std::string& url) {
    auto r = Admin("GET", "/api/proxy?i-url=" + url);
    EXPECT_EQ(r->response().status, 500) << url;
    EXPECT_NE(r->response().body.find("not a public address"), std::string::npos) << url << r->response().body;
  };
  refused(target.Url("/"));
  refused("http://169.254.169.254/latest/meta-data/");
  refused("http://[::1]:1/");
  EXPECT_TRUE(target.Requests().empty());
  // the allowance for tests opens loopback, but never the metadata service, not even after a redirect
  utils::CurlClass::AllowPrivate(true);
  refused("http://169.254.169.254/latest/meta-data/");
  // The bouncer itself is allowed by now and is asked once, so the refusal comes from checking the
  // address it redirects to. The check has to run on the redirected hop as well, not just on the
  // address in the request.
  refused(bouncer.Url("/meta"));
  EXPECT_EQ(bouncer.Requests().size(), 1u);
  // other schemes are not spoken
  auto file = Admin("GET", "/api/proxy?i-url=file:///etc/passwd");
  EXPECT_EQ(file->response().status, 500);
  EXPECT_EQ(file->response().body.find("root:"), std::string::npos);
  // no target, and nobody signed in
  EXPECT_EQ(Admin("GET", "/api/proxy")->response().body, R"("url is required")");
  EXPECT_EQ(Code(Call("GET", "/api/proxy?i-url=" + target.Url("/"))), 401);
}

TEST_P(TomlSettings, RelayPassesTheRequestOnWithoutCredentials) {
  utils::CurlClass::AllowPrivate(true);
  // The answer depends on the path: /html gives a 200 that is no JSON, other paths a 404 that is.
  // The relay answers 200 for the latter, so the peer's status is not passed on.
  testfake::FakePeer target([](const testfake::Request& r) {
    if (r.Path == "/html") return testfake::Reply{200, "<html>hi</html>"};
    return testfake::Reply{404, R"({"seen":true})"};
  });
  auto r = Call("GET", "/api/proxy?i-url=" + target.Url("/x") + "&a=1&i-type=JSON", "",
                {{"Authorization", "Bearer " + alice_},
                 {"Cookie", "QUEN_LOGIN_TOKEN=" + alice_},
                 {"X-Api-Key", "key"},
                 {"X-Forwarded-For", "10.0.0.1"},
                 {"X-Real-IP", "10.0.0.1"},
                 {"X-Khronos", "1700000000"},
                 {"Proxy-Authorization", "Basic x"},
                 {"Connection", "X-Hop"},
                 {"X-Hop", "1"},
                 {"X-Custom", "keep"}});
  EXPECT_EQ(r->response().status, 200);
  EXPECT_EQ(r->response().body, R"({"seen":true})");
  ASSERT_EQ(target.Requests().size(), 1u);
  const auto seen = target.Requests()[0];
  EXPECT_EQ(seen.Method, "GET");
  // i-url and i-type steer the relay and are taken out; what is left of the query goes on to the
  // target.
  EXPECT_EQ(seen.Query, "a=1");
  EXPECT_EQ(seen.Header("x-custom"), "keep");
  // X-Hop is dropped because the Connection header names it, which makes it valid for one hop
  // only. A header that did not arrive reads as an empty string here.
  for (const char* h : {"authorization", "cookie", "x-api-key", "x-forwarded-for", "x-real-ip", "x-khronos",
                        "proxy-authorization", "x-hop"})
    EXPECT_EQ(seen.Header(h), "") << h;
  EXPECT_EQ(seen.Header("host"), target.Host());
  EXPECT_EQ(seen.Body, "");

  // the answer's forms
  struct Case {
    const char* type;
    const char* path;
    std::string body;
  } cases[] = {{"text", "/html", R"("<html>hi</html>")"},
               {"BYTE", "/html", "\"" + utils::Base64.Encode("<html>hi</html>") + "\""},
               {"json", "/html", "{}"}};
  // The expected text is parsed before it is compared, so a difference in escaping does not
  // matter. Text comes as a JSON string, bytes as Base64 in a string, and a page that is no JSON
  // gives an empty object in the json form. "BYTE" shows that the type may be in capitals.
  for (const auto& c : cases) {
    auto got = Admin("DELETE", "/api/proxy?i-type=" + std::string(c.type) + "&i-url=" + target.Url(c.path));
    utils::Value want;
    ASSERT_TRUE(utils::Json.Parse(c.body, want).ok());
    EXPECT_EQ(Reply(got), want) << c.type << " " << got->response().body;
  }
  // a form body relays its own fields only, by the incoming method
  auto form = Call("POST", "/api/proxy", "i-url=" + target.Url("/f") + "&i-type=text&b=2&c=3",
                   {{"Authorization", "Bearer " + alice_}}, "application/x-www-form-urlencoded");
  EXPECT_EQ(form->response().status, 200) << form->response().body;
  auto last = target.Requests().back();
  EXPECT_EQ(last.Method, "POST");
  EXPECT_EQ(last.Body, "b=2&c=3");
}

INSTANTIATE_TEST_SUITE_P(SQLite, TomlSettings, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);

// ---- the connection tests, one peer each ----

// The number a manager asked the SMS tests to send to.
constexpr const char* kPhone = "13900000009";

// Calls the service's connection tests directly, without routes or stored settings, so a test
// hands in the whole configuration itself. The fake peers sit on loopback, which needs the
// private-address switch for the time of the test.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::CurlClass::AllowPrivate(true); }
  void TearDown() override {
    utils::CurlClass::AllowPrivate(false);
    service::SetCosEndpoint("");
  }
};

TEST_F(ConnectionTest, MailIsSentToTheAccountItself) {
  smsfake::SmtpServer smtp(smsfake::SmtpTls::None);
  core::types::EmailSMS s{"127.0.0.1", smtp.Port(), "robot@site.test", "pw", "站点", "测试"};
  auto e = service::TestSMSEmail(s, "robot@site.test");
  ASSERT_TRUE(e.ok()) << e.message();
  auto sessions = smtp.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].AuthPlain, std::string("\0robot@site.test\0pw", 19));
  bool to_self = false;
  for (const auto& c : sessions[0].Commands) to_self |= c == "RCPT TO:<robot@site.test>";
  EXPECT_TRUE(to_self);
  EXPECT_NE(sessions[0].Data.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
  // Twenty Base64 characters stand for 15 bytes, here the first five characters of the sentence at
  // three bytes each. The search works only if the sentence starts at a multiple of three bytes in
  // the encoded part; text put before it can shift the encoding and break this check.
  EXPECT_NE(sessions[0].Data.find(utils::Base64.Encode("当您收到此封邮件时").substr(0, 20)), std::string::npos);

  s.Port = ClosedPort();
  EXPECT_FALSE(service::TestSMSEmail(s, "robot@site.test").ok());
}

TEST_F(ConnectionTest, CloudSmsPassesOnlyOnTheProvidersSuccess) {
  std::string answer;
  // The lambda holds answer by reference, so a case sets the text before its call. The HTTP status
  // stays 200 throughout: success has to be read from the body, "OK" from one provider and "Ok"
  // from the other.
  testfake::FakePeer api([&](const testfake::Request&) { return testfake::Reply{200, answer}; });
  core::types::AliYunSMS ali{"AKID", "secret", api.Url(), "站点", "SMS_1"};
  core::types::TencentSMS ten{"SID", "secret", api.Url(), "1400000000", "站点", "100", "ap-guangzhou"};
  struct Case {
    bool tencent;
    std::string answer;
    std::string error;  // empty: passes
  } cases[] = {
      {false, R"({"Code":"OK","Message":"OK"})", ""},
      {false, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控"})", "触发分钟级流控"},
      {true, R"({"Response":{"SendStatusSet":[{"Code":"Ok","Message":"send success"}]}})", ""},
      {true, R"({"Response":{"SendStatusSet":[{"Code":"LimitExceeded","Message":"too often"}]}})", "too often"},
      {true, R"({"Response":{"Error":{"Code":"AuthFailure","Message":"bad key"}}})", "bad key"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto e = c.tencent ? service::TestSMSTencent(ten, kPhone) : service::TestSMSAliyun(ali, kPhone);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.answer << ": " << e.message();
    } else {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.answer << ": " << e.message();
    }
  }
  auto sent = api.Requests();
  // One request per case, so a refusal is not followed by a second try. Index 0 is the first
  // Aliyun call and index 2 the first Tencent call.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].Param("Action"), "SendSms");
  EXPECT_EQ(sent[0].Param("PhoneNumbers"), kPhone);
  EXPECT_NE(sent[0].Param("TemplateParam").find("6666"), std::string::npos);
  EXPECT_EQ(sent[2].Header("x-tc-action"), "SendSms");
  EXPECT_NE(sent[2].Body.find(kPhone), std::string::npos);
}

TEST_F(ConnectionTest, SmsBaoPassesOnlyOnZero) {
  std::string answer;
  testfake::FakePeer gateway([&](const testfake::Request&) { return testfake::Reply{200, answer}; });
  // The sign name is left empty; the text checked at the end then opens with 短信宝 in its place.
  core::types::SmsBaoSMS s{"acct", "key", "", gateway.Url()};
  // The gateway answers with status 200 in the four cases, so the body decides: "30", a web page
  // and an empty body get the same message, and "0" passes.
  for (auto [reply, ok] : std::vector<std::pair<std::string, bool>>{{"0", true}, {"30", false}, {"<html>", false}, {"", false}}) {
    answer = reply;
    auto e = service::TestSMSBao(s, kPhone);
    EXPECT_EQ(e.ok(), ok) << reply;
    if (!ok) {
      EXPECT_EQ(e.message(), "短信宝配置有误！");
    }
  }
  auto sent = gateway.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Path, "/sms");
  EXPECT_EQ(sent[0].Param("u"), "acct");
  EXPECT_EQ(sent[0].Param("m"), kPhone);
  EXPECT_EQ(sent[0].Param("c"), "【短信宝】您的验证码是：6666。（这是一条测试短信）");
}

TEST_F(ConnectionTest, ObjectStoresAskWhetherTheBucketExists) {
  int status = 200;
  testfake::FakePeer store([&](const testfake::Request&) { return testfake::Reply{status, ""}; });
  service::SetCosEndpoint(store.Url());
  core::types::OSS oss{"AKID", "secret", store.Url(), "bucket", "", "quen"};
  core::types::COS cos{"1250000000", "SID", "secret", "bucket", "ap-guangzhou", "", "quen"};
  for (int s : {200, 404, 403}) {
    status = s;
    auto o = service::TestOSS(oss);
    auto c = service::TestCOS(cos);
    // A 403 fails as well: a bucket that may not be reached is no pass, even if it exists.
    EXPECT_EQ(o.ok(), s == 200) << s << o.message();
    EXPECT_EQ(c.ok(), s == 200) << s << c.message();
    if (s == 404) {
      EXPECT_EQ(o.message(), "bucket 不存在！");
      EXPECT_EQ(c.message(), "bucket 不存在！");
    }
  }
  // only questions: nothing is created
  for (const auto& r : store.Requests()) EXPECT_TRUE(r.Method == "GET" || r.Method == "HEAD") << r.Method;
  // Three statuses for two stores at one request each make 6, so a failed question is not
  // repeated.
  EXPECT_EQ(store.Requests().size(), 6u);
}

TEST_F(ConnectionTest, RedisAnswersPing) {
  auto conf = cachetest::RedisFromEnv(0);
  if (!conf) GTEST_SKIP() << "TEST_REDIS_HOST/TEST_REDIS_PORT not set";
  auto ok = service::TestRedis(*conf);
  EXPECT_TRUE(ok.ok()) << ok.message();
  auto wrong = *conf;
  wrong.Password = "not-the-password";
  auto refused = service::TestRedis(wrong);
  EXPECT_FALSE(refused.ok());
  // A Redis without a password answers an unexpected AUTH with an ERR text, while newer ones with
  // a password set answer WRONGPASS, so this check leans on how the test server is set up.
  EXPECT_NE(refused.message().find("ERR"), std::string::npos) << refused.message();
  wrong = *conf;
  wrong.Port = ClosedPort();
  EXPECT_FALSE(service::TestRedis(wrong).ok());
}

}  // namespace
