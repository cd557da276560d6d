// Where the server runs a request: a chain that never blocks is answered on the connection's
// I/O thread, so it is answered even while every worker is held by a slow handler; the rest
// goes to the workers.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "server/http_server.h"
#include "server/raw_client.h"
#include "server/restart.h"

namespace {

using namespace std::chrono_literals;

// What curl fetches over cleartext HTTP/2; "" when nothing came within a second.
std::string Http2Body(int port, const std::string& path) {
  std::string cmd = "curl -sS --http2-prior-knowledge -m 1 http://127.0.0.1:" + std::to_string(port) + path +
                    " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Dispatch, NeverBlockingChainsAnswerWhileEveryWorkerIsBusy) {
  constexpr int kWorkers = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  auto engine = std::make_shared<server::Engine>();
  // a gate in front of everything: refuses /api/closed/..., whatever the route behind it
  engine->Use(
      [](server::Context& c) {
        if (c.Path().starts_with("/api/closed/")) {
          c.String(200, "refused");
          c.Abort();
        }
      },
      server::Blocking::kNever);
  auto slow = [&](server::Context& c) {
    ++held;
    released.wait();
    c.String(200, "slow");
  };
  engine->Handle("GET", "/slow", slow);
  engine->Handle("GET", "/api/closed/find", slow);  // a route that may block, refused before it
  engine->HandleNonBlocking("GET", "/ping", [](server::Context& c) { c.String(200, "pong"); });
  engine->NoRoute([](server::Context& c) { c.String(404, "none"); }, server::Blocking::kNever);

  auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  server::HttpServer srv(engine, nullptr, server::ServeOptions{.io_threads = 2, .workers = kWorkers});
  ASSERT_TRUE(srv.Serve(fd).ok());
  const int port = srv.Port();
  // a failed assertion must not leave the workers waiting: the server's end (after this) waits
  // for them
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } unblock{release};

  // every worker waits in the slow handler, and one more request queues behind them
  std::vector<int> slow_conns;
  for (int i = 0; i < kWorkers + 1; ++i) {
    slow_conns.push_back(testnet::Connect(port));
    ASSERT_TRUE(testnet::SendAll(slow_conns.back(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 200 && held < kWorkers; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held, kWorkers);

  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/closed/find", "refused"},
      {"/api/closed/other", "refused"},
      {"/ping", "pong"},
      {"/nothing", "none"},
  };
  for (const auto& c : cases) {
    int conn = testnet::Connect(port);
    ASSERT_GE(conn, 0);
    testnet::SendAll(conn, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = testnet::ReadUntil(conn, testnet::CompleteReply, 2s);
    EXPECT_EQ(testnet::Body(reply), c.body) << "HTTP/1.1 " << c.path;
    ::close(conn);
    EXPECT_EQ(Http2Body(port, c.path), c.body) << "h2c " << c.path;
  }
  EXPECT_EQ(held, kWorkers);  // none of them reached a worker

  unblock();
  for (int conn : slow_conns) {
    EXPECT_EQ(testnet::Body(testnet::ReadUntil(conn, testnet::CompleteReply, 5s)), "slow");
    ::close(conn);
  }
  EXPECT_TRUE(srv.Shutdown(2s).ok());
}

}  // namespace
