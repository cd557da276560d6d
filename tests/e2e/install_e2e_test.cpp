// The installation wizard on the real binary: a fresh root with install.lock is installed by one
// request, on SQLite and on the loopback MariaDB and PostgreSQL servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "utils/record.h"
#include "e2e/spawn.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::ReadFile;
using e2e::Shell;
using e2e::WriteFile;

// A std::string must not be built from a null pointer, so an unset variable reads as "". Callers
// therefore cannot tell it from one set to nothing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// Inside single quotes the shell takes every character literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
// Each round adds one digit, so Hex(6) is six characters long. The digits come from rand, so they
// repeat from run to run unless srand is called first.
std::string Hex(int bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) out += hex[std::rand() % 16];
  return out;
}

// The first column of the first row, as text ("" when none).
std::string SqliteScalar(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    // The server may be writing to the same file, so a locked database is waited for up to 5 s
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    // When preparing fails, st stays null, which sqlite3_finalize accepts. A failed query thus
    // gives "" just as an empty result does.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (auto t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
    // The column text belongs to the statement, so it has been copied into out by now. The
    // statement must also go before the connection, or sqlite3_close would refuse to close.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Text that is not JSON gives a null value, which is why callers test is_object() before reaching
// for members with at().
utils::Value Parse(const std::string& body) {
  utils::Value v;
  if (!utils::Json.Parse(body, v).ok()) return nullptr;
  return v;
}
// -1 stands for a reply without a usable code, such as the empty output of a failed curl, so it
// matches none of the codes the tests expect.
int64_t Code(const std::string& body) {
  auto v = Parse(body);
  return v.is_object() && v.as_object().contains("code") ? utils::cast::Int64(v.as_object().at("code")) : -1;
}

// SetUp prepares the directory but does not start the server. Tests call Start themselves, which
// lets the database server tests skip or drop old tables first.
class InstallBinary : public e2e::SiteRoot {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from that helper only; the wrapper makes it end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(MakeRoot("/tmp/install-e2e-XXXXXX"));
    fs::create_directories(root / "config");
    fs::copy(fs::path(TEST_SOURCE_DIR) / "config/i18n", root / "config/i18n", fs::copy_options::recursive);
    // The presence of this file, not its content, marks a root that is still to be installed. A
    // successful installation removes it.
    WriteFile(root / "install.lock", "");
  }
  void Start() { ASSERT_NO_FATAL_FAILURE(Spawn(false)); }
  std::string Raw(const std::string& method, const std::string& target, const std::string& headers = "",
                  const std::string& body = "") {
    // The extra headers are inserted as they are, so each must bring its own line end. The blank
    // line that ends the header block is added below, after the length of any body.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Body(testnet::Exchange(port, req));
  }
  // The installation request, through curl: it may take longer than a plain exchange waits.
  std::string Init(const std::string& body) {
    // -sS hides the progress meter but keeps error messages. Quote carries the JSON through the
    // shell unchanged, even if a password contains a quote.
    return Shell("curl -sS --max-time 120 -X POST http://127.0.0.1:" + std::to_string(port) +
                 "/dev/install/init -H 'Content-Type: application/json' -d " + Quote(body));
  }
  // The install request the binary printed, with a real password in place of the placeholder.
  std::string PrintedBody() {
    // Takes the text between "-d '" and the quote that ends the line. Using the server's own
    // printed command checks that its instructions really work. The result is empty if no command
    // was printed.
    std::string out = ReadFile(root / "stdout.txt");
    auto at = out.find("-d '");
    if (at == std::string::npos) return {};
    auto end = out.find("'\n", at + 4);
    std::string body = out.substr(at + 4, end - at - 4);
    auto ph = body.find("<your password>");
    // 15 is the length of "<your password>".
    if (ph != std::string::npos) body.replace(ph, 15, "s3cret-pass");
    return body;
  }

  // What every installation leaves: the manager signed in, the lock gone, the gate turned.
  void ExpectInstalled(const std::string& reply) {
    auto v = Parse(reply);
    // Fatal, because the at() calls below would throw on a reply of another shape.
    ASSERT_TRUE(v.is_object()) << reply;
    ASSERT_EQ(utils::cast::Int64(v.at("code")), 200) << reply;
    EXPECT_EQ(utils::cast::String(v.at("msg")), "好的！");
    const auto& user = v.at("data").at("user").as_object();
    // The stored password must not come back in the reply, not even as a hash.
    EXPECT_EQ(utils::cast::String(user.at("password")), "");
    EXPECT_EQ(utils::cast::String(user.at("source")), "install");
    EXPECT_EQ(utils::cast::String(user.at("account")), "admin");
    EXPECT_TRUE(v.at("data").at("auth").is_object());
    std::string token = utils::cast::String(v.at("data").at("token").at("value"));
    EXPECT_EQ(utils::cast::String(v.at("data").at("token").at("no")).size(), 36u);
    EXPECT_FALSE(fs::exists(root / "install.lock"));
    EXPECT_FALSE(fs::exists(root / "install.lock.inprogress"));
    // The token is sent back to the server, which shows that the manager is really signed in and
    // not merely handed a string.
    auto checked = Raw("POST", "/api/comm/check-token", "Authorization: Bearer " + token + "\r\n", "{}");
    EXPECT_EQ(utils::cast::String(Parse(checked).at("msg")), "合法的token！") << checked;
    EXPECT_EQ(Raw("GET", "/dev/install/lock"), R"({"code":411,"data":null,"msg":"程序已完成安装，禁止访问！"})");
    // Repeating the request that has just succeeded must be refused: 411 is also what the lock
    // query above gives once installation is complete.
    EXPECT_EQ(Code(Init(PrintedBody())), 411);
  }
};

