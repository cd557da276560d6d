#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "server/process.h"
#include "server/restart.h"

namespace {

using namespace std::chrono_literals;

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(Restart, CreateListenerSharesAPortWithReusePort) {
  auto [a, e1] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(e1.ok()) << e1.message();
  int port = PortOf(a);
  auto [b, e2] = server::Restart.CreateListener("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(e2.ok()) << e2.message();
  EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
  auto [c, e3] = server::Restart.CreateListener("no-port");
  EXPECT_FALSE(e3.ok());
  EXPECT_EQ(c, -1);
  ::close(a);
  ::close(b);
}

TEST(Restart, DuplicateListenerFile) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  auto [d, e] = server::Restart.DuplicateListenerFile(l);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_GE(d, 0);
  EXPECT_NE(d, l);
  EXPECT_EQ(PortOf(d), PortOf(l));
  EXPECT_FALSE(::fcntl(d, F_GETFD) & FD_CLOEXEC);  // survives an exec
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto [none, e2] = server::Restart.DuplicateListenerFile(p[0]);  // not a TCP listener
  EXPECT_EQ(none, -1);
  EXPECT_TRUE(e2.ok()) << e2.message();
  ::close(p[1]);
  ::close(p[0]);
  auto [closed, e3] = server::Restart.DuplicateListenerFile(p[0]);  // a closed descriptor
  EXPECT_EQ(closed, -1);
  EXPECT_FALSE(e3.ok());
  EXPECT_TRUE(server::Restart.ClearFDClExec(-1).ok());
  ::close(d);
  ::close(l);
}

TEST(Restart, ExecReplaceFailuresLeaveTheProcessAsItWas) {
  EXPECT_EQ(server::Restart.ExecReplace("/bin/true", {"true"}, {}, -1).message(), "未提供监听器");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(server::Restart.ExecReplace("/bin/true", {"true"}, {}, p[0]).message(),
            "监听器不存在 TCPListener");
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  // descriptor 3 belongs to someone else here: it must come back unchanged
  int fd3_before = ::fcntl(3, F_GETFD);
  struct stat before {};
  bool had3 = fd3_before >= 0 && ::fstat(3, &before) == 0;
  auto e = server::Restart.ExecReplace("/nonexistent/server", {"server"}, server::Environ(), l);
  EXPECT_EQ(e.message(), "No such file or directory");
  struct stat after {};
  if (had3) {
    ASSERT_EQ(::fstat(3, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
  } else {
    EXPECT_LT(::fcntl(3, F_GETFD), 0);
  }
  ::close(l);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Restart, StartChildWaitsForExactlyReady) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  struct Case {
    std::string script;
    bool ok;
  } cases[] = {
      // the child sees the listener on 3, the pipe on 4 and both variables
      {"[ \"$QUEN_LISTENER_FD\" = 3 ] && [ \"$QUEN_READY_FD\" = 4 ] && [ -S /proc/self/fd/3 ] && printf ready >&4; sleep 5", true},
      {"printf nope >&4; sleep 5", false},
      {"printf readyy >&4; sleep 5", false},
      {"sleep 5", false},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto [pid, e] = server::Restart.StartChild("/bin/sh", {"sh", "-c", c.script},
                                               {"PATH=/usr/bin:/bin", "QUEN_READY_FD=9"}, l, 400ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(e.ok(), c.ok) << c.script << ": " << e.message();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::close(l);
}

TEST(Banner, Lines) {
  auto b = server::Banner(8080, "5.0.0");
  std::string eq(30, '=');
  ASSERT_EQ(b.substr(0, 32), "\n" + eq + "\n");
  EXPECT_NE(b.find("\n         端口：8080\n         QUEN V5.0.0\n     20"), std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 33), eq + "\n\n\n");
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 8);
}

}  // namespace
