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
#include <set>

#include "cache/cache.h"
#include "cache/users.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/env.h"
#include "db/migrate.h"
#include "model/base.h"
#include "model/tables.h"
#include "server/restart.h"
#include "client/test/test.grpc.pb.h"
#include "server/temp/version/version.grpc.pb.h"
#include "server/test/test.grpc.pb.h"
#include "socket/ws_client.h"
#include "tests/server/server_test.grpc.pb.h"
#include "e2e/spawn.h"
#include "server/process.h"
#include "utils/thread_name.h"
#include <tuple>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::WriteFile;
using e2e::Shell;
using e2e::Eventually;
using e2e::ReadFile;
using e2e::Exec;
using e2e::FreePort;

int PortOf(int fd) { return server::ListenerPort(fd); }

// What the fallback answers for a path with no file behind it (a page lookup here).
const std::string kNotFound = "<div style='text-align: center;'>404 Not Found</div>";
const std::string kApiNotFound = R"({"code":404,"data":null,"msg":"接口不存在！"})";

const std::string kSqliteToml =
    "[main]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen\"\npassword = \"\"\nprefix = \"quen_\"\n";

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
    ready = e2e::SpawnServer(root, Env(port), pid);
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
    EXPECT_EQ(out, kNotFound + "|200|" + c.version) << c.flags;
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
  EXPECT_EQ(g.substr(0, 12), "HTTP/1.1 200");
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
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(Stop(0), 0);  // already exiting; signal 0 only waits
}

TEST_F(Binary, InheritedListenerServesItsBacklog) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  port = PortOf(l);
  // connected and sent before the server exists: waiting in the backlog
  int early = testnet::Connect(port);
  ASSERT_GE(early, 0);
  testnet::SendAll(early, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  int unused = FreePort();
  auto [child, e] = server::Restart.StartChild(SERVER_BINARY, {"server"}, Env(unused), l, 60s);
  ASSERT_TRUE(e.ok()) << e.message();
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
  ASSERT_TRUE(err.ok()) << err.message();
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
    // only returns when the exec failed; the exit status tells the parent
    std::ignore = server::Restart.ExecReplace(SERVER_BINARY, {"server"}, env, l);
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

// An installed site answers /api/ from its first request on: the databases are connected
// before the listener serves.
TEST_F(Binary, TheFirstRequestAfterAStartIsAnswered) {
  Start();
  const std::string ask = "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string last;
  ASSERT_TRUE(Eventually([&] {
    last = testnet::Exchange(port, ask);
    return testnet::Body(last).find(R"("code":200)") != std::string::npos;
  }, 60s)) << last << Stderr();
  ASSERT_EQ(Stop(SIGTERM), 0);
  for (int round = 0; round < 2; ++round) {
    Start();
    auto r = testnet::Exchange(port, ask);
    EXPECT_NE(testnet::Body(r).find(R"("code":200)"), std::string::npos) << round << ": " << r;
    ASSERT_EQ(Stop(SIGTERM), 0);
  }
}

// Every thread but the main one carries a name of the process's list, as `top -H` shows it;
// none is left with the program's name. A request, a message stream and a socket start the
// threads that begin on first use.
TEST_F(Binary, EveryThreadButTheMainOneIsNamed) {
  Start();
  const std::string ask = "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(Eventually([&] { return testnet::Body(testnet::Exchange(port, ask)).find(R"("code":200)") != std::string::npos; },
                         60s)) << Stderr();
  wstest::Client ws;
  ASSERT_TRUE(ws.Connect(port, "/socket/test")) << ws.error;
  ASSERT_TRUE(ws.Read());

  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::set<std::string> seen;
  int others = 0;
  for (const auto& t : fs::directory_iterator(tasks)) {
    std::string comm = ReadFile(t.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (t.path().filename() == std::to_string(pid)) {
      EXPECT_EQ(comm, "server") << "the main thread keeps the program's name";
      continue;
    }
    ++others;
    EXPECT_NE(comm, "server") << "thread " << t.path().filename() << " has no name of its own";
    EXPECT_NE(std::find(utils::kThreadNames.begin(), utils::kThreadNames.end(), comm), utils::kThreadNames.end())
        << "thread " << t.path().filename() << " is named \"" << comm << "\", a name not on the list";
    seen.insert(comm);
  }
  EXPECT_GT(others, 0);
  namespace n = utils::thread_names;
  for (auto want : {n::kIo, n::kHandlers, n::kTimer, n::kMigrate, n::kSocketTest, n::kSignals})
    EXPECT_TRUE(seen.count(std::string(want))) << want;
}

