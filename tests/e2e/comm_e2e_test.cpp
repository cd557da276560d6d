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

std::string CodeOf(const std::string& mail) {
  auto start = mail.find("\r\n\r\n");
  if (start == std::string::npos) return {};
  std::string b64, html;
  for (char c : mail.substr(start + 4))
    if (c != '\r' && c != '\n') b64 += c;
  if (!utils::Base64.Decode(b64, html).ok()) return {};
  std::string open = "<span class=\"code\">";
  auto at = html.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return html.substr(at, html.find("</span>", at) - at);
}

class CommBinary : public ::testing::Test {
 protected:
  fs::path root;
  pid_t pid = -1;
  int port = 0;
  smsfake::SmtpServer smtp{smsfake::SmtpTls::None};

  void SetUp() override {
    char tmpl[] = "/tmp/comm-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    WriteFile(root / "config/i18n/zh-cn.json", "{}");
    port = e2e::FreePort();
    WriteFile(root / "config/toml/app.toml", core::AppTemplate(port, false));
    WriteFile(root / "config/toml/database.toml", e2e::kSqliteDatabaseToml);
    // the mail settings, written as the binary reads them (the senders are built at start)
    auto old = fs::current_path();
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
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(root, std::move(env), pid), "ready");
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until &&
           testnet::Body(Raw("GET", "/api/test")).find("数据请求成功") == std::string::npos)
      std::this_thread::sleep_for(100ms);
    // the setting rows are seeded in the background after the migration; what was read from
    // the cache before that is dropped
    while (std::chrono::steady_clock::now() < until && !Seeded()) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(Seeded());
    for (auto& e : fs::directory_iterator(root / "runtime/cache", ec_)) fs::remove_all(e.path(), ec_);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!getenv("KEEP_ROOT")) fs::remove_all(root, ec);
  }

  std::string Raw(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& headers = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(port, req);
  }
  bool Seeded() {
    sqlite3* db = nullptr;
    int n = 0;
    if (sqlite3_open_v2((root / "config/core/sqlite/quen.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_exec(db, "SELECT count(*) FROM quen_config WHERE no = 'SIGN_IN_UP'",
                   [](void* out, int, char** v, char**) { *static_cast<int*>(out) = v[0] ? std::atoi(v[0]) : 0; return 0; },
                   &n, nullptr);
    }
    sqlite3_close(db);
    return n == 1;
  }
  std::error_code ec_;

  static utils::Value Json(const std::string& reply) {
    utils::Value v;
    if (!utils::Json.Parse(testnet::Body(reply), v).ok() || !v.is_object()) return utils::Map{};
    return v;
  }
  static std::string Msg(const std::string& reply) {
    auto v = Json(reply);
    auto* m = v.get_object().if_contains("msg");
    return m && m->is_string() ? std::string(m->get_string()) : testnet::Body(reply);
  }
};

TEST_F(CommBinary, SignUpSignInCheckSignOut) {
  const std::string ask = R"({"account":"grace","social":"grace@site.test","password":"grace-pass"})";
  auto sent = Raw("POST", "/api/comm/sign-up", ask);
  ASSERT_EQ(Msg(sent), "验证码发送成功！") << sent;
  auto mails = smtp.Sessions(1);
  ASSERT_EQ(mails.size(), 1u);
  std::string code = CodeOf(mails[0].Data);
  ASSERT_EQ(code.size(), 6u) << mails[0].Data;

  std::string with_code = ask.substr(0, ask.size() - 1) + R"(,"code":")" + code + R"("})";
  auto made = Raw("POST", "/api/comm/sign-up", with_code);
  ASSERT_EQ(Msg(made), "注册成功！") << made;
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/sign-up", with_code)), "该邮箱已经注册！");

  auto in = Raw("POST", "/api/comm/sign-in", R"({"account":"grace@site.test","password":"grace-pass","cookie":true})");
  ASSERT_EQ(Msg(in), "登录成功！") << in;
  EXPECT_NE(in.find("Set-Cookie: QUEN_LOGIN_TOKEN="), std::string::npos) << in;
  EXPECT_NE(in.find("Domain=127.0.0.1"), std::string::npos) << in;
  EXPECT_EQ(in.find("$2a$"), std::string::npos);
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
  EXPECT_NE(out.find("Set-Cookie: QUEN_LOGIN_TOKEN=; Path=/; Domain=127.0.0.1; Max-Age=0"), std::string::npos) << out;
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/check-token", "{}", bearer)), "Authorization 无效或已过期！");
  // the wrong password after all that
  EXPECT_EQ(Msg(Raw("POST", "/api/comm/sign-in", R"({"account":"grace","password":"nope"})")), "账号或密码错误！");
}

}  // namespace
