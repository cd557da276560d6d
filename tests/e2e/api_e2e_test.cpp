// The /api/ chain on the real binary: a fresh SQLite root, users and tokens made beside it, the
// safety switches changed in its database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <thread>

#include "api/resource.h"
#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "model/auth.h"
#include "server/raw_client.h"
#include "server/http_server.h"
#include "server/restart.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/password.h"
#include "utils/record.h"
#include "utils/text.h"
#include "e2e/spawn.h"
#include "service/fake_sites.h"

#include "service/oauth_fake.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::WriteFile;
using e2e::Shell;
using e2e::Eventually;
using e2e::Exec;

const std::string kOk = R"({"msg":"数据请求成功！","code":200,"data":{}})";
const std::string kLogin = R"({"code":401,"data":null,"msg":"请先登录！"})";
const std::string kDenied = R"({"code":403,"data":null,"msg":"无权限！"})";
const std::string kElsewhere = R"({"msg":"您的账号在别处登录，请重新登录！","code":401,"data":null})";

class ApiBinary : public e2e::SiteRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("/tmp/api-e2e-XXXXXX"));
    // the message texts are shipped with the program
    WriteFile(root / "config/i18n/zh-cn.json", "{}");
  }

  // Starts the binary and waits until its rules are stored (the open test route answers).
  void Start(const std::string& host = "127.0.0.1") {
    ASSERT_NO_FATAL_FAILURE(Spawn(true));
    std::string probe = "Host: " + host + "\r\n";
    ASSERT_TRUE(Eventually([&] { return Get("/api/test", probe) == kOk; }, 60s)) << Get("/api/test", probe);
  }

  // One HTTP/1.1 request; the whole reply.
  std::string Raw(const std::string& method, const std::string& target, const std::string& headers = "",
                  const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    if (headers.find("Host:") == std::string::npos) req += "Host: 127.0.0.1\r\n";
    req += headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(port, req);
  }
  std::string Get(const std::string& target, const std::string& headers = "") {
    return testnet::Body(Raw("GET", target, headers));
  }
  // One HTTP/1.1 request whose reply must be JSON; the parsed body.
  utils::Value Call(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
    utils::Value v;
    std::string text = testnet::Body(Raw(method, target, headers, body));
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << target << ": " << text;
    return v;
  }
  // The body of a cleartext HTTP/2 request made by curl.
  std::string H2(const std::string& method, const std::string& target, const std::string& args = "") {
    return Shell("curl -sS --http2-prior-knowledge -X " + method + " " + args + " 'http://127.0.0.1:" +
                 std::to_string(port) + target + "'");
  }

  // The settings file of the root, read as the binary reads it (same host key).
  core::types::EnvConfig Settings() {
    auto old = fs::current_path();
    fs::current_path(root);
    core::Env.Init();
    auto c = core::Env.Get();
    fs::current_path(old);
    return c;
  }
  // A signed token for a user row, with the binary's key.
  std::string Token(int64_t uid, const std::string& password, const std::string& status, int64_t sign_in_time) {
    auto conf = Settings();
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = conf.Crypt; });
    core::types::JwtData d{uid, utils::Hash.Sum32(password), status, sign_in_time, 0};
    return core::Comm.JwtCreate(d).Value;
  }
  void AddUser(int64_t id, const std::string& password, const std::string& status) {
    ASSERT_EQ(Exec(db_file, "INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, "
                            "update_time) VALUES (" + std::to_string(id) + ", 'u" + std::to_string(id) + "', '" +
                                password + "', '" + status + "', 1700000000, 1700000000, 1700000000)"),
              SQLITE_OK);
  }
  // Drops every cached entry, as a change made beside the binary needs.
};

TEST_F(ApiBinary, TestRoutesForAnyoneAndForTheSignedIn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* m : {"GET", "PUT", "POST", "DELETE"}) {
    EXPECT_EQ(testnet::Body(Raw(m, "/api/test")), kOk) << m;
    EXPECT_EQ(H2(m, "/api/test"), kOk) << m;
    EXPECT_EQ(testnet::Body(Raw(m, "/api/test/request")), kLogin) << m;
    EXPECT_EQ(H2(m, "/api/test/request"), kLogin) << m;
  }

  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$user", "normal");
  AddUser(3, "$2a$04$banned", "banned");
  std::string user = Token(2, "$2a$04$user", "normal", 1700000000);
  std::string manager = Token(1, "$2a$04$manager", "normal", 1700000000);

  // the echo: method, merged parameters (the query wins), the first value of each header
  auto echo = testnet::Body(Raw("POST", "/api/test/request?id=5",
                                "Authorization: Bearer " + user + "\r\nContent-Type: application/json\r\n"
                                "X-Twice: one\r\nX-Twice: two\r\n",
                                R"({"id":3,"a":1,})"));
  utils::Value v;
  ASSERT_TRUE(utils::Json.Parse(echo, v).ok()) << echo;
  EXPECT_EQ(v.at("code"), 200);
  EXPECT_EQ(v.at("msg"), "数据请求成功！");
  EXPECT_EQ(v.at("data").at("method"), "POST");
  EXPECT_EQ(utils::Json.Encode(v.at("data").at("params")), R"({"id":"5","a":1})");
  EXPECT_EQ(v.at("data").at("headers").at("X-Twice"), "one");
  EXPECT_EQ(utils::cast::String(v.at("data").at("headers").at("Authorization")), "Bearer " + user);

  auto h2 = H2("PUT", "/api/test/request?q=1", "-H 'Authorization: " + user + "' -H 'X-Twice: one' -H 'X-Twice: two'");
  ASSERT_TRUE(utils::Json.Parse(h2, v).ok()) << h2;
  EXPECT_EQ(v.at("data").at("method"), "PUT");
  EXPECT_EQ(utils::Json.Encode(v.at("data").at("params")), R"({"q":"1"})");
  EXPECT_EQ(v.at("data").at("headers").at("X-Twice"), "one");

  EXPECT_EQ(utils::cast::String(v.at("data").at("headers").at("Host")), "127.0.0.1:" + std::to_string(port));
  auto mgr = Get("/api/test/request", "Authorization: " + manager + "\r\n");
  EXPECT_NE(mgr.find(R"("code":200)"), std::string::npos) << mgr;
  // the token in its cookie
  EXPECT_NE(Get("/api/test/request", "Cookie: QUEN_LOGIN_TOKEN=" + user + "\r\n").find(R"("code":200)"), std::string::npos);

  // a token issued before a password change: anonymous on the open route, refused elsewhere
  std::string revoked = Token(2, "$2a$04$old-password", "normal", 1700000000);
  EXPECT_EQ(Get("/api/test", "Authorization: " + revoked + "\r\n"), kOk);
  auto refused = Raw("GET", "/api/test/request", "Host: site.test:8080\r\nAuthorization: " + revoked + "\r\n");
  EXPECT_EQ(testnet::Body(refused), kElsewhere);
  EXPECT_NE(refused.find("Set-Cookie: QUEN_LOGIN_TOKEN=; Path=/; Domain=site.test; Max-Age=0\r\n"), std::string::npos)
      << refused;
  // a banned account, even on the open route
  std::string banned = Token(3, "$2a$04$banned", "banned", 1700000000);
  EXPECT_EQ(Get("/api/test", "Authorization: " + banned + "\r\n"),
            R"({"msg":"您的账号已被封禁！","code":403,"data":null})");
}

TEST_F(ApiBinary, OnlyAManagerOrAnAllowedHostSetsTheStoredAddress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string manager = Token(1, "$2a$04$manager", "normal", 1700000000);
  std::string before = Settings().Storage.Local.Domain;
  EXPECT_EQ(Get("/api/test", "Host: evil.example\r\n"), kOk);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Settings().Storage.Local.Domain, before);
  Get("/api/test", "Host: good.example:8080\r\nAuthorization: " + manager + "\r\n");
  EXPECT_TRUE(Eventually([&] { return Settings().Storage.Local.Domain == "http://good.example:8080"; }, 10s))
      << Settings().Storage.Local.Domain;
  Stop();

  WriteFile(root / ".env", "QUEN_ALLOWED_HOSTS=site.example, other.example:9000\n");
  ASSERT_NO_FATAL_FAILURE(Start("site.example"));
  EXPECT_EQ(Get("/api/test", "Host: evil.example\r\n"), R"({"msg":"请求的主机名不被允许！","code":400,"data":null})");
  EXPECT_EQ(Get("/api/test", "Host: other.example:9001\r\n"),
            R"({"msg":"请求的主机名不被允许！","code":400,"data":null})");
  EXPECT_EQ(Get("/api/test", "Host: site.example:81\r\n"), kOk);
  EXPECT_TRUE(Eventually([&] { return Settings().Storage.Local.Domain == "http://site.example:81"; }, 10s))
      << Settings().Storage.Local.Domain;
}

// The setting rows every request reads are held in memory: a write through this process shows
// on its very next request, one through a second process serving the same root within a second.
TEST_F(ApiBinary, HeldSettingRowsFollowWritesHereAndInAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_api_keys (value, create_time, update_time) VALUES ('k-123', 1, 1)"),
            SQLITE_OK);
  const std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) +
                              "\r\nX-Api-Key: k-123\r\nContent-Type: application/json\r\n";
  const std::string no_key = R"({"msg":"您开启了API KEY，但未在请求配置中设置API KEY！","code":403,"data":null})";
  // the setting rows are seeded in the background after the migration
  ASSERT_TRUE(Eventually([&] { return Get("/api/config/rows", manager).find("SYSTEM_SAFETY_API") != std::string::npos; }));
  ASSERT_EQ(Get("/api/test"), kOk);  // read and held
  auto save = [&](int at, bool key) {
    std::string body = std::string(R"({"no":"SYSTEM_SAFETY_API","json":{"key":)") + (key ? "true" : "false") + "}}";
    std::string req = "POST /api/config/save HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manager +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testnet::Body(testnet::Exchange(at, req));
  };

  for (int round = 0; round < 3; ++round) {
    std::string on = save(port, true);
    ASSERT_NE(on.find("更新成功！"), std::string::npos) << on;
    EXPECT_EQ(Get("/api/test"), no_key) << round;
    EXPECT_EQ(Get("/api/test", "X-Api-Key: k-123\r\n"), kOk) << round;
    std::string off = save(port, false);
    ASSERT_NE(off.find("更新成功！"), std::string::npos) << off;
    EXPECT_EQ(Get("/api/test"), kOk) << round;
  }

  // a second process on the same root and database, serving its own socket
  int other_port = 0;
  int listener = e2e::LoopbackListener(other_port);
  ASSERT_GE(listener, 0);
  auto env = server::Environ();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
  pid_t other = -1;
  std::string ready = e2e::SpawnServer(root, std::move(env), other, 60s, listener, "-second");
  ::close(listener);
  struct Reap {
    pid_t& p;
    ~Reap() {
      if (p > 0) ::kill(p, SIGTERM), ::waitpid(p, nullptr, 0);
    }
  } reap{other};
  ASSERT_EQ(ready, "ready");
  auto other_test = [&] {
    return testnet::Body(testnet::Exchange(other_port, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  };
  // it serves its routes once its own start-up steps are done, as the first one did
  ASSERT_TRUE(Eventually([&] { return other_test() == kOk; }, 60s))
      << other_test() << "\n" << e2e::ReadFile(root / "stderr-second.txt");
  ASSERT_NE(save(other_port, true).find("\"code\":200"), std::string::npos);
  auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == no_key; }, 10s)) << Get("/api/test");
  // held for a second at most: the bound leaves room for a loaded machine, far below the
  // lifetime of a cached setting row (none)
  auto seen = std::chrono::steady_clock::now() - written;
  EXPECT_LT(seen, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(seen).count() << " ms";
  ASSERT_NE(save(other_port, false).find("\"code\":200"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Get("/api/test") == kOk; }, 10s)) << Get("/api/test");
}

