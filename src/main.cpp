// Process entry: one serving step on the port from QUEN_PORT (default 2000) until a stop signal.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/middleware.h"
#include "server/serve.h"

namespace {

constexpr std::string_view kVersion = "5.0.0";

int Port() {
  const char* env = std::getenv("QUEN_PORT");
  int port = 0;
  if (env && *env) {
    std::string_view s(env);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec == std::errc() && p == s.data() + s.size() && port > 0 && port < 65536) return port;
    std::fprintf(stderr, "QUEN_PORT %s is not a port; using 2000\n", env);
  }
  return 2000;
}

std::shared_ptr<server::Engine> BuildEngine() {
  auto engine = std::make_shared<server::Engine>();
  engine->Use(api::Recovery());
  engine->Use(api::Cors());
  engine->HandleNonBlocking("GET", "/ping", [](server::Context& ctx) {
    ctx.JSON(200, utils::Value(utils::Map{{"code", 200}, {"data", "pong"}, {"msg", "success"}}));
  });
  engine->NoRoute([](server::Context& ctx) {
    ctx.JSON(404, utils::Value(utils::Map{{"code", 404}, {"data", nullptr}, {"msg", "Not Found"}}));
  });
  return engine;
}

}  // namespace

int main() {
  // before any thread exists, so that only the signal waiter receives them
  server::StopSignal.Block();
  int port = Port();
  auto engine = BuildEngine();
  auto grpc = std::make_shared<server::GrpcServer>();

  auto banner = server::Banner(port, kVersion);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  int fd = server::InheritedListener();
  if (fd < 0) {
    std::string addr(1, ':');
    addr.append(std::to_string(port));
    auto [nfd, err] = server::Restart.CreateListener(addr);
    if (err) {
      std::fprintf(stderr, "cannot listen on port %d: %s\n", port, err.message().c_str());
      return 1;
    }
    fd = nfd;
  }
  server::HttpServer srv(engine, grpc);
  if (auto err = srv.Serve(fd)) {
    std::fprintf(stderr, "cannot serve: %s\n", err.message().c_str());
    return 1;
  }
  server::NotifyReady();
  server::StopSignal.Wait();
  if (auto err = srv.Shutdown(std::chrono::seconds(5)))
    std::fprintf(stderr, "shutdown: %s\n", err.message().c_str());
  return 0;
}
