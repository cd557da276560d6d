// The account routes on the real binary: a person signs up with a code mailed to a loopback SMTP
// server, signs in, has the token checked and signs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/env.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "service/sms_fakes.h"
#include "utils/cipher.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::WriteFile;

// Runs the real server in a fresh temporary root for each test and talks to it over loopback in
// plain HTTP text. Before a test body starts, the settings are written, the process is spawned,
// its seeded rows are waited for and its file cache is emptied, in that order. Tests then send
// requests through Raw, read the replies with Msg, Code and Json, and check the effects by opening
// the server's SQLite file beside it. Mailed codes are picked up from the in-process SMTP server.
// Stopping the process comes before its folder is deleted.
class CommBinary : public ::testing::Test {
 protected:
  fs::path root;
  // Stays -1 until the spawn fills it in. TearDown signals positive values only, because kill with
  // -1 would reach every process this user may signal.
  pid_t pid = -1;
  int port = 0;
  // Built with the fixture, so its port is known when SetUp writes the mail settings, and
  // destroyed only after TearDown has stopped the server.
  smsfake::SmtpServer smtp{smsfake::SmtpTls::None};

  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/comm-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    WriteFile(root / "config/i18n/zh-cn.json", "{}");
    port = e2e::FreePort();
    WriteFile(root / "config/toml/app.toml", core::AppTemplate(port, false));
    WriteFile(root / "config/toml/database.toml", e2e::kSqliteDatabaseToml);
    // the mail settings, written as the binary reads them (the senders are built at start)
    auto old = fs::current_path();
    // Init and Update work on the settings of this root only while it is the working directory.
    // That directory belongs to the whole process, so it is put back before anything else runs.
    fs::current_path(root);
    core::Env.Init();
    core::Env.Update([&](core::types::EnvConfig& c) {
      c.SMS.Engine.Email = "email";
      c.SMS.Engine.Sms = "";
      c.SMS.Email.Host = "127.0.0.1";
      c.SMS.Email.Port = smtp.Port();
      c.SMS.Email.Account = "robot@site.test";
      c.SMS.Email.Password = "mail-secret";
      return true;
    });
    fs::current_path(old);

