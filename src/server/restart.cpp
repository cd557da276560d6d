// The hand-over of the listening socket between processes, and readiness.
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/process.h"
#include "server/restart.h"

extern char** environ;

namespace server {

namespace {

std::mutex hand_over_mu;
HandOverStep hand_over_step;  // guarded by hand_over_mu

// Asio accepts without close-on-exec: the next image must not inherit the client sockets (and
// every other descriptor) of this one, where they would live on unanswered.
void MarkCloseOnExecFrom(unsigned first) { ::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC); }

std::string SysError() { return std::strerror(errno); }

bool ParseFd(const char* text, int& fd) {
  if (!text || !*text) return false;
  std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), fd);
  return ec == std::errc() && p == s.data() + s.size() && fd >= 0;
}

bool IsTcpListener(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

// The hand-over variables of an earlier generation must not leak into the next one.
std::vector<std::string> WithoutHandOver(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("QUEN_LISTENER_FD=") || e.starts_with("QUEN_READY_FD=");
  });
  return env;
}

std::vector<char*> CArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

int InheritedListener() {
  int fd = -1;
  if (!ParseFd(std::getenv("QUEN_LISTENER_FD"), fd) || !IsTcpListener(fd)) return -1;
  // taken once: a later serving step in this process opens its own listener
  ::unsetenv("QUEN_LISTENER_FD");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void NotifyReady() {
  int fd = -1;
  if (!ParseFd(std::getenv("QUEN_READY_FD"), fd)) return;
  ::unsetenv("QUEN_READY_FD");
  const char* msg = "ready";
  size_t done = 0;
  while (done < 5) {
    auto n = ::write(fd, msg + done, 5 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// ---- restart ----

std::pair<int, utils::Error> RestartClass::CreateListener(std::string_view addr) const {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {-1, utils::Error("address " + std::string(addr) + ": missing port")};
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rv = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0 && host.empty()) {  // no IPv6 on this host
    hints.ai_family = AF_INET;
    rv = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rv != 0) return {-1, utils::Error("listen tcp " + std::string(addr) + ": " + ::gai_strerror(rv))};
  std::string last = "no address";
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError();
      continue;
    }
    int one = 1, zero = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      auto e = utils::Error("setsockopt SO_REUSEADDR failed: " + SysError());
      ::close(fd);
      ::freeaddrinfo(res);
      return {-1, e};
    }
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty())
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // ":port" is every address
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      ::freeaddrinfo(res);
      return {fd, {}};
    }
    last = SysError();
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return {-1, utils::Error("listen tcp " + std::string(addr) + ": " + last)};
}

utils::Error RestartClass::ClearFDClExec(int fd) const {
  if (fd < 0) return {};
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return utils::Error(SysError());
  return {};
}

std::pair<int, utils::Error> RestartClass::DuplicateListenerFile(int listener_fd) const {
  if (listener_fd < 0) return {-1, {}};
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(listener_fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 && errno == EBADF)
    return {-1, utils::Error(SysError())};  // a closed listener
  if (!IsTcpListener(listener_fd)) return {-1, {}};
  int d = ::dup(listener_fd);
  if (d < 0) return {-1, {}};
  if (auto e = ClearFDClExec(d); !e.ok()) {
    ::close(d);
    return {-1, e};
  }
  return {d, {}};
}

