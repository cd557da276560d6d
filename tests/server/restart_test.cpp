/*
 * Exercises the restart steps with real descriptors, forks and /bin/sh scripts in place of a
 * server binary. A listener from CreateListener is passed to another process image as descriptor
 * 3, and a started child reports "ready" over a pipe on 4. The tests go from the single pieces up
 * to RunHandOver, which drains, tries the exec, falls back to a child and, if that fails too,
 * serves again. Scripts leave their pid in a file where a test must check on them later. The last
 * tests cover the malloc setting and the start banner.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "server/process.h"
#include "server/restart.h"

namespace {

using namespace std::chrono_literals;

namespace coretestless {
// A file that cannot be opened gives an empty string, which the tests below read as a sign that
// the script never ran.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace coretestless

int PortOf(int fd) { return server::ListenerPort(fd); }

TEST(Restart, CreateListenerSharesAPortWithReusePort) {
  // Port 0 lets the kernel choose. The second listener then asks for the very port the first one
  // got, which works only because both share it.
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

// Our listeners share their port (SO_REUSEPORT) for the hand-over only: the check before a start
// listens sees every other listener on the port, on any address, with that option or without.
TEST(Restart, PortFreeSeesEveryOtherListener) {
  // Opens a listener without SO_REUSEPORT. The port stays 0 in the zeroed storage, so the kernel
  // picks one, and -1 tells that the address could not be used.
  auto plain = [](int family, const char* addr) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  };
  struct Case {
    const char* name;
    std::function<int()> listen;
  } cases[] = {
      {"a listener sharing the port, every address", [] { return server::Restart.CreateListener(":0").first; }},
      {"a listener sharing the port, loopback", [] { return server::Restart.CreateListener("127.0.0.1:0").first; }},
      {"a plain IPv4 loopback listener", [&] { return plain(AF_INET, "127.0.0.1"); }},
      {"a plain IPv4 wildcard listener", [&] { return plain(AF_INET, "0.0.0.0"); }},
      {"a plain IPv6 loopback listener", [&] { return plain(AF_INET6, "::1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.listen();
    // The skip goes by the text of the case's name, so a renamed IPv6 case would fail on a machine
    // without IPv6. A failed IPv4 listener is an error in any case.
    if (fd < 0 && std::string(c.name).find("IPv6") != std::string::npos) continue;  // no IPv6 here
    ASSERT_GE(fd, 0);
    int port = PortOf(fd);
    auto e = server::PortFree(port);
    // The text is the same for all the cases: the port counts as taken even where only a loopback
    // address holds it.
    EXPECT_EQ(e.message(), "listen tcp :" + std::to_string(port) + ": another process already listens on this port");
    ::close(fd);
    // free once it is gone, and the check holds nothing: a listener can be opened after it
    EXPECT_TRUE(server::PortFree(port).ok());
    auto [again, err] = server::Restart.CreateListener(":" + std::to_string(port));
    EXPECT_TRUE(err.ok()) << err.message();
    if (again >= 0) ::close(again);
  }
}

// Three outcomes are told apart: a new descriptor for a listener, -1 without an error for an open
// descriptor that is no TCP listener, and -1 with an error for one that is not open. A caller has
// to look at both halves of the pair.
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
  // The old number is used right after its close, before another open could take it again.
  auto [closed, e3] = server::Restart.DuplicateListenerFile(p[0]);  // a closed descriptor
  EXPECT_EQ(closed, -1);
  EXPECT_FALSE(e3.ok());
  EXPECT_TRUE(server::Restart.ClearFDClExec(-1).ok());
  ::close(d);
  ::close(l);
}

// A successful exec would replace the test program itself, so only failures are tried in this
// process; success is tested further down in a forked child.
TEST(Restart, ExecReplaceFailuresLeaveTheProcessAsItWas) {
  // /bin/true can be executed, so getting an error back at all shows that the listener was checked
  // before the exec.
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
  // The same inode means that 3 names the file it named before. If 3 was closed at the start, it
  // has to be closed again now.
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

// Success needs the five bytes of "ready" and nothing else: other text, a sixth byte or silence
// until the 400 ms are over are all failures. A pid can come back beside an error, so the loop
// kills and reaps whenever it is positive.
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
    // The 9 given here for QUEN_READY_FD is a stale value that has to lose to the real one, since
    // the first script says ready only if it reads 4.
    auto [pid, e] = server::Restart.StartChild("/bin/sh", {"sh", "-c", c.script},
                                               {"PATH=/usr/bin:/bin", "QUEN_READY_FD=9"}, l, 400ms);
    // The scripts sleep for 5 s, so a return within 3 s shows that the call does not wait for the
    // child to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(e.ok(), c.ok) << c.script << ": " << e.message();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::close(l);
}

// The upgrade's trial: a ready child is stopped and reaped (also one that ignores SIGTERM); any
// other is killed, and the error says why.
TEST(Restart, TryStartReportsWhyTheChildDidNotStart) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  char dir_tpl[] = "/tmp/try-start-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tpl), nullptr);
  const std::string pidfile = std::string(dir_tpl) + "/pid";
  // An empty error stands for a trial that succeeds. Those scripts also write their pid, which the
  // loop uses to prove that the child is gone.
  struct Case {
    std::string script, error;
  } cases[] = {
      {"echo $$ > " + pidfile + "; [ \"$QUEN_TRIAL_START\" = 1 ] && [ \"$QUEN_READY_FD\" = 4 ] && "
       "[ -S /proc/self/fd/3 ] && printf ready >&4; sleep 5",
       ""},
      {"trap '' TERM; echo $$ > " + pidfile + "; printf ready >&4; sleep 5", ""},
      {"exit 3", "子进程未就绪: exit status 3"},
      {"kill -SEGV $$", "子进程未就绪: signal 11 (SIGSEGV)"},
      {"printf nope >&4; sleep 5", "子进程未就绪: unexpected message"},
      {"sleep 5", "子进程未就绪: no \"ready\" within 300 ms"},
  };
  for (auto& c : cases) {
    // A pid left by the case before would otherwise be taken for this child's.
    std::filesystem::remove(pidfile);
    auto start = std::chrono::steady_clock::now();
    // The 0 given for QUEN_TRIAL_START has to be replaced by 1, which the first script checks
    // before it says ready.
    auto e = server::Restart.TryStart("/bin/sh", {"sh", "-c", c.script}, {"PATH=/usr/bin:/bin", "QUEN_TRIAL_START=0"},
                                      l, 300ms, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.script;
    EXPECT_EQ(e.ok() ? "" : e.message(), c.error) << c.script;
    if (c.error.empty()) {
      // stopped and reaped: no such process any more
      std::string child = coretestless::Slurp(pidfile);
      ASSERT_FALSE(child.empty()) << c.script;
      // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still be
      // found, so a failure here proves the reaping as well as the stop.
      EXPECT_NE(::kill(std::stoi(child), 0), 0) << c.script;
    }
  }
  // A program that cannot be executed is reported with the system's own reason, not as a missing
  // "ready" after the timeout.
  EXPECT_EQ(server::Restart.TryStart("/nonexistent/quen", {}, {}, l, 300ms).message(),
            "子进程未就绪: No such file or directory");
  std::filesystem::remove_all(dir_tpl);
  ::close(l);
}

// Only the parent's trial makes a trial start: the variable needs the ready pipe beside it.
TEST(Restart, TrialStartNeedsTheReadyPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string fd = std::to_string(p[1]);
  ::setenv("QUEN_TRIAL_START", "1", 1);
  ::unsetenv("QUEN_READY_FD");
  EXPECT_FALSE(server::TrialStart());
  ::setenv("QUEN_READY_FD", "0", 1);  // not a pipe
  EXPECT_FALSE(server::TrialStart());
  ::setenv("QUEN_READY_FD", fd.c_str(), 1);
  ::setenv("QUEN_TRIAL_START", "yes", 1);
  // The variable has to be exactly 1; another word does not count, even with a real pipe beside
  // it.
  EXPECT_FALSE(server::TrialStart());
  ::setenv("QUEN_TRIAL_START", "1", 1);
  EXPECT_TRUE(server::TrialStart());
  char buf[8] = {};
  // The read also covers the refused calls above: had one of them written its own "ready", ten
  // bytes would be waiting and the read would fill the buffer with 8 instead of 5.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "ready");
  ::unsetenv("QUEN_TRIAL_START");
  ::close(p[0]);
}

// The old process's side of a hand-over, with the image replacement made to fail and the child
// a shell script: a ready child ends this process, anything else leaves it serving.
TEST(HandOver, FallsBackToAChildAndThenToServingAgain) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  char dir_tpl[] = "/tmp/hand-over-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tpl), nullptr);
  const std::string dir = dir_tpl;
  // a descriptor without close-on-exec, as Asio leaves accepted sockets: no child may get it
  // (high, clear of the descriptors the shell itself uses)
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off on the copy. The
  // result can be higher than 200, so the path below is built from the number actually returned.
  int stray = ::fcntl(sock, F_DUPFD, 200);
  ::close(sock);
  ASSERT_GE(stray, 200);
  ASSERT_EQ(::fcntl(stray, F_GETFD) & FD_CLOEXEC, 0);
  // The first script looks this path up among its own descriptors and says ready only if it is
  // absent, so a leak shows up as a failed hand-over.
  const std::string stray_path = "/proc/self/fd/" + std::to_string(stray);
  struct Case {
    const char* name;
    std::string script;
    // Makes the plan's pipe function fail. Without a pipe a child could not report that it is
    // ready, so none may be started.
    bool pipe_fails;
    bool child_takes_over;
  } cases[] = {
      {"child ready",
       "echo $$ > " + dir + "/pid; cp /proc/$$/cmdline " + dir + "/cmdline; [ ! -e " + stray_path +
           " ] && printf ready >&4; sleep 5",
       false, true},
      {"child never ready", "echo $$ > " + dir + "/pid; sleep 5", false, false},
      {"no pipe", "echo $$ > " + dir + "/pid; printf ready >&4; sleep 5", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir + "/pid").c_str());
    // The plan's functions only note their names here, and the vector shows which of them
    // RunHandOver called and in what order.
    std::vector<std::string> events;
    server::HandOverPlan plan;
    plan.path = "/bin/sh";
    plan.args = {"sh", "-c", c.script};
    plan.env = {"PATH=/usr/bin:/bin"};
    plan.listener = l;
    plan.ready_timeout = 2s;
    plan.drain = [&] { events.push_back("drain"); };
    // A real exec comes back only when it has failed; the error returned here is what sends
    // RunHandOver on to the child.
    plan.exec = [&](const std::string&, const std::vector<std::string>&, std::vector<std::string>, int fd) {
      events.push_back(fd == l ? "exec" : "exec on another descriptor");
      return utils::Error("exec format error");
    };
    // Follows the convention of pipe(): -1 as the result and the reason in errno.
    if (c.pipe_fails) plan.make_pipe = [](int[2]) { errno = EMFILE; return -1; };
    // Noting the call instead of ending the process keeps the test alive to look at the outcome.
    plan.exit = [&] { events.push_back("exit"); };
    plan.serve_again = [&](int fd) { events.push_back(fd == l ? "serve again" : "serve again elsewhere"); };
    auto e = server::RunHandOver(plan);
    std::string pid_text = coretestless::Slurp(dir + "/pid");
    if (c.child_takes_over) {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(events, (std::vector<std::string>{"drain", "exec", "exit"}));
      // Arguments in a /proc command line end in null bytes. The length of 6 below keeps both of
      // those in "sh\0-c\0", which would otherwise be cut after "sh".
      ASSERT_FALSE(pid_text.empty());
      // the child keeps the plan's argument list, program name included
      EXPECT_EQ(coretestless::Slurp(dir + "/cmdline"), std::string("sh\0-c\0", 6) + c.script + '\0');
      // The exit step did not really end this process, so the ready child is still its own and has
      // to be killed and reaped here.
      pid_t pid = std::stoi(pid_text);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    EXPECT_FALSE(e.ok());
    // The first failure must stay in the message, even though the child failed after it.
    EXPECT_NE(e.message().find("exec format error"), std::string::npos) << e.message();
    // Both failing cases end alike: the exit step is not called, and the same listener goes back
    // into service.
    EXPECT_EQ(events, (std::vector<std::string>{"drain", "exec", "serve again"}));
    if (c.pipe_fails) {
      EXPECT_TRUE(pid_text.empty()) << "a child was started without a pipe";
    } else {
      ASSERT_FALSE(pid_text.empty());
      EXPECT_NE(::kill(std::stoi(pid_text), 0), 0) << "the child that never got ready still runs";
    }
  }
  EXPECT_GE(::fcntl(l, F_GETFD), 0);  // the listener stays open for serving again
  ::close(stray);
  ::close(l);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The image replacement in a forked child: the new image gets the listener on 3 and nothing of
// the old one's other descriptors, even those opened without close-on-exec.
TEST(HandOver, ExecReplaceLeavesNoStrayDescriptor) {
  auto [l, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The fork allows the exec to succeed without losing the test. The child's standard output is
  // the pipe, so the script's lines come back to the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ::dup2(sock, 200);  // like a client socket Asio accepted: no close-on-exec
    auto e = server::Restart.ExecReplace(
        "/bin/sh",
        {"sh", "-c", "[ -S /proc/self/fd/3 ] && echo listener; [ -e /proc/self/fd/200 ] && echo leaked; echo end"},
        {"PATH=/usr/bin:/bin"}, l);
    // Reached only if the exec has failed. _Exit leaves out the exit handlers and buffers that the
    // child copied from the test program.
    std::_Exit(e.ok() ? 3 : 4);
  }
  ::close(out[1]);
  // The loop ends at end of file, which comes only when no write end is left open; that is why the
  // parent has closed its own copy first.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A surviving descriptor 200 would put "leaked" between the two lines, and "end" shows that the
  // script ran to its last command.
  EXPECT_EQ(got, "listener\nend\n");
  ::close(l);
}

TEST(HandOver, TheRegisteredStepRuns) {
  EXPECT_EQ(server::HandOver().message(), "没有可用的重启步骤");
  int runs = 0;
  server::SetHandOver([&] {
    ++runs;
    return utils::Error("serving on");
  });
  EXPECT_EQ(server::HandOver().message(), "serving on");
  EXPECT_EQ(runs, 1);
  // The step refers to the local counter, so it must not stay registered after this test.
  server::SetHandOver({});
}

// The result is the whole new value of the setting, with a colon between the entries, or an empty
// string when a count is already given. A null and an empty input are treated alike.
TEST(MallocCache, SettingAddedOnceAndBesideOthers) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "glibc.malloc.tcache_count=16"},
      {"", "glibc.malloc.tcache_count=16"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=16"},
      {"glibc.malloc.tcache_count=7", ""},  // the operator's own count stands, and no new start
      {"glibc.malloc.check=3:glibc.malloc.tcache_count=64", ""},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(server::WithMallocCache(given), want) << (given ? given : "null");
}

TEST(Banner, Lines) {
  auto b = server::Banner(8080, "5.0.0");
  std::string eq(30, '=');
  // 32 is a newline, 30 equals signs and another newline; the end is checked in the same way with
  // 30 signs and three newlines, which makes 33.
  ASSERT_EQ(b.substr(0, 32), "\n" + eq + "\n");
  EXPECT_NE(b.find("\n         端口：8080\n         QUEN V5.0.0\n     20"), std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 33), eq + "\n\n\n");
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 8);
}

}  // namespace
