// Three processes of the binary on one database (PostgreSQL or MariaDB) and one Redis cache:
// three roots with one root's config/ copied (database settings and the encrypted settings file,
// so tokens and cache settings match), each with its own port. A client writes through one and
// reads through the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "cache/drivers.h"
#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "db/driver.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "utils/rand.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::WriteFile;

const char* EnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The variables of the test server of an engine, e.g. TEST_PG_HOST.
std::string ServerVar(db::Engine e, const char* key) {
  const char* v = EnvOf(((e == db::Engine::MySQL ? "TEST_MYSQL_" : "TEST_PG_") + std::string(key)).c_str());
  return v ? v : "";
}

// The test's own connection to the database the processes share. Identifiers are quoted with
// backquotes, which the PostgreSQL driver turns into its own quotes.
class Sql {
 public:
  explicit Sql(db::Engine e) {
    db::ConnectOptions o;
    o.engine = e;
    o.host = ServerVar(e, "HOST");
    o.port = ServerVar(e, "PORT");
    o.user = ServerVar(e, "USER");
    o.password = ServerVar(e, "PASSWORD");
    o.database = ServerVar(e, "DB");
    auto [conn, err] = db::Connect(o);
    if (err.ok()) c_ = std::move(conn);
  }
  bool Ok() const { return c_ != nullptr; }
  // Runs `sql`; the first column of the first row as text (empty when none), or "ERROR: ..." on
  // failure.
  std::string Run(const std::string& sql) {
    db::Rows rows;
    auto err = c_->Query(sql, {}, rows);
    if (!err.ok()) return "ERROR: " + err.message();
    if (rows.empty() || rows.data[0].empty()) return "";
    const auto& v = rows.data[0][0];
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_null()) return "";
    return utils::Json.Encode(v);
  }

 private:
  db::ConnPtr c_;
};

const std::string kTestOk = R"({"msg":"数据请求成功！","code":200,"data":{}})";

class ThreeProcesses : public ::testing::TestWithParam<db::Engine> {
 protected:
  static constexpr int kN = 3;
  fs::path roots[kN];
  int ports[kN] = {};
  pid_t pids[kN] = {-1, -1, -1};
  std::string table;  // the table prefix of this test, so tests sharing the database never meet
  // The settings the processes start on, read before any of them runs: a process rewrites its
  // settings file in place in the background (the site address), so reading it later can meet a
  // half-written file.
  core::types::EnvConfig settings;
  std::unique_ptr<Sql> sql;
  bool mysql = false;

