// What an operator meets around the port and the process: one site per port, app.toml's port
// checked at start and on every change, and the program's name as ps and top show it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "server/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::ReadFile;
using e2e::WriteFile;

using e2e::AllLogs;

int PortOf(int fd) { return server::ListenerPort(fd); }

class OneSitePerPort : public e2e::SiteRoot {
 protected:
  void SetUp() override { MakeRoot("/tmp/ops-e2e-XXXXXX"); }

  // Starts the binary in a second root whose app.toml is `app_toml`; returns its exit status
  // (-1 when it is still running after 20 s: it is then killed) and what it printed on stderr.
  std::pair<int, std::string> StartOther(const std::string& app_toml) {
    char tmpl[] = "/tmp/ops-e2e-other-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    fs::path other = tmpl;
    WriteFile(other / "config/toml/app.toml", app_toml);
    WriteFile(other / "config/toml/database.toml", e2e::kSqliteDatabaseToml);
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    pid_t other_pid = -1;
    std::string ready = e2e::SpawnServer(other, env, other_pid, 20s);
    int status = 0, code = -1;
    if (other_pid > 0 && Eventually([&] { return ::waitpid(other_pid, &status, WNOHANG) == other_pid; }, 5s)) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (other_pid > 0) {
      ::kill(other_pid, SIGKILL);
      ::waitpid(other_pid, nullptr, 0);
    }
    EXPECT_EQ(ready, "") << "the second start served";
    std::string err = ReadFile(other / "stderr.txt");
    // a file the start refused is left as it was, not replaced by the template
    EXPECT_EQ(ReadFile(other / "config/toml/app.toml"), app_toml);
    std::error_code ec;
    fs::remove_all(other, ec);
    return {code, err};
  }

  // Writes app.toml anew and waits until the logs hold `line` once more than before.
  void ChangeAndExpectLogged(const std::string& app_toml, const std::string& line) {
    auto count = [&] {
      auto logs = AllLogs(root);
      size_t n = 0;
      for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
      return n;
    };
    size_t before = count();
    WriteFile(root / "config/toml/app.toml", app_toml);
    EXPECT_TRUE(Eventually([&] { return count() > before; }, 10s)) << app_toml << AllLogs(root);
  }