TEST_F(ApiBinary, SafetySwitchesAndAnEmptyRuleTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(2, "$2a$04$user", "normal");
  std::string user = Token(2, "$2a$04$user", "normal", 1700000000);
  auto set = [&](const std::string& key, const std::string& value) { SetRowMember("SYSTEM_SAFETY_API", key, value); };

  set("sign", "true");
  std::string missing_stub = R"({"msg":"X-Ss-Stub 缺失","code":400,"data":null})";
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == missing_stub; })) << Get("/api/test");
  std::string stub = utils::ToUpper(utils::Hash.Md5("a=1"));
  std::string khronos = std::to_string(std::time(nullptr));
  std::string helios = utils::Base64.Encode("0123456789abcdef0123456789ABCDEF");
  std::string three = "X-Ss-Stub: " + stub + "\r\nX-Khronos: " + khronos + "\r\nX-Helios: " + helios + "\r\n";
  EXPECT_EQ(Get("/api/test?a=1", three), R"({"msg":"X-Medusa 缺失","code":400,"data":null})");
  EXPECT_EQ(Get("/api/test?a=2", three + "X-Medusa: m\r\n"), R"({"msg":"X-Ss-Stub 数据篡改","code":400,"data":null})");
  EXPECT_EQ(Get("/api/test?a=1", three + "X-Medusa: m\r\n"), kOk);

  set("sign", "false");
  set("key", "true");
  std::string no_key = R"({"msg":"您开启了API KEY，但未在请求配置中设置API KEY！","code":403,"data":null})";
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == no_key; })) << Get("/api/test");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_api_keys (value, create_time, update_time) VALUES ('k-123', 1, 1)"),
            SQLITE_OK);
  EXPECT_EQ(Get("/api/test", "X-Api-Key: k-12\r\n"), R"({"msg":"API KEY配置有误！","code":403,"data":null})");
  EXPECT_EQ(Get("/api/test", "X-Api-Key: k-123\r\n"), kOk);
  // the random-image route is exempt: its own handler answers (no image folder here), not the check
  EXPECT_EQ(Get("/api/file/rand"), R"({"msg":"open public/assets/rand/: No such file or directory","code":400,"data":null})");

  set("key", "false");
  ASSERT_EQ(Exec(db_file, "DELETE FROM quen_auth_rules"), SQLITE_OK);
  DropCache();
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == kDenied; })) << Get("/api/test");
  EXPECT_EQ(Get("/api/test/request"), kDenied);
  EXPECT_EQ(Get("/api/test", "Authorization: " + user + "\r\n"), kDenied);
  EXPECT_EQ(Get("/api/test/request", "Authorization: " + user + "\r\n"), kDenied);
}

}  // namespace

namespace {

TEST_F(ApiBinary, RateLimitsAndTheIpListOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string too_fast = R"({"code":429,"data":null,"msg":"请求过于频繁！"})";
  // the setting rows are seeded in the background after the migration
  ASSERT_TRUE(Eventually([&] {
    int changed = 0;
    return Exec(db_file, "UPDATE quen_config SET json = json_set(json, '$.qps.limit.enable', json('true'), "
                         "'$.qps.limit.point', 3, '$.qps.limit.global', 50) WHERE no = 'SYSTEM_SAFETY_API'",
                &changed) == SQLITE_OK && changed == 1;
  }));
  DropCache();
  // a burst well above 3 per path at 100 tokens a second is cut short
  EXPECT_TRUE(Eventually([&] {
    bool refused = false;
    for (int i = 0; i < 12; ++i) refused |= Get("/api/test") == too_fast;
    return refused;
  }));

  ASSERT_EQ(Exec(db_file, "UPDATE quen_config SET json = json_set(json, '$.qps.limit.enable', json('false')) "
                          "WHERE no = 'SYSTEM_SAFETY_API'"),
            SQLITE_OK);
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_config (no, json) VALUES ('IPS', '{\"mode\":\"white\"}')"), SQLITE_OK);
  DropCache();
  const std::string not_white = R"({"code":406,"msg":"您的IP 127.0.0.1 不在白名单中","data":null})";
  EXPECT_TRUE(Eventually([&] { return Get("/api/test") == not_white; })) << Get("/api/test");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_ips (ip, bind_type, end_time) VALUES ('127.0.0.1', 'white', 0)"), SQLITE_OK);
  DropCache();
  EXPECT_TRUE(Eventually([&] { return Get("/api/test") == kOk; })) << Get("/api/test");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_ips (ip, bind_type, end_time, cause) VALUES ('127.0.0.1', 'force-black', 0, 'x')"),
            SQLITE_OK);
  DropCache();
  EXPECT_TRUE(Eventually([&] {
    return Get("/api/test") == R"({"code":406,"msg":"您的IP 127.0.0.1 已被永久列入黑名单","data":{"cause":"x"}})";
  })) << Get("/api/test");
}

TEST_F(ApiBinary, ArticleTagsOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string auth = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  std::string json = auth + "Content-Type: application/json\r\n";
  EXPECT_EQ(Get("/api/article-tags/find"), R"({"msg":"无数据！","code":204,"data":null})");
  // writes need the rule: anonymous callers are refused before the handler
  EXPECT_EQ(testnet::Body(Raw("POST", "/api/article-tags/create", "Content-Type: application/json\r\n", R"({"name":"x"})")),
            kDenied);
  auto a = Call("POST", "/api/article-tags/create", json, R"({"name":"alpha","serial":1})");
  ASSERT_EQ(a.at("code"), 200) << utils::Json.Encode(a);
  auto b = Call("POST", "/api/article-tags/save", json, R"({"name":"beta","serial":2})");
  ASSERT_EQ(b.at("msg"), "创建成功！") << utils::Json.Encode(b);
  std::string ida = utils::Json.Encode(a.at("data").at("id")), idb = utils::Json.Encode(b.at("data").at("id"));

  auto page = Call("GET", "/api/article-tags/find?limit=1");
  EXPECT_EQ(utils::Json.Encode(page.at("data").at("count")), "2");
  EXPECT_EQ(utils::Json.Encode(page.at("data").at("page")), "2");
  EXPECT_EQ(page.at("data").at("data").at(0).at("name"), "beta");
  EXPECT_EQ(page.at("data").at("data").at(0).at("uid"), 1);
  EXPECT_EQ(Call("GET", "/api/article-tags/take?id=" + ida).at("data").at("name"), "alpha");
  EXPECT_EQ(Call("PUT", "/api/article-tags/sort", json, R"({"id":)" + ida + "}").at("msg"), "OK了！");
  auto rows = Call("GET", "/api/article-tags/rows");
  EXPECT_EQ(rows.at("data").at(0).at("name"), "alpha");
  EXPECT_EQ(Call("PUT", "/api/article-tags/update", json, R"({"id":)" + idb + R"(,"name":"gamma"})").at("code"), 200);
  auto removed = Call("DELETE", "/api/article-tags/remove", json, R"({"ids":[)" + idb + "]}");
  EXPECT_EQ(utils::Json.Encode(removed.at("data")), R"({"ids":[)" + idb + "]}");
  EXPECT_EQ(Get("/api/article-tags/find?onlyTrashed=true"), R"({"msg":"无数据！","code":204,"data":null})");
  EXPECT_EQ(Call("GET", "/api/article-tags/find?onlyTrashed=true", auth).at("data").at("data").at(0).at("name"), "gamma");

  // joins: the tag's articles without their content or password
  EXPECT_EQ(Call("GET", "/api/article-tags/joins").at("code"), 400);
  EXPECT_EQ(Get("/api/article-tags/joins?tagId=" + ida), R"({"msg":"无数据！","code":204,"data":null})");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_article (id, title, content, config, uid, create_time, update_time, delete_time) "
                          "VALUES (7, 'hello', 'secret body', '{\"password\":\"pw\"}', 1, 1700000000, 1700000000, 0);"
                          "INSERT INTO quen_article_join_tags (article_id, tag_id) VALUES (7, " + ida + ")"),
            SQLITE_OK);
  auto joined = Call("GET", "/api/article-tags/joins?tagId=" + ida);
  ASSERT_EQ(joined.at("code"), 200) << utils::Json.Encode(joined);
  const auto& art = joined.at("data").at("data").at(0);
  EXPECT_EQ(art.at("title"), "hello");
  EXPECT_EQ(art.at("content"), "");
  EXPECT_EQ(utils::Json.Encode(art).find("pw"), std::string::npos) << utils::Json.Encode(art);
  EXPECT_EQ(art.at("tags").at(0).at("name"), "alpha");
}

// Lists hold small linked tables in memory: a tag renamed or removed through the API shows on the
// very next article list, not a second later.
TEST_F(ApiBinary, ATagWrittenShowsOnTheNextArticleList) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string json = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n" +
                     "Content-Type: application/json\r\n";
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  auto tag = Call("POST", "/api/article-tags/create", json, R"({"name":"alpha"})");
  ASSERT_EQ(tag.at("code"), 200) << text(tag);
  std::string t = text(tag.at("data").at("id"));
  auto made = Call("POST", "/api/article/create", json, R"({"title":"hello","content":"body"})");
  ASSERT_EQ(made.at("code"), 200) << text(made);
  std::string a = text(made.at("data").at("id"));
  ASSERT_EQ(Call("PUT", "/api/article/update", json, R"({"id":)" + a + R"(,"tags":[{"id":)" + t + "}]}").at("code"), 200);
  auto tags = [&] { return text(Call("GET", "/api/article/find").at("data").at("data").at(0).at("tags")); };
  ASSERT_TRUE(Eventually([&] { return tags().find("alpha") != std::string::npos; })) << tags();
  ASSERT_EQ(Call("PUT", "/api/article-tags/update", json, R"({"id":)" + t + R"(,"name":"beta"})").at("code"), 200);
  std::string renamed = tags();
  EXPECT_NE(renamed.find("beta"), std::string::npos) << renamed;
  EXPECT_EQ(renamed.find("alpha"), std::string::npos) << renamed;
  ASSERT_EQ(Call("DELETE", "/api/article-tags/remove", json, R"({"ids":[)" + t + "]}").at("code"), 200);
  EXPECT_EQ(tags(), "[]");
}

