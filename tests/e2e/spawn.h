#pragma once
// Starting the server binary for the end-to-end tests, and the file, shell and database steps
// they share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "utils/record.h"

namespace e2e {

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What a shell command prints on its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Polls `done` every 100 ms until it holds or `limit` passes.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Runs SQL on the server's SQLite file beside it; `changed` receives the rows it changed.
inline int Exec(const std::filesystem::path& file, const std::string& sql, int* changed = nullptr) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (changed) *changed = sqlite3_changes(db);
  sqlite3_close(db);
  return rc;
}

// The database settings of a root on an SQLite database named "quen".
inline constexpr const char* kSqliteDatabaseToml =
    "[main]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen\"\npassword = \"\"\nprefix = \"quen_\"\n";

// A port that was free at the time of the call and that no other test process of this machine
// is given until this one ends. The servers listen with SO_REUSEPORT, so two of them started on
// one port would share its connections: the port is held by a lock file for as long as the
// process lives. It lies below the system's range for outgoing connections, since a client
// socket of another test given the same port in the moment before the server binds it would
// make that bind fail.
inline int FreePort() {
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  int first = 20000, last = low - 1;
  if (last - first < 1000) first = 1024;
  if (last - first < 1000) return 0;
  static unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u;
  for (int attempt = 0; attempt < 256; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    int port = first + static_cast<int>((seed >> 8) % static_cast<unsigned>(last - first + 1));
    std::string lock = "/tmp/e2e-port-" + std::to_string(port) + ".lock";
    int lf = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lf < 0) continue;
    if (::flock(lf, LOCK_EX | LOCK_NB) != 0) {
      ::close(lf);
      continue;
    }
    // held, never closed, until exit; used only if nothing else listens there now
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
    ::close(lf);
  }
  return 0;
}

// A listening loopback socket on a port chosen by the system (written to `port`), for a
// server started with it; -1 when none could be made.
inline int LoopbackListener(int& port) {
  port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Starts SERVER_BINARY in `root` with `env` and a ready pipe on descriptor 4; standard output
// and error go to stdout<logs>.txt and stderr<logs>.txt in the root. With a `listener` it
// serves on that socket (as descriptor 3) instead of opening the port of its app.toml, so that
// a second process can serve the same root. Sets `pid` (-1 when the start failed) and returns
// what the binary wrote into the pipe before closing it or before `wait` ran out. `binary`
// names another copy of the program to run.
inline std::string SpawnServer(const std::filesystem::path& root, std::vector<std::string> env,
                               pid_t& pid, std::chrono::milliseconds wait = std::chrono::seconds(60),
                               int listener = -1, const std::string& logs = "",
                               const std::string& binary = SERVER_BINARY) {
  pid = -1;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  env.push_back("QUEN_READY_FD=4");
  if (listener >= 0) env.push_back("QUEN_LISTENER_FD=3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary, name = "server";
  char* argv[] = {name.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Above the descriptors they go to, so that neither lands on the other's target (a test run
  // by ctest may have 3 and 4 in use, and then get them for the pipe or the listener).
  int ready_fd = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  int listen_fd = listener >= 0 ? ::fcntl(listener, F_DUPFD_CLOEXEC, 10) : -1;
  posix_spawn_file_actions_adddup2(&fa, ready_fd, 4);
  if (listen_fd >= 0) posix_spawn_file_actions_adddup2(&fa, listen_fd, 3);
  posix_spawn_file_actions_addopen(&fa, 1, (root / ("stdout" + logs + ".txt")).c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (root / ("stderr" + logs + ".txt")).c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(ready_fd);
  if (listen_fd >= 0) ::close(listen_fd);
  ::close(p[1]);
  std::string ready;
  auto until = std::chrono::steady_clock::now() + wait;
  while (pid > 0 && std::chrono::steady_clock::now() < until) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 1000) <= 0) continue;
    char buf[16];
    auto n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    ready.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  return ready;
}

// Whether the setting rows a sign-in reads are in the SQLite file yet (they are seeded after the
// migration, beside the server that already answers).
inline bool SignInRowsSeeded(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  int n = 0;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "SELECT count(*) FROM quen_config WHERE no = 'SIGN_IN_UP'",
                 [](void* out, int, char** v, char**) { *static_cast<int*>(out) = v[0] ? std::atoi(v[0]) : 0; return 0; },
                 &n, nullptr);
  }
  sqlite3_close(db);
  return n == 1;
}

// Every log file of a root, concatenated.
inline std::string AllLogs(const std::filesystem::path& root) {
  std::string out;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(root / "runtime/logs", ec))
    if (e.is_regular_file()) out += ReadFile(e.path());
  return out;
}

// The JSON object a whole HTTP reply carries ({} when it carries none), its "msg" (the body
// when it has none) and its "code" (-1 when it has none).
inline utils::Value ReplyJson(const std::string& reply) {
  utils::Value v;
  if (!utils::Json.Parse(testnet::Body(reply), v).ok() || !v.is_object()) return utils::Map{};
  return v;
}
inline std::string ReplyMsg(const std::string& reply) {
  auto v = ReplyJson(reply);
  auto* m = v.get_object().if_contains("msg");
  return m && m->is_string() ? std::string(m->get_string()) : testnet::Body(reply);
}
inline int64_t ReplyCode(const std::string& reply) {
  auto v = ReplyJson(reply);
  auto* c = v.get_object().if_contains("code");
  return c && c->is_int64() ? c->as_int64() : -1;
}

// A fresh root under /tmp for one test, and the one server process a test starts in it.
class SiteRoot : public ::testing::Test {
 protected:
  std::filesystem::path root, db_file;
  pid_t pid = -1;
  int port = 0;

  // A new root named from `tmpl` (ending in XXXXXX) holding the SQLite database path.
  void MakeRoot(std::string tmpl) {
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    db_file = root / "config/core/sqlite/quen.db";
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Writes the app settings for a free port (and, with `database`, those of an SQLite site),
  // then starts the binary without the QUEN_ settings of the test's own environment, plus
  // `extra_env`.
  void Spawn(bool database, std::vector<std::string> extra_env = {}) {
    port = FreePort();
    WriteFile(root / "config/toml/app.toml", core::AppTemplate(port, false));
    if (database) WriteFile(root / "config/toml/database.toml", kSqliteDatabaseToml);
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    for (auto& e : extra_env) env.push_back(std::move(e));
    ASSERT_EQ(SpawnServer(root, std::move(env), pid), "ready");
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Empties the file cache of the root, so the next read goes to the database.
  void DropCache() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(root / "runtime/cache", ec)) std::filesystem::remove_all(e.path(), ec);
  }
  // Sets member `key` of the JSON of setting row `no` in the SQLite database (the rows are
  // seeded in the background after the migration), then empties the cache.
  void SetRowMember(const std::string& no, const std::string& key, const std::string& json_value) {
    std::string sql = "UPDATE quen_config SET json = json_set(json, '$." + key + "', json('" + json_value +
                      "')) WHERE no = '" + no + "'";
    ASSERT_TRUE(Eventually([&] {
      int changed = 0;
      return Exec(db_file, sql, &changed) == SQLITE_OK && changed == 1;
    }));
    DropCache();
  }
};

}  // namespace e2e