  void SetUp() override {
    mysql = GetParam() == db::Engine::MySQL;
    if (ServerVar(GetParam(), "HOST").empty() || !EnvOf("TEST_REDIS_HOST"))
      GTEST_SKIP() << (mysql ? "TEST_MYSQL_HOST" : "TEST_PG_HOST") << " / TEST_REDIS_HOST not set (scripts/services.sh)";
    sql = std::make_unique<Sql>(GetParam());
    ASSERT_TRUE(sql->Ok());
    ASSERT_GT(RedisDatabase(), 0) << "the test has no Redis database of its own";
    table = "p" + std::to_string(utils::SecureRandom::Below(1000000000)) + "_";
    for (auto& r : roots) {
      std::string tmpl = "/tmp/procs-e2e-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      r = tmpl;
    }
    const fs::path& first = roots[0];
    WriteFile(first / "config/i18n/zh-cn.json", "{}");
    WriteFile(first / "config/toml/database.toml",
              std::string("[main]\ntype = \"") + (mysql ? "MySQL" : "PostgreSQL") + "\"\nhostname = \"" +
                  ServerVar(GetParam(), "HOST") + "\"\nport = \"" + ServerVar(GetParam(), "PORT") +
                  "\"\nusername = \"" + ServerVar(GetParam(), "USER") + "\"\ndatabase = \"" +
                  ServerVar(GetParam(), "DB") + "\"\npassword = \"" + ServerVar(GetParam(), "PASSWORD") +
                  "\"\nprefix = \"" + table + "\"\n");
    // the cache settings, written as the binary reads them: Redis, and the response cache on
    InRoot(first, [&] {
      core::Env.Update([&](core::types::EnvConfig& c) {
        c.Cache.Engine = "redis";
        c.Cache.Api = true;
        c.Cache.Redis.Host = EnvOf("TEST_REDIS_HOST");
        c.Cache.Redis.Port = std::atoll(EnvOf("TEST_REDIS_PORT"));
        c.Cache.Redis.Database = RedisDatabase();
        c.Cache.Redis.Prefix = "E" + table;
        c.Cache.Redis.Expired = 7200;
        return true;
      });
      settings = core::Env.Get();
    });
    for (int i = 1; i < kN; ++i) fs::copy(first / "config", roots[i] / "config", fs::copy_options::recursive);
    // the first one makes the tables; the others start on them
    ASSERT_NO_FATAL_FAILURE(Start(0));
    ASSERT_TRUE(Eventually([&] { return sql->Run("SELECT count(*) FROM " + table + "config WHERE no = 'SYSTEM_SAFETY_API'") == "1"; }, 60s));
    for (int i = 1; i < kN; ++i) ASSERT_NO_FATAL_FAILURE(Start(i));
    // what was read before the seed is dropped
    ASSERT_NE(Send(0, "DELETE", "/api/cache/clear", Manager()).find("\"code\":200"), std::string::npos)
        << Send(0, "DELETE", "/api/cache/clear", Manager());
  }
  void TearDown() override {
    for (int i = 0; i < kN; ++i) Stop(i);
    if (sql && sql->Ok() && !table.empty()) {
      std::string tables =
          mysql ? sql->Run("SELECT GROUP_CONCAT(CONCAT('`', table_name, '`')) FROM information_schema.tables "
                           "WHERE table_schema = DATABASE() AND table_name LIKE '" + table + "%'")
                : sql->Run("SELECT string_agg(quote_ident(tablename), ',') FROM pg_tables WHERE tablename LIKE '" +
                           table + "%'");
      if (!tables.empty() && !tables.starts_with("ERROR"))
        sql->Run("DROP TABLE IF EXISTS " + tables + (mysql ? "" : " CASCADE"));
    }
    std::error_code ec;
    for (auto& r : roots)
      if (!r.empty() && !getenv("KEEP_ROOT")) fs::remove_all(r, ec);
  }

  // A Redis database of each test and engine's own, 1 to 12 (0, 13 and 14 belong to other test
  // programs): clearing the cache empties the whole database, and ctest runs these tests side by
  // side. 0 for a test missing from the list.
  int64_t RedisDatabase() const {
    static const char* const kNames[] = {"AnEditIsNeverServedInItsOldFormElsewhereOnceAnswered",
                                         "ASettingRowChangedInOneAppliesInAnotherWithinASecond",
                                         "ARightRemovedInOneRefusesTheMemberInAnotherWithinASecond",
                                         "ACodeUsedTwiceAtOnceInTwoProcessesPassesOnce",
                                         "ConcurrentFirstLikesStoreOneRow",
                                         "AKilledProcessLosesNoAcknowledgedWriteAndTheOthersServe"};
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = name.substr(0, name.find('/'));  // without the engine
    for (int64_t i = 0; i < int64_t(std::size(kNames)); ++i)
      if (name == kNames[i]) return 1 + 2 * i + (GetParam() == db::Engine::MySQL);
    return 0;
  }

  template <class F>
  static void InRoot(const fs::path& root, F f) {
    auto old = fs::current_path();
    fs::current_path(root);
    core::Env.Init();
    f();
    fs::current_path(old);
  }