// A body said to be JSON that is none is refused before any handler runs: nothing is stored.
TEST_F(ApiBinary, ABrokenJsonBodyIsRefusedAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  const std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  const char* const routes[][2] = {{"POST", "/api/article/create"}, {"POST", "/api/article-tags/create"},
                                   {"POST", "/api/comm/sign-in"},   {"POST", "/dev/info"}};
  for (const char* body : {R"({"title":)", "<xml/>", R"(["a",])"}) {
    for (const auto& [method, target] : routes) {
      auto v = Call(method, target, manager + "Content-Type: application/json; charset=utf-8\r\n", body);
      EXPECT_EQ(utils::Json.Encode(v), R"({"msg":"JSON 字段解析失败！","code":400,"data":null})") << target << " " << body;
    }
  }
  int stored = -1;
  ASSERT_EQ(Exec(db_file, "DELETE FROM quen_article", &stored), SQLITE_OK);
  EXPECT_EQ(stored, 0);
  ASSERT_EQ(Exec(db_file, "DELETE FROM quen_article_tags", &stored), SQLITE_OK);
  EXPECT_EQ(stored, 0);
  // without a type the body keeps its old reading; an empty typed body is no body
  EXPECT_EQ(Call("POST", "/api/comm/sign-in", "", R"({"title":)").at("msg"), "请提交帐号（或邮箱和手机号）！");
  EXPECT_EQ(Call("POST", "/api/comm/sign-in", "Content-Type: application/json\r\n").at("msg"),
            "请提交帐号（或邮箱和手机号）！");
  EXPECT_EQ(Call("POST", "/api/article-tags/create", manager + "Content-Type: application/json\r\n",
                 R"({"name":"kept",})").at("code"), 200);
}

TEST_F(ApiBinary, ContentOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$user", "normal");
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n" +
                        "Content-Type: application/json\r\n";
  std::string user = "Authorization: " + Token(2, "$2a$04$user", "normal", 1700000000) + "\r\n" +
                     "Content-Type: application/json\r\n";
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  const std::string none = R"({"msg":"无数据！","code":204,"data":null})";
  EXPECT_EQ(Get("/api/article/find"), none);
  EXPECT_EQ(Get("/api/post/find"), none);

  // a group and an article in it, written by a manager
  auto group = Call("POST", "/api/article-group/create", manager, R"({"name":"news"})");
  ASSERT_EQ(group.at("code"), 200) << text(group);
  std::string g = text(group.at("data").at("id"));
  auto made = Call("POST", "/api/article/create", manager,
                   R"({"title":"hello","content":"the body","groups":[{"id":)" + g + "}]}");
  ASSERT_EQ(made.at("msg"), "创建成功！") << text(made);
  std::string a = text(made.at("data").at("id"));

  // read by anyone: the list without the content, the article with it, its group's tree and list
  auto page = Call("GET", "/api/article/find");
  ASSERT_EQ(page.at("code"), 200) << text(page);
  EXPECT_EQ(page.at("data").at("data").at(0).at("title"), "hello");
  EXPECT_EQ(page.at("data").at("data").at(0).at("content"), "");
  auto one = Call("GET", "/api/article/take?id=" + a);
  EXPECT_EQ(one.at("data").at("content"), "the body") << text(one);
  EXPECT_EQ(text(Call("GET", "/api/article-group/tree").at("data")),
            R"([{"value":)" + g + R"(,"label":"news","children":null}])");
  // a new article is in no group; an edit links it
  EXPECT_EQ(Get("/api/article-group/joins?groupId=" + g), none);
  EXPECT_EQ(Call("PUT", "/api/article/update", manager, R"({"id":)" + a + R"(,"groups":[{"id":)" + g + "}]}").at("msg"),
            "更新成功！");
  EXPECT_TRUE(Eventually([&] { return Get("/api/article-group/joins?groupId=" + g).find("hello") != std::string::npos; }))
      << Get("/api/article-group/joins?groupId=" + g);

  // a signed-in user likes it and comments on it; a second like changes nothing
  EXPECT_EQ(text(Call("POST", "/api/article/like", "Content-Type: application/json\r\n", R"({"bindId":)" + a + "}")),
            kLogin);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Call("POST", "/api/article/like", user, R"({"bindId":)" + a + R"(,"status":"like"})").at("msg"), "OK！");
  auto liked = Call("GET", "/api/article/take?id=" + a, user).at("data").at("result").at("like");
  EXPECT_EQ(liked.at("likeCount"), 1) << text(liked);
  EXPECT_EQ(liked.at("userStatus"), "like");
  auto comment = Call("POST", "/api/article-comment/create", user, R"({"articleId":)" + a + R"(,"content":"first"})");
  ASSERT_EQ(comment.at("code"), 200) << text(comment);
  std::string c = text(comment.at("data").at("id"));
  auto reply = Call("POST", "/api/article-comment/create", user,
                    R"({"articleId":)" + a + R"(,"pid":)" + c + R"(,"content":"second"})");
  ASSERT_EQ(reply.at("code"), 200) << text(reply);
  auto comments = Call("GET", "/api/article-comment/find?articleId=" + a);
  ASSERT_EQ(comments.at("code"), 200) << text(comments);
  EXPECT_EQ(comments.at("data").at("count"), 2);
  EXPECT_EQ(Call("GET", "/api/article/find").at("data").at("data").at(0).at("result").at("comment").at("count"), 2);

  // a short post, its comment, and the day's check-in, once
  auto post = Call("POST", "/api/post/create", user, R"({"content":"<p>a short post</p>"})");
  ASSERT_EQ(post.at("code"), 200) << text(post);
  std::string p = text(post.at("data").at("id"));
  auto pc = Call("POST", "/api/post-comment/create", user, R"({"postId":)" + p + R"(,"content":"on the post"})");
  EXPECT_EQ(pc.at("code"), 200) << text(pc);
  auto posts = Call("GET", "/api/post/find");
  ASSERT_EQ(posts.at("code"), 200) << text(posts);
  EXPECT_EQ(posts.at("data").at("data").at(0).at("content"), "a short post");  // lists carry the text form
  EXPECT_EQ(Call("GET", "/api/post/take?id=" + p).at("data").at("content"), "<p>a short post</p>");
  auto in = Call("POST", "/api/interact/check-in", user);
  EXPECT_EQ(in.at("code"), 200) << text(in);
  auto again = Call("POST", "/api/interact/check-in", user);
  EXPECT_NE(again.at("code"), 200) << text(again);

  // a page, read by its number
  auto made_page = Call("POST", "/api/pages/create", manager, R"({"no":"about","title":"About","content":"us"})");
  ASSERT_EQ(made_page.at("code"), 200) << text(made_page);
  EXPECT_EQ(Call("GET", "/api/pages/find").at("data").at("data").at(0).at("title"), "About");

  // the same over cleartext HTTP/2
  utils::Value h2;
  ASSERT_TRUE(utils::Json.Parse(H2("GET", "/api/article/take?id=" + a), h2).ok());
  EXPECT_EQ(h2.at("data").at("title"), "hello");
}

TEST_F(ApiBinary, SettingRowsAndTheSiteOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string auth = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  std::string json = auth + "Content-Type: application/json\r\n";
  // the seeded rows: managers see the system ones, nobody else does
  ASSERT_TRUE(Eventually([&] { return Get("/api/config/rows", auth).find("SYSTEM_SAFETY_API") != std::string::npos; }))
      << Get("/api/config/rows", auth);
  std::string open = Get("/api/config/rows");
  EXPECT_NE(open.find("SAFETY_SMS"), std::string::npos) << open;
  EXPECT_EQ(open.find("SYSTEM_"), std::string::npos) << open;
  EXPECT_EQ(Get("/api/config/take?no=SYSTEM_SAFETY_API"), R"({"msg":"无数据！","code":204,"data":null})");
  EXPECT_EQ(Call("GET", "/api/config/take?no=SYSTEM_SAFETY_API", auth).at("data").at("no"), "SYSTEM_SAFETY_API");

  // the upsert by no
  EXPECT_EQ(testnet::Body(Raw("POST", "/api/config/save", "Content-Type: application/json\r\n", R"({"no":"X"})")), kDenied);
  EXPECT_EQ(Call("POST", "/api/config/save", json, R"({"no":"E2E_ROW","value":"one"})").at("msg"), "创建成功！");
  EXPECT_EQ(Call("POST", "/api/config/save", json, R"({"no":"E2E_ROW","value":"two"})").at("msg"), "更新成功！");
  EXPECT_EQ(Call("GET", "/api/config/take?no=E2E_ROW").at("data").at("value"), "two");

  // the site record: made on first read, then served from the cache until a write
  auto first = Call("GET", "/api/config/site");
  EXPECT_EQ(first.at("msg"), "站点配置初始化成功！") << utils::Json.Encode(first);
  EXPECT_EQ(first.at("data").at("logo"), "http://127.0.0.1/logo.png");
  // over HTTP/2 the host comes as :authority
  std::string h2 = H2("GET", "/api/config/site");
  EXPECT_NE(h2.find(R"("logo":"http://127.0.0.1:)" + std::to_string(port) + R"(/logo.png")"), std::string::npos) << h2;
  EXPECT_EQ(Call("GET", "/api/config/site").at("msg"), "OK！（来自缓存）");
  EXPECT_EQ(Call("PUT", "/api/config/site", json, R"({"name":"On the binary"})").at("msg"), "设置成功！");
  auto fresh = Call("GET", "/api/config/site");
  EXPECT_EQ(fresh.at("msg"), "OK！");
  EXPECT_EQ(fresh.at("data").at("name"), "On the binary");
  auto sys = Call("GET", "/api/config/system");
  EXPECT_EQ(sys.at("data").at("site").at("name"), "On the binary");
  EXPECT_FALSE(utils::cast::String(sys.at("data").at("version")).empty());
}

// What users and attackers met on the binary: commas inside strings stay, one viewer's cached
// state is nobody else's, the trash of favourites is a manager's, page arithmetic does not wrap,
// and parameters no read looks at make no cache entries.
TEST_F(ApiBinary, RepliesRightForTheOneWhoAsked) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  AddUser(3, "$2a$04$bob", "normal");
  std::string json = "Content-Type: application/json\r\n";
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n" + json;
  std::string alice = "Authorization: " + Token(2, "$2a$04$alice", "normal", 1700000000) + "\r\n" + json;
  std::string bob = "Authorization: " + Token(3, "$2a$04$bob", "normal", 1700000000) + "\r\n" + json;
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };

  // commas, brackets, quotes and backslashes inside strings arrive as they were sent
  struct Body {
    std::string sent, stored;
  } bodies[] = {
      {R"(list: [a, b, ] and {x, })", "list: [a, b, ] and {x, }"},
      {R"(say \", ] then)", "say \", ] then"},
      {R"(C:\\, })", "C:\\, }"},
  };
  for (const auto& b : bodies) {
    auto made = Call("POST", "/api/article/create", manager, R"({"title":"t","remark":")" + b.sent + R"(",})");
    ASSERT_EQ(made.at("msg"), "创建成功！") << b.sent << " " << text(made);
    std::string id = text(made.at("data").at("id"));
    EXPECT_EQ(utils::cast::String(Call("GET", "/api/article/take?id=" + id).at("data").at("remark")), b.stored) << b.sent;
    ASSERT_EQ(Call("DELETE", "/api/article/delete", manager, R"({"ids":[)" + id + "]}").at("code"), 200);
  }

  auto made = Call("POST", "/api/article/create", manager, R"({"title":"shared"})");
  std::string a = text(made.at("data").at("id"));
  ASSERT_EQ(Call("POST", "/api/article/like", alice, R"({"bindId":)" + a + R"(,"status":"like"})").at("msg"), "OK！");
  // alice fills the cached entries, bob and nobody read them
  for (std::string target : {"/api/article/take?cache=true&id=" + a, std::string("/api/article/find?cache=true")}) {
    auto state = [&](const utils::Value& v) {
      const auto& d = v.at("data");
      const auto& row = d.get_object().contains("data") ? d.at("data").at(0) : d;
      return row.at("result").at("like").at("userStatus");
    };
    EXPECT_EQ(state(Call("GET", target, alice)), "like") << target;
    // stored after the reply
    EXPECT_TRUE(Eventually([&] { return utils::cast::String(Call("GET", target, alice).at("msg")).find("来自缓存") != std::string::npos; }))
        << target;
    EXPECT_EQ(state(Call("GET", target, bob)), "none") << target;
    EXPECT_EQ(state(Call("GET", target)), "none") << target;
  }

  // the trash of favourites is a manager's
  ASSERT_EQ(Call("POST", "/api/article/favorite", bob, R"({"bindId":)" + a + "}").at("msg"), "OK！");
  ASSERT_EQ(Call("DELETE", "/api/article/remove", manager, R"({"ids":[)" + a + "]}").at("code"), 200);
  EXPECT_EQ(Call("GET", "/api/article/favorite?onlyTrashed=true", bob).at("code"), 204);
  EXPECT_EQ(Call("GET", "/api/article/favorite?withTrashed=true", bob).at("code"), 204);
  ASSERT_EQ(Call("PUT", "/api/article/restore", manager, R"({"ids":[)" + a + "]}").at("code"), 200);

  // page arithmetic
  EXPECT_EQ(Call("GET", "/api/article/find?page=4611686018427387904").at("code"), 204);
  auto whole = Call("GET", "/api/article/find?limit=9223372036854775807");
  EXPECT_EQ(whole.at("data").at("page"), 1) << text(whole);

  // parameters nobody reads make no entries of their own
  auto files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "runtime/cache", ec); !ec && it != fs::end(it); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  };
  EXPECT_EQ(Call("GET", "/api/config/site?r=0").at("code"), 200);
  size_t before = files();
  for (int r = 1; r <= 300; ++r) ASSERT_EQ(Call("GET", "/api/config/site?r=" + std::to_string(r)).at("code"), 200) << r;
  EXPECT_LE(files(), before + 8) << "entries of parameters no read looks at";
  for (int r = 1; r <= 300; ++r) Call("GET", "/api/article/find?cache=true&title=t" + std::to_string(r));
  EXPECT_TRUE(Eventually([&] { return files() <= before + 8 + api::resource::kEntriesPerRoute; }))
      << files() << " entries: those of one route are bounded";
}

}  // namespace

