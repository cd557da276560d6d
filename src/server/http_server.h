#pragma once
// The HTTP server of one serving step: one TCP listener carrying HTTP/1.1 (with WebSocket
// upgrades), cleartext HTTP/2 (prior knowledge and h2c upgrade) and gRPC over HTTP/2. Requests
// go to the engine, or to the gRPC server for an HTTP/2 request with an application/grpc
// content type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/engine.h"
#include "server/grpc.h"
#include "utils/error.h"

namespace server {

struct ServeOptions {
  size_t io_threads = 0;  // 0: one per core
  size_t workers = 0;     // handler threads; 0: sized for blocking database calls
  // Handlers that compute at once, those waiting in a utils::Blocking scope aside; unset: half
  // as many again as there are cores; 0: as many as there are threads.
  std::optional<size_t> running;
  // A client must send a request's header, and then its body, within `read_timeout`, and a
  // connection with no request open is closed after as long; a reply must be taken within
  // `write_timeout`. The same for HTTP/1.1 and for HTTP/2 connections and their streams.
  std::chrono::milliseconds read_timeout{120'000};
  std::chrono::milliseconds write_timeout{60'000};
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Engine> engine, std::shared_ptr<const GrpcServer> grpc,
             ServeOptions opts = {});
  // Shuts down at once if still serving, and waits for handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes ownership of a listening TCP socket, starts the I/O threads and returns.
  utils::Error Serve(int listener_fd);
  // Stops accepting and closes the listener, lets requests in flight finish until `deadline`,
  // then closes what is left. An error when connections had to be cut at the deadline; handlers
  // still running then are waited for by the destructor, so Shutdown itself returns about a
  // second after the deadline.
  // With `quiet`, an idle keep-alive connection is closed only when no request has begun on it
  // within that time (one may be on its way); requests then answered carry Connection: close.
  utils::Error Shutdown(std::chrono::milliseconds deadline,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(0));
  int ListenerFd() const;  // -1 once shut down
  uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends every WebSocket connection of the process a service-restart close (1012) and cuts what
// is left after `wait`: they do not survive a hand-over to another image.
void CloseWebSockets(std::chrono::milliseconds wait);

}  // namespace server