  void Start(int i) {
    ports[i] = e2e::FreePort();
    WriteFile(roots[i] / "config/toml/app.toml", core::AppTemplate(ports[i], false));
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(roots[i], std::move(env), pids[i]), "ready") << e2e::ReadFile(roots[i] / "stderr.txt");
    ASSERT_TRUE(Eventually([&] { return Body(Send(i, "GET", "/api/test")) == kTestOk; }, 60s))
        << Send(i, "GET", "/api/test") << e2e::ReadFile(roots[i] / "stderr.txt");
  }
  void Stop(int i, int sig = SIGTERM) {
    if (pids[i] <= 0) return;
    ::kill(pids[i], sig);
    ::waitpid(pids[i], nullptr, 0);
    pids[i] = -1;
  }

  // One HTTP/1.1 request to process i; the whole reply.
  std::string Send(int i, const std::string& method, const std::string& target, const std::string& headers = "",
                   const std::string& body = "", std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(ports[i], req, limit);
  }
  static std::string Body(const std::string& reply) { return testnet::Body(reply); }
  // The "code" of a JSON reply; 0 for no reply or none.
  static int64_t Code(const std::string& reply) {
    auto v = Json(reply);
    const auto* c = v.get_object().if_contains("code");
    return c && c->is_int64() ? c->as_int64() : 0;
  }
  static utils::Value Json(const std::string& reply) {
    utils::Value v;
    if (!utils::Json.Parse(testnet::Body(reply), v).ok() || !v.is_object()) return utils::Map{};
    return v;
  }

  // A user row in the shared database and its token, signed with the processes' key.
  std::string User(int64_t id) {
    std::string password = "$2a$04$user" + std::to_string(id);
    sql->Run(std::string(mysql ? "INSERT IGNORE INTO " : "INSERT INTO ") + table +
             "users (id, account, password, status, sign_in_time, create_time, update_time) VALUES (" +
             std::to_string(id) + ", 'u" + std::to_string(id) + "', '" + password +
             "', 'normal', 1700000000, 1700000000, 1700000000)" + (mysql ? "" : " ON CONFLICT (id) DO NOTHING"));
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = settings.Crypt; });
    core::types::JwtData d{id, utils::Hash.Sum32(password), "normal", 1700000000, 0};
    return "Authorization: " + core::Comm.JwtCreate(d).Value + "\r\n";
  }
  std::string Manager() {
    if (manager_.empty()) manager_ = User(1);
    return manager_;
  }
  std::string manager_;
};

TEST_P(ThreeProcesses, AnEditIsNeverServedInItsOldFormElsewhereOnceAnswered) {
  auto made = Json(Send(0, "POST", "/api/article/create", Manager(), R"({"title":"v0","content":"body 0"})"));
  ASSERT_EQ(made.at("msg"), "创建成功！") << utils::Json.Encode(made);
  std::string id = utils::Json.Encode(made.at("data").at("id"));
  // each read with the response cache asked for and without (it is switched on for all)
  const std::string reads[] = {"/api/article/take?id=" + id, "/api/article/take?cache=true&id=" + id,
                               "/api/article/find?cache=true&page=1&limit=5", "/api/article/find?page=1&limit=5"};
  // readers beside the checks keep fills in flight in every process, each read from the
  // database before some write and stored around its deletion
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t)
    busy.emplace_back([&, t] {
      for (int n = t; !stop; ++n) Send(n % kN, "GET", reads[n % 4]);
    });
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, busy};
  for (int round = 1; round <= 1000; ++round) {
    int writer = round % kN;
    std::string title = "v" + std::to_string(round);
    auto edited = Json(Send(writer, "PUT", "/api/article/update", Manager(),
                            R"({"id":)" + id + R"(,"title":")" + title + R"("})"));
    ASSERT_EQ(edited.at("code"), 200) << round << ": " << utils::Json.Encode(edited);
    // after the answer, every process serves the new title, from the cache or not
    for (int reader = 0; reader < kN; ++reader) {
      if (reader == writer) continue;
      const std::string& target = reads[(round + reader) % 4];
      std::string body = Body(Send(reader, "GET", target));
      ASSERT_NE(body.find("\"title\":\"" + title + "\""), std::string::npos)
          << "round " << round << ", writer " << writer << ", reader " << reader << " " << target << ": " << body;
    }
  }
}

