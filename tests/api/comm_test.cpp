// The account routes and cache clearing on an engine in this process, over an SQLite main
// database and the file cache, with codes delivered to a loopback SMTP server and the process
// clock under the test's hand.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/control/cache.h"
#include "api/control/comm.h"
#include "api/control/comm_code.h"
#include "api/control/message_push.h"
#include "api/control/test.h"
#include "api/control/users.h"
#include "api/route.h"
#include "cache/model_fixture.h"
#include "cache/users.h"
#include "core/comm.h"
#include "model/exp.h"
#include "server/stream.h"
#include "service/message_push.h"
#include "service/sms.h"
#include "service/sms_fakes.h"
#include "utils/cipher.h"
#include "utils/password.h"

namespace {

using cachetest::kNow;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Seconds of the process clock, which stands still until a test adds to it. Password locks, code
// windows, scan records and stream heartbeats are all tested by moving it forward instead of
// waiting. SetUp puts it back to kNow, so one test's jumps do not reach the next. It is atomic
// because streams are served on other threads while the test changes it.
std::atomic<int64_t> g_now{kNow};

// What the connection would have sent of a stream.
class Sink final : public server::detail::StreamSink {
 public:
  // Frames are appended and never removed, so a test can note the length of the text and later
  // look at just what was added after it. The lock is needed because frames can arrive while the
  // test thread is reading.
  void Send(std::string data) override {
    std::lock_guard lk(mu_);
    text_ += data;
  }
  void End() override { ended_ = true; }
  // Returns a copy made under the lock; a reference would let the caller search the string while
  // Send is growing it.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::atomic<bool> ended_{false};

 private:
  std::mutex mu_;
  std::string text_;
};

// Waits in real time on steady_clock, because the process clock does not move by itself here. The
// condition is tried about every 20 ms, and once more after the limit, so a change that came
// during the last sleep still counts.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Fixture that gives each test its own engine, SMTP server and two users, admin and alice. Tests
// send requests through Call and take the replies apart with Code, Msg and Data, while Mail reads
// back the codes that were sent.
class Comm : public cachetest::CacheModelTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before anything uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    g_now = kNow;
    core::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(g_now.load())); });
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // The server has to exist before the section below is filled in, since its port is known only
    // from the running object.
    smtp_ = std::make_unique<smsfake::SmtpServer>(smsfake::SmtpTls::None);
    core::types::SMS section;
    section.Engine.Email = "email";
    section.Email.Host = "127.0.0.1";
    section.Email.Port = smtp_->Port();
    section.Email.Account = "robot@site.test";
    section.Email.Password = "mail-secret";
    service::SmsInst.Init(section);
    core::Env.Update([&](core::types::EnvConfig& c) {
      c.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      c.Crypt.Jwt.Expired = 3600;
      c.SMS = section;
      return true;
    });
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.SMS = section; });
    // The tests reach routes of these five controllers: Users for the change of address, Test for
    // a route that needs a sign-in, MessagePush for the stream. A test that calls another
    // controller must add it here.
    ASSERT_TRUE(api::Route(engine_, {&control::Cache, &control::Comm, &control::MessagePush, &control::Test, &control::Users}).ok());
    Settle();
    ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
    Settle();
    // AddUser sets no group or rights for either user, yet the cache clearing test expects admin
    // to be a manager and alice not. Keep admin as the first user inserted.
    admin_ = AddUser("admin", "admin@site.test", "13800000001", "admin-pass");
    alice_ = AddUser("alice", "alice@site.test", "13800000002", "alice-pass");
  }
  // Undoes SetUp in reverse: the SMS service is given an empty section before its server goes
  // away, and the database fixture is torn down last.
  void TearDown() override {
    service::SmsInst.Init(core::types::SMS{});
    smtp_.reset();
    CacheModelTest::TearDown();
  }

  // Inserts the row directly, without the sign-up route and its codes. An empty password leaves
  // the column unset, which is how the tests get an account that can sign in by code but not by
  // password. The returned row carries the Id.
  model::Users AddUser(const std::string& account, const std::string& email, const std::string& phone,
                       const std::string& password) {
    model::Users u;
    u.Account = account;
    u.Email = email;
    u.Phone = phone;
    if (!password.empty()) u.Password = utils::Password.Create(password).result;
    u.Status = "normal";
    u.SignInTime = kNow - 100;
    return Insert(u);
  }

  // Runs one request through the engine on the calling thread, without a socket, and then lets
  // background work settle so that the caller can look at the database at once. Limits are counted
  // per client address, so tests that must not share a count pass their own ip.
  std::unique_ptr<server::Context> Call(const std::string& method, const std::string& target, const std::string& body = "",
                                        Headers headers = {}, const std::string& ip = "203.0.113.9") {
    server::Request r;
    r.method = method;
    r.SetTarget(target);
    r.remote_addr = ip + ":5000";
    r.remote_ip = ip;
    // The port is there on purpose: cookie tests check that it does not end up in the Domain
    // attribute.
    r.host = "site.test:8080";
    r.headers.Add("Host", "site.test:8080");
    if (!body.empty()) {
      r.body = body;
      r.headers.Add("Content-Type", "application/json");
    }
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    // The request is moved into the context, which the caller receives and must keep for as long
    // as it reads the response or its stream.
    auto ctx = std::make_unique<server::Context>(std::move(r));
    engine_.Serve(*ctx);
    Settle();
    return ctx;
  }
  // A body that is not a JSON object becomes an empty map, so the helpers below can call
  // get_object on the result without a check of their own.
  static utils::Value Reply(const std::unique_ptr<server::Context>& c) {
    utils::Value v;
    if (!utils::Json.Parse(c->response().body, v).ok() || !v.is_object()) return utils::Map{};
    return v;
  }
  static int64_t Code(const std::unique_ptr<server::Context>& c) {
    // The parsed reply must stay in a local variable, because the pointer taken from it points
    // inside.
    auto v = Reply(c);
    auto* code = v.get_object().if_contains("code");
    // A reply without a code gives -1, which equals no expected status and so fails the comparison
    // instead of crashing the test.
    return code ? utils::cast::Int64(*code) : -1;
  }
  static std::string Msg(const std::unique_ptr<server::Context>& c) {
    auto v = Reply(c);
    auto* m = v.get_object().if_contains("msg");
    return m && m->is_string() ? std::string(m->get_string()) : "";
  }
  // Walks down from the reply's data along the given keys, so {"token", "no"} reads data.token.no.
  // A missing key, or a step into something that is not an object, gives null.
  static utils::Value Data(const std::unique_ptr<server::Context>& c, std::initializer_list<const char*> path) {
    utils::Value v = Reply(c).get_object()["data"];
    for (auto* p : path) {
      if (!v.is_object() || !v.get_object().contains(p)) return nullptr;
      v = v.get_object().at(p);
    }
    return v;
  }
  // Anything but a string becomes empty text, so a missing token shows up as a wrong length or a
  // refused check.
  static std::string Text(const utils::Value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }
  static std::pair<std::string, std::string> Bearer(const std::string& t) { return {"Authorization", "Bearer " + t}; }

  // Signs in and answers the token number.
  std::string SignIn(const std::string& account, const std::string& password) {
    // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes. The check below is an EXPECT because gtest's ASSERT macros need a function
    // returning void; after a failed sign-in the result is empty.
    auto r = Call("POST", "/api/comm/sign-in", R"({"account":")" + account + R"(","password":")" + password + R"("})");
    EXPECT_EQ(Msg(r), "登录成功！") << r->response().body;
    return Text(Data(r, {"token", "no"}));
  }
  // The empty object asks for a plain check without a refresh, so checking a token does not
  // replace it.
  int64_t CheckToken(const std::string& token) { return Code(Call("POST", "/api/comm/check-token", "{}", {Bearer(token)})); }

  // The code of the `n`th mail (1-based) the SMTP server received, and its recipient.
  std::pair<std::string, std::string> Mail(size_t n) {
    auto sessions = smtp_->Sessions(n);
    // With fewer than n mails the pair is empty, and callers notice by the code's length or by a
    // refused code.
    if (sessions.size() < n) return {};
    const auto& s = sessions[n - 1];
    std::string to;
    for (const auto& c : s.Commands)
      if (c.rfind("RCPT TO:", 0) == 0) to = c.substr(8);
    return {smsfake::MailCode(s.Data), to};
  }
  // Counts SMTP sessions, and the tests rely on one session per mail.
  size_t Mails() { return smtp_->Sessions().size(); }

  // Changes the sign-up rules in the stored SIGN_IN_UP row. The row must already hold an object
  // under sign_up, since as_object does not create one.
  void SetSignUp(const std::function<void(utils::Map&)>& change) {
    model::Config row;
    ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", utils::Value("SIGN_IN_UP")).First(row).ok());
    utils::Map payload = row.Json.is_object() ? row.Json.get_object() : utils::Map{};
    change(payload["sign_up"].as_object());
    row.Json = payload;
    ASSERT_TRUE(db::Save(db_, row).ok());
    // The row was changed behind the cache's back; without this the routes could go on answering
    // from the old configuration.
    c_->Tags({"config"}).Delete();
  }

  server::Engine engine_;
  std::unique_ptr<smsfake::SmtpServer> smtp_;
  model::Users admin_, alice_;
};