    auto env = server::Environ();
    // Settings exported in the shell that runs the tests must not reach the server under test.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(root, std::move(env), pid), "ready");
    // One deadline serves both loops: if the first answer takes 50 s, the seeding has 10 s left.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until &&
           testnet::Body(Raw("GET", "/api/test")).find("数据请求成功") == std::string::npos)
      std::this_thread::sleep_for(100ms);
    // the setting rows are seeded in the background after the migration; what was read from
    // the cache before that is dropped
    while (std::chrono::steady_clock::now() < until && !Seeded()) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Seeded());
    // With an error code passed in, a cache folder that does not exist gives an empty loop instead
    // of an exception.
    for (auto& e : fs::directory_iterator(root / "runtime/cache", ec_)) fs::remove_all(e.path(), ec_);
  }
  void TearDown() override {
    // The child is reaped before the root is removed, so it cannot write into a folder that is
    // being deleted. A set KEEP_ROOT leaves the folder for inspection.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!getenv("KEEP_ROOT")) fs::remove_all(root, ec);
  }

  // Returns the whole reply, headers included, which is what the cookie checks search. Each line
  // in `headers` must bring its own CRLF, as the bearer strings do, or it would run into the next
  // header.
  std::string Raw(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& headers = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
    // The length is in bytes, as HTTP wants. An empty body sends neither header, as in the DELETE
    // of a sign-out.
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(port, req);
  }
  bool Seeded() { return e2e::SignInRowsSeeded(root / "config/core/sqlite/quen.db"); }
  std::error_code ec_;

  static utils::Value Json(const std::string& reply) { return e2e::ReplyJson(reply); }
  static std::string Msg(const std::string& reply) { return e2e::ReplyMsg(reply); }
  static int64_t Code(const std::string& reply) { return e2e::ReplyCode(reply); }
  fs::path Db() const { return root / "config/core/sqlite/quen.db"; }
  // A number read from the server's database (-1 when it cannot be read).
  int64_t Number(const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    // Read-only mode never creates a missing database file, so a wrong path gives -1 instead of an
    // empty database.
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      // The callback can capture nothing, as SQLite takes a plain function pointer, so the result
      // travels through the void pointer. A NULL column gives 0; a query without rows leaves -1.
      sqlite3_exec(db, sql.c_str(),
                   [](void* out, int, char** v, char**) { *static_cast<int64_t*>(out) = v[0] ? std::atoll(v[0]) : 0; return 0; },
                   &n, nullptr);
    }
    // Closed on the failure path too, because a failed open usually still hands out a handle;
    // closing a null one does nothing.
    sqlite3_close(db);
    return n;
  }
  // Sign-up settings written beside the server; the cached row is dropped and the process's
  // memo of it (a second at most) is waited out.
  void SignUpSettings(const std::string& strategy, const std::string& invite_mode) {
    // json_set touches just these two paths and leaves the rest of the seeded settings as they
    // were.
    ASSERT_EQ(e2e::Exec(Db(), "UPDATE quen_config SET json = json_set(json, '$.sign_up.strategy', '" + strategy +
                                  "', '$.sign_up.invite.mode', '" + invite_mode + "') WHERE no = 'SIGN_IN_UP'"),
              SQLITE_OK);
    for (auto& e : fs::directory_iterator(root / "runtime/cache", ec_)) fs::remove_all(e.path(), ec_);
    // The wait follows the deletion: a memo that is still alive runs out during it, and the next
    // read then finds no old cached row. 1100 ms is the one-second memo plus a margin.
    std::this_thread::sleep_for(1100ms);
  }
  // An inviter (user 50) holding `code` for `total` uses.
  void Invitation(const std::string& code, int total) {
    ASSERT_EQ(e2e::Exec(Db(), "INSERT INTO quen_users (id, account, nickname, status, create_time, update_time) VALUES "
                              "(50, 'inviter', 'inviter', 'normal', 1700000000, 1700000000);"
                              "INSERT INTO quen_users_invite (uid, pid, code, leader, count, total, expired, create_time, "
                              "update_time) VALUES (50, 0, '" + code + "', '', 0, " + std::to_string(total) +
                                  ", 0, 1700000000, 1700000000)"),
              SQLITE_OK);
  }
  std::string SignUp(const std::string& name, const std::string& invite, const std::string& headers = "") {
    return Raw("POST", "/api/comm/sign-up",
               R"({"account":")" + name + R"(","social":")" + name + R"(@site.test","password":"pass-)" + name +
                   R"(","inviteCode":")" + invite + R"("})",
               headers);
  }
};

// A code of one use admits one of twenty people signing up with it at once.
TEST_F(CommBinary, ASingleUseInvitationAdmitsOneOfTwentyAtOnce) {
  // An ASSERT inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(SignUpSettings("loose", "force"));
  ASSERT_NO_FATAL_FAILURE(Invitation("ONCE01", 1));
  // Counted after the inviter is inserted, so the final count may differ by the one admitted racer
  // only.
  int64_t users = Number("SELECT count(*) FROM quen_users");
  std::vector<std::string> replies(20);
  std::vector<std::thread> threads;
  // The vector already has its twenty slots and each thread writes its own, so no lock is needed.
  // `i` is captured by value because the loop goes on changing it.
  for (int i = 0; i < 20; ++i) threads.emplace_back([&, i] { replies[i] = SignUp("racer" + std::to_string(i), "ONCE01"); });
  for (auto& t : threads) t.join();
  int made = 0;
  for (const auto& r : replies) {
    if (Msg(r) == "注册成功！") ++made;
    else EXPECT_EQ(Msg(r), "邀请码使用次数已达上限！") << r;
  }
  EXPECT_EQ(made, 1);
  // The stored numbers are checked besides the replies: a refused racer must leave neither a spent
  // use nor a user row behind.
  EXPECT_EQ(Number("SELECT count FROM quen_users_invite WHERE code = 'ONCE01'"), 1);
  EXPECT_EQ(Number("SELECT count(*) FROM quen_users"), users + 1);
  EXPECT_EQ(Msg(SignUp("late", "ONCE01")), "邀请码使用次数已达上限！");
}