TEST_F(ApiBinary, ServiceSettingsWithoutSecretsAndTheRelayRefusingLoopback) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string manager = Token(1, "$2a$04$manager", "normal", 1700000000);
  const std::string auth = "Authorization: " + manager + "\r\n";
  const std::string key = Settings().Crypt.Jwt.Key;
  ASSERT_FALSE(key.empty());

  auto crypt = Get("/api/toml/crypt?name=jwt", auth);
  utils::Value v;
  ASSERT_TRUE(utils::Json.Parse(crypt, v).ok()) << crypt;
  EXPECT_EQ(v.at("msg"), "数据请求成功！") << crypt;
  EXPECT_EQ(v.at("data").at("key"), "");
  EXPECT_EQ(crypt.find(key), std::string::npos);

  // the relay does not reach this host's own services
  auto relay = Raw("GET", "/api/proxy?i-url=http://127.0.0.1:" + std::to_string(port) + "/api/test", auth);
  EXPECT_EQ(relay.rfind("HTTP/1.1 500", 0), 0u) << relay;
  EXPECT_NE(testnet::Body(relay).find("not a public address"), std::string::npos) << relay;

  // a new signing key reaches the running process: the token signed with the old one stops working
  auto put = testnet::Body(Raw("PUT", "/api/toml/crypt-jwt", auth + "Content-Type: application/json\r\n",
                               R"({"key":"QUEN-JWT-NEW-KEY-0123456789"})"));
  EXPECT_EQ(put, R"({"msg":"修改成功！","code":200,"data":null})");
  EXPECT_EQ(Settings().Crypt.Jwt.Key, "QUEN-JWT-NEW-KEY-0123456789");
  EXPECT_TRUE(Eventually([&] { return Get("/api/test/request", auth).find(R"("code":401)") != std::string::npos; },
                         10s))
      << Get("/api/test/request", auth);
}

// A loopback target that accepts connections and never answers, until it is told to hang up.
class SilentTarget {
 public:
  SilentTarget() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 256), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lk(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentTarget() { HangUp(); }
  int port() const { return port_; }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  void HangUp() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
    thread_.join();
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Relays to a target that never answers wait on the event loop: with every relay slot of the
// process taken, the server still answers at once, and past the slots a relay is refused.
TEST_F(ApiBinary, RelaysToASilentTargetHoldNoThread) {
  WriteFile(root / ".env", "QUEN_PROXY_PRIVATE=true\n");  // the target is on loopback
  ASSERT_NO_FATAL_FAILURE(Start());
  SilentTarget target;
  constexpr int kUsers = 17;
  std::vector<std::string> auth;
  for (int uid = 1; uid <= kUsers; ++uid) {
    AddUser(uid, "$2a$04$user" + std::to_string(uid), "normal");
    auth.push_back("Authorization: " + Token(uid, "$2a$04$user" + std::to_string(uid), "normal", 1700000000) + "\r\n");
  }
  const std::string relay = "GET /api/proxy?i-url=http://127.0.0.1:" + std::to_string(target.port()) +
                            "/silent HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // four relays for each of sixteen users: the process's 64 slots
  std::vector<int> waiting;
  for (int u = 0; u < 16; ++u)
    for (int i = 0; i < 4; ++i) {
      int fd = testnet::Connect(port);
      ASSERT_TRUE(testnet::SendAll(fd, relay + auth[u] + "\r\n"));
      waiting.push_back(fd);
    }
  ASSERT_TRUE(Eventually([&] { return target.Held() >= 64; }, 20s))
      << target.Held() << " " << testnet::ReadUntil(waiting[0], testnet::CompleteReply, 1s);
  // more relays than handler threads are waiting, and the server answers
  auto test = Raw("GET", "/api/test");
  EXPECT_EQ(testnet::Body(test), kOk) << test;
  // a fifth relay of one user, and one of a seventeenth user past the process's slots
  for (int u : {0, 16}) {
    auto refused = testnet::Exchange(port, relay + auth[u] + "\r\n");
    EXPECT_NE(testnet::Body(refused).find(R"("code":429)"), std::string::npos) << refused;
    EXPECT_NE(testnet::Body(refused).find("请求过于频繁！"), std::string::npos) << refused;
  }
  // the target hangs up: each waiting relay is answered with its failure
  target.HangUp();
  for (int fd : waiting) {
    auto reply = testnet::ReadUntil(fd, testnet::CompleteReply, 20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    ::close(fd);
  }
  // the slots are free again
  EXPECT_TRUE(Eventually([&] {
    return testnet::Body(testnet::Exchange(port, relay + auth[16] + "\r\n")).find("请求过于频繁") == std::string::npos;
  }, 20s));
}

TEST_F(ApiBinary, UsersInvitationsAndTeamsOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  ASSERT_EQ(Exec(db_file, "UPDATE quen_users SET email = 'alice@site.test', phone = '13900139000' WHERE id = 2"), SQLITE_OK);
  DropCache();
  std::string manager_token = Token(1, "$2a$04$manager", "normal", 1700000000);
  std::string alice_token = Token(2, "$2a$04$alice", "normal", 1700000000);
  std::string json = "Content-Type: application/json\r\n";
  std::string manager = "Authorization: " + manager_token + "\r\n" + json;
  std::string alice = "Authorization: " + alice_token + "\r\n" + json;
  auto h2 = [&](const std::string& method, const std::string& target, const std::string& token = "",
                const std::string& body = "") {
    std::string args;
    if (!token.empty()) args += "-H 'Authorization: " + token + "' ";
    if (!body.empty()) args += "-H 'Content-Type: application/json' --data-raw '" + body + "' ";
    utils::Value v;
    std::string text = H2(method, target, args);
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << target << ": " << text;
    return v;
  };
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };

  // users: reads masked for everyone but managers, over both protocols
  EXPECT_EQ(Call("GET", "/api/users/take?id=2").at("data").at("phone"), "139****9000");
  EXPECT_EQ(h2("GET", "/api/users/take?id=2", manager_token).at("data").at("phone"), "13900139000");
  EXPECT_EQ(Call("GET", "/api/users/find").at("data").at("count"), 2);
  EXPECT_EQ(h2("GET", "/api/users/rows").at("data").at(0).at("email"), "ali****e@site.test");
  EXPECT_EQ(Call("GET", "/api/users/enum?target=article").at("code"), 204);
  EXPECT_EQ(h2("GET", "/api/users/briefly", alice_token).at("data").get_array().size(), 2u);
  auto made = Call("POST", "/api/users/create", manager, R"({"account":"carol","password":"carol-pass"})");
  ASSERT_EQ(made.at("code"), 200) << text(made);
  std::string carol = text(made.at("data").at("id"));
  auto saved = h2("POST", "/api/users/save", manager_token, R"({"id":)" + carol + R"(,"nickname":"Carol"})");
  EXPECT_EQ(saved.at("msg"), "更新成功！") << text(saved);
  EXPECT_EQ(Call("PUT", "/api/users/update", alice, R"({"id":2,"nickname":"Alice"})").at("code"), 200);
  EXPECT_EQ(h2("DELETE", "/api/users/remove", manager_token, R"({"ids":[)" + carol + "]}").at("code"), 200);
  EXPECT_EQ(Call("PUT", "/api/users/restore", manager, R"({"ids":[)" + carol + "]}").at("msg"), "恢复成功！");
  EXPECT_EQ(h2("DELETE", "/api/users/clear", manager_token).at("code"), 204);
  EXPECT_EQ(Call("DELETE", "/api/users/delete", manager, R"({"ids":[1]})").at("msg"), "你太狠了，连自己都删？");
  EXPECT_EQ(Call("DELETE", "/api/users/delete", manager, R"({"ids":[)" + carol + "]}").at("code"), 200);
  // the code routes answer their refusals (no sender is set up here)
  EXPECT_EQ(Call("PUT", "/api/users/email", alice, "{}").at("msg"), "邮箱不能为空！");
  EXPECT_EQ(h2("PUT", "/api/users/phone", manager_token, R"({"phone":"13900139000"})").at("msg"), "该手机号已绑定其它账号！");
  EXPECT_EQ(Call("PUT", "/api/users/password", manager, R"({"password":"new-pass"})").at("msg"),
            "您未绑定手机或邮箱，无法修改密码！");
  EXPECT_EQ(h2("DELETE", "/api/users/destroy", manager_token, "{}").at("msg"), "您未绑定手机或邮箱，无法注销！");

  // invitations: written by a manager, read by anyone
  auto invite = h2("POST", "/api/users-invite/create", manager_token, R"({"remark":"mine"})");
  ASSERT_EQ(invite.at("code"), 200) << text(invite);
  std::string iid = text(invite.at("data").at("id"));
  EXPECT_EQ(Call("GET", "/api/users-invite/take?id=" + iid).at("data").at("userContact").at("id"), 1);
  EXPECT_EQ(Call("PUT", "/api/users-invite/update", manager, R"({"id":)" + iid + R"(,"remark":"x"})").at("code"), 200);
  EXPECT_EQ(h2("POST", "/api/users-invite/save", manager_token, R"({"id":)" + iid + R"(,"total":5})").at("code"), 200);
  EXPECT_EQ(Call("DELETE", "/api/users-invite/remove", manager, R"({"ids":[)" + iid + "]}").at("code"), 200);
  EXPECT_EQ(h2("PUT", "/api/users-invite/restore", manager_token, R"({"ids":[)" + iid + "]}").at("code"), 200);
  EXPECT_EQ(Call("DELETE", "/api/users-invite/clear", manager).at("code"), 204);
  EXPECT_EQ(h2("DELETE", "/api/users-invite/delete", manager_token, R"({"ids":[)" + iid + "]}").at("code"), 200);
  EXPECT_EQ(Call("POST", "/api/users-invite/create", alice, "{}").at("code"), 403);

  // alice invited the manager
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_users_invite (uid, pid, code, leader, create_time, update_time) VALUES "
                          "(2, 0, 'TOP', '', 1700000000, 1700000000), (1, 2, 'ONE', '|2|', 1700000000, 1700000000)"),
            SQLITE_OK);
  DropCache();
  EXPECT_EQ(Call("GET", "/api/users-invite/find").at("data").at("data").at(0).at("leaderContact").at("phone"), "139****9000");
  EXPECT_EQ(h2("GET", "/api/users-invite/rows", manager_token).at("data").at(0).at("leaderContact").at("phone"),
            "13900139000");
  auto team = Call("GET", "/api/users-team/take", alice);
  ASSERT_EQ(team.at("code"), 200) << text(team);
  EXPECT_EQ(team.at("data").at("count"), 1);
  EXPECT_EQ(team.at("data").at("data").at(0).at("user").at("id"), 1);
  EXPECT_EQ(h2("GET", "/api/users-team/find", alice_token).at("data").at(0).at("count"), 1);
  EXPECT_EQ(Call("GET", "/api/users-team/take?uid=1", alice).at("code"), 403);
  EXPECT_EQ(h2("GET", "/api/users-team/take").at("code"), 401);
}

