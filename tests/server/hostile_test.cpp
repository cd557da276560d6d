// Limits that hold against clients that stall or never stop sending: the deadlines of HTTP/2
// connections and streams, and the memory budget for request bodies on both protocols.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "server/body_budget.h"
#include "server/h2_client.h"
#include "server/http_server.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "server/stream.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Limits : public ::testing::Test {
 protected:
  std::shared_ptr<server::Engine> engine;
  std::unique_ptr<server::HttpServer> srv;
  int port = 0;

  // replies left for later by /later, in the order asked
  std::mutex later_mu;
  std::vector<std::shared_ptr<server::Later>> laters;
  std::vector<std::weak_ptr<int>> held;  // the tokens of /held requests

  void Start(size_t max_body, std::chrono::milliseconds read_timeout = 120s, size_t workers = 4) {
    engine = std::make_shared<server::Engine>(server::EngineOptions{max_body, 64 * 1024});
    engine->Handle("POST", "/up", [](server::Context& c) { c.String(200, std::to_string(c.Body().size())); });
    engine->Handle("GET", "/x", [](server::Context& c) { c.String(200, "x"); });
    engine->Handle("GET", "/later", [this](server::Context& c) {
      c.response().headers.Set("X-Chain", "kept");
      auto l = c.Defer();
      std::lock_guard lk(later_mu);
      laters.push_back(std::move(l));
    });
    // the same, with a token the request holds: it goes when the request is freed
    engine->Handle("GET", "/held", [this](server::Context& c) {
      auto token = std::make_shared<int>(0);
      c.request().body_hold = token;
      auto l = c.Defer();
      std::lock_guard lk(later_mu);
      laters.push_back(std::move(l));
      held.push_back(token);
    });
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.message();
    server::ServeOptions opts{.io_threads = 2, .workers = workers};
    opts.read_timeout = read_timeout;
    opts.write_timeout = 2s;
    srv = std::make_unique<server::HttpServer>(engine, nullptr, opts);
    ASSERT_TRUE(srv->Serve(fd).ok());
    port = srv->Port();
  }
  void TearDown() override {
    if (srv) {
      EXPECT_TRUE(srv->Shutdown(2s).ok());
    }
    srv.reset();
    server::BodyBudget::Process().SetLimit(server::BodyBudget::kDefaultLimit);
    EXPECT_EQ(server::BodyBudget::Process().held(), 0u) << "body bytes still counted";
  }
};

// Each stalled connection gets a GOAWAY and is closed after the read timeout, not before and
// not never.
TEST_F(Limits, StalledHttp2ConnectionsAndStreamsTimeOut) {
  Start(1 << 20, 300ms);
  using testh2::Frame;
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"preface and settings only", testh2::Hello()},
      {"header block never ends", testh2::Hello() + testh2::Request(1, "GET", "/x", {}, 0)},
      {"body never arrives", testh2::Hello() + testh2::Request(1, "POST", "/up", {}, testh2::kEndHeaders)},
      {"body stops halfway", testh2::Hello() + testh2::Request(1, "POST", "/up", {}, testh2::kEndHeaders) +
                                 Frame(testh2::kData, 0, 1, "abc")},
      {"idle after a reply", testh2::Hello() + testh2::Request(1, "GET", "/x", {}, testh2::kEndHeaders | testh2::kEndStream)},
  };
  for (const auto& c : cases) {
    int fd = testnet::Connect(port);
    auto start = std::chrono::steady_clock::now();
    testnet::SendAll(fd, c.bytes);
    testh2::Reader r(fd);
    auto frames = r.Until([](auto&) { return false; }, 5s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(testh2::HasType(frames, testh2::kGoaway)) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 4s) << c.name;
    ::close(fd);
  }
  // a connection that keeps sending requests is not cut
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, testh2::Hello());
  testh2::Reader r(fd);
  for (uint32_t id = 1; id < 16; id += 2) {
    testnet::SendAll(fd, testh2::Request(id, "GET", "/x", {}, testh2::kEndHeaders | testh2::kEndStream));
    r.Until([](auto&) { return false; }, 100ms);
  }
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.fields[15][":status"], "200");
  ::close(fd);
}