// Wrong codes are counted per client: from the eleventh sign-up with a code, that client is
// refused, the right code included; another client is not.
TEST_F(CommBinary, ElevenWrongInvitationCodesHoldTheClient) {
  ASSERT_NO_FATAL_FAILURE(SignUpSettings("loose", "force"));
  ASSERT_NO_FATAL_FAILURE(Invitation("RIGHT1", 5));
  const std::string guesser = "X-Forwarded-For: 198.51.100.7\r\n";
  // Ten tries, 0 to 9, still get the ordinary refusal. WRONG10 is then the eleventh and RIGHT1 the
  // twelfth. Names and codes differ each time, so only the client is common to them.
  for (int i = 0; i < 10; ++i) {
    auto r = SignUp("guess" + std::to_string(i), "WRONG" + std::to_string(i), guesser);
    ASSERT_EQ(Msg(r), "无效的邀请码！") << i << " " << r;
  }
  for (const std::string& code : {std::string("WRONG10"), std::string("RIGHT1")}) {
    auto r = SignUp("guessed" + code, code, guesser);
    EXPECT_EQ(Code(r), 429) << code << " " << r;
    EXPECT_EQ(Msg(r), "请求过于频繁！") << code;
  }
  // Still 0: the held client's correct code was turned away without spending a use.
  EXPECT_EQ(Number("SELECT count FROM quen_users_invite WHERE code = 'RIGHT1'"), 0);
  EXPECT_EQ(Msg(SignUp("other", "RIGHT1", "X-Forwarded-For: 198.51.100.8\r\n")), "注册成功！");
  EXPECT_EQ(Number("SELECT count FROM quen_users_invite WHERE code = 'RIGHT1'"), 1);
}

// The author cards are cached once read; a member who signs up after that shows with his own
// name on his first comment, not as nobody.
TEST_F(CommBinary, ANewMemberShowsOnHisFirstComment) {
  ASSERT_EQ(e2e::Exec(Db(), "INSERT INTO quen_users (id, account, nickname, status, create_time, update_time) VALUES "
                            "(40, 'writer', 'writer', 'normal', 1700000000, 1700000000);"
                            "INSERT INTO quen_article (id, title, content, uid, create_time, update_time, delete_time) "
                            "VALUES (9, 'hello', 'body', 40, 1700000000, 1700000000, 0)"),
            SQLITE_OK);
  // This read has to come before the sign-up: the cards must be cached without Ivan for the test
  // to show anything.
  auto first = Raw("GET", "/api/article/take?id=9");
  ASSERT_EQ(Code(first), 200) << first;
  ASSERT_EQ(Json(first).at("data").at("user").at("nickname"), "writer") << "the cards are read and cached";

  const std::string ask = R"({"account":"ivan","nickname":"Ivan","social":"ivan@site.test","password":"ivan-pass"})";
  ASSERT_EQ(Msg(Raw("POST", "/api/comm/sign-up", ask)), "验证码发送成功！");
  auto mails = smtp.Sessions(1);
  ASSERT_EQ(mails.size(), 1u);
  // The same request plus the code: substr drops the closing brace, and the appended text adds the
  // field and closes the object again.
  auto made = Raw("POST", "/api/comm/sign-up",
                  ask.substr(0, ask.size() - 1) + R"(,"code":")" + smsfake::MailCode(mails[0].Data) + R"("})");
  ASSERT_EQ(Msg(made), "注册成功！") << made;
  std::string bearer =
      "Authorization: Bearer " + std::string(Json(made).at("data").at("token").at("no").as_string()) + "\r\n";
  auto comment = Raw("POST", "/api/article-comment/create", R"({"articleId":9,"content":"my first"})", bearer);
  ASSERT_EQ(Code(comment), 200) << comment;
  auto list = Raw("GET", "/api/article-comment/find?articleId=9");
  ASSERT_EQ(Code(list), 200) << list;
  auto user = Json(list).at("data").at("data").at(0).at("user");
  EXPECT_EQ(user.at("nickname"), "Ivan") << list;
  EXPECT_GT(user.at("id").as_int64(), 0);
}