TEST_P(Comm, PasswordSignInByAccountEmailOrPhone) {
  for (std::string account : {"alice", "alice@site.test", "13800000002"}) {
    auto r = Call("POST", "/api/comm/sign-in", R"({"account":")" + account + R"(","password":"alice-pass"})");
    ASSERT_EQ(Msg(r), "登录成功！") << account << " " << r->response().body;
    EXPECT_EQ(Code(r), 200);
    EXPECT_EQ(utils::cast::Int64(Data(r, {"user", "id"})), alice_.Id) << account;
    EXPECT_EQ(Text(Data(r, {"user", "password"})), "set");
    // Bcrypt hashes begin with $2a$, so searching for that prefix finds a leaked hash under
    // whatever field name it appears.
    EXPECT_EQ(r->response().body.find("$2a$"), std::string::npos) << "the hash never leaves";
    std::string no = Text(Data(r, {"token", "no"}));
    EXPECT_EQ(no.size(), 36u);
    EXPECT_EQ(r->response().headers.Get("Set-Cookie"), "");
    EXPECT_EQ(CheckToken(no), 200) << "the token number signs in at once";
    // The signed token is accepted as a bearer just like its number.
    EXPECT_EQ(CheckToken(Text(Data(r, {"token", "value"}))), 200);
  }
  // the cookie when asked, with the host's name and no port
  auto r = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass","cookie":true})");
  // The semicolon matters: Domain=site.test:8080; would not match this search.
  EXPECT_NE(r->response().headers.Get("Set-Cookie").find("Domain=site.test;"), std::string::npos)
      << r->response().headers.Get("Set-Cookie");

  Settle();
  // four sign-ins today earn the signed-in user one sign-in award
  int64_t awards = -1;
  // Three sign-ins by name and one with the cookie make the four. The count starts at -1 so that a
  // query that wrote nothing cannot pass for a result.
  ASSERT_TRUE(db::Query<model::Exp>(db_).Eq("uid", utils::Value(alice_.Id)).Eq("scene", utils::Value("sign-in")).Count(awards).ok());
  EXPECT_EQ(awards, 1);
  // the stored sign-in records hold no hash that could be tested offline
  for (auto& e : std::filesystem::recursive_directory_iterator("runtime"))
    if (e.is_regular_file()) {
      std::ifstream f(e.path());
      std::string text((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(text.find("$2a$"), std::string::npos) << e.path();
    }

  auto nopass = AddUser("bob", "bob@site.test", "", "");
  model::Users gone = AddUser("carol", "carol@site.test", "", "carol-pass");
  // Carol's row is removed after her password was set, so the case below shows that even her right
  // password gets the answer of an unknown name.
  ASSERT_TRUE(db::Delete(db_, gone).ok());
  // The cases follow the order of the route's checks: a name is given, a password is given, the
  // account exists, it has a password, and the password matches. Each body passes the checks
  // before the one it is meant to fail.
  struct Case {
    std::string body, msg;
  } cases[] = {
      {R"({"account":"","password":""})", "请提交帐号（或邮箱和手机号）！"},
      {R"({"account":"alice"})", "请提交密码！"},
      {R"({"account":"nobody","password":"x"})", "账户不存在！"},
      {R"({"account":"carol","password":"carol-pass"})", "账户不存在！"},
      {R"({"account":"bob","password":"whatever"})", "该帐号未设置密码，请切换登录方式！"},
      {R"({"account":"alice","password":"wrong"})", "账号或密码错误！"},
  };
  for (const auto& c : cases) {
    auto r2 = Call("POST", "/api/comm/sign-in", c.body);
    EXPECT_EQ(Code(r2), 400) << c.body;
    EXPECT_EQ(Msg(r2), c.msg) << c.body;
  }
  (void)nopass;
}

TEST_P(Comm, EncryptedCredentialsAreDecryptedAndBadOnesRefused) {
  // Key and iv are 16 characters each and travel joined, as 32 bytes in Base64, in the X-Helios
  // header.
  std::string key = "ABCDEFGHIJKLMNOP", iv = "QRSTUVWXYZ012345";
  utils::AESRequest aes{key, iv};
  std::string account = aes.Encrypt(std::string("alice")).Text, password = aes.Encrypt(std::string("alice-pass")).Text;
  utils::Map params{{"account", account}, {"password", password}};
  // The digest is taken over the parameters as they are sent, with the values already encrypted.
  // Computing it from the plain values would not match the body.
  std::string stub = utils::ToUpper(utils::Hash.Md5(utils::Ascii.ToString(params, true)));
  // The time header equals the process clock, which stands at kNow during this test.
  Headers h = {{"X-Khronos", std::to_string(kNow)}, {"X-SS-STUB", stub},
               {"X-Helios", utils::Base64.Encode(key + iv)}, {"X-Medusa", "m"}};
  auto body = utils::Json.Encode(params);
  auto r = Call("POST", "/api/comm/sign-in", body, h);
  EXPECT_EQ(Msg(r), "登录成功！") << r->response().body;
  // one signature header alone makes the plain credentials ciphertext, which does not decrypt
  auto plain = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass"})", {{"X-Medusa", "m"}});
  // Values that cannot be decrypted get the answer of a wrong password, so the caller is not told
  // which of the two went wrong.
  EXPECT_EQ(Msg(plain), "账号或密码错误！");
}