// One HTTP/2 connection with many endless bodies: the server stops granting window once the
// connection holds its budget, and gives all of it back when the connection goes.
TEST_F(Limits, Http2WindowFollowsTheBodyBudget) {
  constexpr size_t kMaxBody = 4u << 20;
  Start(kMaxBody);
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, testh2::Hello());
  int64_t conn_window = 65535, initial = 65535;
  std::map<uint32_t, int64_t> window;
  for (uint32_t id = 1; id < 40; id += 2) {
    testnet::SendAll(fd, testh2::Request(id, "POST", "/up", {}, testh2::kEndHeaders));
    window[id] = initial;
  }
  std::string chunk(16384, 'b');
  testh2::Reader r(fd);
  size_t sent = 0, peak = 0;
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < 500ms && !r.closed && sent < (100u << 20)) {
    for (auto& f : r.Until([](auto& fs) { return !fs.empty(); }, 2ms)) {
      if (f.type == testh2::kWindowUpdate) {
        int64_t inc = testh2::Get32(f.payload, 0) & 0x7fffffff;
        (f.stream == 0 ? conn_window : window[f.stream]) += inc;
      } else if (f.type == testh2::kSettings && !(f.flags & testh2::kAck)) {
        for (size_t at = 0; at + 6 <= f.payload.size(); at += 6)
          if (((uint8_t(f.payload[at]) << 8) | uint8_t(f.payload[at + 1])) == 4) {
            int64_t v = testh2::Get32(f.payload, at + 2);
            for (auto& [id, w] : window) w += v - initial;
            initial = v;
          }
        testnet::SendAll(fd, testh2::Frame(testh2::kSettings, testh2::kAck, 0, ""));  // applies them
      }
    }
    peak = std::max(peak, server::BodyBudget::Process().held());
    for (auto& [id, w] : window) {
      int64_t n = std::min<int64_t>({w, conn_window, static_cast<int64_t>(chunk.size())});
      if (n <= 0) continue;
      testnet::SendAll(fd, testh2::Frame(testh2::kData, 0, id, std::string_view(chunk).substr(0, static_cast<size_t>(n))));
      w -= n;
      conn_window -= n;
      sent += static_cast<size_t>(n);
      idle_since = std::chrono::steady_clock::now();
    }
  }
  // twenty bodies of up to 4 MiB would be 80 MiB; the budget is one body plus the 16 MiB of
  // connection window opened up front
  EXPECT_FALSE(r.closed);
  EXPECT_GT(sent, kMaxBody);
  EXPECT_LE(sent, kMaxBody + (16u << 20) + (1u << 20));
  EXPECT_LE(peak, kMaxBody + (16u << 20) + (1u << 20));
  // another connection is not held up by this one
  auto other = testnet::Exchange(port, "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
                                           std::string(100000, 'c'));
  EXPECT_EQ(testnet::Body(other), "100000");
  ::close(fd);
  EXPECT_TRUE(Eventually([] { return server::BodyBudget::Process().held() == 0; }));
}

