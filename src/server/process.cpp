// The stop signals, the start banner and the start again with a larger malloc cache.
#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/process.h"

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

// ---- stop signals ----

namespace {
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

void StopSignalClass::Block() {
  sigset_t set = Set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignalClass::Wait() {
  auto& s = Signals();
  std::unique_lock<std::mutex> lk(s.mu);
  uint64_t seen = s.generation;
  if (!s.started) {
    s.started = true;
    std::thread([] {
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
  s.cv.wait(lk, [&] { return s.generation != seen; });
  return s.last;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVER_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVER_SANITIZER_ALLOCATOR 1
#endif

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
  const std::string given = env ? env : "";
  const std::string value = WithMallocCache(env);
  if (value.empty()) return;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0 || ::setenv(kStarted, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  if (env) ::setenv("GLIBC_TUNABLES", given.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kStarted);
#else
  (void)argv;
#endif
}

}  // namespace server
