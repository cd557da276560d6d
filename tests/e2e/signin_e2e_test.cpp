// Password sign-in on the real binary: the flags of the cookies it sets behind a trusted proxy
// and without one, two sign-ins of one account in one second, and the lock-out of one address
// from one account. The site trusts 127.0.0.2 only, so the test talks as a proxy from there and
// as a plain client from 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/env.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "utils/password.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProxy = "127.0.0.2";
constexpr const char* kClient = "127.0.0.1";

// SetUp writes the settings first, starts the server, waits for its seeded rows and only then adds
// the two users. Send picks the peer address, SignIn builds on it, and the static helpers take the
// raw reply apart. Each test gets a root and server of its own, so sign-ins and failed attempts do
// not carry over.
class SignInBinary : public e2e::SiteRoot {
 protected:
  void SetUp() override {
    MakeRoot("/tmp/signin-e2e-XXXXXX");
    e2e::WriteFile(root / "config/i18n/zh-cn.json", "{}");
    // Spawn drops the QUEN_ variables inherited from the test's environment, so the proxy setting
    // goes into a file in the root, and it has to be there before the start.
    e2e::WriteFile(root / ".env", std::string("QUEN_TRUSTED_PROXIES=") + kProxy + "\n");
    // the QQ flow is open, so that it sets its cookie (it reaches no provider before the callback)
    auto old = fs::current_path();
    // The settings are written relative to the working directory, so the test process moves into
    // the root for the update and back afterwards.
    fs::current_path(root);
    core::Env.Init();
    core::Env.Update([](core::types::EnvConfig& c) {
      c.OAuth.QQ.Open = true;
      c.OAuth.QQ.AppId = "101";
      c.OAuth.QQ.AppKey = "APP-SECRET";
      return true;
    });
    fs::current_path(old);
    // A fatal failure inside Spawn returns from Spawn alone; this wrapper makes SetUp stop too
    // instead of polling a server that never started.
    ASSERT_NO_FATAL_FAILURE(Spawn(true));
    ASSERT_TRUE(e2e::Eventually([&] { return Msg(Send(kClient, "GET", "/api/test")) == "数据请求成功！"; }, 60s));
    // the rows the sign-in reads (groups, levels) are seeded after the migration
    ASSERT_TRUE(e2e::Eventually([&] { return e2e::SignInRowsSeeded(db_file); }));
    // Comes after the seeding wait, so that nothing cached while the rows were still missing can
    // answer a sign-in.
    DropCache();
    AddUser(2, "alice", "alice-pass");
    AddUser(3, "bob", "bob-pass");
  }

  // Stores the hash, since the server checks a password against that. The account goes into the
  // SQL as it is, so it must hold no quote.
  void AddUser(int64_t id, const std::string& account, const std::string& password) {
    std::string hash = utils::Password.Create(password).result;
    ASSERT_EQ(e2e::Exec(db_file, "INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, "
                                 "update_time) VALUES (" + std::to_string(id) + ", '" + account + "', '" + hash +
                                     "', 'normal', 1700000000, 1700000000, 1700000000)"),
              SQLITE_OK);
  }

  // One request from the loopback address `from`; the whole reply.
  std::string Send(const std::string& from, const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& headers = "",
                   const std::string& host = "127.0.0.1") {
    // `headers` is empty or a run of whole lines, each ending in \r\n, because the blank line that
    // closes the head is appended straight after it.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Port 0 stays in this address: binding fixes only the source address, and the system picks
    // the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // Binding has to come before connecting, or the system would choose the source address itself.
    // If any step fails the reply stays empty, which no expected message matches.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && testnet::SendAll(fd, req))
      out = testnet::ReadUntil(fd, testnet::CompleteReply);
    ::close(fd);
    return out;
  }
  std::string SignIn(const std::string& from, const std::string& account, const std::string& password,
                     const std::string& headers = "", const std::string& host = "127.0.0.1") {
    return Send(from, "POST", "/api/comm/sign-in",
                R"({"account":")" + account + R"(","password":")" + password + R"(","cookie":true})", headers, host);
  }