// A port taken by another program: the binary says so and exits at once with status 1 (its
// background jobs, such as the delayed database repair, must not keep it waiting).
TEST_F(Binary, APortInUseEndsTheStartAtOnce) {
  int taken = 0;
  int fd = e2e::LoopbackListener(taken);
  ASSERT_GE(fd, 0);
  // a start that hangs fails here and is killed by TearDown, instead of holding up the suite
  ready = e2e::SpawnServer(root, Env(taken), pid, 10s);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 1s)) << "still running";
  pid = -1;
  ::close(fd);
  EXPECT_EQ(ready, "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Stderr().find("cannot listen on port " + std::to_string(taken)), std::string::npos) << Stderr();
}

TEST_F(Binary, InstallGateWhileTheLockExists) {
  WriteFile(root / "install.lock", "");
  Start();
  auto home = testnet::Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(home.substr(0, 12), "HTTP/1.1 302");
  EXPECT_NE(home.find("Location: /admin/#/install\r\n"), std::string::npos);
  EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /api/no-such-route/find HTTP/1.1\r\nHost: a\r\n\r\n")),
            R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})");
  std::this_thread::sleep_for(3500ms);  // one round of the 3-second installation check
  for (auto& e : fs::recursive_directory_iterator(root))
    EXPECT_NE(e.path().extension(), ".db") << "a database opened while the installation is pending";
  fs::remove(root / "install.lock");
  // the gate looks at the file again within a tenth of a second
  EXPECT_TRUE(Eventually([&] {
    return testnet::Body(testnet::Exchange(port, "GET /api/no-such-route/find HTTP/1.1\r\nHost: a\r\n\r\n")) == kApiNotFound;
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

// The request log is written in batches: the lines of the last requests still reach the file
// when the server stops right after them.
TEST_F(Binary, RequestLinesOutliveAStopRightAfter) {
  Start();
  for (int i = 0; i < 5; ++i) testnet::Exchange(port, "GET /api/x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(Stop(SIGTERM), 0) << Stderr();
  size_t lines = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root / "runtime/logs", ec))
    if (e.path().filename() == "info.log") {
      const std::string text = ReadFile(e.path());
      for (size_t at = 0; (at = text.find(R"("path":"/api/x")", at)) != std::string::npos; ++at) ++lines;
    }
  EXPECT_EQ(lines, 5u) << Stderr();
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
    EXPECT_EQ(out.find("| 200 |") != std::string::npos && out.find("GET \"/nothing\"") != std::string::npos, on)
        << out;
    fs::remove(root / "stdout.txt");
  }
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Head of a reply up to the blank line, and the value of one header in it ("" when absent).
std::string HeaderOf(const std::string& reply, const std::string& name) {
  auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(Binary, FallbackServesThePublicFolder) {
  WriteFile(root / "public/index.html", "HOME");
  WriteFile(root / "public/admin/index.html", "ADMIN");
  WriteFile(root / "public/about.html", "ABOUT");
  WriteFile(root / "public/logo.PNG", "PNGDATA");
  WriteFile(root / "public/config.php", "<?php");
  WriteFile(root / "public/storage/up.svg", "<svg/>");
  WriteFile(root / "public/app.js", "v1");
  fs::create_symlink(root / "config/toml/database.toml", root / "public/db.txt");
  Start();
  const std::string missing = kNotFound, refused = "<div style='text-align: center;'>我知道你在想什么，休想！</div>";
  struct Case {
    std::string target, body, type;
  } cases[] = {
      {"/", "HOME", "text/html; charset=utf-8"},
      {"/admin", "ADMIN", "text/html; charset=utf-8"},
      {"/admin/admin/index.html", "ADMIN", "text/html; charset=utf-8"},
      {"/about.html", missing, "text/html; charset=utf-8"},
      {"/config.php", refused, "text/html; charset=utf-8"},
      {"/config.PHP", refused, "text/html; charset=utf-8"},
      {"/logo.PNG", "PNGDATA", "image/png; charset=utf-8"},
      {"/apidoc", kApiNotFound, "application/json; charset=utf-8"},
      {"/api/nothing/here", kApiNotFound, "application/json; charset=utf-8"},
      {"/dev/nothing", kApiNotFound, "application/json; charset=utf-8"},
      {"/../config/toml/database.toml", missing, "; charset=utf-8"},
      {"/%2e%2e/config/toml/database.toml", missing, "; charset=utf-8"},
      {"/..%2fconfig%2ftoml%2fdatabase.toml", missing, "; charset=utf-8"},
      {"/..\\config\\toml\\database.toml", missing, "; charset=utf-8"},
      {"/db.txt", missing, "text/plain; charset=utf-8"},
  };
  for (auto& c : cases) {
    auto r = testnet::Exchange(port, "GET " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << c.target;
    EXPECT_EQ(testnet::Body(r), c.body) << c.target;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.type) << c.target;
  }
  // an upload, however its path is spelt, is never a page of the site
  for (std::string target : {"/storage/up.svg", "/./storage/up.svg", "/%2e/storage/up.svg", "/storage/%2e/up.svg"}) {
    auto up = testnet::Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(testnet::Body(up), "<svg/>") << target;
    EXPECT_EQ(HeaderOf(up, "X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(HeaderOf(up, "Content-Disposition"), "attachment") << target;
  }
  // the same over HTTP/2, and a changed file is served changed
  EXPECT_EQ(Shell("curl -sS --http2-prior-knowledge " + Url("/app.js")), "v1");
  WriteFile(root / "public/app.js", "v2 longer");
  EXPECT_EQ(Shell("curl -sS --http2-prior-knowledge " + Url("/app.js")), "v2 longer");
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, LargeFileIsStreamedInBoundedMemory) {
  const size_t size = 50u << 20;
  {
    fs::create_directories(root / "public/assets");
    std::ofstream f(root / "public/assets/big.mp4", std::ios::binary);
    std::string block(1u << 20, '\0');
    for (size_t i = 0; i < size / block.size(); ++i) {
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
      f << block;
    }
  }
  Start();
  std::this_thread::sleep_for(1s);  // start-up allocations settle
  long base = StatusKb(pid, "VmHWM");
  ASSERT_GT(base, 0);

  // a client that stops reading: the server waits for it instead of queueing the file
  int slow = testnet::Connect(port);
  int small = 16 << 10;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  testnet::SendAll(slow, "GET /assets/big.mp4 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string first = testnet::ReadUntil(slow, [](const std::string& s) { return s.size() > (1u << 20); });
  EXPECT_EQ(HeaderOf(first, "Content-Length"), std::to_string(size));

  // meanwhile four whole downloads over both protocols, checked against the file
  std::string want = Shell("sha256sum < " + (root / "public/assets/big.mp4").string());
  std::vector<std::thread> ts;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      got[i] = Shell("curl -sS " + std::string(i % 2 ? "--http2-prior-knowledge " : "") + Url("/assets/big.mp4") +
                     " | sha256sum");
    });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, want);
  std::this_thread::sleep_for(500ms);
  long peak = StatusKb(pid, "VmHWM");
  // five 50 MB replies read whole would add at least 250 MB
  EXPECT_LT(peak - base, 48 * 1024) << "peak " << peak << " kB, before " << base << " kB";

  size_t received = first.size() - (first.find("\r\n\r\n") + 4);
  char buf[65536];
  while (received < size) {
    auto n = ::recv(slow, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  ::close(slow);
  EXPECT_EQ(received, size);
  EXPECT_EQ(Stop(SIGTERM), 0) << Stderr();
}

// ---- gRPC services of the two sides ----

const std::string kExtraSection =
    "[extra]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen_extra\"\npassword = \"\"\nprefix = \"quen_\"\n";

// The status of each service's method on the binary's port (after the call's data, if any).
struct Probe {
  grpc::StatusCode client, server, latest;
  std::string client_msg, server_msg, latest_data;
};
Probe ProbeServices(int port) {
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto deadline = [] { return std::chrono::system_clock::now() + 10s; };
  Probe p;
  {
    grpc::ClientContext cc;
    cc.set_deadline(deadline());
    TestClient::Request req;
    req.set_name("e2e");
    TestClient::Response rep;
    p.client = TestClient::Control::NewStub(ch)->Index(&cc, req, &rep).error_code();
    p.client_msg = rep.msg();
  }
  {
    grpc::ClientContext cc;
    cc.set_deadline(deadline());
    TestServer::Request req;
    req.set_name("e2e");
    TestServer::Response rep;
    p.server = TestServer::Control::NewStub(ch)->Index(&cc, req, &rep).error_code();
    p.server_msg = rep.msg();
  }
  {
    grpc::ClientContext cc;
    cc.set_deadline(deadline());
    ThemeVersionServer::LatestParams req;
    req.set_tempno("front-1");
    req.set_adminno("admin-1");
    req.set_systemversion("5.0.0");
    ThemeVersionServer::Response rep;
    p.latest = ThemeVersionServer::Control::NewStub(ch)->Latest(&cc, req, &rep).error_code();
    p.latest_data = rep.data();
  }
  return p;
}

TEST_F(Binary, ServiceSideAnswersFromItsCatalogue) {
  WriteFile(root / ".env", "QUEN_IS_SERVE=true\n");
  WriteFile(root / "config/toml/database.toml", kSqliteToml + kExtraSection);
  Start();
  fs::path extra = root / "config/core/sqlite/quen_extra.db";
  ASSERT_TRUE(Eventually([&] { return Counts(extra).count("quen_temp_version") > 0; }, 60s)) << Stderr();
  auto tables = Counts(extra);
  for (const char* t : {"quen_temp", "quen_temp_group", "quen_temp_join_group", "quen_temp_join_tags"})
    EXPECT_TRUE(tables.count(t)) << t;
  ASSERT_EQ(Exec(extra, "INSERT INTO quen_temp (no, attr, config) VALUES ('front-1', 'front', '{}');"
                        "INSERT INTO quen_temp (no, attr) VALUES ('admin-1', 'admin');"
                        "INSERT INTO quen_temp_version (bind_id, bind_type, number, libs, lib_way, url) VALUES "
                        "(0, 'system', '5.0.1', '', 'gte', 'https://pkg/s'),"
                        "(1, 'temp', '5.0.3', '5.0.0', 'gte', 'https://pkg/t'),"
                        "(2, 'temp', '5.0.2', '4.9', 'gte', 'https://pkg/a');"),
            SQLITE_OK);

  auto p = ProbeServices(port);
  EXPECT_EQ(p.client, grpc::StatusCode::OK);
  EXPECT_EQ(p.client_msg, "这里是 client ：e2e");
  EXPECT_EQ(p.server, grpc::StatusCode::OK);
  EXPECT_EQ(p.server_msg, "这里是 server ：e2e");
  ASSERT_EQ(p.latest, grpc::StatusCode::OK);
  utils::Value v;
  ASSERT_TRUE(utils::Json.Parse(p.latest_data, v).ok()) << p.latest_data;
  EXPECT_EQ(v.at("temp").at("info").at("url").as_string(), "https://pkg/t") << p.latest_data;
  EXPECT_TRUE(v.at("temp").at("isUpdate").as_bool());
  EXPECT_TRUE(v.at("admin").at("isExist").as_bool());
  EXPECT_FALSE(v.at("admin").at("isUpdate").as_bool()) << "its rule accepts programs up to 4.9 only";
  EXPECT_EQ(v.at("system").at("info").at("number").as_string(), "5.0.1");

  // HTTP/1.1 and cleartext HTTP/2 still reach the web engine on the same port
  for (const char* flags : {"--http1.1", "--http2-prior-knowledge"})
    EXPECT_EQ(Shell(std::string("curl -sS ") + flags + " " + Url("/nothing")), kNotFound) << flags;
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(Binary, ClientSideServesOnlyItsTestService) {
  WriteFile(root / "config/toml/database.toml", kSqliteToml + kExtraSection);
  Start();
  auto p = ProbeServices(port);
  EXPECT_EQ(p.client, grpc::StatusCode::OK);
  EXPECT_EQ(p.client_msg, "这里是 client ：e2e");
  EXPECT_EQ(p.server, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(p.latest, grpc::StatusCode::UNIMPLEMENTED);
  // the main tables are migrated and seeded; no catalogue table exists anywhere
  fs::path main = root / "config/core/sqlite/quen.db";
  ASSERT_TRUE(Eventually([&] { return Counts(main)["quen_users_level"] == 7; }, 60s)) << Stderr();
  std::this_thread::sleep_for(3500ms);  // a round of the catalogue's own 3-second job
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".db") continue;
    for (const auto& [table, n] : Counts(e.path())) {
      EXPECT_FALSE(table.starts_with("quen_temp")) << table;
    }
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
}

using e2e::AllLogs;

TEST_F(Binary, SocketEndpointsOutliveServingAnew) {
  Start();
  // a signed-in user, stored the way the binary's own cache stores it
  const std::string token = "5e2e0000-0000-4000-8000-000000000005";
  auto old = fs::current_path();
  fs::current_path(root);
  core::Env.Init();
  cache::CacheBuilder.Init();
  cache::SignInInfo info;
  info.User.Id = 5;
  info.User.Status = "normal";
  info.Token.No = token;
  info.Token.Expired = core::NowUnix() + 3600;
  cache::Users.SetJwtNo(info);
  fs::current_path(old);

  wstest::Client a, im;
  ASSERT_TRUE(a.Connect(port, "/socket/test")) << a.error << Stderr();
  EXPECT_EQ(a.Header("X-Client-Info"), "Welcome to quen socket service!");
  EXPECT_EQ(a.Read(), R"({"code":200,"msg":"连接成功！","data":{"uuid":")" + a.Header("X-UUID") + R"("},"type":"connect"})");
  ASSERT_TRUE(im.Connect(port, "/socket/im?token=" + token)) << im.error;
  EXPECT_EQ(im.Read(), R"({"code":200,"msg":"连接成功！","data":{"uid":5,"uuid":")" + im.Header("X-UUID") +
                           R"("},"type":"connect"})");
  auto refused = testnet::Exchange(port, "GET /socket/im?token=nobody HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testnet::Body(refused), "");

  // app.toml names another port: the process serves anew, the open connections stay
  int new_port = FreePort();
  WriteFile(root / "config/toml/app.toml", core::AppTemplate(new_port));
  port = new_port;
  ASSERT_TRUE(Eventually([&] { return Accepts(new_port); })) << Stderr();
  wstest::Client b;
  ASSERT_TRUE(b.Connect(new_port, "/socket/test")) << b.error;
  ASSERT_TRUE(b.Read());
  const std::string after = R"({"code":0,"msg":"","data":"after","type":"broadcast"})";
  ASSERT_TRUE(b.Write(R"({"type":"broadcast","data":"after"})"));
  EXPECT_EQ(a.Read(), after);
  EXPECT_EQ(b.Read(), after);
  ASSERT_TRUE(a.Write(R"({"type":"broadcast","data":"before"})"));
  EXPECT_EQ(b.Read(), R"({"code":0,"msg":"","data":"before","type":"broadcast"})");
  ASSERT_TRUE(im.Write(R"({"type":"private","data":{"toUid":5,"text":"still here"}})"));
  EXPECT_EQ(im.Read(), R"({"code":200,"msg":"收到私聊消息","data":{"fromUid":5,"text":"still here"},"type":"private"})");

  // the request lines of the socket routes are logged, never with the token
  EXPECT_TRUE(Eventually([&] { return AllLogs(root).find("/socket/im") != std::string::npos; })) << Stderr();
  EXPECT_EQ(AllLogs(root).find(token), std::string::npos);
  EXPECT_EQ(AllLogs(root).find("nobody"), std::string::npos);
  // a connection still open does not keep the process from stopping cleanly
  for (auto* c : {&b, &im}) c->Close();
  EXPECT_EQ(Stop(SIGTERM), 0);
}

}  // namespace
