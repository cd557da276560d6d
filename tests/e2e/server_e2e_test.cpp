// The real binary in a temporary root on a free loopback port.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/raw_client.h"
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "core/app.h"
#include "core/env.h"
#include "db/migrate.h"
#include "model/base.h"
#include "model/tables.h"
#include "server/restart.h"
#include "tests/server/server_test.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int FreePort() {
  auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
  int port = PortOf(fd);
  ::close(fd);
  return port;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

const std::string kNotFound = R"({"code":404,"data":null,"msg":"Not Found"})";

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string kSqliteToml =
    "[main]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen\"\npassword = \"\"\nprefix = \"quen_\"\n";

// Polls `done` every 100 ms until it holds or `limit` passes.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// True when something accepts connections on the port.
bool Accepts(int port) {
  int fd = testnet::Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class Binary : public ::testing::Test {
 protected:
  fs::path root;
  pid_t pid = -1;
  int port = 0;
  std::string ready;  // what the binary wrote on its ready pipe, up to end of file
  bool debug = false;  // app.debug of the app.toml the binary starts with

  void SetUp() override {
    char tmpl[] = "/tmp/server-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    Stop(SIGTERM);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The served port comes from app.toml; the database is an SQLite file in the root.
  std::vector<std::string> Env(int p) {
    WriteFile(root / "config/toml/app.toml", core::AppTemplate(p, debug));
    if (!fs::exists(root / "config/toml/database.toml")) WriteFile(root / "config/toml/database.toml", kSqliteToml);
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    return env;
  }

  // Starts the binary with a ready pipe on descriptor 4 and waits for it to close the pipe.
  void Start() {
    port = FreePort();
    ready.clear();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto env = Env(port);
    env.push_back("QUEN_READY_FD=4");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = SERVER_BINARY, name = "server";
    char* argv[] = {name.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 4);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 1000) <= 0) continue;
      char buf[16];
      auto n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      ready.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    ASSERT_EQ(ready, "ready") << Stderr();
  }

  std::string Stderr() {
    std::ifstream f(root / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Signals the binary and returns its exit status (-1 if it had to be killed).
  int Stop(int sig) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }

  std::string Url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

TEST_F(Binary, ServesHttp1AndCleartextHttp2) {
  Start();
  struct Case {
    std::string flags, version;
  } cases[] = {{"--http1.1", "1.1"}, {"--http2-prior-knowledge", "2"}, {"--http2", "2"}};
  for (auto& c : cases) {
    auto out = Shell("curl -sS " + c.flags + " -w '|%{http_code}|%{http_version}' " + Url("/nothing"));
    EXPECT_EQ(out, kNotFound + "|404|" + c.version) << c.flags;
  }
  std::ifstream f(root / "stdout.txt");
  std::string banner(std::istreambuf_iterator<char>(f), {});
  EXPECT_NE(banner.find("端口：" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, CorsFallbackAndHttp1Grpc) {
  Start();
  auto pre = testnet::Exchange(port, "OPTIONS /api/x HTTP/1.1\r\nHost: a\r\nOrigin: http://b\r\n\r\n");
  EXPECT_EQ(pre.substr(0, 12), "HTTP/1.1 204");
  EXPECT_NE(pre.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  const std::string& not_found = kNotFound;
  EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")), not_found);
  // over HTTP/1.1 a gRPC content type is an ordinary request for the engine
  std::string grpc_req =
      "POST /servertest.Echo/Say HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc\r\n"
      "Content-Length: 5\r\n\r\n";
  grpc_req.append(5, '\0');
  auto g = testnet::Exchange(port, grpc_req);
  EXPECT_EQ(g.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(testnet::Body(g), not_found);
  auto big = testnet::Exchange(port, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 900000000\r\n\r\nabc");
  EXPECT_EQ(big.substr(0, 12), "HTTP/1.1 413");
}

TEST_F(Binary, Http2GrpcReachesTheDispatcher) {
  Start();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = servertest::Echo::NewStub(ch);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  servertest::EchoRequest req;
  servertest::EchoReply rep;
  auto st = stub->Say(&cc, req, &rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown service servertest.Echo");
}

TEST_F(Binary, SighupDrainsARequestInFlight) {
  Start();
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc");
  std::this_thread::sleep_for(300ms);  // the server is reading the body
  ::kill(pid, SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(testnet::Connect(port), 0);  // no longer accepting
  testnet::SendAll(fd, "def");
  auto r = testnet::ReadUntil(fd, testnet::CompleteReply);
  ::close(fd);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 404");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(Stop(0), 0);  // already exiting; signal 0 only waits
}

TEST_F(Binary, InheritedListenerServesItsBacklog) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_FALSE(err);
  port = PortOf(l);
  // connected and sent before the server exists: waiting in the backlog
  int early = testnet::Connect(port);
  ASSERT_GE(early, 0);
  testnet::SendAll(early, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  int unused = FreePort();
  auto [child, e] = server::Restart.StartChild(SERVER_BINARY, {"server"}, Env(unused), l, 60s);
  ASSERT_FALSE(e) << e.message();
  pid = child;
  ::close(l);
  auto r = testnet::ReadUntil(early, testnet::CompleteReply);
  ::close(early);
  EXPECT_EQ(testnet::Body(r), kNotFound);
  EXPECT_LT(testnet::Connect(unused), 0);  // no listener of its own
  EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")),
            kNotFound);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, ExecInPlaceLosesNoConnection) {
  auto [l0, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_FALSE(err);
  int l = ::fcntl(l0, F_DUPFD_CLOEXEC, 7);  // not on 3: the exec must move it there
  ::close(l0);
  port = PortOf(l);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    int c = testnet::Connect(port);
    ASSERT_GE(c, 0);
    testnet::SendAll(c, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    clients.push_back(c);
  }
  auto env = Env(FreePort());
  std::string out = (root / "stdout.txt").string();
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT, 0644);
    ::dup2(o, 1);
    server::Restart.ExecReplace(SERVER_BINARY, {"server"}, env, l);
    ::_exit(127);
  }
  ::close(l);
  for (int c : clients) {
    auto r = testnet::ReadUntil(c, testnet::CompleteReply, 60s);
    ::close(c);
    EXPECT_EQ(testnet::Body(r), kNotFound);
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// Row counts of the SQLite database in the root: table name → rows; empty when unreadable.
std::map<std::string, int64_t> Counts(const fs::path& file) {
  std::map<std::string, int64_t> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'quen_%'", -1, &st,
                         nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const auto& n : names) {
    std::string sql = "SELECT COUNT(*) FROM \"" + n + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out[n] = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int Exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

TEST_F(Binary, FreshStartMigratesAndSeedsEveryTable) {
  model::RegisterTables();
  std::vector<std::string> tables;
  for (auto& m : db::Tables()) tables.push_back("quen_" + m->TableName().substr(std::string(model::TablePrefix()).size()));
  Start();
  fs::path file;
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().extension() == ".db") file = e.path();
    if (file.empty()) return false;
    auto c = Counts(file);
    // the last table of the list exists and the levels are seeded
    return c.size() >= tables.size() && c.count("quen_users_level") && c["quen_users_level"] == 7;
  }, 60s)) << Stderr();
  std::this_thread::sleep_for(1s);  // seeds written in the background
  auto first = Counts(file);
  for (const auto& t : tables) EXPECT_TRUE(first.count(t)) << t;
  EXPECT_GT(first["quen_config"], 0);
  EXPECT_EQ(first["quen_auth_group"], 1);
  ASSERT_EQ(Stop(SIGTERM), 0);

  // a second start fills the one gap and changes nothing else
  const int64_t settings = first["quen_config"];
  ASSERT_EQ(Exec(file, "DELETE FROM quen_config WHERE id = (SELECT MAX(id) FROM quen_config)"), SQLITE_OK);
  ASSERT_EQ(Counts(file)["quen_config"], settings - 1);
  Start();
  EXPECT_TRUE(Eventually([&] { return Counts(file)["quen_config"] == settings; }, 60s)) << Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Counts(file), first);
}

TEST_F(Binary, InstallGateWhileTheLockExists) {
  WriteFile(root / "install.lock", "");
  Start();
  auto home = testnet::Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(home.substr(0, 12), "HTTP/1.1 302");
  EXPECT_NE(home.find("Location: /admin/#/install\r\n"), std::string::npos);
  EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /api/article/find HTTP/1.1\r\nHost: a\r\n\r\n")),
            R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})");
  std::this_thread::sleep_for(3500ms);  // one round of the 3-second installation check
  for (auto& e : fs::recursive_directory_iterator(root))
    EXPECT_NE(e.path().extension(), ".db") << "a database opened while the installation is pending";
  fs::remove(root / "install.lock");
  // the gate looks at the file again within a tenth of a second
  EXPECT_TRUE(Eventually([&] {
    return testnet::Body(testnet::Exchange(port, "GET /api/article/find HTTP/1.1\r\nHost: a\r\n\r\n")) == kNotFound;
  }, 2s));
  EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /dev/install HTTP/1.1\r\nHost: a\r\n\r\n")),
            R"({"code":411,"data":null,"msg":"程序已完成安装，禁止访问！"})");
}

TEST_F(Binary, PortChangeInAppTomlMovesTheListener) {
  Start();
  int old_port = port, new_port = FreePort();
  WriteFile(root / "config/toml/app.toml", core::AppTemplate(new_port));
  port = new_port;
  ASSERT_TRUE(Eventually([&] { return Accepts(new_port); })) << Stderr();
  EXPECT_EQ(testnet::Body(testnet::Exchange(new_port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")), kNotFound);
  EXPECT_LT(testnet::Connect(old_port), 0);
  auto out = ReadFile(root / "stdout.txt");
  EXPECT_NE(out.find("端口：" + std::to_string(old_port) + "\n"), std::string::npos);
  EXPECT_NE(out.find("端口：" + std::to_string(new_port) + "\n"), std::string::npos);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// Lines of the info logs of the root.
size_t InfoLines(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root / "runtime/logs", ec))
    if (e.path().filename() == "info.log") {
      auto text = ReadFile(e.path());
      n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
  return n;
}

TEST_F(Binary, WritingTheSettingsFileReachesTheRequestLog) {
  Start();
  auto request = [&] { testnet::Exchange(port, "GET /api/x HTTP/1.1\r\nHost: a\r\n\r\n"); };
  request();
  ASSERT_TRUE(Eventually([&] { return InfoLines(root) >= 1; })) << Stderr();
  // the encrypted settings file is written the way the server writes it (same host key)
  auto old = fs::current_path();
  fs::current_path(root);
  core::Env.Init();
  core::Env.Update([](core::types::EnvConfig& c) {
    c.Log.On = false;
    return true;
  });
  fs::current_path(old);
  // once the server has looked again, a request writes no line
  EXPECT_TRUE(Eventually([&] {
    size_t before = InfoLines(root);
    request();
    std::this_thread::sleep_for(300ms);
    return InfoLines(root) == before;
  })) << Stderr();
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, SlowClientDoesNotStopServingAnew) {
  Start();
  int slow = testnet::Connect(port);
  testnet::SendAll(slow, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc");  // never finished
  int new_port = FreePort();
  WriteFile(root / "config/toml/app.toml", core::AppTemplate(new_port));
  port = new_port;
  // the old server drains for 5 seconds, cuts the slow client, and the new port serves
  EXPECT_TRUE(Eventually([&] { return Accepts(new_port); })) << Stderr();
  EXPECT_EQ(testnet::Body(testnet::Exchange(new_port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")), kNotFound);
  ::close(slow);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, OnlyDebugModeWritesRequestLines) {
  for (bool on : {false, true}) {
    debug = on;
    Start();
    testnet::Exchange(port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(Stop(SIGTERM), 0);
    auto out = ReadFile(root / "stdout.txt");
    EXPECT_EQ(out.find("| 404 |") != std::string::npos && out.find("GET \"/nothing\"") != std::string::npos, on)
        << out;
    fs::remove(root / "stdout.txt");
  }
}

}  // namespace
