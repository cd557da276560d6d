#pragma once
// One server on loopback for the fuzz targets that reach the connection layers: each input is
// sent on a fresh connection, the sending side is shut, and the reply is read until the server
// closes. Faults inside the server's threads are seen by the sanitizers of this process.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "server/h2_client.h"
#include "server/http_server.h"
#include "server/raw_client.h"
#include "server/restart.h"

namespace fuzzwire {

inline int Port() {
  static int port = [] {
    auto engine = std::make_shared<server::Engine>(server::EngineOptions{64 * 1024, 16 * 1024});
    engine->Handle("POST", "/echo", [](server::Context& c) { c.String(200, c.Body()); });
    engine->HandleNonBlocking("GET", "/", [](server::Context& c) { c.String(200, "ok"); });
    auto grpc = std::make_shared<server::GrpcServer>(64 * 1024);
    grpc->Register("/f.S/M", [](const server::GrpcCall&, std::string_view in, std::string& out) {
      out.assign(in);
      return server::GrpcStatus{};
    });
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    if (!err.ok()) return -1;
    server::ServeOptions opts{.io_threads = 2, .workers = 4};
    // inputs that stop halfway are ended by the server's own deadlines, quickly
    opts.read_timeout = std::chrono::milliseconds(300);
    opts.write_timeout = std::chrono::milliseconds(300);
    static auto* srv = new server::HttpServer(engine, grpc, opts);  // lives as long as the process
    if (!srv->Serve(fd).ok()) return -1;
    return static_cast<int>(srv->Port());
  }();
  return port;
}

inline void Send(std::string_view bytes) {
  int fd = testnet::Connect(Port());
  if (fd < 0) return;
  testnet::SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  testnet::ReadUntil(fd, [](const std::string&) { return false; }, std::chrono::seconds(2));
  ::close(fd);
}

}  // namespace fuzzwire