TEST_P(Comm, WrongPasswordsLockTheClientOutEvenForTheRightOne) {
  for (int i = 1; i <= 10; ++i) {
    auto r = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"wrong"})");
    ASSERT_EQ(Msg(r), "账号或密码错误！") << i;
  }
  // The tenth miss still gets the ordinary answer; the lock shows from the eleventh try on.
  auto r = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"wrong"})");
  EXPECT_EQ(Msg(r), "账密错误次数上限，请：30 分钟后重试！");
  // The lock is looked at before the password, so a correct guess made during the lock is not
  // confirmed.
  auto right = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass"})");
  EXPECT_EQ(Msg(right), "账密错误次数上限，请：30 分钟后重试！");
  // another client is not locked out
  auto other = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass"})", {}, "198.51.100.7");
  EXPECT_EQ(Msg(other), "登录成功！");
}

// Ten wrong passwords lock this address out of this account only, the right password
// included, until 30 minutes after the tenth.
TEST_P(Comm, WrongPasswordsLockOneAddressOutOfOneAccount) {
  const std::string locked = "账密错误次数上限，请：30 分钟后重试！";
  auto sign_in = [&](const std::string& account, const std::string& password, const std::string& ip = "203.0.113.9") {
    return Msg(Call("POST", "/api/comm/sign-in",
                    R"({"account":")" + account + R"(","password":")" + password + R"("})", {}, ip));
  };
  // the account's three names are one account
  for (std::string account : {"alice", "alice@site.test", "13800000002", "alice", "alice@site.test", "13800000002",
                              "alice", "alice", "alice", "alice"})
    ASSERT_EQ(sign_in(account, "wrong"), "账号或密码错误！") << account;
  // The ten misses were spread as six by account name, two by e-mail and two by phone. A count
  // kept per typed name would not have reached ten, so the lock below proves that they are added
  // up per account.
  EXPECT_EQ(sign_in("admin", "admin-pass"), "登录成功！") << "another account from the same address";
  EXPECT_EQ(sign_in("alice", "alice-pass"), locked) << "the right password of the locked pair";
  EXPECT_EQ(sign_in("alice@site.test", "alice-pass"), locked);
  EXPECT_EQ(sign_in("alice", "alice-pass", "198.51.100.7"), "登录成功！") << "the same account from another address";
  // Exactly 1800 seconds after the tenth miss the lock still holds, and at 1801 it is gone. The
  // clock stood still during the refused tries, so had they renewed anything from now on, the last
  // sign-in would fail.
  g_now += 1800;
  EXPECT_EQ(sign_in("alice", "alice-pass"), locked) << "the refused tries renewed nothing, and 30 minutes are not over";
  g_now += 1;
  EXPECT_EQ(sign_in("alice", "alice-pass"), "登录成功！");

  // names nobody has count in lower case, and then answer with the lock too
  for (std::string typed : {"Ghost", "GHOST", "ghost", "Ghost", "ghost", "gHost", "ghost", "ghosT", "GHOST", "ghost"})
    ASSERT_EQ(sign_in(typed, "x"), "账户不存在！") << typed;
  // As typed, the ten tries are four of ghost, two each of Ghost and GHOST, and one each of gHost
  // and ghosT. No single spelling reaches the limit, so the lock comes from counting them
  // together.
  EXPECT_EQ(sign_in("ghost", "x"), locked);
  EXPECT_EQ(sign_in("ghost", "x", "198.51.100.7"), "账户不存在！");
}