// A body that needs more than the window opened up front still arrives whole: window is granted
// as the bytes come in.
TEST_F(Limits, LargeHttp2BodyGetsItsWindow) {
  constexpr size_t kBody = 20u << 20;
  Start(kBody);
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, testh2::Hello());
  testnet::SendAll(fd, testh2::Request(1, "POST", "/up", {}, testh2::kEndHeaders));
  int64_t conn_window = 65535, window = 65535;
  std::string chunk(16384, 'd');
  testh2::Reader r(fd);
  size_t sent = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (sent < kBody && std::chrono::steady_clock::now() < until && !r.closed) {
    for (auto& f : r.Until([](auto& fs) { return !fs.empty(); }, 2ms)) {
      if (f.type == testh2::kWindowUpdate)
        (f.stream == 0 ? conn_window : window) += testh2::Get32(f.payload, 0) & 0x7fffffff;
      else if (f.type == testh2::kSettings && !(f.flags & testh2::kAck)) {
        for (size_t at = 0; at + 6 <= f.payload.size(); at += 6)
          if (((uint8_t(f.payload[at]) << 8) | uint8_t(f.payload[at + 1])) == 4)
            window += int64_t(testh2::Get32(f.payload, at + 2)) - 65535;
        testnet::SendAll(fd, testh2::Frame(testh2::kSettings, testh2::kAck, 0, ""));
      }
    }
    int64_t n = std::min<int64_t>({window, conn_window, int64_t(chunk.size()), int64_t(kBody - sent)});
    if (n <= 0) continue;
    uint8_t flags = sent + static_cast<size_t>(n) == kBody ? testh2::kEndStream : 0;
    testnet::SendAll(fd, testh2::Frame(testh2::kData, flags, 1, std::string_view(chunk).substr(0, static_cast<size_t>(n))));
    window -= n;
    conn_window -= n;
    sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(sent, kBody);
  r.Until([&](auto&) { return r.fields[1].count(":status") > 0; }, 10s);
  EXPECT_EQ(r.fields[1][":status"], "200");
  ::close(fd);
}