  static utils::Value Json(const std::string& reply) { return e2e::ReplyJson(reply); }
  static std::string Msg(const std::string& reply) { return e2e::ReplyMsg(reply); }
  static int64_t Code(const std::string& reply) { return e2e::ReplyCode(reply); }
  // The Set-Cookie line of `name`, "" when the reply sets none.
  static std::string SetCookie(const std::string& reply, const std::string& name) {
    // The +2 keeps the line end of the last header, so a cookie on that line is still closed by
    // \r\n. Without a blank line, npos + 2 wraps to 1 and the search below finds nothing.
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    auto at = head.find("\r\nSet-Cookie: " + name + "=");
    if (at == std::string::npos) return {};
    // Skips the 2 characters of \r\n and the 12 of "Set-Cookie: ", so the result starts at the
    // cookie's name.
    at += 14;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  // Needs a reply whose "data" is an object, so callers assert the success message first.
  static utils::Value Token(const std::string& reply) { return Json(reply).get_object()["data"].get_object()["token"]; }
};

TEST_F(SignInBinary, TokenCookieFlagsFollowTheTrustedProxysScheme) {
  // Secure is expected only when both conditions hold: the peer is the trusted proxy and its
  // X-Scheme is https. The other four cases each miss one of them.
  struct Case {
    const char* name;
    const char* from;
    std::string headers, host;
    bool secure;
  } cases[] = {
      {"a trusted proxy says https", kProxy, "X-Scheme: https\r\n", "127.0.0.1", true},
      {"a trusted proxy says nothing", kProxy, "", "127.0.0.1", false},
      {"a trusted proxy says http", kProxy, "X-Scheme: http\r\n", "127.0.0.1", false},
      {"an untrusted peer says https", kClient, "X-Scheme: https\r\n", "127.0.0.1", false},
      {"a Host on port 443 proves nothing", kProxy, "", "127.0.0.1:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = SignIn(c.from, "alice", "alice-pass", c.headers, c.host);
    ASSERT_EQ(Msg(in), "登录成功！") << in;
    std::string cookie = SetCookie(in, "QUEN_LOGIN_TOKEN");
    std::string value(Token(in).get_object()["value"].get_string());
    // the attributes it had, then the flags
    std::string had = "QUEN_LOGIN_TOKEN=" + value + "; Path=/; Domain=127.0.0.1; Max-Age=";
    ASSERT_EQ(cookie.substr(0, had.size()), had) << cookie;
    std::string rest = cookie.substr(had.size());
    // Max-Age varies, so only its digits are skipped: "7200; HttpOnly" gives 4. The min turns npos
    // into the size when digits run to the end, which keeps substr in range.
    auto digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    EXPECT_GT(digits, 0u) << cookie;
    EXPECT_EQ(rest.substr(digits), std::string("; HttpOnly; SameSite=Lax") + (c.secure ? "; Secure" : ""));

    auto qq = Send(c.from, "GET", "/api/oauth/sign-in?isJson=true", "", c.headers, c.host);
    ASSERT_EQ(Msg(qq), "OK！") << qq;
    std::string flow = SetCookie(qq, "quen_oauth");
    // Only the tail is compared, as the flow's value is not known here; a Secure added after
    // SameSite=Lax would still fail the plain cases.
    EXPECT_TRUE(flow.ends_with(std::string("; HttpOnly; SameSite=Lax") + (c.secure ? "; Secure" : ""))) << flow;

    // the clearing cookie keeps its form
    auto out = Send(c.from, "DELETE", "/api/comm/sign-out", "", c.headers + "Authorization: Bearer " + value + "\r\n", c.host);
    ASSERT_EQ(Msg(out), "退出成功！") << out;
    // Compared whole, so the clearing cookie carries no Secure even in the https case.
    EXPECT_EQ(SetCookie(out, "QUEN_LOGIN_TOKEN"), "QUEN_LOGIN_TOKEN=; Path=/; Domain=127.0.0.1; Max-Age=0");
  }
}

// Two sign-ins of one account in one second are two sign-ins: signing out one leaves the other.
TEST_F(SignInBinary, TwoSignInsAtOnceEndOneByOne) {
  std::string phone, laptop;
  // the same second is what matters; a pair that straddles a second is tried again
  for (int attempt = 0; attempt < 5; ++attempt) {
    phone = SignIn(kClient, "alice", "alice-pass");
    laptop = SignIn(kClient, "alice", "alice-pass");
    ASSERT_EQ(Msg(phone), "登录成功！") << phone;
    ASSERT_EQ(Msg(laptop), "登录成功！") << laptop;
    // Equal expiry times show that both tokens were issued in the same second; five straddling
    // pairs in a row fail the assertion below.
    if (Token(phone).at("expired") == Token(laptop).at("expired")) break;
  }
  ASSERT_EQ(Token(phone).at("expired"), Token(laptop).at("expired"));
  auto value = [&](const std::string& reply, const char* key) { return std::string(Token(reply).at(key).get_string()); };
  ASSERT_NE(value(phone, "value"), value(laptop, "value"));
  auto echo = [&](const std::string& token) {
    return Code(Send(kClient, "GET", "/api/test/request", "", "Authorization: Bearer " + token + "\r\n"));
  };
  // Shows the token works before the sign-out, so the 401 afterwards can only come from ending it.
  ASSERT_EQ(echo(value(phone, "value")), 200);
  ASSERT_EQ(Msg(Send(kClient, "DELETE", "/api/comm/sign-out", "", "Authorization: Bearer " + value(phone, "value") + "\r\n")),
            "退出成功！");
  EXPECT_EQ(echo(value(phone, "value")), 401);
  // The token's "no" is accepted as a bearer too, as the laptop's 200 below shows, so signing out
  // must end both forms.
  EXPECT_EQ(echo(value(phone, "no")), 401);
  EXPECT_EQ(echo(value(laptop, "value")), 200) << "the other device stays signed in";
  EXPECT_EQ(echo(value(laptop, "no")), 200);
}

TEST_F(SignInBinary, WrongPasswordsLockOneAddressOutOfOneAccount) {
  const std::string locked = "账密错误次数上限，请：30 分钟后重试！";
  // All ten failures, the tenth included, still get the ordinary message; the lock shows from the
  // eleventh attempt on.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Msg(SignIn(kClient, "alice", "wrong")), "账号或密码错误！") << i;
  EXPECT_EQ(Msg(SignIn(kClient, "bob", "bob-pass")), "登录成功！") << "another account from the same address";
  auto refused = SignIn(kClient, "alice", "alice-pass");
  EXPECT_EQ(Msg(refused), locked) << "the right password of the locked pair";
  EXPECT_EQ(SetCookie(refused, "QUEN_LOGIN_TOKEN"), "");
  // kProxy serves here merely as a second peer address: the count belongs to the pair of address
  // and account.
  EXPECT_EQ(Msg(SignIn(kProxy, "alice", "alice-pass")), "登录成功！") << "the same account from another address";
}

}  // namespace
