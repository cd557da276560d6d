#pragma once
// The hand-over of the listening socket to the next executable (restart in place): the socket
// travels as descriptor 3 with QUEN_LISTENER_FD=3; a child started beside the old process also
// gets a pipe on 4 (QUEN_READY_FD=4) on which it reports "ready".
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace server {

// The listening descriptor of the current serving step (-1 when none); the online upgrade
// hands it to the next executable.
inline std::atomic<int> Listener{-1};

// The listening descriptor named by QUEN_LISTENER_FD when it is a listening TCP socket, else
// -1. Taken once: the variable is removed, so a later serving step opens its own listener.
int InheritedListener();
// Writes "ready" to the pipe named by QUEN_READY_FD and closes it; failures are ignored.
void NotifyReady();
// The process environment as KEY=value texts.
std::vector<std::string> Environ();

// Socket operations for handing the listener to the next process. No state.
class RestartClass {
 public:
  // Address ":port" or "host:port"; SO_REUSEADDR (required) and SO_REUSEPORT (best effort).
  std::pair<int, utils::Error> CreateListener(std::string_view addr) const;
  // Clears close-on-exec; fd < 0 is no file and no error.
  utils::Error ClearFDClExec(int fd) const;
  // A duplicate of a TCP listener that survives exec; -1 without an error for a non-TCP socket.
  std::pair<int, utils::Error> DuplicateListenerFile(int listener_fd) const;
  // Replaces the process image with the listener on descriptor 3; returns only on failure,
  // with the process as it was.
  utils::Error ExecReplace(const std::string& path, const std::vector<std::string>& args,
                           std::vector<std::string> env, int listener_fd) const;
  // Starts the executable as a child with the listener on 3 and a ready pipe on 4, and waits up
  // to `timeout` for exactly "ready"; a child that does not report in time is killed. Without a
  // pipe (`make_pipe`, default pipe2) no child is started.
  std::pair<pid_t, utils::Error> StartChild(
      const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
      int listener_fd, std::chrono::milliseconds timeout = std::chrono::seconds(15),
      const std::function<int(int[2])>& make_pipe = {}) const;
  // The trial of an upgraded program before this process hands over to it: the executable is
  // started as a child like StartChild's (listener on 3, ready pipe on 4) with
  // QUEN_TRIAL_START=1, and given `timeout` to report "ready". A child that reported is stopped
  // (SIGTERM, SIGKILL after `stop_wait`); one that did not is killed; either is reaped. Without
  // "ready" the error is "子进程未就绪: " and why (its exit status or signal, or the time).
  utils::Error TryStart(const std::string& path, const std::vector<std::string>& args,
                        std::vector<std::string> env, int listener_fd,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15),
                        std::chrono::milliseconds stop_wait = std::chrono::seconds(10)) const;
};
inline const RestartClass Restart;

// A trial start (QUEN_TRIAL_START=1 and a ready pipe on QUEN_READY_FD, both set by TryStart):
// reports "ready" and returns true, so that the program ends having loaded and reached main,
// before it reads, writes or serves anything. False otherwise: the variable alone is no trial.
bool TrialStart();

// The steps of handing this process over to an executable, from the old process's side.
struct HandOverPlan {
  std::string path;               // the executable
  std::vector<std::string> args;  // its argument list, program name first
  std::vector<std::string> env;
  int listener = -1;              // a kept duplicate of the listening socket (not closed here)
  // Stops accepting (the port keeps queueing on `listener`) and finishes what is in flight.
  std::function<void()> drain;
  // A child reported ready: this process ends with status 0.
  std::function<void()> exit;
  // Nobody took over: this process serves again on `listener`.
  std::function<void(int listener)> serve_again;
  // Replaceable in tests: the image replacement (default Restart.ExecReplace), the pipe of the
  // child start (default pipe2) and the wait for the child's "ready".
  std::function<utils::Error(const std::string&, const std::vector<std::string>&, std::vector<std::string>, int)> exec;
  std::function<int(int[2])> make_pipe;
  std::chrono::milliseconds ready_timeout{15'000};
};
// Drain, then replace the image in place; failing that, start a child with a ready pipe and
// exit once it is ready; failing that too, serve again. Returns the failures when this process
// serves on, nothing after `exit`.
utils::Error RunHandOver(const HandOverPlan& plan);

// The hand-over step of this process (main builds it, an upgrade runs it). It returns only when
// the hand-over failed and this process serves on.
using HandOverStep = std::function<utils::Error()>;
void SetHandOver(HandOverStep step);
[[nodiscard]] utils::Error HandOver();

}  // namespace server