// A reply left for later holds no handler thread: with one worker, other requests are answered
// while replies wait, on either protocol; each waiting reply goes out when it is chosen, with
// the headers its chain set.
TEST_F(Limits, RepliesChosenLaterHoldNoThread) {
  Start(1 << 20, 120s, 1);
  auto waiting = [&] {
    std::lock_guard lk(later_mu);
    return laters.size();
  };
  int a = testnet::Connect(port);
  testnet::SendAll(a, "GET /later HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  int h2 = testnet::Connect(port);
  testnet::SendAll(h2, testh2::Hello() + testh2::Request(1, "GET", "/later", {}, testh2::kEndHeaders | testh2::kEndStream));
  ASSERT_TRUE(Eventually([&] { return waiting() == 2; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testnet::Body(testnet::Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")), "x");
  EXPECT_EQ(testnet::ReadUntil(a, testnet::CompleteReply, 200ms), "");
  {
    std::lock_guard lk(later_mu);
    std::thread([l = laters[0]] { l->Done(202, "text/plain", "one"); }).join();
    laters[1]->Done(203, "text/plain", "two");
    laters[1]->Done(500, "text/plain", "ignored");
  }
  auto reply = testnet::ReadUntil(a, testnet::CompleteReply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 202", 0), 0u) << reply;
  EXPECT_EQ(testnet::Body(reply), "one");
  EXPECT_NE(reply.find("X-Chain: kept"), std::string::npos) << reply;
  testh2::Reader r(h2);
  r.Until([&](auto&) { return r.fields[1].count(":status") > 0; }, 5s);
  EXPECT_EQ(r.fields[1][":status"], "203");
  EXPECT_EQ(r.fields[1]["x-chain"], "kept");
  ::close(a);
  ::close(h2);
}

// A reply nobody chooses, while whoever deferred it keeps it (an outbound call that never
// ends), holds its request only as long as the client waits and the server serves: a reset
// stream frees it at once, a stop frees the others.
TEST_F(Limits, RequestsWaitingForAReplyAreFreedWithTheirStreamOrAtAStop) {
  Start(1 << 20);
  auto freed = [&](size_t i) {
    std::lock_guard lk(later_mu);
    return held.size() > i && held[i].expired();
  };
  auto waiting = [&] {
    std::lock_guard lk(later_mu);
    return laters.size();
  };
  int a = testnet::Connect(port);
  testnet::SendAll(a, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  int h2 = testnet::Connect(port);
  testnet::SendAll(h2, testh2::Hello() + testh2::Request(1, "GET", "/held", {}, testh2::kEndHeaders | testh2::kEndStream));
  ASSERT_TRUE(Eventually([&] { return waiting() == 2; }));
  testnet::SendAll(h2, testh2::Request(3, "GET", "/held", {}, testh2::kEndHeaders | testh2::kEndStream));
  ASSERT_TRUE(Eventually([&] { return waiting() == 3; }));
  std::string cancel(4, '\0');
  cancel[3] = 8;  // CANCEL
  testnet::SendAll(h2, testh2::Frame(testh2::kRstStream, 0, 3, cancel));
  EXPECT_TRUE(Eventually([&] { return freed(2); })) << "the reset stream's request";
  EXPECT_FALSE(freed(0));
  EXPECT_FALSE(freed(1));
  EXPECT_FALSE(srv->Shutdown(100ms).ok()) << "two requests still wait";
  EXPECT_TRUE(Eventually([&] { return freed(0) && freed(1); })) << "the requests still waiting at the stop";
  EXPECT_EQ(waiting(), 3u) << "their replies are still held by whoever deferred them";
  srv.reset();
  ::close(a);
  ::close(h2);
}

// HTTP/1.1 bodies take the budget as their bytes arrive. Past it one body at a time reads on,
// so half-sent bodies cannot stall one another; the others wait until shares come back.
TEST_F(Limits, Http1BodiesWaitForTheProcessBudget) {
  constexpr size_t kLimit = 1u << 20;
  Start(kLimit);
  server::BodyBudget::Process().SetLimit(kLimit);
  const std::string head = "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: ";
  int a = testnet::Connect(port), b = testnet::Connect(port), c = testnet::Connect(port);
  testnet::SendAll(a, head + std::to_string(kLimit - 1000) + "\r\n\r\n" + std::string(900000, 'a'));
  ASSERT_TRUE(Eventually([] { return server::BodyBudget::Process().held() >= 900000; }));
  // b spends the rest of the budget and reads on past it, as the one body that may
  testnet::SendAll(b, head + "500000\r\n\r\n" + std::string(200000, 'b'));
  ASSERT_TRUE(Eventually([] { return server::BodyBudget::Process().held() >= 1100000; }));
  // c waits: the budget is spent and the turn is b's
  testnet::SendAll(c, head + "300000\r\n\r\n" + std::string(300000, 'c'));
  auto waiting = testnet::ReadUntil(c, testnet::CompleteReply, 500ms);
  EXPECT_EQ(waiting, "") << "read past the budget";
  EXPECT_LE(server::BodyBudget::Process().held(), kLimit + 500000 + 64 * 1024);
  testnet::SendAll(b, std::string(300000, 'b'));
  EXPECT_EQ(testnet::Body(testnet::ReadUntil(b, testnet::CompleteReply)), "500000");
  EXPECT_EQ(testnet::Body(testnet::ReadUntil(c, testnet::CompleteReply)), "300000");
  testnet::SendAll(a, std::string(kLimit - 1000 - 900000, 'a'));
  EXPECT_EQ(testnet::Body(testnet::ReadUntil(a, testnet::CompleteReply)), std::to_string(kLimit - 1000));
  ::close(a);
  ::close(b);
  ::close(c);
  EXPECT_TRUE(Eventually([] { return server::BodyBudget::Process().held() == 0; }));
}

// A declared length is no claim on the budget: two bodies of 64 MiB announced and never sent
// hold nothing, and a small body is read and answered at once.
TEST_F(Limits, DeclaredButUnsentBodiesHoldNothing) {
  Start(64u << 20);
  const std::string big = "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n";
  int a = testnet::Connect(port), b = testnet::Connect(port);
  testnet::SendAll(a, big);
  testnet::SendAll(b, big);
  // both are past their header: each holds the slice of its next read
  EXPECT_TRUE(Eventually([] { return server::BodyBudget::Process().held() >= 2u * 16 * 1024; }));
  EXPECT_LE(server::BodyBudget::Process().held(), 2u * 64 * 1024);
  int small = testnet::Connect(port);
  testnet::SendAll(small, "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(testnet::Body(testnet::ReadUntil(small, testnet::CompleteReply, 5s)), "5");
  ::close(small);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(Eventually([] { return server::BodyBudget::Process().held() == 0; }));
}

}  // namespace