// What anonymous callers and ordinary users read of keys, contacts, writers' addresses and
// invitation codes.
class PrivacyBinary : public ApiBinary {
 protected:
  // Every value of the keys `names` anywhere in a reply's data.
  static void Collect(const utils::Value& v, const std::vector<std::string>& names, std::vector<std::string>& out) {
    if (v.is_object()) {
      for (const auto& kv : v.get_object()) {
        if (std::find(names.begin(), names.end(), std::string(kv.key())) != names.end() && kv.value().is_string())
          out.emplace_back(kv.value().get_string());
        Collect(kv.value(), names, out);
      }
    } else if (v.is_array()) {
      for (const auto& x : v.get_array()) Collect(x, names, out);
    }
  }
  std::vector<std::string> Values(const utils::Value& reply, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    if (const auto* d = reply.as_object().if_contains("data")) Collect(*d, names, out);
    return out;
  }
  static constexpr const char* kJson = "Content-Type: application/json\r\n";
  // The headers of a JSON request by user `uid`, added with the password hash `hash`.
  std::string SignedIn(int64_t uid, const std::string& hash) {
    AddUser(uid, hash, "normal");
    return "Authorization: " + Token(uid, hash, "normal", 1700000000) + "\r\n" + kJson;
  }
  // The id a create answered; "0" (and a failure) when it failed.
  static std::string IdOf(const utils::Value& made) {
    EXPECT_EQ(made.at("code"), 200) << utils::Json.Encode(made);
    return made.at("code") == 200 ? utils::Json.Encode(made.at("data").at("id")) : std::string("0");
  }
};

TEST_F(PrivacyBinary, TheKeysOfASiteWhoseStoredRulesSayCommonAreNotPublic) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_api_keys (value, uid, remark, create_time, update_time) VALUES "
                          "('SECRETKEY0123456789', 1, '', 1700000000, 1700000000)"),
            SQLITE_OK);
  // the rules as an earlier program stored them, then a new start of this one
  const std::string reads = "method = 'GET' AND route IN ('/api/api-keys/take', '/api/api-keys/find', '/api/api-keys/rows')";
  int changed = 0;
  ASSERT_EQ(Exec(db_file, "UPDATE quen_auth_rules SET type = 'common' WHERE " + reads, &changed), SQLITE_OK);
  ASSERT_EQ(changed, 3);
  Stop();
  DropCache();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(Eventually([&] {
    int retyped = 0;
    return Exec(db_file, "UPDATE quen_auth_rules SET remark = remark WHERE type = 'default' AND " + reads, &retyped) ==
               SQLITE_OK && retyped == 3;
  }));
  std::string alice = "Authorization: " + Token(2, "$2a$04$alice", "normal", 1700000000) + "\r\n";
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  for (const char* target : {"/api/api-keys/find", "/api/api-keys/rows", "/api/api-keys/take?id=1"}) {
    for (const std::string& who : {std::string(), alice}) EXPECT_EQ(Get(target, who), kDenied) << target;
    EXPECT_NE(Get(target, manager).find("SECRETKEY0123456789"), std::string::npos) << target;
  }
}

TEST_F(PrivacyBinary, FiltersOnMaskedContactsAreAManagersOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  AddUser(3, "$2a$04$bob", "normal");
  ASSERT_EQ(Exec(db_file, "UPDATE quen_users SET email = 'alice@site.test', phone = '13900139000', sign_in_ip = "
                          "'10.1.2.3', sign_up_ip = '10.1.2.4' WHERE id = 2; UPDATE quen_users SET phone = "
                          "'13800138000' WHERE id = 3"),
            SQLITE_OK);
  DropCache();
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  std::string bob = "Authorization: " + Token(3, "$2a$04$bob", "normal", 1700000000) + "\r\n";
  auto count = [&](const std::string& query, const std::string& who) {
    auto v = Call("GET", "/api/users/find?" + query, who);
    return v.at("code") == 200 ? v.at("data").at("count").as_int64() : 0;
  };
  ASSERT_EQ(count("", ""), 3);
  // the prefix walk: a count that narrows to 1 would give the number away digit by digit
  std::string phone = "13900139000";
  for (std::size_t n = 1; n <= phone.size(); ++n) {
    EXPECT_EQ(count("phone=" + phone.substr(0, n), ""), 3) << n;
    EXPECT_EQ(count("phone=" + phone.substr(0, n), bob), 3) << n;
  }
  for (const char* q : {"account=u2", "email=alice", "signInIp=10.1.2", "signUpIp=10.1.2", "sign_in_ip=10.1.2"}) {
    EXPECT_EQ(count(q, ""), 3) << q;
    EXPECT_EQ(count(q, bob), 3) << q;
    EXPECT_EQ(count(q, manager), 1) << q;
    auto rows = Call("GET", std::string("/api/users/rows?") + q);
    EXPECT_EQ(rows.at("data").get_array().size(), 3u) << q;
  }
  EXPECT_EQ(count("phone=1390", manager), 1);
  // an ignored filter names no stored page of its own
  ASSERT_EQ(Call("GET", "/api/users/find?cache=true").at("code"), 200);
  EXPECT_TRUE(Eventually([&] {
    return Call("GET", "/api/users/find?cache=true&phone=139").at("msg") == "数据请求成功！（来自缓存）";
  }));
}

TEST_F(PrivacyBinary, WritersAddressesAreAManagersAndTheWritersOwn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  AddUser(3, "$2a$04$bob", "normal");
  const std::string json = "Content-Type: application/json\r\n";
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n" + json;
  std::string alice = "Authorization: " + Token(2, "$2a$04$alice", "normal", 1700000000) + "\r\n" + json +
                      "User-Agent: AgentX\r\n";
  std::string bob = "Authorization: " + Token(3, "$2a$04$bob", "normal", 1700000000) + "\r\n" + json;
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  auto id_of = [&](const utils::Value& made) {
    EXPECT_EQ(made.at("code"), 200) << text(made);
    return made.at("code") == 200 ? text(made.at("data").at("id")) : std::string("0");
  };
  std::string a = id_of(Call("POST", "/api/article/create", manager, R"({"title":"t","content":"c"})"));
  std::string c = id_of(Call("POST", "/api/article-comment/create", alice, R"({"articleId":)" + a + R"(,"content":"one"})"));
  id_of(Call("POST", "/api/article-comment/create", alice, R"({"articleId":)" + a + R"(,"pid":)" + c + R"(,"content":"two"})"));
  std::string p = id_of(Call("POST", "/api/post/create", alice, R"({"content":"<p>a post</p>"})"));
  std::string pc = id_of(Call("POST", "/api/post-comment/create", alice, R"({"postId":)" + p + R"(,"content":"three"})"));
  id_of(Call("POST", "/api/post-comment/create", alice, R"({"postId":)" + p + R"(,"pid":)" + pc + R"(,"content":"four"})"));
  ASSERT_EQ(Call("POST", "/api/article/like", bob, R"({"bindId":)" + c + R"(,"scene":"comment"})").at("code"), 200);
  for (const auto* who : {&bob, &manager})
    ASSERT_EQ(Call("POST", "/api/article/favorite", *who, R"({"bindId":)" + c + R"(,"scene":"comment"})").at("code"), 200);
  ASSERT_EQ(Exec(db_file, "UPDATE quen_article_comment SET wonderful = 1 WHERE id = " + c), SQLITE_OK);
  DropCache();
  // the replies' thread paths are written after the reply
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/api/article-comment/reply?id=" + c).at("code") == 200; }));
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/api/post-comment/reply?id=" + pc).at("code") == 200; }));

  const std::vector<std::string> listings = {
      "/api/article-comment/find?articleId=" + a, "/api/article-comment/find", "/api/article-comment/rows",
      "/api/article-comment/rows?articleId=" + a, "/api/article-comment/reply?id=" + c, "/api/article-comment/hot",
      "/api/article-comment/wonderful", "/api/article/favorite?scene=comment", "/api/post-comment/find?postId=" + p,
      "/api/post-comment/rows", "/api/post-comment/reply?id=" + pc, "/api/post/find", "/api/post/rows"};
  const std::vector<std::string> fields = {"ip", "agent"};
  // both orders of the stored pages: the manager's first, then everyone else's first
  for (bool manager_first : {true, false})
    for (const auto& target : listings) {
      std::string at = target + (target.find('?') == std::string::npos ? "?" : "&") + "cache=true&limit=20" +
                       (manager_first ? "" : "&page=1");
      auto others = [&] {
        for (const std::string* who : {static_cast<const std::string*>(nullptr), static_cast<const std::string*>(&bob)})
          for (int i = 0; i < 2; ++i) {
            // the favourites are a signed-in reader's own
            if (!who && target.find("favorite") != std::string::npos) continue;
            auto v = Call("GET", at, who ? *who : json);
            ASSERT_EQ(v.at("code"), 200) << at << text(v);
            auto seen = Values(v, fields);
            EXPECT_FALSE(seen.empty()) << at;
            for (const auto& x : seen) EXPECT_EQ(x, "") << at << (who ? " bob" : " anonymous");
          }
      };
      if (!manager_first) others();
      auto mine = Call("GET", at, manager);
      ASSERT_EQ(mine.at("code"), 200) << at << text(mine);
      auto seen = Values(mine, {"ip"});
      EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1"), seen.end()) << at << text(mine);
      if (manager_first) others();
    }

  // a take shows the writer his own, and a manager anyone's
  for (const std::string& target :
       {"/api/article-comment/take?cache=true&id=" + c, "/api/post-comment/take?cache=true&id=" + pc,
        "/api/post/take?cache=true&id=" + p}) {
    for (const std::string& who : {alice, manager}) {
      auto v = Call("GET", target, who);
      ASSERT_EQ(v.at("code"), 200) << target << text(v);
      EXPECT_EQ(v.at("data").at("ip"), "127.0.0.1") << target;
    }
    for (const std::string& who : {json, bob})
      for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("GET", target, who).at("data").at("ip"), "") << target;
  }
  EXPECT_EQ(Call("GET", "/api/article-comment/take?id=" + c, alice).at("data").at("agent"), "AgentX");
  EXPECT_EQ(Call("GET", "/api/article-comment/take?id=" + c, bob).at("data").at("agent"), "");

  // the address filter is a manager's
  for (const std::string& target : {"/api/article-comment/find?ip=10.9&articleId=" + a, std::string("/api/post-comment/find?ip=10.9")}) {
    EXPECT_EQ(Call("GET", target).at("code"), 200) << target;
    EXPECT_EQ(Call("GET", target, manager).at("code"), 204) << target;
  }
}