// Walks one account through its whole life, checking after each step the reply and what must no
// longer work.
TEST_F(CommBinary, SignUpSignInCheckSignOut) {
  const std::string ask = R"({"account":"grace","social":"grace@site.test","password":"grace-pass"})";
  auto sent = Raw("POST", "/api/comm/sign-up", ask);
  ASSERT_EQ(Msg(sent), "验证码发送成功！") << sent;
  auto mails = smtp.Sessions(1);
  ASSERT_EQ(mails.size(), 1u);
  std::string code = smsfake::MailCode(mails[0].Data);
  ASSERT_EQ(code.size(), 6u) << mails[0].Data;

  std::string with_code = ask.substr(0, ask.size() - 1) + R"(,"code":")" + code + R"("})";
  auto made = Raw("POST", "/api/comm/sign-up", with_code);
  ASSERT_EQ(Msg(made), "注册成功！") << made;
  // The repeated request is answered about the mailbox, not about the code it has already used.
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/sign-up", with_code)), "该邮箱已经注册！");

  // The account field takes the mailbox here, while the last sign-in of this test uses the account
  // name.
  auto in = Raw("POST", "/api/comm/sign-in", R"({"account":"grace@site.test","password":"grace-pass","cookie":true})");
  ASSERT_EQ(Msg(in), "登录成功！") << in;
  EXPECT_NE(in.find("Set-Cookie: QUEN_LOGIN_TOKEN="), std::string::npos) << in;
  // The Host header carried a port, and the cookie's domain must come without it.
  EXPECT_NE(in.find("Domain=127.0.0.1"), std::string::npos) << in;
  // The start of a bcrypt hash must appear nowhere in the reply; the user's password field reads
  // just "set".
  EXPECT_EQ(in.find("$2a$"), std::string::npos);
  // Copied into a variable of its own, since the parsed reply is a temporary that ends with this
  // statement.
  auto data = Json(in).get_object()["data"].get_object();
  std::string no(data["token"].get_object()["no"].get_string());
  ASSERT_EQ(no.size(), 36u);
  EXPECT_EQ(data["user"].get_object()["password"].get_string(), "set");

  std::string bearer = "Authorization: Bearer " + no + "\r\n";
  auto checked = Raw("POST", "/api/comm/check-token", "{}", bearer);
  EXPECT_EQ(Msg(checked), "合法的token！") << checked;
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/check-token", "{}")), "Authorization 无效或已过期！");

  auto out = Raw("DELETE", "/api/comm/sign-out", "", bearer);
  EXPECT_EQ(Msg(out), "退出成功！") << out;
  // Max-Age=0 makes a browser drop the cookie, which works only when path and domain match those
  // of the stored one.
  EXPECT_NE(out.find("Set-Cookie: QUEN_LOGIN_TOKEN=; Path=/; Domain=127.0.0.1; Max-Age=0"), std::string::npos) << out;
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/check-token", "{}", bearer)), "Authorization 无效或已过期！");
  // the wrong password after all that
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/sign-in", R"({"account":"grace","password":"nope"})")), "账号或密码错误！");
}

