#pragma once
// What the process itself does around serving: start again with a larger malloc cache, wait for
// the stop signals, print the banner.
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace server {

// The four stop signals: SIGINT, SIGTERM, SIGQUIT and SIGHUP.
class StopSignalClass {
 public:
  // Blocks them in the calling thread; call it before any other thread starts, so that they
  // reach only the waiter.
  void Block();
  // Returns the next stop signal to arrive. One signal wakes every waiter.
  int Wait();
  static sigset_t Set();
};
inline StopSignalClass StopSignal;

// A thread keeps up to seven freed blocks of each size for itself; past that it goes to its
// malloc arena, behind the arena's lock. An HTTP/2 connection answers ten streams at a time, so
// an I/O thread went to its arena for about every third block; and a thread is handed its arena
// at its first allocation from those already made (the I/O threads start after some twenty
// others): when two I/O threads were handed the same one they waited on its lock, and h2c
// requests lost up to a quarter of their rate, from one start of the process to the next. With
// 16 blocks of a size kept, a batch of streams stays within the thread's own (measured: no waits
// even with one arena for every thread), for a few megabytes more under load. glibc reads that
// count from the environment only as a program starts, so this starts the process once more
// with it set (the same process, image and arguments), before anything else is done. It
// returns, and the process goes on with glibc's count, under the sanitizers (their allocator is
// their own), where the loader ignores such settings (a set-user-ID start), when GLIBC_TUNABLES
// names the count already, or when the program cannot be started again. The new start has
// QUEN_MALLOC_CACHE set, and does not start again itself.
void EnlargeMallocCache(char** argv);
// The GLIBC_TUNABLES value that adds the cache's count to `given` (the value the process has;
// null: none), or "" when `given` names the count already.
std::string WithMallocCache(const char* given);

// The program keeps the name it was started by: a start through /proc/self/exe (the malloc
// cache above) would make the kernel call it "exe" in ps, top, ss and /proc/<pid>/comm. The
// first start records the kernel's name in QUEN_PROGRAM_NAME and its argument list; each later
// image of the same process (or a child started for a hand-over) sets that name back on its main
// thread. Call first in main, before any other thread exists.
void KeepProgramName(int argc, char** argv);
// The argument list of this start, program name first (empty before KeepProgramName).
const std::vector<std::string>& ProgramArgs();

// Whether another socket already listens on TCP port `port` of any local address: one bind of
// the wildcard address without SO_REUSEPORT, released at once (our own listeners share a port
// through SO_REUSEPORT only to hand it over, so such a bind fails whenever anyone serves it).
// An error names the port and why.
[[nodiscard]] utils::Error PortFree(int port);
// The TCP port a socket is bound to (IPv4 or IPv6); 0 when it cannot be read.
int ListenerPort(int fd);

// The start banner's lines for the port and version at the current local time.
std::string Banner(int port, std::string_view version);

}  // namespace server