// Naming an open article does not open the comments of a private one: not in the reads that
// filter by no article, nor through another spelling of the key than the one checked.
TEST_F(PrivacyBinary, NamingAnOpenArticleOpensNoPrivateComments) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string json = kJson, manager = SignedIn(1, "$2a$04$manager"), alice = SignedIn(2, "$2a$04$alice");
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  std::string open = IdOf(Call("POST", "/api/article/create", manager, R"({"title":"open","content":"c"})"));
  std::string mine = IdOf(Call("POST", "/api/article/create", manager, R"({"title":"mine","content":"c","visible":"myself"})"));
  std::string c = IdOf(Call("POST", "/api/article-comment/create", alice, R"({"articleId":)" + mine + R"(,"content":"hidden one"})"));
  IdOf(Call("POST", "/api/article-comment/create", alice, R"({"articleId":)" + mine + R"(,"pid":)" + c + R"(,"content":"hidden two"})"));
  // the reply's thread path is written after the reply; the article's author reads it
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/api/article-comment/reply?id=" + c, manager).at("code") == 200; }));
  for (const std::string& target : {
           "/api/article-comment/take?id=" + c + "&articleId=" + open,
           "/api/article-comment/reply?id=" + c + "&articleId=" + open,
           "/api/article-comment/find?articleId=" + open + "&article_id=" + mine,
           "/api/article-comment/rows?articleId=" + open + "&article_id=" + mine,
       }) {
    for (const std::string& who : {json, alice}) {
      auto v = Call("GET", target, who);
      EXPECT_EQ(text(v).find("hidden"), std::string::npos) << target << " " << text(v);
      EXPECT_NE(v.at("code"), 200) << target << " " << text(v);
    }
  }
}

// A stored list that showed an article, or comments under it, goes when the article turns
// private: the article's write drops it, though it lies under another route's tag.
TEST_F(PrivacyBinary, AnArticleMadePrivateLeavesTheStoredListsThatShowedIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string json = kJson, manager = SignedIn(1, "$2a$04$manager"), alice = SignedIn(2, "$2a$04$alice");
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  std::string tag = IdOf(Call("POST", "/api/article-tags/create", manager, R"({"name":"news"})"));
  std::string article = IdOf(Call("POST", "/api/article/create", manager, R"({"title":"Fading Title","content":"c"})"));
  ASSERT_EQ(Call("PUT", "/api/article/update", manager, R"({"id":)" + article + R"(,"tags":[{"id":)" + tag + "}]}")
                .at("code"),
            200);
  IdOf(Call("POST", "/api/article-comment/create", alice, R"({"articleId":)" + article + R"(,"content":"was public"})"));
  const std::vector<std::string> lists = {
      "/api/article-tags/joins?cache=true&tagId=" + tag,
      "/api/article-comment/find?cache=true",
      "/api/article-comment/rows?cache=true",
      "/api/article-comment/hot?cache=true",
  };
  auto shows = [&](const std::string& target, const std::string& who) {
    std::string t = text(Call("GET", target, who));
    return t.find("Fading Title") != std::string::npos || t.find("was public") != std::string::npos;
  };
  // the tag's link is written after the update's reply
  ASSERT_TRUE(Eventually([&] { return shows(lists[0], json); }));
  for (const auto& target : lists) {
    for (const std::string& who : {json, alice}) {
      ASSERT_TRUE(shows(target, who)) << target;
      // stored: the next read is answered from the cache
      ASSERT_TRUE(Eventually([&] { return text(Call("GET", target, who)).find("来自缓存") != std::string::npos; }))
          << target;
    }
  }
  ASSERT_EQ(Call("PUT", "/api/article/update", manager, R"({"id":)" + article + R"(,"visible":"myself"})").at("code"), 200);
  for (const auto& target : lists)
    for (const std::string& who : {json, alice})
      EXPECT_TRUE(Eventually([&] { return !shows(target, who); }, std::chrono::seconds(10))) << target;
}

TEST_F(PrivacyBinary, InvitationCodesAreTheirOwnersAndTheManagers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  AddUser(2, "$2a$04$alice", "normal");
  ASSERT_EQ(Exec(db_file, "INSERT INTO quen_users_invite (uid, pid, code, leader, create_time, update_time) VALUES "
                          "(2, 0, 'ALICE7', '', 1700000000, 1700000000), (1, 2, 'BOSS9', '|2|', 1700000000, 1700000000)"),
            SQLITE_OK);
  DropCache();
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n";
  std::string alice = "Authorization: " + Token(2, "$2a$04$alice", "normal", 1700000000) + "\r\n";
  auto codes = [&](const std::string& target, const std::string& who) {
    auto v = Call("GET", target, who);
    EXPECT_EQ(v.at("code"), 200) << target << utils::Json.Encode(v);
    std::vector<std::string> out;
    for (const auto& c : Values(v, {"code"})) out.push_back(c);
    std::sort(out.begin(), out.end());
    return out;
  };
  using L = std::vector<std::string>;
  for (const char* list : {"/api/users-invite/find?cache=true", "/api/users-invite/rows?cache=true"}) {
    // the owner's read first: its stored page is no one else's
    EXPECT_EQ(codes(list, alice), (L{"", "ALICE7"})) << list;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(codes(list, ""), (L{"", ""})) << list;
    EXPECT_EQ(codes(list, manager), (L{"ALICE7", "BOSS9"})) << list;
    EXPECT_EQ(codes(list, alice), (L{"", "ALICE7"})) << list;
  }
  EXPECT_EQ(codes("/api/users-invite/take?cache=true&id=1", alice), L{"ALICE7"});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(codes("/api/users-invite/take?cache=true&id=1", ""), L{""});
  EXPECT_EQ(codes("/api/users-invite/take?cache=true&id=2", alice), L{""});
  EXPECT_EQ(codes("/api/users-invite/take?cache=true&id=2", manager), L{"BOSS9"});
  // guessing a code by filtering is a manager's only
  EXPECT_EQ(Call("GET", "/api/users-invite/find?code=BOSS").at("data").at("count"), 2);
  EXPECT_EQ(Call("GET", "/api/users-invite/find?code=BOSS", manager).at("data").at("count"), 1);
}