utils::Error RestartClass::ExecReplace(const std::string& path, const std::vector<std::string>& args,
                                       std::vector<std::string> env, int listener_fd) const {
  if (listener_fd < 0) return utils::Error("未提供监听器");
  if (!IsTcpListener(listener_fd)) return utils::Error("监听器不存在 TCPListener");
  if (int flags = ::fcntl(listener_fd, F_GETFD); flags < 0)
    return utils::Error("控制失败: " + SysError());
  if (auto e = ClearFDClExec(listener_fd); !e.ok()) return e;
  // Descriptor 3 may belong to someone else; keep it to put back if the exec fails.
  int saved = -1;
  if (listener_fd != 3) {
    if (::fcntl(3, F_GETFD) >= 0) saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
    if (::dup2(listener_fd, 3) < 0) {
      int d = ::dup(listener_fd);
      if (d < 0) {
        auto e = utils::Error("无法复制监听 fd 到 3: " + SysError());
        if (saved >= 0) ::close(saved);
        return e;
      }
      if (d != 3) {
        ::dup2(d, 3);
        ::close(d);
      }
    }
  }
  // Puts descriptor 3 back as it was when the new image cannot start.
  auto restore = [&] {
    if (listener_fd == 3) return;
    if (saved >= 0) {
      ::dup2(saved, 3);
      ::close(saved);
    } else {
      ::close(3);
    }
  };
  if (auto ce = ClearFDClExec(3); !ce.ok()) {
    restore();
    return ce;
  }
  env = WithoutHandOver(std::move(env));
  env.push_back("QUEN_LISTENER_FD=3");
  std::vector<std::string> argv_s = args;
  auto argv = CArgs(argv_s);
  auto envp = CArgs(env);
  // the new image starts with the stop signals deliverable
  sigset_t set = StopSignalClass::Set(), old;
  ::pthread_sigmask(SIG_UNBLOCK, &set, &old);
  MarkCloseOnExecFrom(4);
  ::execve(path.c_str(), argv.data(), envp.data());
  auto e = utils::Error(SysError());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  restore();
  return e;
}

namespace {

// A child spawned with the listener on descriptor 3 and the write end of a ready pipe on 4.
struct Spawned {
  pid_t pid = -1;
  int ready = -1;  // the read end of the pipe
};

// Starts `path` with `args` and `env` (the hand-over settings replaced by the child's own, plus
// `extra`), every other descriptor closed on exec, signals unblocked.
std::pair<Spawned, utils::Error> SpawnWithReadyPipe(const std::string& path, const std::vector<std::string>& args,
                                                    std::vector<std::string> env, const std::vector<std::string>& extra,
                                                    int listener_fd, const std::function<int(int[2])>& make_pipe) {
  int p[2];
  if ((make_pipe ? make_pipe(p) : ::pipe2(p, O_CLOEXEC)) != 0) return {{}, utils::Error("无法创建管道: " + SysError())};
  // high copies, so that placing them on 3 and 4 never overwrites one with the other
  int l = ::fcntl(listener_fd, F_DUPFD_CLOEXEC, 10);
  int w = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  ::close(p[1]);
  env = WithoutHandOver(std::move(env));
  env.push_back("QUEN_LISTENER_FD=3");
  env.push_back("QUEN_READY_FD=4");
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<std::string> argv_s = args;
  if (argv_s.empty()) argv_s.push_back(path);
  auto argv = CArgs(argv_s);
  auto envp = CArgs(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, l, 3);
  posix_spawn_file_actions_adddup2(&fa, w, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // the copies placed on 3 and 4 are made in the child and do not close on exec; no accepted
  // client socket may live on in the child
  MarkCloseOnExecFrom(3);
  int rv = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(l);
  ::close(w);
  if (rv != 0) {
    ::close(p[0]);
    return {{}, utils::Error(std::strerror(rv))};
  }
  return {{pid, p[0]}, {}};
}

// What the child wrote on its ready pipe before "ready", a wrong message, the pipe's end or
// `timeout`; `ended` is set when the pipe closed. The pipe is closed.
std::string ReadReady(int fd, std::chrono::milliseconds timeout, bool& ended) {
  std::string got;
  ended = false;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.size() < 6 && got != "ready") {  // one byte more than "ready" shows a wrong message
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[16];
    auto r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ended = true;
      break;
    }
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return got;
}

}  // namespace