  std::string Answer() {
    return testnet::Body(testnet::Exchange(port, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
};

TEST_F(OneSitePerPort, ASecondSiteOnAServedPortEndsWithItsMessage) {
  Spawn(true);
  auto [code, err] = StartOther(core::AppTemplate(port));
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("cannot listen on port " + std::to_string(port) + ": listen tcp :" + std::to_string(port) +
                     ": another process already listens on this port"),
            std::string::npos)
      << err;
  // the site that was there keeps every connection
  for (int i = 0; i < 10; ++i) EXPECT_NE(Answer(), "") << i;
}

TEST_F(OneSitePerPort, AnInvalidPortOrAFileThatDoesNotParseEndsTheStart) {
  int free_port = e2e::FreePort();
  struct Case {
    std::string app_toml, says;
  } cases[] = {
      {"[app]\nport = 99999\n", "port 99999 is not a port from 1 to 65535"},
      {"[app]\nport = 0\n", "port 0 is not a port from 1 to 65535"},
      {"[app]\nport = -80\n", "port -80 is not a port from 1 to 65535"},
      {"[app]\nport = \"\"\n", "port \"\" is not a port from 1 to 65535"},
      {"[app]\nport = \"80a\"\n", "port \"80a\" is not a port from 1 to 65535"},
      {"[app]\nport = " + std::to_string(free_port) + ".5\n", " is not a port from 1 to 65535"},
      {"[app]\nport =\n", "app.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_toml);
    auto [code, err] = StartOther(c.app_toml);
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("app.toml: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST_F(OneSitePerPort, ABadChangeKeepsTheListenerAndIsLogged) {
  Spawn(true);
  ChangeAndExpectLogged("[app]\nport = 99999\n", "app.toml 端口无效，服务继续使用原端口");
  EXPECT_NE(Answer(), "");
  ChangeAndExpectLogged("[app]\nport = \"\"\n", "app.toml 端口无效，服务继续使用原端口");
  EXPECT_NE(Answer(), "");
  ChangeAndExpectLogged("[app]\nport =\n", "app.toml 无法读取，服务继续使用原端口");
  EXPECT_NE(Answer(), "");
  // a valid file again, on the same port: served anew on the same socket
  auto banners = [&] {
    auto out = ReadFile(root / "stdout.txt");
    size_t n = 0;
    for (auto at = out.find("端口："); at != std::string::npos; at = out.find("端口：", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(banners(), 1u);
  WriteFile(root / "config/toml/app.toml", core::AppTemplate(port));
  EXPECT_TRUE(Eventually([&] { return banners() == 2; }, 10s));
  EXPECT_NE(Answer(), "");
}

TEST_F(OneSitePerPort, AChangeToATakenPortKeepsTheOldOne) {
  Spawn(true);
  // another site's listener, shared-port option and all
  auto [other, err] = server::Restart.CreateListener(":" + std::to_string(e2e::FreePort()));
  ASSERT_TRUE(err.ok()) << err.message();
  int taken = PortOf(other);
  ChangeAndExpectLogged(core::AppTemplate(taken), "无法监听端口，服务继续使用原端口");
  auto logs = AllLogs(root);
  EXPECT_NE(logs.find("another process already listens on this port"), std::string::npos) << logs;
  EXPECT_NE(Answer(), "");
  // nothing of this site reached the other one's queue
  pollfd pf{other, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);
  ::close(other);
}

// A hand-over serves the listener it is given: the port check and the file's port do not apply
// (the listener is another socket on its port, and the file may name none that can be served).
TEST_F(OneSitePerPort, AHandOverServesTheListenerItIsGiven) {
  int listener = e2e::LoopbackListener(port);
  ASSERT_GE(listener, 0);
  for (const std::string& app_toml : {core::AppTemplate(port), std::string("[app]\nport = 99999\n")}) {
    SCOPED_TRACE(app_toml);
    WriteFile(root / "config/toml/app.toml", app_toml);
    WriteFile(root / "config/toml/database.toml", e2e::kSqliteDatabaseToml);
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(root, env, pid, 60s, listener), "ready") << ReadFile(root / "stderr.txt");
    EXPECT_NE(Answer(), "");
    Stop();
  }
  ::close(listener);
}

class ProcessName : public OneSitePerPort {};

// The name ps, top, ss and pgrep show: /proc/<pid>/comm, and the argument list's first entry.
// The release build starts itself again through /proc/self/exe (the sanitized one does not):
// it is checked when it has been built; a start through a link of another name keeps that name.
TEST_F(ProcessName, TheRunningBinaryKeepsTheNameItWasStartedBy) {
  std::vector<std::string> binaries = {SERVER_BINARY};
  if (fs::exists(TEST_SOURCE_DIR "/build/release/server")) binaries.push_back(TEST_SOURCE_DIR "/build/release/server");
  for (const auto& binary : binaries) {
    for (const std::string name : {"server", "quen-site"}) {
      SCOPED_TRACE(binary + " as " + name);
      fs::path link = root / name;
      fs::remove(link);
      fs::create_symlink(binary, link);
      port = e2e::FreePort();
      WriteFile(root / "config/toml/app.toml", core::AppTemplate(port));
      WriteFile(root / "config/toml/database.toml", e2e::kSqliteDatabaseToml);
      auto env = server::Environ();
      std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
      ASSERT_EQ(e2e::SpawnServer(root, env, pid, 60s, -1, "", link.string()), "ready") << ReadFile(root / "stderr.txt");
      std::string proc = "/proc/" + std::to_string(pid);
      EXPECT_EQ(ReadFile(proc + "/comm"), name + "\n");
      std::string cmdline = ReadFile(proc + "/cmdline");
      EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "server");  // as SpawnServer gives it
      Stop();
    }
  }
}

}  // namespace