namespace {

// One resource of the site controllers as the walk below writes it.
struct SiteRoute {
  const char* name;
  const char* create;  // body of create
  const char* update;  // members an update sets beside the id
  bool sort;
};

class SiteBinary : public ApiBinary {
 protected:
  // One request as the manager, over HTTP/1.1 or cleartext HTTP/2; the parsed envelope.
  utils::Value As(bool h2, const std::string& method, const std::string& target, const std::string& body = "") {
    utils::Value v;
    std::string text;
    if (h2) {
      std::string args = "-H 'Authorization: " + token_ + "' -H 'Content-Type: application/json'";
      if (!body.empty()) args += " --data-raw '" + body + "'";
      text = H2(method, target, args);
    } else {
      text = testnet::Body(Raw(method, target, "Authorization: " + token_ + "\r\nContent-Type: application/json\r\n", body));
    }
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << method << " " << target << ": " << text;
    return v;
  }
  void StartWithManager() {
    ASSERT_NO_FATAL_FAILURE(Start());
    AddUser(1, "$2a$04$manager", "normal");
    token_ = Token(1, "$2a$04$manager", "normal", 1700000000);
  }
  std::string token_;
};

TEST_F(SiteBinary, EveryRouteOfTheSiteControllersAsAManager) {
  testfake::FakeSites peer;
  ASSERT_NO_FATAL_FAILURE(StartWithManager());
  const std::string link = R"({"nickname":"n","url":")" + peer.Url("/fast") + R"("})";
  const SiteRoute routes[] = {
      {"users-badge", R"({"name":"badge","uids":[1]})", R"("name":"badge 2")", false},
      {"users-level", R"({"name":"LV8","value":8,"exp":30000})", R"("exp":40000)", false},
      {"album-group", R"({"name":"group"})", R"("name":"group 2")", true},
      {"album", R"({"title":"album"})", R"("title":"album 2")", true},
      {"banner", R"({"title":"slide","image":"/s.png"})", R"("title":"slide 2")", true},
      {"placard", R"({"title":"notice","content":"c"})", R"("title":"notice 2")", true},
      {"links-group", R"({"name":"friends"})", R"("name":"friends 2")", true},
      {"links", link.c_str(), R"("nickname":"m")", true},
  };
  int row = 0;
  auto text = [](const utils::Value& v) { return utils::Json.Encode(v); };
  for (const auto& r : routes) {
    const std::string base = std::string("/api/") + r.name + "/";
    auto h2 = [&] { return row++ % 2 == 1; };
    // anonymous writes never reach the handler
    auto anonymous = testnet::Body(Raw("POST", base + "create", "Content-Type: application/json\r\n", r.create));
    EXPECT_EQ(anonymous, std::string(r.name) == "links" ? kLogin : kDenied) << r.name;

    auto a = As(h2(), "POST", base + "create", r.create);
    ASSERT_EQ(a.at("code"), 200) << r.name << " " << text(a);
    auto b = As(h2(), "POST", base + "save", r.create);
    ASSERT_EQ(b.at("msg"), "创建成功！") << r.name << " " << text(b);
    std::string ida = text(a.at("data").at("id")), idb = text(b.at("data").at("id"));
    EXPECT_EQ(As(h2(), "GET", base + "take?id=" + ida).at("data").at("id"), a.at("data").at("id")) << r.name;
    auto page = As(h2(), "GET", base + "find?limit=1");
    EXPECT_EQ(page.at("code"), 200) << r.name << " " << text(page);
    EXPECT_EQ(page.at("data").at("data").get_array().size(), 1u) << r.name;
    EXPECT_EQ(As(h2(), "GET", base + "rows?ids=" + ida + "," + idb).at("data").get_array().size(), 2u) << r.name;
    auto upd = As(h2(), "PUT", base + "update", R"({"id":)" + ida + "," + r.update + "}");
    EXPECT_EQ(upd.at("msg"), "更新成功！") << r.name << " " << text(upd);
    if (r.sort) {
      auto sort = As(h2(), "PUT", base + "sort", R"({"id":)" + ida + R"(,"mode":"down"})");
      EXPECT_TRUE(sort.at("code") == 200 || sort.at("code") == 201) << r.name << " " << text(sort);
    } else {
      auto none = Raw("PUT", base + "sort", "Authorization: " + token_ + "\r\nContent-Type: application/json\r\n",
                      R"({"id":)" + ida + "}");
      EXPECT_EQ(none.find("OK了"), std::string::npos) << r.name << " " << none;
    }
    const std::string ids = R"({"ids":[)" + idb + "]}";
    EXPECT_EQ(text(As(h2(), "DELETE", base + "remove", ids).at("data")), ids) << r.name;
    EXPECT_EQ(text(As(h2(), "PUT", base + "restore", ids).at("data")), ids) << r.name;
    EXPECT_EQ(text(As(h2(), "DELETE", base + "remove", ids).at("data")), ids) << r.name;
    EXPECT_EQ(text(As(h2(), "DELETE", base + "clear").at("data")), ids) << r.name;
    EXPECT_EQ(text(As(h2(), "DELETE", base + "delete", R"({"ids":[)" + ida + "]}").at("data")),
              R"({"ids":[)" + ida + "]}")
        << r.name;
    EXPECT_EQ(As(h2(), "GET", base + "take?id=" + ida).at("code"), 204) << r.name;
  }
  auto flat = As(true, "GET", "/api/links-group/flat");
  EXPECT_EQ(text(flat.at("data")), R"([{"value":1,"label":"默认分组","avatar":"","subtitle":"默认分组"}])") << text(flat);
  // a link address that would run in visitors' pages is refused
  EXPECT_EQ(As(false, "POST", "/api/links/create", R"x({"url":"javascript:alert(1)"})x").at("code"), 400);
}

TEST_F(SiteBinary, ALinkIsCheckedAgainstALoopbackPeerWhenPrivateAddressesAreAllowed) {
  testfake::FakeSites peer;
  WriteFile(root / ".env", "QUEN_PROXY_PRIVATE=true\n");
  ASSERT_NO_FATAL_FAILURE(StartWithManager());
  AddUser(2, "$2a$04$user", "normal");
  std::string user = "Authorization: " + Token(2, "$2a$04$user", "normal", 1700000000) + "\r\nContent-Type: application/json\r\n";
  auto made = Call("POST", "/api/links/create", user, R"({"nickname":"peer","url":")" + peer.Url("/fast") + R"("})");
  ASSERT_EQ(made.at("code"), 200) << utils::Json.Encode(made);
  std::string take = "/api/links/take?id=" + utils::Json.Encode(made.at("data").at("id"));
  ASSERT_TRUE(Eventually([&] { return Get(take).find(R"("state":"online")") != std::string::npos; })) << Get(take);
  EXPECT_EQ(peer.Hits("/fast"), 1);
  EXPECT_EQ(Get(take).find(R"("ping":"")"), std::string::npos) << Get(take);
}

TEST_F(SiteBinary, ALinkToALoopbackPeerIsOfflineByDefault) {
  testfake::FakeSites peer;
  ASSERT_NO_FATAL_FAILURE(StartWithManager());
  auto made = As(false, "POST", "/api/links/create", R"({"nickname":"peer","url":")" + peer.Url("/fast") + R"("})");
  ASSERT_EQ(made.at("code"), 200) << utils::Json.Encode(made);
  std::string take = "/api/links/take?id=" + utils::Json.Encode(made.at("data").at("id"));
  ASSERT_TRUE(Eventually([&] { return Get(take).find(R"("state":"offline")") != std::string::npos; })) << Get(take);
  EXPECT_EQ(peer.Hits("/fast"), 0);
}

}  // namespace

namespace {

// The writes and reads of one resource controller on the binary, every other request over
// h2c: create two rows, read them, edit one, trash and restore it, empty the trash of the
// other and delete the first for good. `extra` runs between the edit and the trash.
struct AccessRoute {
  std::string method, path, body;
  int code;
};

TEST_F(ApiBinary, AccessControlRoutesOnTheBinary) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  const std::string token = Token(1, "$2a$04$manager", "normal", 1700000000);
  int n = 0;
  // one request, by turns over HTTP/1.1 and h2c; the envelope parsed
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    utils::Value v;
    std::string text;
    if (n++ % 2 == 0) {
      text = testnet::Body(Raw(method, path, "Authorization: " + token + "\r\nContent-Type: application/json\r\n", body));
    } else {
      std::string args = "-H 'Authorization: " + token + "' -H 'Content-Type: application/json'";
      if (!body.empty()) args += " --data-raw '" + body + "'";
      text = H2(method, path, args);
    }
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << method << " " << path << ": " << text;
    return v;
  };
  auto run = [&](const std::vector<AccessRoute>& routes) {
    for (const auto& r : routes) {
      auto v = call(r.method, r.path, r.body);
      EXPECT_EQ(v.is_object() ? v.at("code") : utils::Value(-1), r.code) << r.method << " " << r.path << " " << utils::Json.Encode(v);
    }
  };
  auto id_of = [](const utils::Value& v) { return v.is_object() ? utils::Json.Encode(v.at("data").at("id")) : "0"; };
  auto standard = [&](const std::string& name, const std::string& create, const std::string& edit,
                      const std::vector<AccessRoute>& extra) {
    std::string base = "/api/" + name + "/";
    auto a = call("POST", base + "create", create);
    ASSERT_EQ(a.at("code"), 200) << name << " " << utils::Json.Encode(a);
    std::string ida = id_of(a);
    std::string second = create;
    if (name == "auth-group") second = R"({"name":"two","no":"e2e-two"})";
    auto b = call("POST", base + "save", second);
    ASSERT_EQ(b.at("code"), 200) << name << " " << utils::Json.Encode(b);
    std::string idb = id_of(b);
    run({{"GET", base + "take?id=" + ida, "", 200},
         {"GET", base + "find", "", 200},
         {"GET", base + "rows", "", 200},
         {"PUT", base + "update", R"({"id":)" + ida + "," + edit, 200},
         {"POST", base + "save", R"({"id":)" + ida + "," + edit, 200}});
    run(extra);
    run({{"DELETE", base + "remove", R"({"ids":[)" + ida + "," + idb + "]}", 200},
         {"PUT", base + "restore", R"({"ids":[)" + ida + "]}", 200},
         {"DELETE", base + "clear", "", 200},
         {"DELETE", base + "delete", R"({"ids":[)" + ida + "]}", 200}});
  };

  standard("auth-group", R"({"name":"one","no":"e2e-one","rules":[1,2]})", R"("remark":"r"})",
           {{"GET", "/api/auth-group/preset", "", 200},
            {"PUT", "/api/auth-group/uids", R"({"uid":1,"ids":[1]})", 200},
            {"PUT", "/api/auth-group/sort", R"({"id":1})", 200}});
  standard("api-keys", "{}", R"("remark":"r"})", {{"PUT", "/api/api-keys/config", R"({"json":{"paging":{"limit":20}}})", 200}});
  standard("ips", R"({"ip":"10.9.9.9"})", R"("ip":"10.9.9.8","cause":"c"})",
           {{"GET", "/api/ips/client", "", 200},
            {"PUT", "/api/ips/config", R"({"json":{"mode":"white"}})", 201},
            {"GET", "/api/ips/find", "", 200},
            {"PUT", "/api/ips/config", R"({"json":{"mode":"close"}})", 200}});
  standard("qps-warn", R"({"ip":"10.8.8.8"})", R"("ip":"10.8.8.9"})", {});

  // the rules: listed and edited, never created
  auto found = call("GET", "/api/auth-rules/find?route=/api/auth-rules/mine", "");
  ASSERT_EQ(found.at("code"), 200) << utils::Json.Encode(found);
  std::string rule = utils::Json.Encode(found.at("data").at("data").at(0).at("id"));
  auto other = call("GET", "/api/auth-rules/find?route=/api/auth-rules/group-names", "");
  std::string rule2 = utils::Json.Encode(other.at("data").at("data").at(0).at("id"));
  run({{"GET", "/api/auth-rules/take?id=" + rule, "", 200},
       {"GET", "/api/auth-rules/rows?method=PUT", "", 200},
       {"GET", "/api/auth-rules/mine", "", 200},
       {"GET", "/api/auth-rules/tree", "", 200},
       {"GET", "/api/auth-rules/group-names", "", 200},
       {"POST", "/api/auth-rules/create", R"({"remark":"x"})", 202},
       {"POST", "/api/auth-rules/save", R"({"remark":"x"})", 202},
       {"PUT", "/api/auth-rules/update", R"({"id":)" + rule + R"(,"remark":"x","route":"/x"})", 200},
       {"POST", "/api/auth-rules/save", R"({"id":)" + rule + R"(,"remark":"y"})", 200},
       {"DELETE", "/api/auth-rules/remove", R"({"ids":[)" + rule + "," + rule2 + "]}", 200},
       {"PUT", "/api/auth-rules/restore", R"({"ids":[)" + rule + "]}", 200},
       {"DELETE", "/api/auth-rules/clear", "", 200},
       {"DELETE", "/api/auth-rules/delete", R"({"ids":[)" + rule + "]}", 200}});
  // the sign-in routes answer though QQ sign-in is off
  run({{"GET", "/api/oauth/sign-in", "", 400}, {"GET", "/api/oauth/qq", "", 400}, {"GET", "/api/oauth/take?uuid=1", "", 400}});
}