TEST_P(ThreeProcesses, ASettingRowChangedInOneAppliesInAnotherWithinASecond) {
  sql->Run("INSERT INTO " + table + "api_keys (value, create_time, update_time) VALUES ('k-123', 1, 1)");
  const std::string no_key = R"({"msg":"您开启了API KEY，但未在请求配置中设置API KEY！","code":403,"data":null})";
  const std::string with_key = Manager() + "X-Api-Key: k-123\r\n";
  for (bool key : {true, false, true, false}) {
    ASSERT_EQ(Body(Send(2, "GET", "/api/test")), key ? kTestOk : no_key);  // read and held in the third
    std::string body = std::string(R"({"no":"SYSTEM_SAFETY_API","json":{"key":)") + (key ? "true" : "false") + "}}";
    std::string saved = Body(Send(0, "POST", "/api/config/save", with_key, body));
    ASSERT_NE(saved.find("\"code\":200"), std::string::npos) << saved;
    auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return Body(Send(2, "GET", "/api/test")) == (key ? no_key : kTestOk); }, 10s));
    // a second at most; the bound leaves room for a loaded machine, far below the two hours an
    // entry stored after the write would live
    auto seen = std::chrono::steady_clock::now() - written;
    EXPECT_LT(seen, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(seen).count() << " ms";
  }
}

// The group routes are not served yet: the group is written beside the processes and its
// cached rights dropped through the first one, as a write of a group drops them.
TEST_P(ThreeProcesses, ARightRemovedInOneRefusesTheMemberInAnotherWithinASecond) {
  const std::string kDenied = R"({"code":403,"data":null,"msg":"无权限！"})";
  std::string user = User(3);
  std::string hash = sql->Run("SELECT hash FROM " + table + "auth_rules WHERE method = 'DELETE' AND route LIKE '%/cache/clear'");
  ASSERT_FALSE(hash.empty() || hash.starts_with("ERROR")) << hash;
  std::string made = sql->Run("INSERT INTO " + table + "auth_group (name, uids, manage, rules, `all`, `lock`, serial, uid, "
                             "create_time, update_time, delete_time) VALUES ('cleaners', '|3|', 0, '|" + hash +
                             "|', 0, 0, 0, 1, 1, 1, 0)");
  ASSERT_FALSE(made.starts_with("ERROR")) << made;
  ASSERT_EQ(Code(Send(0, "DELETE", "/api/cache/clear", Manager())), 200);
  auto clears = [&](int i) { return Body(Send(i, "DELETE", "/api/cache/clear", user)); };
  ASSERT_TRUE(Eventually([&] { return Code(Send(1, "DELETE", "/api/cache/clear", user)) == 200; }, 10s)) << clears(1);
  for (int round = 0; round < 3; ++round) {
    // the member's rights are held in the second process
    ASSERT_EQ(Code(Send(1, "DELETE", "/api/cache/clear", user)), 200) << round;
    ASSERT_FALSE(sql->Run("UPDATE " + table + "auth_group SET uids = '' WHERE name = 'cleaners'").starts_with("ERROR"));
    ASSERT_EQ(Code(Send(0, "DELETE", "/api/cache/clear", Manager())), 200);
    auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return clears(1) == kDenied; }, 10s)) << clears(1);
    auto seen = std::chrono::steady_clock::now() - written;
    EXPECT_LT(seen, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(seen).count() << " ms";
    // and given back
    ASSERT_FALSE(sql->Run("UPDATE " + table + "auth_group SET uids = '|3|' WHERE name = 'cleaners'").starts_with("ERROR"));
    ASSERT_EQ(Code(Send(0, "DELETE", "/api/cache/clear", Manager())), 200);
    ASSERT_TRUE(Eventually([&] { return Code(Send(1, "DELETE", "/api/cache/clear", user)) == 200; }, 10s)) << clears(1);
  }
}