TEST_F(InstallBinary, SqliteRootInstalledByOneRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // the server told how, once
  std::string out = ReadFile(root / "stdout.txt");
  EXPECT_NE(out.find("curl -X POST http://127.0.0.1:" + std::to_string(port) + "/dev/install/init"), std::string::npos)
      << out;
  // Equal first and last positions mean a single occurrence. The check above has already ruled out
  // that both are npos.
  EXPECT_EQ(out.find("/dev/install/init"), out.rfind("/dev/install/init"));
  EXPECT_FALSE(fs::exists(root / "config/toml/database.toml"));

  // These replies are compared as raw text, so the order of the keys counts: this one starts with
  // msg, while the refusal on the next line starts with code.
  EXPECT_EQ(Raw("GET", "/dev/install/lock"), R"({"msg":"好的！","code":200,"data":false})");
  EXPECT_EQ(Raw("GET", "/api/test"), R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})");
  auto summary = Parse(Raw("PUT", "/dev/install", "User-Agent: e2e/1\r\n"));
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(utils::cast::Int64(summary.at("data").at("compare")), 1);
  EXPECT_EQ(utils::cast::String(summary.at("data").at("agent")), "e2e/1");
  EXPECT_EQ(utils::cast::String(summary.at("data").at("quen")), "5.0.0");

  // the placeholder password as printed is refused, and nothing is written
  std::string printed = out.substr(out.find("-d '") + 4);
  printed = printed.substr(0, printed.find("'\n"));
  EXPECT_EQ(Code(Init(printed)), 400);
  EXPECT_FALSE(fs::exists(root / "config/toml/database.toml"));

  // a marker left by a crash refuses every attempt until it is deleted
  WriteFile(root / "install.lock.inprogress", "inprogress: before\n");
  EXPECT_EQ(Init(PrintedBody()), R"({"msg":"另一个安装正在进行，请稍后重试","code":400,"data":null})");
  EXPECT_FALSE(fs::exists(root / "config/toml/database.toml"));
  // The marker has to go before the real installation below, which would otherwise be refused in
  // the same way.
  fs::remove(root / "install.lock.inprogress");

  auto start = std::chrono::steady_clock::now();
  std::string reply = Init(PrintedBody());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The duration is printed for information; no limit is enforced on it.
  std::printf("sqlite install: %lld ms\n", static_cast<long long>(took.count()));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(reply));
  EXPECT_NE(Raw("GET", "/api/test").find("\"code\":200"), std::string::npos);

  auto db = root / "config/core/sqlite/quen.db";
  // The manager's id is stored between bars, so group 1 must list exactly user 1.
  EXPECT_EQ(SqliteScalar(db, "SELECT uids FROM quen_auth_group WHERE id = 1"), "|1|");
  EXPECT_EQ(SqliteScalar(db, "SELECT id FROM quen_users WHERE account = 'admin'"), "1");
  EXPECT_EQ(SqliteScalar(db, "SELECT COUNT(*) FROM quen_article WHERE uid = 1 AND status = 'release'"), "2");
  EXPECT_EQ(SqliteScalar(db, "SELECT COUNT(*) FROM quen_post_group"), "6");
  // The inner query sorts the banners by serial so that the joined titles come out in display
  // order.
  EXPECT_EQ(SqliteScalar(db, "SELECT group_concat(title, ',') FROM (SELECT title FROM quen_banner ORDER BY serial)"),
            "探索未知的旅程,技术改变生活,分享你的故事");
  // what a visitor of the fresh site is shown
  auto site = Parse(Raw("GET", "/api/config/site"));
  ASSERT_TRUE(site.is_object()) << reply;
  std::tm day{};
  day.tm_year = 2020 - 1900;
  // tm_mon counts from 0, so 7 is August and the date is 15 August 2020 at midnight. With tm_isdst
  // at -1, mktime decides on summer time itself. The result is in local time, so the server must
  // run in the same time zone as the test.
  day.tm_mon = 7;
  day.tm_mday = 15;
  day.tm_isdst = -1;
  const auto& data = site.at("data");
  EXPECT_EQ(utils::cast::String(data.at("name")), "QUEN V5");
  EXPECT_EQ(utils::cast::String(data.at("describe")), "任何事情做到极致，便是艺术！");
  EXPECT_EQ(utils::Json.Encode(data.at("keys")), R"(["quen","quen api"])");
  EXPECT_EQ(utils::cast::String(data.at("lang")), "zh-CN");
  EXPECT_EQ(utils::cast::Int64(data.at("startTimeStamp")), static_cast<int64_t>(std::mktime(&day)));
  // The link row is allowed to arrive after the reply, so it is polled for: 50 rounds of 100 ms,
  // about 5 s at most.
  for (int i = 0; i < 50 && SqliteScalar(db, "SELECT COUNT(*) FROM quen_links") != "1"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SqliteScalar(db, "SELECT url FROM quen_links"), "https://example.com/");
  // nothing of the demonstration content points outside but at the reserved example domain
  EXPECT_EQ(SqliteScalar(db, "SELECT COUNT(*) FROM quen_banner WHERE url <> 'https://example.com/' OR image <> ''"), "0");

  std::string toml = ReadFile(root / "config/toml/database.toml");
  // The tab and the padding are part of the match, so the layout of the written file is checked
  // along with the value.
  EXPECT_NE(toml.find("type \t     = \"SQLite\""), std::string::npos) << toml;
  EXPECT_NE(toml.find("database     = \"quen\""), std::string::npos) << toml;
  // The file holds database credentials, so its owner may read and write it and nobody else has
  // access. The mask leaves out the bits beyond the ordinary nine.
  EXPECT_EQ(fs::status(root / "config/toml/database.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A closed port refuses at once: after the wait the answer names the driver's refusal, and the
// wizard can be run again.
TEST_F(InstallBinary, AClosedDatabasePortIsNamedAfterTheWait) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Nothing listens on a port that was just found free, so connecting is refused and does not
  // hang.
  int closed = e2e::FreePort();
  utils::Map db{{"type", "PostgreSQL"}, {"hostname", "127.0.0.1"}, {"port", closed},
                {"username", "nobody"}, {"database", "none"},      {"password", "pw"}};
  utils::Map body{{"db", db}, {"user", utils::Map{{"account", "admin"}, {"password", "s3cret-pass"}}}};
  auto v = Parse(Init(utils::Json.Encode(utils::Value(body))));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(utils::cast::Int64(v.at("code")), 500);
  std::string msg = utils::cast::String(v.at("msg"));
  // Position 0 means that the message must begin with this text; the driver's own reason follows
  // it.
  EXPECT_EQ(msg.find("数据库连接测试异常：postgres connect: "), 0u) << msg;
  EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
  // A failed attempt must leave the lock in place. The next line then installs successfully
  // through the same running server.
  EXPECT_TRUE(fs::exists(root / "install.lock"));
  ASSERT_NO_FATAL_FAILURE(ExpectInstalled(Init(PrintedBody())));
}

// The two requests must overlap: one that arrived after the other had finished would get 411, not
// 429.
TEST_F(InstallBinary, IdenticalConcurrentRequestsOneInstalls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string body = PrintedBody();
  std::string a, b;
  // Each thread writes to its own string, and both are read only after the joins.
  std::thread t1([&] { a = Init(body); });
  std::thread t2([&] { b = Init(body); });
  t1.join();
  t2.join();
  std::vector<int64_t> codes{Code(a), Code(b)};
  // Either thread may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int64_t>{200, 429})) << a << "\n" << b;
  EXPECT_NE((Code(a) == 429 ? a : b).find("请求正在处理，请不要重复提交！"), std::string::npos);
  ExpectInstalled(Code(a) == 200 ? a : b);
}

// Drops the tables whose names begin with `prefix` on a test server.
void DropTables(bool mysql, const std::string& prefix) {
  if (mysql) {
    // --no-defaults keeps the user's option files out and has to come first. -N drops the column
    // heading, so the output can be used as it is.
    std::string conn = "mariadb --no-defaults -N -h" + Env("TEST_MYSQL_HOST") + " -P" + Env("TEST_MYSQL_PORT") + " -u" +
                       Env("TEST_MYSQL_USER") + " -p" + Quote(Env("TEST_MYSQL_PASSWORD")) + " " + Env("TEST_MYSQL_DB");
    // The first client prints one DROP statement per matching table and the pipe feeds them to a
    // second client, which runs them.
    Shell(conn + " -e " +
          Quote("SELECT CONCAT('DROP TABLE `', table_name, '`;') FROM information_schema.tables WHERE table_schema = "
                "DATABASE() AND table_name LIKE '" + prefix + "%'") +
          " | " + conn + " 2>&1");
  } else {
    // The DO block loops over the matching tables in every schema. quote_ident protects unusual
    // names, and CASCADE also removes what depends on a table. Quote matters here as well: outside
    // single quotes the shell would replace $$ with its process id.
    Shell("PGPASSWORD=" + Quote(Env("TEST_PG_PASSWORD")) + " psql -q -h " + Env("TEST_PG_HOST") + " -p " +
          Env("TEST_PG_PORT") + " -U " + Env("TEST_PG_USER") + " -d " + Env("TEST_PG_DB") + " -c " +
          Quote("DO $$ DECLARE r record; BEGIN FOR r IN SELECT schemaname, tablename FROM pg_tables WHERE tablename "
                "LIKE '" + prefix + "%' LOOP EXECUTE 'DROP TABLE ' || quote_ident(r.schemaname) || '.' || "
                "quote_ident(r.tablename) || ' CASCADE'; END LOOP; END $$;") +
          " 2>&1");
  }
}

// The client's output is returned unchanged with its closing newline, which is why callers compare
// with "6\n". The options -N and -tA remove headings and padding.
std::string ServerScalar(bool mysql, const std::string& sql) {
  if (mysql)
    return Shell("mariadb --no-defaults -N -h" + Env("TEST_MYSQL_HOST") + " -P" + Env("TEST_MYSQL_PORT") + " -u" +
                 Env("TEST_MYSQL_USER") + " -p" + Quote(Env("TEST_MYSQL_PASSWORD")) + " " + Env("TEST_MYSQL_DB") +
                 " -e " + Quote(sql));
  return Shell("PGPASSWORD=" + Quote(Env("TEST_PG_PASSWORD")) + " psql -tA -h " + Env("TEST_PG_HOST") + " -p " +
               Env("TEST_PG_PORT") + " -U " + Env("TEST_PG_USER") + " -d " + Env("TEST_PG_DB") + " -c " + Quote(sql));
}

// The parameter is true for MariaDB and false for PostgreSQL.
class InstallServers : public InstallBinary, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallServers, InstallsOnTheTestServer) {
  const bool mysql = GetParam();
  const char* p = mysql ? "TEST_MYSQL_" : "TEST_PG_";
  auto get = [&](const char* k) { return Env((std::string(p) + k).c_str()); };
  // Skips before anything is started or dropped, so a machine without these servers still passes.
  if (get("HOST").empty()) GTEST_SKIP() << "no test server";
  // Mixing the process id with the time makes it unlikely that two runs sharing a server pick the
  // same table prefix. It must precede the Hex call below.
  std::srand(static_cast<unsigned>(::getpid() ^ std::time(nullptr)));
  // MySQL tables always take "quen_"; PostgreSQL keeps a prefix of this run's own
  const std::string prefix = mysql ? "quen_" : "inst" + Hex(6) + "_";
  // Clears what an interrupted earlier run may have left, so that the row counts below come from
  // this installation.
  DropTables(mysql, prefix);
  ASSERT_NO_FATAL_FAILURE(Start());
  // MySQL is sent "ignored_" on purpose: the later queries look under "quen_" and so show that the
  // requested prefix has no effect there.
  utils::Map db{{"type", mysql ? "MySQL" : "PostgreSQL"}, {"hostname", get("HOST")},
                {"port", std::stoi(get("PORT"))},           {"username", get("USER")},
                {"database", get("DB")},                    {"password", get("PASSWORD")},
                {"prefix", mysql ? "ignored_" : prefix}};
  utils::Map body{{"db", db}, {"user", utils::Map{{"account", "admin"}, {"password", "s3cret-pass"}}}};
  std::string reply = Init(utils::Json.Encode(utils::Value(body)));
  // Not wrapped in ASSERT_NO_FATAL_FAILURE, so that a failed check still lets the test go on to
  // stop the server and drop the tables.
  ExpectInstalled(reply);
  EXPECT_EQ(ServerScalar(mysql, "SELECT uids FROM " + prefix + "auth_group WHERE id = 1"), "|1|\n");
  EXPECT_EQ(ServerScalar(mysql, "SELECT COUNT(*) FROM " + prefix + "post_group"), "6\n");
  std::string toml = ReadFile(root / "config/toml/database.toml");
  EXPECT_NE(toml.find("prefix       = \"" + prefix + "\""), std::string::npos) << toml;
  // The server is stopped first, so that its open connections cannot hold locks on the tables or
  // write to them while they are dropped.
  Stop();
  DropTables(mysql, prefix);
}

INSTANTIATE_TEST_SUITE_P(Engines, InstallServers, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "MariaDB" : "PostgreSQL"); });

}  // namespace