// A banned account is told so only once its password or code is accepted, by every way of
// signing in, and gets no token; tokens from before keep the answers they had.
TEST_P(Comm, ABannedAccountIsRefusedOnlyAfterItsPasswordOrCode) {
  // Taken while the account is still normal, to see further down what becomes of a token that is
  // older than the ban.
  std::string before = SignIn("alice", "alice-pass");
  // banned as the users routes ban: the row, then the user's sign-ins end
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", utils::Value(alice_.Id)).Update("status", utils::Value("banned")).ok());
  cache::Users.EndSignIns(alice_.Id);
  Settle();
  // The requests checked here ask for a cookie, so the empty Set-Cookie shows that the ban stopped
  // it and not a missing request for one.
  auto refused = [&](const std::unique_ptr<server::Context>& r) {
    EXPECT_EQ(Code(r), 403) << r->response().body;
    EXPECT_EQ(Msg(r), "您的账号已被封禁！");
    EXPECT_TRUE(Reply(r).get_object()["data"].is_null()) << r->response().body;
    EXPECT_EQ(r->response().headers.Get("Set-Cookie"), "");
  };
  EXPECT_EQ(Msg(Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"wrong"})")), "账号或密码错误！");
  refused(Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass","cookie":true})"));

  // Asking for a code is answered as for anyone else; the ban must not show to someone who merely
  // knows the address.
  ASSERT_EQ(Code(Call("POST", "/api/comm/sign-code", R"({"social":"alice@site.test"})")), 201);
  std::string code = Mail(1).first;
  // A wrong code of the right form. Picking the other value when the real code is all zeros keeps
  // the guess wrong whatever was sent.
  std::string miss = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(Msg(Call("POST", "/api/comm/sign-code", R"({"social":"alice@site.test","code":")" + miss + R"("})")),
            "验证码错误！");
  refused(Call("POST", "/api/comm/sign-code", R"({"social":"alice@site.test","code":")" + code + R"(","cookie":true})"));

  // the token signed in before the ban: refused as before, by the sign-in check and the refresh
  auto echo = Call("GET", "/api/test/request", "", {Bearer(before)});
  // An old token gets 401, the answer of an ended sign-in, and not the 403 that names the ban.
  EXPECT_EQ(Code(echo), 401) << echo->response().body;
  EXPECT_EQ(CheckToken(before), 401);
  EXPECT_EQ(SignIn("admin", "admin-pass").size(), 36u) << "others sign in as before";
}

TEST_P(Comm, StrictSignUpTakesTwoStepsAndTheCodeOnce) {
  std::string first = R"({"account":"dave","social":"dave@site.test","password":"dave-pass"})";
  auto sent = Call("POST", "/api/comm/sign-up", first);
  ASSERT_EQ(Code(sent), 201) << sent->response().body;
  EXPECT_EQ(Msg(sent), "验证码发送成功！");
  auto [code, to] = Mail(1);
  // Mail gives an empty code when nothing arrived, so this stops the test before it submits
  // nonsense.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(to, "<dave@site.test>");

  auto with = [&](const std::string& c) {
    return Call("POST", "/api/comm/sign-up",
                R"({"account":"dave","social":"dave@site.test","password":"dave-pass","code":")" + c + R"("})");
  };
  auto wrong = with(code == "000000" ? "111111" : "000000");
  EXPECT_EQ(Msg(wrong), "验证码错误！");
  // One wrong guess has already been made with this code, so it must survive a miss and still
  // complete the sign-up.
  auto made = with(code);
  ASSERT_EQ(Msg(made), "注册成功！") << made->response().body;
  EXPECT_EQ(Text(Data(made, {"user", "password"})), "set");
  EXPECT_EQ(Text(Data(made, {"user", "email"})), "dave@site.test");
  EXPECT_EQ(CheckToken(Text(Data(made, {"token", "no"}))), 200);
  EXPECT_EQ(SignIn("dave", "dave-pass").size(), 36u);
  // the address is taken now
  auto again = Call("POST", "/api/comm/sign-up", first);
  EXPECT_EQ(Msg(again), "该邮箱已经注册！");

  // closed sign-up refuses before it reads anything
  SetSignUp([](utils::Map& s) { s["allow"] = false; });
  auto closed = Call("POST", "/api/comm/sign-up", "{}");
  EXPECT_EQ(Code(closed), 401);
  EXPECT_EQ(Msg(closed), "注册功能已关闭！");
}

// The "brush" item bounds the codes one client makes the site send, whoever they go to: per
// client address, and per account for a signed-in caller wherever he calls from.
TEST_P(Comm, OneClientSendsABoundedNumberOfCodes) {
  const std::string intercepted = "验证码发送过于频繁，请：30分钟 后重试！";
  // Every n gives a new account name and a new address, so a limit on one recipient cannot be what
  // stops the client.
  auto sign_up = [&](int n, const std::string& ip) {
    return Call("POST", "/api/comm/sign-up",
                R"({"account":"p)" + std::to_string(n) + R"(","social":"p)" + std::to_string(n) + R"(@site.test","password":"p-pass-1"})",
                {}, ip);
  };
  // an anonymous client: ten sign-ups to ten addresses, the eleventh refused
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Code(sign_up(i, "203.0.113.9")), 201) << i;
  auto eleventh = sign_up(11, "203.0.113.9");
  EXPECT_EQ(Code(eleventh), 400);
  EXPECT_EQ(Msg(eleventh), intercepted);
  // The refused eleventh request sent no mail.
  EXPECT_EQ(Mails(), 10u);
  EXPECT_EQ(Code(sign_up(12, "198.51.100.7")), 201) << "another client is not held";

  // a signed-in user changing his address, each time from another client
  std::string token = SignIn("alice", "alice-pass");
  auto change = [&](int n, const std::string& ip) {
    return Call("PUT", "/api/users/email", R"({"email":"a)" + std::to_string(n) + R"(@site.test"})", {Bearer(token)}, ip);
  };
  // Each change comes from a fresh client address, so every client stands at one and only the
  // count of alice's account reaches ten.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Code(change(i, "192.0.2." + std::to_string(i))), 201) << i;
  auto over = change(11, "192.0.2.11");
  EXPECT_EQ(Msg(over), intercepted);
  // Ten sign-ups, one from the second client and ten changes of address make 21; the refused
  // requests add nothing.
  EXPECT_EQ(Mails(), 21u);

  // the client count covers both routes; a new window lets the client send again
  g_now += 1801;
  // Five sign-ups and five changes together use up the ten of this client, though each route alone
  // is at half. Alice's own count in the new window is five, so the refusal of her change below
  // comes from the client's count. Mails rise from 21 to 31.
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Code(sign_up(100 + i, "203.0.113.20")), 201) << i;
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Code(change(100 + i, "203.0.113.20")), 201) << i;
  EXPECT_EQ(Msg(sign_up(111, "203.0.113.20")), intercepted);
  EXPECT_EQ(Msg(change(111, "203.0.113.20")), intercepted);
  EXPECT_EQ(Mails(), 31u);
}