std::pair<pid_t, utils::Error> RestartClass::StartChild(const std::string& path,
                                                        const std::vector<std::string>& args,
                                                        std::vector<std::string> env,
                                                        int listener_fd,
                                                        std::chrono::milliseconds timeout,
                                                        const std::function<int(int[2])>& make_pipe) const {
  if (!IsTcpListener(listener_fd)) return {-1, utils::Error("监听器不存在 TCPListener")};
  auto [child, err] = SpawnWithReadyPipe(path, args, std::move(env), {}, listener_fd, make_pipe);
  if (!err.ok()) return {-1, err};
  bool ended = false;
  if (ReadReady(child.ready, timeout, ended) == "ready") return {child.pid, {}};
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  return {-1, utils::Error("子进程未就绪")};
}

// ---- trial start ----

namespace {

// Why a child that was not ready ended.
std::string EndOf(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "status " + std::to_string(status);
}

// Waits up to `limit` for the child to end; its status, or nothing while it runs.
bool WaitEnd(pid_t pid, std::chrono::milliseconds limit, int& status) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more: nothing to reap
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

utils::Error RestartClass::TryStart(const std::string& path, const std::vector<std::string>& args,
                                    std::vector<std::string> env, int listener_fd, std::chrono::milliseconds timeout,
                                    std::chrono::milliseconds stop_wait) const {
  const std::string refusal = "子进程未就绪: ";
  if (!IsTcpListener(listener_fd)) return utils::Error(refusal + "监听器不存在 TCPListener");
  std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_TRIAL_START="); });
  auto [child, err] = SpawnWithReadyPipe(path, args, std::move(env), {"QUEN_TRIAL_START=1"}, listener_fd, {});
  if (!err.ok()) return utils::Error(refusal + err.message());
  bool ended = false;  // the pipe closed: the child is gone or gave up its end
  std::string got = ReadReady(child.ready, timeout, ended);
  int status = 0;
  if (got == "ready") {
    ::kill(child.pid, SIGTERM);
    if (!WaitEnd(child.pid, stop_wait, status)) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    }
    return {};
  }
  // a child that closed the pipe has normally ended: its status says why
  if (ended && WaitEnd(child.pid, std::chrono::milliseconds(1000), status)) return utils::Error(refusal + EndOf(status));
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  if (!got.empty()) return utils::Error(refusal + "unexpected message");
  return utils::Error(refusal + "no \"ready\" within " + std::to_string(timeout.count()) + " ms");
}

bool TrialStart() {
  const char* trial = std::getenv("QUEN_TRIAL_START");
  if (!trial || std::string_view(trial) != "1") return false;
  int fd = -1;
  struct stat st {};
  if (!ParseFd(std::getenv("QUEN_READY_FD"), fd) || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  NotifyReady();
  return true;
}

// ---- hand-over ----

utils::Error RunHandOver(const HandOverPlan& plan) {
  if (plan.drain) plan.drain();
  utils::Error xe = plan.exec ? plan.exec(plan.path, plan.args, plan.env, plan.listener)
                              : Restart.ExecReplace(plan.path, plan.args, plan.env, plan.listener);
  // still here: the image was not replaced; a child takes the port instead, under the same
  // program name
  auto [pid, ce] = Restart.StartChild(plan.path, plan.args, plan.env, plan.listener, plan.ready_timeout, plan.make_pipe);
  if (ce.ok()) {
    if (plan.exit) plan.exit();
    return {};
  }
  if (plan.serve_again) plan.serve_again(plan.listener);
  return utils::Error("原地重启失败: " + xe.message() + "；子进程启动失败: " + ce.message());
}

void SetHandOver(HandOverStep step) {
  std::lock_guard lk(hand_over_mu);
  hand_over_step = std::move(step);
}

utils::Error HandOver() {
  HandOverStep step;
  {
    std::lock_guard lk(hand_over_mu);
    step = hand_over_step;
  }
  if (!step) return utils::Error("没有可用的重启步骤");
  return step();
}

}  // namespace server