// A sign-out ends the signed token and its number on every route, and only that sign-in; a
// password reset ends them all, and a stale token can no longer be refreshed.
TEST_F(CommBinary, SignOutAndResetEndTheirTokens) {
  const std::string ask = R"({"account":"heidi","social":"heidi@site.test","password":"heidi-pass"})";
  ASSERT_EQ(Msg(Raw("POST", "/api/comm/sign-up", ask)), "验证码发送成功！");
  auto mails = smtp.Sessions(1);
  ASSERT_EQ(mails.size(), 1u);
  std::string with_code = ask.substr(0, ask.size() - 1) + R"(,"code":")" + smsfake::MailCode(mails[0].Data) + R"("})";
  ASSERT_EQ(Msg(Raw("POST", "/api/comm/sign-up", with_code)), "注册成功！");

  // The two forms a sign-in hands out: the token number and the signed token. Either is accepted
  // as a bearer, so both are tried after each ending.
  struct Token {
    std::string no, value;
  };
  auto sign_in = [&] {
    auto in = Raw("POST", "/api/comm/sign-in", R"({"account":"heidi","password":"heidi-pass"})");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // Token.
    EXPECT_EQ(Msg(in), "登录成功！") << in;
    auto token = Json(in).get_object()["data"].get_object()["token"].get_object();
    return Token{std::string(token["no"].get_string()), std::string(token["value"].get_string())};
  };
  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
  // the code of the reply of a route for signed-in users only
  auto echo = [&](const std::string& t) {
    auto v = Json(Raw("GET", "/api/test/request", "", bearer(t)));
    auto* code = v.get_object().if_contains("code");
    // A reply without a whole-number code gives -1, which matches neither 200 nor 401 and so fails
    // the check.
    return code && code->is_int64() ? code->as_int64() : -1;
  };

  Token phone = sign_in();
  Token laptop = sign_in();
  // Shows that the token worked before, so the later 401 can be put down to the sign-out.
  ASSERT_EQ(echo(phone.value), 200);
  ASSERT_EQ(Msg(Raw("DELETE", "/api/comm/sign-out", "", bearer(phone.value))), "退出成功！");
  EXPECT_EQ(echo(phone.value), 401) << "the signed token that signed out";
  EXPECT_EQ(echo(phone.no), 401) << "its token number";
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/check-token", "{}", bearer(phone.value))), "Authorization 无效或已过期！");
  EXPECT_EQ(echo(laptop.value), 200) << "the other device stays signed in";
  EXPECT_EQ(echo(laptop.no), 200);

  // signing out by the number ends the signed token of the same sign-in too
  Token tablet = sign_in();
  ASSERT_EQ(Msg(Raw("DELETE", "/api/comm/sign-out", "", bearer(tablet.no))), "退出成功！");
  EXPECT_EQ(echo(tablet.no), 401);
  EXPECT_EQ(echo(tablet.value), 401);
  EXPECT_EQ(echo(laptop.value), 200);

  auto sent = Raw("POST", "/api/comm/reset-password", R"({"account":"heidi","password":"fresh-pass"})");
  ASSERT_NE(Msg(sent).find("验证码发送至您的邮箱"), std::string::npos) << sent;
  // The sessions add up over the test: index 0 is still the sign-up mail, and index 1 carries the
  // reset code.
  mails = smtp.Sessions(2);
  ASSERT_EQ(mails.size(), 2u);
  auto reset = Raw("POST", "/api/comm/reset-password",
                   R"({"account":"heidi","password":"fresh-pass","code":")" + smsfake::MailCode(mails[1].Data) + R"("})");
  ASSERT_EQ(Msg(reset), "密码重置成功！") << reset;
  EXPECT_EQ(echo(laptop.value), 401) << "a reset ends every signed token";
  EXPECT_EQ(echo(laptop.no), 401) << "and every token number";
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/check-token", R"({"refresh":true})", bearer(laptop.value))),
            "Authorization 无效或已过期！");
  // Written out because sign_in sends the old password.
  auto again = Raw("POST", "/api/comm/sign-in", R"({"account":"heidi","password":"fresh-pass"})");
  ASSERT_EQ(Msg(again), "登录成功！") << again;
  std::string no(Json(again).get_object()["data"].get_object()["token"].get_object()["no"].get_string());
  EXPECT_EQ(echo(no), 200);
}

}  // namespace