// A message stream with nothing to deliver still ends with its sign-in: at its next heartbeat.
TEST_P(Comm, AMessageStreamEndsAtItsHeartbeatOnceSignedOut) {
  std::string token = SignIn("alice", "alice-pass");
  auto ctx = Call("GET", "/api/message-push/unread", "", {{"Accept", "text/event-stream"}, Bearer(token)});
  auto stream = ctx->response().stream;
  ASSERT_TRUE(stream) << ctx->response().body;
  auto sink = std::make_shared<Sink>();
  // The connected event is written during Attach itself, which is why the next line can look for
  // it without waiting.
  stream->Attach(sink);
  EXPECT_NE(sink->Text().find("event: connected\n"), std::string::npos) << sink->Text();
  // True while some user has an open stream in the registry. A user whose list is empty does not
  // count.
  auto listed = [] {
    for (const auto& [uid, ids] : service::MessagePush.Registry())
      if (!ids.empty()) return true;
    return false;
  };
  EXPECT_TRUE(listed());
  // Thirty seconds make the next heartbeat due. The frame is written on another thread, so the
  // test waits for it in real time.
  g_now += 30;
  ASSERT_TRUE(Eventually([&] { return sink->Text().find("event: heartbeat\n") != std::string::npos; }));
  EXPECT_FALSE(sink->ended_.load()) << "still signed in";

  ASSERT_EQ(Msg(Call("DELETE", "/api/comm/sign-out", "", {Bearer(token)})), "退出成功！");
  // The sign-out alone does not close the stream; the sign-in is looked at again when this
  // heartbeat falls due.
  g_now += 30;
  EXPECT_TRUE(Eventually([&] { return sink->ended_.load(); }));
  EXPECT_TRUE(Eventually([&] { return !listed(); }));
  // No connection exists here to report its end, so the test does it.
  stream->MarkClosed();
}

TEST_P(Comm, CodeSignInUsesACodeOnceAndDropsItAfterTooManyGuesses) {
  auto ask = [&] { return Call("POST", "/api/comm/sign-code", R"({"social":"alice@site.test"})"); };
  auto with = [&](const std::string& c) {
    return Call("POST", "/api/comm/sign-code", R"({"social":"alice@site.test","code":")" + c + R"("})");
  };
  ASSERT_EQ(Code(ask()), 201);
  std::string code = Mail(1).first;
  ASSERT_EQ(code.size(), 6u);
  auto in = with(code);
  ASSERT_EQ(Msg(in), "登录成功！") << in->response().body;
  EXPECT_EQ(utils::cast::Int64(Data(in, {"user", "id"})), alice_.Id);
  EXPECT_EQ(Msg(with(code)), "验证码错误！") << "a code signs in once";

  // the wrong-guess cap: after five misses even the right code is gone
  ASSERT_EQ(Code(ask()), 201);
  // The second mail holds the new code; the first one is already used up.
  code = Mail(2).first;
  std::string miss = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < control::code::kMaxGuesses; ++i) EXPECT_EQ(Msg(with(miss)), "验证码错误！") << i;
  // The right code gets the same answer as a wrong one, so the caller does not learn that it was
  // right or that it has been dropped.
  EXPECT_EQ(Msg(with(code)), "验证码错误！");

  // an unknown address gets an account without a password, once its code is given back
  auto rows = [&](const std::string& email) {
    int64_t n = -1;
    EXPECT_TRUE(db::Query<model::Users>(db_).Unscoped().Eq("email", utils::Value(email)).Count(n).ok());
    return n;
  };
  auto fresh = Call("POST", "/api/comm/sign-code", R"({"social":"erin@site.test"})");
  ASSERT_EQ(Code(fresh), 201);
  EXPECT_EQ(rows("erin@site.test"), 0) << "asking for a code creates no account";
  EXPECT_EQ(Msg(Call("POST", "/api/comm/sign-code", R"({"social":"erin@site.test","code":")" + miss + R"("})")),
            "验证码错误！");
  EXPECT_EQ(rows("erin@site.test"), 0) << "nor does a wrong code";
  // The miss above did not use up the code from the third mail, so it can still open the account.
  auto ok = Call("POST", "/api/comm/sign-code", R"({"social":"erin@site.test","code":")" + Mail(3).first + R"("})");
  ASSERT_EQ(Msg(ok), "登录成功！") << ok->response().body;
  EXPECT_EQ(Text(Data(ok, {"user", "password"})), "not-set");
  EXPECT_EQ(Text(Data(ok, {"user", "nickname"})).rfind("用户", 0), 0u);
  EXPECT_EQ(rows("erin@site.test"), 1);

  // a request for a stranger's address that cannot be sent leaves his sign-up free
  smtp_.reset();
  EXPECT_EQ(Code(Call("POST", "/api/comm/sign-code", R"({"social":"owner@site.test"})")), 400);
  EXPECT_EQ(rows("owner@site.test"), 0);
}

TEST_P(Comm, ResetGoesOnlyToAnAddressOnRecord) {
  auto phone_only = AddUser("frank", "", "13800000009", "frank-pass");
  (void)phone_only;
  // frank has no e-mail address: naming one must not send it a code
  auto foreign = Call("POST", "/api/comm/reset-password",
                      R"({"account":"frank","social":"attacker@evil.test","password":"new-pass"})");
  EXPECT_EQ(Code(foreign), 400);
  EXPECT_EQ(Msg(foreign), "提交的邮箱与注册时的邮箱不一致！");
  auto other = Call("POST", "/api/comm/reset-password",
                    R"({"account":"alice","social":"attacker@evil.test","password":"new-pass"})");
  EXPECT_EQ(Msg(other), "提交的邮箱与注册时的邮箱不一致！");
  // Neither refusal above may have sent anything, to the named address or to the one on record.
  EXPECT_EQ(Mails(), 0u);
  // no sender for frank's phone
  auto nosms = Call("POST", "/api/comm/reset-password", R"({"account":"frank","password":"new-pass"})");
  EXPECT_EQ(Msg(nosms), "管理员未开启短信服务，无法发送验证码！");
  auto nopass = Call("POST", "/api/comm/reset-password", R"({"account":"alice"})");
  EXPECT_EQ(Code(nopass), 400);
  EXPECT_NE(Msg(nopass).find("password"), std::string::npos) << Msg(nopass);

  // alice's own address: the reply masks it
  auto sent = Call("POST", "/api/comm/reset-password", R"({"account":"alice","password":"new-pass"})");
  ASSERT_EQ(Code(sent), 201) << sent->response().body;
  EXPECT_EQ(Msg(sent), "验证码发送至您的邮箱：" + utils::Mask.Email("alice@site.test") + "，请注意查收！");
  EXPECT_EQ(Msg(sent).find("alice@site.test"), std::string::npos);
  auto [code, to] = Mail(1);
  EXPECT_EQ(to, "<alice@site.test>");
  // The second step leaves out social: the address is found from the account again, and the code
  // has to match that one.
  std::string done = R"({"account":"alice","password":"new-pass","code":")" + code + R"("})";
  EXPECT_EQ(Msg(Call("POST", "/api/comm/reset-password", done)), "密码重置成功！");
  // The identical request fails the second time because the first one used up the code.
  EXPECT_EQ(Msg(Call("POST", "/api/comm/reset-password", done)), "验证码错误！");
  EXPECT_EQ(SignIn("alice", "new-pass").size(), 36u);
}

