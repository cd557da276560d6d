#pragma once
// Serving: one TCP port for HTTP/1.1, cleartext HTTP/2 and gRPC; listeners inherited or opened;
// the stop signals; the hand-over of the listening socket to a new executable.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/engine.h"
#include "server/grpc.h"
#include "utils/error.h"

namespace server {

struct ServeOptions {
  size_t io_threads = 0;  // 0: one per core
  size_t workers = 0;     // handler threads; 0: sized for blocking database calls
};

// The HTTP server of one serving step. Serve starts the I/O threads and returns; Shutdown stops
// accepting, lets requests in flight finish until the deadline, then closes what is left.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Engine> engine, std::shared_ptr<const GrpcServer> grpc,
             ServeOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes ownership of a listening TCP socket.
  utils::Error Serve(int listener_fd);
  // Error when connections had to be cut at the deadline; handlers still running then are
  // waited for by the destructor, so Shutdown itself returns about a second after the deadline.
  utils::Error Shutdown(std::chrono::milliseconds deadline);
  int ListenerFd() const;  // -1 once shut down
  uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- process-level helpers ----
// The listening descriptor of the current serving step (-1 when none); the online upgrade hands
// it to the next executable.
inline std::atomic<int> Listener{-1};


// Listening descriptor named by QUEN_LISTENER_FD when it is a listening TCP socket; else -1.
int InheritedListener();
// Writes "ready" to the pipe named by QUEN_READY_FD and closes it; failures are ignored.
void NotifyReady();
// Start banner lines for the port and version at the current local time.
std::string Banner(int port, std::string_view version);

// The four stop signals (SIGINT, SIGTERM, SIGQUIT, SIGHUP). Block them before any thread starts;
// Wait returns the next one, and a signal wakes every waiter.
class StopSignalClass {
 public:
  void Block();
  int Wait();
};
inline StopSignalClass StopSignal;

// Socket operations for handing the listener to the next process.
class RestartClass {
 public:
  // Address ":port" or "host:port"; SO_REUSEADDR (required) and SO_REUSEPORT (best effort).
  std::pair<int, utils::Error> CreateListener(std::string_view addr) const;
  utils::Error ClearFDClExec(int fd) const;  // fd < 0: no file, no error
  // A duplicate of a TCP listener that survives exec; -1 without error for a non-TCP socket.
  std::pair<int, utils::Error> DuplicateListenerFile(int listener_fd) const;
  // Replaces the process image with the listener on descriptor 3; returns only on failure.
  utils::Error ExecReplace(const std::string& path, const std::vector<std::string>& args,
                           std::vector<std::string> env, int listener_fd) const;
  // Starts the executable as a child with the listener on 3 and a ready pipe on 4, and waits up
  // to `timeout` for exactly "ready"; a child that does not report in time is killed.
  std::pair<pid_t, utils::Error> StartChild(
      const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env,
      int listener_fd, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
};
inline const RestartClass Restart;

// The process environment as KEY=value texts.
std::vector<std::string> Environ();

}  // namespace server
