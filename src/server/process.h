#pragma once
// What the process itself does around serving: wait for the stop signals, print the banner.
#include <signal.h>

#include <string>
#include <string_view>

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

// The start banner's lines for the port and version at the current local time.
std::string Banner(int port, std::string_view version);

}  // namespace server