// No token goes out when the rights it stands for cannot be read.
TEST_P(Comm, ASignInWhoseRightsCannotBeReadIssuesNoToken) {
  // Moving the table away makes the read of the groups fail while the users table stays readable,
  // so the password is accepted first and the error arises after it.
  const auto& q = db_.dialect();
  const std::string groups = model::AuthGroup{}.TableName();
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(groups) + " RENAME TO " + q.Quote(groups + "_away")).ok());
  auto r = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass","cookie":true})");
  EXPECT_EQ(Code(r), 500);
  EXPECT_EQ(Msg(r), "数据读取失败！");
  EXPECT_EQ(r->response().headers.Get("Set-Cookie"), "");
  // Neither the body nor the cookie may carry a token, although the credentials were right.
  EXPECT_TRUE(Data(r, {"token"}).is_null());
  ASSERT_TRUE(db_.Exec("ALTER TABLE " + q.Quote(groups + "_away") + " RENAME TO " + q.Quote(groups)).ok());
  // Once the table is back the same sign-in works, so the failed read was not remembered.
  EXPECT_EQ(CheckToken(SignIn("alice", "alice-pass")), 200);
}

TEST_P(Comm, TokenCheckRefreshAndBan) {
  EXPECT_EQ(Msg(Call("POST", "/api/comm/check-token", "{}")), "Authorization 无效或已过期！");
  std::string no = SignIn("alice", "alice-pass");
  // Without refresh the check hands back the very number it was called with.
  auto same = Call("POST", "/api/comm/check-token", "{}", {Bearer(no)});
  EXPECT_EQ(Msg(same), "合法的token！");
  EXPECT_EQ(Text(Data(same, {"token", "no"})), no);
  EXPECT_EQ(Text(Data(same, {"user", "password"})), "set");

  auto fresh = Call("POST", "/api/comm/check-token", R"({"refresh":true})", {Bearer(no)});
  ASSERT_EQ(Msg(fresh), "合法的token！");
  std::string renewed = Text(Data(fresh, {"token", "no"}));
  EXPECT_NE(renewed, no);
  EXPECT_EQ(CheckToken(renewed), 200);

  // Just the row changes here, without EndSignIns as in the test of banned sign-ins. The token
  // itself is still good, so the refusal has to come from the status read during the check, and it
  // is 403 instead of 401.
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", utils::Value(alice_.Id)).Update("status", utils::Value("banned")).ok());
  auto banned = Call("POST", "/api/comm/check-token", R"({"refresh":true})", {Bearer(renewed)});
  EXPECT_EQ(Code(banned), 403);
  EXPECT_EQ(Msg(banned), "您的账号已被封禁！");
  // An empty value with Max-Age=0 makes the browser delete its cookie.
  EXPECT_NE(banned->response().headers.Get("Set-Cookie").find("QUEN_LOGIN_TOKEN=; Path=/; Domain=site.test; Max-Age=0"),
            std::string::npos)
      << banned->response().headers.Get("Set-Cookie");
}

TEST_P(Comm, SignOutEndsTheTokenNumber) {
  std::string no = SignIn("alice", "alice-pass");
  auto out = Call("DELETE", "/api/comm/sign-out", "", {Bearer(no)});
  EXPECT_EQ(Msg(out), "退出成功！");
  // The cookie is deleted even though the request carried its token in the Authorization header.
  EXPECT_EQ(out->response().headers.Get("Set-Cookie"), "QUEN_LOGIN_TOKEN=; Path=/; Domain=site.test; Max-Age=0");
  EXPECT_EQ(CheckToken(no), 401);
  EXPECT_EQ(Msg(Call("DELETE", "/api/comm/sign-out")), "退出成功！") << "signed in or not";
}

// A sign-out ends the signed token it was called with and its number; the user's other sign-ins
// go on.
TEST_P(Comm, SignOutEndsOnlyThatSignIn) {
  // Answers both forms of one sign-in, the signed token and its number, to show that they end
  // together.
  auto sign_in = [&] {
    auto r = Call("POST", "/api/comm/sign-in", R"({"account":"alice","password":"alice-pass"})");
    EXPECT_EQ(Msg(r), "登录成功！") << r->response().body;
    return std::pair{Text(Data(r, {"token", "value"})), Text(Data(r, {"token", "no"}))};
  };
  auto echo = [&](const std::string& t) { return Code(Call("GET", "/api/test/request", "", {Bearer(t)})); };
  // both in the same second of the token clock
  auto [phone, phone_no] = sign_in();
  auto [laptop, laptop_no] = sign_in();
  EXPECT_NE(phone, laptop);
  EXPECT_EQ(echo(phone), 200);
  EXPECT_EQ(echo(laptop), 200);
  EXPECT_EQ(Msg(Call("DELETE", "/api/comm/sign-out", "", {Bearer(phone)})), "退出成功！");
  EXPECT_EQ(echo(phone), 401);
  // The sign-out named the signed token, yet its number is refused as well.
  EXPECT_EQ(echo(phone_no), 401);
  EXPECT_EQ(echo(laptop), 200);
  EXPECT_EQ(echo(laptop_no), 200);
  EXPECT_EQ(CheckToken(phone), 401);
  EXPECT_EQ(CheckToken(laptop), 200);
}

