// The engine with the server's own front middlewares (marked never-blocking, as the server marks
// them) and a constant reply, the bytes of the bare server's (bench/bare_server.cpp): once as a
// route that runs on the I/O thread (/ping) and once as an ordinary route that goes through the
// worker pool (/ping/pool), so the hand-off cost is the difference (bench/wrk.sh).
// Usage: bench_engine_server PORT
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/cors.h"
#include "api/recovery.h"
#include "server/http_server.h"
#include "server/process.h"
#include "server/restart.h"

int main(int argc, char** argv) {
  server::StopSignal.Block();
  int port = 2102;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);
  auto engine = std::make_shared<server::Engine>();
  engine->Use(api::Recovery(), server::Blocking::kNever);
  engine->Use(api::Cors(), server::Blocking::kNever);
  auto pong = [](server::Context& ctx) {
    static const std::string body = R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})";
    ctx.Data(200, "application/json; charset=utf-8", body);
  };
  engine->HandleNonBlocking("GET", "/ping", pong);
  engine->Handle("GET", "/ping/pool", pong);
  std::string addr(1, ':');
  addr.append(std::to_string(port));
  auto [fd, err] = server::Restart.CreateListener(addr);
  if (!err.ok()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  server::HttpServer srv(engine, std::make_shared<server::GrpcServer>());
  if (auto e = srv.Serve(fd); !e.ok()) {
    std::fprintf(stderr, "serve: %s\n", e.message().c_str());
    return 1;
  }
  server::StopSignal.Wait();
  (void)srv.Shutdown(std::chrono::seconds(2));
  return 0;
}
