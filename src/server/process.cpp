// The stop signals, the start banner and the start again with a larger malloc cache.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/process.h"
#include "utils/thread_name.h"

namespace server {

sigset_t StopSignalClass::Set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  return set;
}

std::string Banner(int port, std::string_view version) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line(30, '=');
  std::string out = "\n" + line + "\n";
  out += "         端口：" + std::to_string(port) + "\n";
  out += "         QUEN V" + std::string(version) + "\n";
  out += "     " + std::string(when) + "\n";
  out += line + "\n\n\n";
  return out;
}

// ---- program name ----

namespace {
// Built on first use, so ProgramArgs returns an empty list rather than an unbuilt one when it is
// called before KeepProgramName.
std::vector<std::string>& StartArgs() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void KeepProgramName(int argc, char** argv) {
  constexpr const char* kName = "QUEN_PROGRAM_NAME";
  auto& args = StartArgs();
  // Copied ahead of the early return below, so a later image of the process has its argument list
  // too.
  args.assign(argv, argv + argc);
  // An empty variable counts as unset: the kernel's current name is then recorded over it.
  if (const char* kept = std::getenv(kName); kept && *kept) {
    ::prctl(PR_SET_NAME, kept, 0, 0, 0);
    return;
  }
  char name[17] = {};  // the kernel's name holds at most 15 characters and the end
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0]) ::setenv(kName, name, 1);
}

const std::vector<std::string>& ProgramArgs() { return StartArgs(); }

// ---- port check ----

int ListenerPort(int fd) {
  // Large enough for an address of either family; the family the kernel fills in decides which
  // port field is read.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Binds without listening and closes the socket again, so the answer describes only the moment of
// the call and the caller still has to open its own listener.
utils::Error PortFree(int port) {
  auto refused = [port](const std::string& why) {
    return utils::Error("listen tcp :" + std::to_string(port) + ": " + why);
  };
  // the IPv6 wildcard without IPV6_V6ONLY covers IPv4 too; a host without IPv6 takes IPv4's
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused(std::strerror(errno));
  // SO_REUSEADDR, as the listener has it: connections of an earlier start in TIME_WAIT are no
  // other server
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Saved before close, which may overwrite errno; the messages below need the reason bind gave.
  int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  if (err == EADDRINUSE) return refused("another process already listens on this port");
  return refused(std::strerror(err));
}

// ---- stop signals ----

namespace {
// Shared by the signal thread and all callers of Wait; `mu` guards the fields. A counter instead
// of a flag lets one signal release several waiters with nobody having to reset it.
struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  int last = 0;
  bool started = false;
};
SignalState& Signals() {
  static SignalState* s = new SignalState();  // lives until exit: the waiting thread uses it
  return *s;
}
}  // namespace

// Threads inherit the mask of the thread that starts them, so the signals stay pending until
// sigwait in Wait's thread takes them.
void StopSignalClass::Block() {
  sigset_t set = Set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first call starts the one signal thread; later calls only wait on its counter. Two callers
// that both saw generation 4 both return once it reaches 5.
int StopSignalClass::Wait() {
  auto& s = Signals();
  std::unique_lock<std::mutex> lk(s.mu);
  // Read under the lock, before the thread can exist: a signal already pending is then counted
  // after this value and still ends the wait.
  uint64_t seen = s.generation;
  if (!s.started) {
    s.started = true;
    utils::StartThread(utils::thread_names::kSignals, [] {
      sigset_t set = Set();
      while (true) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        auto& st = Signals();
        std::lock_guard<std::mutex> g(st.mu);
        st.last = sig;
        ++st.generation;
        st.cv.notify_all();
      }
    }).detach();
  }
  // Waiting releases `mu`, which the signal thread needs to record a signal; the predicate ignores
  // spurious wake-ups.
  s.cv.wait(lk, [&] { return s.generation != seen; });
  return s.last;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVER_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The feature test above is Clang's way to tell, these macros are GCC's; either one turns
// EnlargeMallocCache into a no-op.
#define SERVER_SANITIZER_ALLOCATOR 1
#endif

// Tunables are separated by colons: "a=1" becomes "a=1:glibc.malloc.tcache_count=16", while null
// or "" gives the setting alone. A count already named is kept, whatever its value.
std::string WithMallocCache(const char* given) {
  constexpr std::string_view kCount = "glibc.malloc.tcache_count";
  const std::string_view now = given ? given : "";
  if (now.find(kCount) != std::string_view::npos) return {};
  return (now.empty() ? std::string() : std::string(now) + ":") + std::string(kCount) + "=16";
}

void EnlargeMallocCache(char** argv) {
#ifndef SERVER_SANITIZER_ALLOCATOR
  // marked, so that a loader that drops the setting cannot make this start over and over
  constexpr const char* kStarted = "QUEN_MALLOC_CACHE";
  if (std::getenv(kStarted) || ::getauxval(AT_SECURE)) return;
  const char* env = std::getenv("GLIBC_TUNABLES");
  // A copy, because the setenv below may invalidate the pointer getenv returned, and the old value
  // is needed if execv fails.
  const std::string given = env ? env : "";
  const std::string value = WithMallocCache(env);
  if (value.empty()) return;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0 || ::setenv(kStarted, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Reached only when execv failed: the environment is put back, so that programs started later do
  // not inherit the setting or the mark.
  if (env) ::setenv("GLIBC_TUNABLES", given.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kStarted);
#else
  (void)argv;
#endif
}

}  // namespace server