TEST_P(Comm, CacheClearingIsForManagersAndEndsTokenNumbers) {
  std::string mine = SignIn("admin", "admin-pass");
  std::string hers = SignIn("alice", "alice-pass");
  auto refused = Call("DELETE", "/api/cache/clear", "", {Bearer(hers)});
  EXPECT_EQ(Code(refused), 403);
  // The refused request must not have cleared anything, or alice's token number would be gone.
  EXPECT_EQ(CheckToken(hers), 200);
  auto cleared = Call("DELETE", "/api/cache/clear", "", {Bearer(mine)});
  EXPECT_EQ(Msg(cleared), "清空缓存成功！") << cleared->response().body;
  // Token numbers are kept in the cache, so clearing it signs out alice and also the manager who
  // asked for it.
  EXPECT_EQ(CheckToken(hers), 401);
  EXPECT_EQ(CheckToken(mine), 401);
}

// Adds the two sides of a scan: Open plays the browser that shows the code, Scan the signed-in
// device that reads it. Streams and sinks are kept in the fixture so that TearDown can close the
// streams however the test ended.
class CommScan : public Comm {
 protected:
  // Opens a stream as the creator; the sink sees what the connection would send.
  std::shared_ptr<Sink> Open(std::string& id, std::string& secret) {
    // The creator's address differs from the one Scan uses by default, as with a browser and a
    // phone on separate networks.
    auto ctx = Call("GET", "/api/comm/sign-in-scan", "", {{"Accept", "text/event-stream"}, {"User-Agent", "browser"}},
                    "192.0.2.1");
    auto stream = ctx->response().stream;
    EXPECT_TRUE(stream);
    auto sink = std::make_shared<Sink>();
    // Returning the sink even without a stream keeps callers from using a null pointer; they check
    // HasFailure right after Open.
    if (!stream) return sink;
    EXPECT_EQ(ctx->response().headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(ctx->response().headers.Get("Cache-Control"), "no-store, must-revalidate");
    EXPECT_EQ(ctx->response().headers.Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(ctx->response().headers.Get("Mcp-Session-Id").size(), 36u);
    sinks_.push_back(sink);
    streams_.push_back(stream);
    stream->Attach(sink);
    // The first frame is written during Attach and is the one that carries the secret, so it has
    // to be read here.
    std::string first = sink->Text();
    std::string head = "event: pending\ndata: ";
    EXPECT_EQ(first.substr(0, head.size()), head);
    EXPECT_EQ(first.substr(first.size() - 2), "\n\n");
    // The JSON lies between the head and the blank line, so the two closing newlines are cut off
    // along with the head.
    utils::Value rec;
    EXPECT_TRUE(utils::Json.Parse(first.substr(head.size(), first.size() - head.size() - 2), rec).ok()) << first;
    id = Text(rec.get_object()["signInId"]);
    secret = Text(rec.get_object()["secret"]);
    EXPECT_EQ(Text(rec.get_object()["status"]), "pending");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_EQ(secret.size(), 32u);
    return sink;
  }
  // The streams are closed before the database and cache go away, since their watcher still reads
  // scan records.
  void TearDown() override {
    for (auto& s : streams_) s->MarkClosed();
    std::this_thread::sleep_for(250ms);  // the watcher lets go of the closed streams
    Comm::TearDown();
  }
  // The scanning device must keep one address from the first scan to the authorization, hence the
  // shared default; pass another ip to play a different device.
  std::unique_ptr<server::Context> Scan(const std::string& token, const std::string& id, const std::string& status,
                                        const std::string& ip = "198.51.100.20") {
    return Call("POST", "/api/comm/sign-in-scan", R"({"signInId":")" + id + R"(","status":")" + status + R"("})",
                {Bearer(token)}, ip);
  }
  // Moves just the process clock. The streams react on their own thread, so a caller has to wait
  // with Eventually before it looks at a sink.
  void Advance(int64_t seconds) { g_now += seconds; }
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::vector<std::shared_ptr<server::Stream>> streams_;
};

TEST_P(CommScan, StreamFollowsTheScannerAndCompletesOnce) {
  std::string id, secret;
  auto sink = Open(id, secret);
  // Open reports its failures with EXPECT and returns, so the test has to stop here itself.
  ASSERT_FALSE(HasFailure());
  std::string phone = SignIn("alice", "alice-pass");
  // Everything before this length is the pending frame; later searches start behind it.
  size_t seen = sink->Text().size();

  // scanned: after the next poll the creator sees the masked user
  ASSERT_EQ(Msg(Scan(phone, id, "scanned")), "扫码结果提交成功！");
  Advance(5);
  ASSERT_TRUE(Eventually([&] { return sink->Text().size() > seen; }));
  std::string frame = sink->Text().substr(seen);
  EXPECT_EQ(frame.rfind("event: scanned\ndata: ", 0), 0u) << frame;
  EXPECT_NE(frame.find(utils::Mask.Email("alice@site.test")), std::string::npos) << frame;
  EXPECT_EQ(frame.find("alice@site.test"), std::string::npos);
  EXPECT_EQ(frame.find("secret"), std::string::npos) << "the secret goes out once";
  seen = sink->Text().size();

  // another device on another address cannot take the scan over
  EXPECT_EQ(Msg(Scan(phone, id, "authorized", "203.0.113.66")), "扫码请求的IP与当前操作IP不一致，无法操作！");
  // a poll without the creator's secret sees nothing
  auto stranger = Call("GET", "/api/comm/sign-in-scan?signInId=" + id);
  // The answer is that of an expired code, so someone who has just the id cannot tell whether the
  // scan exists.
  EXPECT_EQ(Msg(stranger), "二维码已过期，请重新获取！");
  EXPECT_EQ(stranger->response().headers.Get("Cache-Control"), "no-cache");

  ASSERT_EQ(Msg(Scan(phone, id, "authorized")), "扫码结果提交成功！");
  Advance(5);
  // The end comes after the last frame, so by now both the authorized and the ended frame can be
  // read from the sink.
  ASSERT_TRUE(Eventually([&] { return sink->ended_.load(); }));
  frame = sink->Text().substr(seen);
  std::string head = "event: authorized\ndata: ";
  ASSERT_EQ(frame.rfind(head, 0), 0u) << frame;
  // Two frames arrive together; the first blank line separates them, and the rest after it must be
  // exactly the ended event.
  auto end = frame.find("\n\n");
  utils::Value rec;
  ASSERT_TRUE(utils::Json.Parse(frame.substr(head.size(), end - head.size()), rec).ok()) << frame;
  EXPECT_TRUE(rec.get_object()["done"].as_bool());
  EXPECT_EQ(Text(rec.get_object()["user"].get_object()["password"]), "set");
  std::string no = Text(rec.get_object()["token"].get_object()["no"]);
  EXPECT_EQ(CheckToken(no), 200) << "the token number signs in at once";
  EXPECT_EQ(frame.substr(end + 2), "event: ended\ndata: {}\n\n") << "the scan is consumed";

  // consumed: no second token, by poll or by scanner
  auto poll = Call("GET", "/api/comm/sign-in-scan?signInId=" + id + "&secret=" + secret);
  EXPECT_EQ(Msg(poll), "二维码已过期，请重新获取！");
  EXPECT_EQ(Msg(Scan(phone, id, "authorized")), "二维码已过期，请重新获取！");
}

TEST_P(CommScan, PollingHeartbeatsRefusalAndExpiry) {
  std::string id, secret;
  auto sink = Open(id, secret);
  ASSERT_FALSE(HasFailure());
  std::string phone = SignIn("alice", "alice-pass");
  size_t seen = sink->Text().size();
  Advance(30);
  ASSERT_TRUE(Eventually([&] { return sink->Text().find("event: heartbeat\ndata: {}\n\n", seen) != std::string::npos; }));

  // a list in Accept is no stream: a poll, which needs the id
  auto list = Call("GET", "/api/comm/sign-in-scan", "", {{"Accept", "text/event-stream, */*"}});
  EXPECT_EQ(Code(list), 400);
  EXPECT_NE(Msg(list).find("signInId"), std::string::npos) << Msg(list);

  auto poll = Call("GET", "/api/comm/sign-in-scan?signInId=" + id + "&secret=" + secret);
  EXPECT_EQ(Msg(poll), "OK！");
  EXPECT_EQ(Text(Data(poll, {"status"})), "pending");
  EXPECT_TRUE(Data(poll, {"secret"}).is_null()) << "the digest stays inside";

  ASSERT_EQ(Msg(Scan(phone, id, "forbidden")), "扫码结果提交成功！");
  // A refusal is final for this scan, even for the user who gave it.
  EXPECT_EQ(Msg(Scan(phone, id, "authorized")), "该扫码请求已被拒绝，无法再次操作！");
  Advance(5);
  ASSERT_TRUE(Eventually([&] { return sink->Text().find("event: forbidden\n", seen) != std::string::npos; }));
  // The refusal is reported but the stream stays open; what ends it below is the expiry of the
  // record.
  EXPECT_FALSE(sink->ended_.load());

  EXPECT_EQ(Msg(Scan(phone, "000000000000000000000000", "scanned")), "二维码已过期，请重新获取！");
  // five minutes after the last write the record is gone and the stream ends
  Advance(301);
  ASSERT_TRUE(Eventually([&] { return sink->ended_.load(); }));
  EXPECT_NE(sink->Text().find("event: ended\ndata: {}\n\n"), std::string::npos);
}

// A scanner banned between his authorization and its completion gets no token to the creator.
TEST_P(CommScan, ABannedScannerCompletesNoScan) {
  std::string id, secret;
  auto sink = Open(id, secret);
  ASSERT_FALSE(HasFailure());
  std::string phone = SignIn("alice", "alice-pass");
  ASSERT_EQ(Msg(Scan(phone, id, "authorized")), "扫码结果提交成功！");
  // A second scan is needed because one record can be completed once: the first is left to its
  // stream, this one to a poll.
  std::string polled, polled_secret;
  Open(polled, polled_secret);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Msg(Scan(phone, polled, "authorized")), "扫码结果提交成功！");
  // The clock has not moved since the authorizations, so the stream has not come to complete its
  // scan yet and the ban falls in between.
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", utils::Value(alice_.Id)).Update("status", utils::Value("banned")).ok());
  Settle();

  auto poll = Call("GET", "/api/comm/sign-in-scan?signInId=" + polled + "&secret=" + polled_secret);
  EXPECT_EQ(Code(poll), 403) << poll->response().body;
  EXPECT_EQ(Msg(poll), "您的账号已被封禁！");
  EXPECT_TRUE(Reply(poll).get_object()["data"].is_null());
  EXPECT_EQ(poll->response().headers.Get("Set-Cookie"), "");

  size_t seen = sink->Text().size();
  // Now the stream's next look at the record is due, and it has to find the ban.
  Advance(5);
  ASSERT_TRUE(Eventually([&] { return sink->ended_.load(); }));
  EXPECT_EQ(sink->Text().substr(seen), "event: ended\ndata: {}\n\n") << "no token frame";
}

TEST_P(CommScan, PollCompletesAnAuthorizedScanOnce) {
  std::string id, secret;
  Open(id, secret);
  ASSERT_FALSE(HasFailure());
  std::string phone = SignIn("alice", "alice-pass");
  ASSERT_EQ(Msg(Scan(phone, id, "scanned")), "扫码结果提交成功！");
  ASSERT_EQ(Msg(Scan(phone, id, "authorized")), "扫码结果提交成功！");
  // Without a step of the clock the open stream does not get to the record first, so the poll is
  // the one that completes it.
  auto poll = Call("GET", "/api/comm/sign-in-scan?signInId=" + id + "&secret=" + secret);
  ASSERT_EQ(Msg(poll), "OK！") << poll->response().body;
  EXPECT_TRUE(Data(poll, {"done"}).as_bool());
  EXPECT_EQ(CheckToken(Text(Data(poll, {"token", "no"}))), 200);
  // The same id and secret find nothing any more: the first poll consumed the record along with
  // handing out the token.
  auto second = Call("GET", "/api/comm/sign-in-scan?signInId=" + id + "&secret=" + secret);
  EXPECT_EQ(Msg(second), "二维码已过期，请重新获取！");
}

// Parameterised tests run only when instantiated. The engine is the parameter, and SQLite is the
// one value given.
INSTANTIATE_TEST_SUITE_P(SQLite, Comm, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);
// The derived fixture is a suite of its own and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(SQLite, CommScan, ::testing::Values(db::Engine::SQLite), dbtest::EngineParamName);

}  // namespace