// A code stored for an address is taken by one of two requests sent at once to two processes.
TEST_P(ThreeProcesses, ACodeUsedTwiceAtOnceInTwoProcessesPassesOnce) {
  auto redis = std::make_shared<cache::RedisClass>();
  redis->Init(settings.Cache.Redis);
  for (int round = 0; round < 20; ++round) {
    std::string social = "carol" + std::to_string(round) + "@site.test";
    ASSERT_FALSE(sql->Run("INSERT INTO " + table + "users (id, account, email, status, sign_in_time, create_time, "
                         "update_time) VALUES (" + std::to_string(100 + round) + ", 'carol" + std::to_string(round) + "', '" + social + "', 'normal', 1, 1, 1)")
                     .starts_with("ERROR"));
    ASSERT_TRUE(redis->Expired(300).Set("sign-code&email=" + social, "123456"));
    std::string body = R"({"social":")" + social + R"(","code":"123456"})";
    int64_t codes[2] = {};
    std::thread other([&] { codes[1] = Code(Send(1, "POST", "/api/comm/sign-code", "", body)); });
    codes[0] = Code(Send(0, "POST", "/api/comm/sign-code", "", body));
    other.join();
    EXPECT_EQ((codes[0] == 200) + (codes[1] == 200), 1) << round << ": " << codes[0] << " " << codes[1];
    EXPECT_EQ((codes[0] == 400) + (codes[1] == 400), 1) << round;
  }
}

TEST_P(ThreeProcesses, ConcurrentFirstLikesStoreOneRow) {
  auto made = Json(Send(0, "POST", "/api/article/create", Manager(), R"({"title":"liked","content":"x"})"));
  ASSERT_EQ(made.at("msg"), "创建成功！") << utils::Json.Encode(made);
  std::string id = utils::Json.Encode(made.at("data").at("id"));
  std::string user = User(2);
  std::atomic<int> ok{0};
  std::mutex mu;
  std::string refused;
  std::vector<std::thread> likes;
  // 200 requests at once queue behind each other in sanitized processes on a busy machine: the
  // last ones may wait long, and a wait is not what this test is about
  for (int i = 0; i < 200; ++i)
    likes.emplace_back([&, i] {
      std::string r = Send(i % kN, "POST", "/api/article/like", user, R"({"bindId":)" + id + R"(,"status":"like"})", 60s);
      if (Code(r) == 200) {
        ++ok;
      } else {
        std::lock_guard lk(mu);
        refused = r.empty() ? "no reply within 60 s from process " + std::to_string(i % kN) : r;
      }
    });
  for (auto& t : likes) t.join();
  EXPECT_EQ(ok.load(), 200) << refused;
  EXPECT_EQ(sql->Run("SELECT count(*) FROM " + table + "article_like WHERE bind_id = " + id + " AND uid = 2"), "1");
}

TEST_P(ThreeProcesses, AKilledProcessLosesNoAcknowledgedWriteAndTheOthersServe) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> writers;
  const std::string manager = Manager();
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        std::string title = "w" + std::to_string(w) + "-" + std::to_string(n);
        if (Code(Send(w % kN, "POST", "/api/article-tags/create", manager, R"({"name":")" + title + R"("})")) == 200) {
          std::lock_guard lk(mu);
          acknowledged.push_back(title);
        }
      }
    });
  std::this_thread::sleep_for(1500ms);
  Stop(0, SIGKILL);
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_GT(acknowledged.size(), 10u);
  for (const auto& name : acknowledged)
    EXPECT_EQ(sql->Run("SELECT count(*) FROM " + table + "article_tags WHERE name = '" + name + "'"), "1") << name;
  // the other two keep serving, reads and writes
  for (int i = 1; i < kN; ++i) {
    EXPECT_EQ(Body(Send(i, "GET", "/api/test")), kTestOk);
    auto r = Json(Send(i, "POST", "/api/article-tags/create", Manager(), R"({"name":"after-)" + std::to_string(i) + R"("})"));
    EXPECT_EQ(r.at("code"), 200) << utils::Json.Encode(r);
    EXPECT_NE(Body(Send(i, "GET", "/api/article-tags/find?cache=true&limit=100")).find("after-" + std::to_string(i)),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ThreeProcesses, ::testing::Values(db::Engine::PostgreSQL, db::Engine::MySQL),
                         [](const ::testing::TestParamInfo<db::Engine>& i) {
                           return i.param == db::Engine::MySQL ? "MariaDB" : "PostgreSQL";
                         });

}  // namespace