TEST_F(ApiBinary, AManagerCannotShutHimselfOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto hash = utils::Password.Create("manager-pass");
  ASSERT_TRUE(hash.error.ok());
  AddUser(1, hash.result, "normal");
  const std::string auth =
      "Authorization: " + Token(1, hash.result, "normal", 1700000000) + "\r\nContent-Type: application/json\r\n";
  auto rule = [&](const std::string& method, const std::string& route) {
    auto v = Call("GET", "/api/auth-rules/find?limit=100&method=" + method + "&route=" + route, auth);
    if (v.is_object() && v.at("data").is_object())
      for (const auto& r : v.at("data").at("data").get_array())
        if (utils::cast::String(r.at("route")) == route) return utils::Json.Encode(r.at("id"));
    ADD_FAILURE() << method << " " << route << ": " << utils::Json.Encode(v);
    return std::string("0");
  };
  auto sign_in = [&] {
    auto v = Call("POST", "/api/comm/sign-in", "Content-Type: application/json\r\n",
                  R"({"account":"u1","password":"manager-pass"})");
    return v.is_object() ? utils::cast::String(v.at("msg")) : "-";
  };
  ASSERT_EQ(sign_in(), "登录成功！");
  const std::string restore = rule("PUT", "/api/auth-rules/restore"), signs_in = rule("POST", "/api/comm/sign-in"),
                    mine = rule("GET", "/api/auth-rules/mine");
  const std::string both = R"({"ids":[)" + restore + "," + signs_in + "]}";
  for (const char* verb : {"remove", "delete"})
    EXPECT_EQ(testnet::Body(Raw("DELETE", std::string("/api/auth-rules/") + verb, auth, both)),
              R"({"msg":"无权限！","code":403,"data":{"ids":[]}})")
        << verb;
  auto removed = Call("DELETE", "/api/auth-rules/remove", auth, R"({"ids":[)" + restore + "," + signs_in + "," + mine + "]}");
  EXPECT_EQ(utils::Json.Encode(removed.at("data")), R"({"ids":[)" + mine + "]}");
  EXPECT_EQ(Call("PUT", "/api/auth-rules/restore", auth, R"({"ids":[)" + mine + "]}").at("code"), 200);
  EXPECT_EQ(sign_in(), "登录成功！");

  // a site whose rules went to the trash before: the README's way back, the rows' delete_time
  // set to 0 in the database and a restart
  const std::string pair = "(" + restore + "," + signs_in + ")";
  ASSERT_EQ(Exec(db_file, "UPDATE quen_auth_rules SET delete_time = 1700000000 WHERE id IN " + pair), SQLITE_OK);
  Stop();
  ASSERT_NO_FATAL_FAILURE(Spawn(true));
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == kOk; }, 60s));
  EXPECT_EQ(sign_in(), "无权限！");
  ASSERT_EQ(Exec(db_file, "UPDATE quen_auth_rules SET delete_time = 0 WHERE id IN " + pair), SQLITE_OK);
  Stop();
  ASSERT_NO_FATAL_FAILURE(Spawn(true));
  ASSERT_TRUE(Eventually([&] { return Get("/api/test") == kOk; }, 60s));
  EXPECT_EQ(sign_in(), "登录成功！");
  EXPECT_EQ(Call("PUT", "/api/auth-rules/restore", auth, R"({"ids":[)" + mine + "]}").at("code"), 200);
}

TEST_F(ApiBinary, QQSignInWithABrowsersCookieJar) {
  testfake::FakeQQ qq;
  testfake::FakePeer peer([&](const testfake::Request& r) { return qq.Handle(r); });
  // the provider double is on loopback
  WriteFile(root / ".env", "QUEN_PROXY_PRIVATE=true\n");
  auto old = fs::current_path();
  fs::current_path(root);
  core::Env.Init();
  core::Env.Update([&](core::types::EnvConfig& c) {
    c.OAuth.QQ.Open = true;
    c.OAuth.QQ.AppId = "101";
    c.OAuth.QQ.AppKey = "APP-SECRET";
    c.OAuth.QQ.BaseUrl = peer.Url();
    return true;
  });
  fs::current_path(old);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string site = "http://127.0.0.1:" + std::to_string(port);
  const std::string jar = (root / "jar.txt").string();
  auto curl = [&](const std::string& args, const std::string& target) {
    return Shell("curl -sS -c " + jar + " -b " + jar + " " + args + " '" + site + target + "'");
  };
  utils::Value started;
  ASSERT_TRUE(utils::Json.Parse(curl("", "/api/oauth/sign-in?isJson=true&redirect=%2Fdone%3Fa%3D1"), started).ok());
  ASSERT_EQ(started.at("code"), 200) << utils::Json.Encode(started);
  std::string state = utils::cast::String(started.at("data").at("uuid"));
  std::string url = utils::cast::String(started.at("data").at("url"));
  EXPECT_TRUE(url.starts_with(peer.Url("/oauth2.0/authorize?"))) << url;
  EXPECT_NE(e2e::ReadFile(jar).find("quen_oauth"), std::string::npos);

  EXPECT_NE(curl("--http2-prior-knowledge", "/api/oauth/take?uuid=" + state).find("等待授权！"), std::string::npos);
  // the provider sends the browser back; another browser's callback is no callback
  EXPECT_NE(Get("/api/oauth/qq?code=C&state=" + state).find("What are you"), std::string::npos);
  std::string back = curl("-o /dev/null -w '%{http_code} %{redirect_url}'", "/api/oauth/qq?code=C&state=" + state);
  EXPECT_EQ(back, "302 " + site + "/done?a=1&uuid=" + state);
  EXPECT_NE(Get("/api/oauth/take?uuid=" + state).find("登录状态已过期！"), std::string::npos);
  utils::Value taken;
  ASSERT_TRUE(utils::Json.Parse(curl("--http2-prior-knowledge", "/api/oauth/take?uuid=" + state), taken).ok());
  ASSERT_EQ(taken.at("code"), 200) << utils::Json.Encode(taken);
  EXPECT_EQ(taken.at("data").at("user").at("nickname"), "Alice");
  std::string value = utils::cast::String(taken.at("data").at("token"));
  EXPECT_GT(utils::cast::Int64(taken.at("data").at("expired")), std::time(nullptr));
  // the token signs the user in
  auto mine = Call("GET", "/api/auth-rules/mine", "Authorization: " + value + "\r\n");
  EXPECT_EQ(mine.at("code"), 200);
  // the flow signed in once
  EXPECT_NE(curl("", "/api/oauth/take?uuid=" + state).find("登录状态已过期！"), std::string::npos);
  // the redirect to the provider itself
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}'", "/api/oauth/qq"), "302");
  // two starts so far from this address; from the 21st live one, starts are refused
  for (int started = 2; started < 20; ++started)
    ASSERT_EQ(Call("GET", "/api/oauth/sign-in?isJson=true").at("code"), 200) << started;
  auto refused = Raw("GET", "/api/oauth/sign-in?isJson=true");
  EXPECT_EQ(testnet::Body(refused), R"({"msg":"请求过于频繁！","code":429,"data":null})") << refused;
  EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);
}

// A change of a user's groups takes effect on his next request, whichever token kind he holds,
// and signs him out nowhere: his token number keeps working and opens /socket/im. A ban still
// ends both kinds.
TEST_F(ApiBinary, AGroupChangeKeepsTheTokenNumberSignedInWithTheNewRights) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  auto hash = utils::Password.Create("user-pass");
  ASSERT_TRUE(hash.error.ok());
  AddUser(2, hash.result, "normal");
  const std::string manager =
      "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\nContent-Type: application/json\r\n";
  utils::Value in;
  ASSERT_TRUE(Eventually([&] {
    in = Call("POST", "/api/comm/sign-in", "Content-Type: application/json\r\n", R"({"account":"u2","password":"user-pass"})");
    return in.is_object() && in.at("code") == 200;
  })) << utils::Json.Encode(in);
  const std::string no = utils::cast::String(in.at("data").at("token").at("no"));
  const std::string value = utils::cast::String(in.at("data").at("token").at("value"));
  ASSERT_EQ(no.size(), 36u);
  // the code of a route behind a rule, and of one for anybody signed in, with each token
  auto code = [&](const std::string& token, const std::string& path) {
    auto v = Call("GET", path, "Authorization: " + token + "\r\n");
    return v.is_object() ? v.at("code") : utils::Value(-1);
  };
  auto both = [&](const std::string& path) { return std::pair{code(no, path), code(value, path)}; };
  using Codes = std::pair<utils::Value, utils::Value>;
  const std::string preset = "/api/auth-group/preset", echo = "/api/test/request";
  ASSERT_EQ(both(preset), (Codes{403, 403}));

  std::string rule = std::to_string(model::AuthRules::GenHash("GET", preset));
  auto made = Call("POST", "/api/auth-group/create", manager, R"({"name":"viewers","no":"viewers","rules":[)" + rule + "]}");
  ASSERT_EQ(made.at("code"), 200) << utils::Json.Encode(made);
  std::string group = utils::Json.Encode(made.at("data").at("id"));
  struct Step {
    std::string method, path, body;
    int preset;  // the code of the rule's route afterwards, for both tokens
  } steps[] = {
      {"PUT", "/api/auth-group/uids", R"({"uid":2,"ids":[)" + group + "]}", 200},
      {"PUT", "/api/auth-group/update", R"({"id":)" + group + R"(,"rules":[]})", 403},
      {"POST", "/api/auth-group/save", R"({"id":)" + group + R"(,"rules":[)" + rule + "]}", 200},
      {"DELETE", "/api/auth-group/remove", R"({"ids":[)" + group + "]}", 403},
  };
  for (const auto& s : steps) {
    auto v = Call(s.method, s.path, manager, s.body);
    ASSERT_EQ(v.at("code"), 200) << s.path << " " << utils::Json.Encode(v);
    EXPECT_EQ(both(preset), (Codes{s.preset, s.preset})) << s.path;
    EXPECT_EQ(both(echo), (Codes{200, 200})) << s.path << ": still signed in";
    int fd = testnet::Connect(port);
    ASSERT_GE(fd, 0);
    testnet::SendAll(fd, "GET /socket/im?token=" + no + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
    auto upgraded = testnet::ReadUntil(fd, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    ::close(fd);
    EXPECT_EQ(upgraded.substr(0, 12), "HTTP/1.1 101") << s.path << ": " << upgraded;
  }

  // a ban ends both
  auto ban = Call("PUT", "/api/users/update", manager, R"({"id":2,"status":"banned"})");
  ASSERT_EQ(ban.at("code"), 200) << utils::Json.Encode(ban);
  auto after = both(echo);
  EXPECT_NE(after.first, 200);
  EXPECT_NE(after.second, 200);
}

}  // namespace

namespace {

// One integer the server's SQLite file answers.
int64_t QueryInt(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Reads count their visits in memory; the count reaches the database by the timer, and the
// sums still held when the process stops are written by the stop itself.
TEST_F(ApiBinary, AGracefulStopWritesEveryVisitCounted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddUser(1, "$2a$04$manager", "normal");
  std::string manager = "Authorization: " + Token(1, "$2a$04$manager", "normal", 1700000000) + "\r\n" +
                        "Content-Type: application/json\r\n";
  auto made = Call("POST", "/api/article/create", manager, R"({"title":"hello","content":"the body"})");
  ASSERT_EQ(made.at("msg"), "创建成功！") << utils::Json.Encode(made);
  std::string a = utils::Json.Encode(made.at("data").at("id"));
  const int reads = 25;
  for (int i = 0; i < reads; ++i) ASSERT_EQ(Call("GET", "/api/article/take?id=" + a).at("code"), 200);
  Stop();
  EXPECT_EQ(QueryInt(db_file, "SELECT visit FROM quen_article WHERE id = " + a), reads);
}

}  // namespace
