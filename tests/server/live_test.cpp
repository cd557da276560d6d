// The engine behind a real listener on loopback: streams, WebSocket, gRPC with a grpc++ client,
// failures on the wire and the graceful shutdown.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/recovery.h"
#include "server/raw_client.h"
#include "server/http_server.h"
#include "server/restart.h"
#include "server/stream.h"
#include "server/websocket.h"
#include "utils/log_hook.h"
#include "tests/server/server_test.grpc.pb.h"

namespace {

using namespace std::chrono_literals;

// Each test registers its handlers on the engine, then calls Start and speaks to the port over raw
// sockets, curl or grpc++. The members are destroyed in reverse order, so the server goes before
// the engine and the gRPC service it was given.
class Live : public ::testing::Test {
 protected:
  // Bodies are capped at 1024 bytes and headers at 4096; the oversized requests below are sized
  // against these two numbers.
  std::shared_ptr<server::Engine> engine = std::make_shared<server::Engine>(server::EngineOptions{1024, 4096});
  // gRPC messages do not fall under the engine's 1024-byte body cap: a 3 MiB text passes in the
  // gRPC test.
  std::shared_ptr<server::GrpcServer> grpc = std::make_shared<server::GrpcServer>(8u << 20);
  std::unique_ptr<server::HttpServer> srv;
  int port = 0;

  // Port 0 lets the kernel pick a free port, so the real one is read back from the server once it
  // serves.
  void Start() {
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.message();
    srv = std::make_unique<server::HttpServer>(engine, grpc, server::ServeOptions{.io_threads = 2, .workers = 4});
    ASSERT_TRUE(srv->Serve(fd).ok());
    port = srv->Port();
    ASSERT_GT(port, 0);
  }
  // A test that has reset srv itself skips this. One that has already shut the server down gets a
  // second Shutdown here, which must also succeed.
  void TearDown() override {
    if (srv) {
      EXPECT_TRUE(srv->Shutdown(2s).ok());
    }
  }
};

TEST_F(Live, RecoveryAndOversizedBodiesOnTheWire) {
  // The hook is process-wide state: this one discards what it is given while the handler throws,
  // and the last line of the test removes it again.
  utils::SetLogHook([](auto, auto, auto&) {});
  engine->Use(api::Recovery());
  engine->Handle("POST", "/boom", [](server::Context&) { throw std::runtime_error("bad"); });
  Start();
  auto r = testnet::Exchange(port, "POST /boom HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
  // The exception's what() text ends up under data.error, while code and msg are the fixed part of
  // the reply.
  EXPECT_EQ(testnet::Body(r), R"({"code":500,"data":{"error":"bad"},"msg":"服务器内部错误，请稍后重试"})");

  // declared too large, and too large while chunked
  r = testnet::Exchange(port, "POST /boom HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nab");
  // Only 2 of the 5000 declared bytes were sent, so the refusal has to come from the declared
  // length, without waiting for the rest.
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413");
  // 1500 is 5dc in hex, the chunk size sent below. A chunked request declares no total, so the
  // 1024 limit can only be noticed while the chunks are being read.
  std::string chunk(1500, 'a');
  r = testnet::Exchange(port, "POST /boom HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5dc\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413");
  // No GET route exists for /boom, yet the answer is 431 and not 404: the 5000-byte header passes
  // the 4096 limit before routing matters.
  r = testnet::Exchange(port, "GET /boom HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 431");
  utils::SetLogHook(nullptr);
}

TEST_F(Live, KeepAliveAndExpectContinue) {
  engine->Handle("POST", "/echo", [](server::Context& c) { c.String(200, c.Body()); });
  Start();
  int fd = testnet::Connect(port);
  // The last digit of the body changes with every round, so a reply left over from the previous
  // request on this connection would not match.
  for (int i = 0; i < 3; ++i) {
    testnet::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab" + std::to_string(i));
    auto r = testnet::ReadUntil(fd, testnet::CompleteReply);
    EXPECT_EQ(testnet::Body(r), "ab" + std::to_string(i));
  }
  // The body is held back here, as a client that sends Expect does, until the interim reply asks
  // for it.
  testnet::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  auto cont = testnet::ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  // Comparing the whole text also shows that no final reply was sent before the body arrived.
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  testnet::SendAll(fd, "ok");
  EXPECT_EQ(testnet::Body(testnet::ReadUntil(fd, testnet::CompleteReply)), "ok");
  ::close(fd);
}

TEST_F(Live, ReplyFramingIsTheServers) {
  // One handler serves three routes, so GET, HEAD and the non-blocking path can be held to the
  // same bytes. Its empty content type yields no Content-Type line at all.
  auto reply = [](server::Context& c) {
    c.Data(201, "", "hello");
    c.SetHeader("X-Ok", "1");
    c.SetHeader("X-Bad", "a\r\nSet-Cookie: evil");  // would split the reply
    // The body is 5 bytes long. The expected replies carry Content-Length: 5 and a Connection line
    // that follows the request, so neither this 99 nor the keep-alive below reaches the wire.
    c.SetHeader("Content-Length", "99");
    c.SetHeader("Connection", "keep-alive");
  };
  engine->Handle("GET", "/r", reply);
  engine->Handle("HEAD", "/r", reply);
  engine->HandleNonBlocking("GET", "/fast", reply);
  engine->Handle("GET", "/none", [](server::Context& c) { c.NoContent(204); });
  Start();
  const std::string head = "HTTP/1.1 201 Created\r\nX-Ok: 1\r\nContent-Length: 5\r\n";
  struct Case {
    std::string request, want;
  };
  // The Connection line appears only where it departs from the protocol's default: close on
  // HTTP/1.1, keep-alive on HTTP/1.0. The 204 reply carries no Content-Length.
  const Case cases[] = {
      {"GET /r HTTP/1.1\r\nHost: x\r\n\r\n", head + "\r\nhello"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", head + "\r\nhello"},
      {"GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", head + "Connection: close\r\n\r\nhello"},
      {"HEAD /r HTTP/1.1\r\nHost: x\r\n\r\n", head + "\r\n"},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET /r HTTP/1.0\r\n\r\n", "HTTP/1.0 201 Created\r\nX-Ok: 1\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /r HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 201 Created\r\nX-Ok: 1\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    int fd = testnet::Connect(port);
    ASSERT_GE(fd, 0);
    testnet::SendAll(fd, c.request);
    // HEAD announces a length it does not send: read the head only
    auto got = testnet::ReadUntil(fd, [&](const std::string& s) { return s.size() >= c.want.size(); }, 2s);
    // Reading stops once enough bytes are in, so a missing line shows as a short read after 2s,
    // and surplus bytes that came with the last read break the equality.
    EXPECT_EQ(got, c.want) << c.request;
    ::close(fd);
  }
}

TEST_F(Live, LargeReplyOutgrowsTheSocketBuffer) {
  // more than a socket takes at once: the rest is written when the client has read some
  std::string big(16u << 20, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with power-of-two buffer sizes, so
  // a buffer-sized piece that is lost, repeated or swapped changes the text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  engine->Handle("GET", "/big", [&](server::Context& c) { c.Data(200, "text/plain", big); });
  Start();
  int fd = testnet::Connect(port);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {  // the connection stays usable afterwards
    testnet::SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = testnet::ReadUntil(fd, testnet::CompleteReply, 20s);
    ASSERT_TRUE(testnet::CompleteReply(r)) << r.size();
    // EXPECT_TRUE on the comparison keeps a failure from printing two 16 MiB strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(testnet::Body(r) == big) << "round " << round;
  }
  ::close(fd);
}

TEST_F(Live, StreamNoticesAClientThatLeaves) {
  std::promise<std::shared_ptr<server::Stream>> opened;
  std::promise<void> closed;
  engine->Handle("GET", "/events", [&](server::Context& c) {
    auto s = c.StartStream();
    s->Event("hello", "first");
    // A promise can be set once and a second set_value throws, so this relies on the close
    // callback running a single time.
    s->OnClose([&] { closed.set_value(); });
    opened.set_value(s);  // the handler returns; the stream stays open without a thread
  });
  Start();
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Blocks until the handler has handed the stream over; from here on this thread shares ownership
  // of it.
  auto s = opened.get_future().get();
  auto head = testnet::ReadUntil(fd, [](const std::string& d) { return d.find("data:first\n\n") != std::string::npos; });
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("event:hello\ndata:first\n\n"), std::string::npos);
  // written later from another thread
  std::thread([s] { s->Event("", "later"); }).join();
  auto more = testnet::ReadUntil(fd, [](const std::string& d) { return d.find("data:later") != std::string::npos; });
  EXPECT_NE(more.find("data:later\n\n"), std::string::npos);
  ::close(fd);
  // Nothing is written between the client's close and this wait, so the server has to notice the
  // departure without a failed write to tell it.
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->Write("gone"));
}

TEST_F(Live, StreamOverHttp2NoticesAClientThatLeaves) {
  std::promise<void> closed;
  engine->Handle("GET", "/events", [&](server::Context& c) {
    auto s = c.StartStream();
    // An empty event name leaves out the event: line, which is why curl is expected to print just
    // the data line and a blank one.
    s->Event("", "first");
    s->OnClose([&closed] { closed.set_value(); });
  });
  Start();
  // The -m 1 option makes curl give up after one second, and that is how the client leaves. Prior
  // knowledge starts HTTP/2 directly, with no upgrade from HTTP/1.1, and -N passes bytes on
  // unbuffered.
  std::string cmd = "curl -sS -N --http2-prior-knowledge -m 1 http://127.0.0.1:" +
                    std::to_string(port) + "/events 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out, "data:first\n\n");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(Live, WebSocketEcho) {
  auto socket = engine->Group("/socket/");
  std::promise<void> closed;
  socket.GET("echo", [&](server::Context& c) {
    bool ok = c.UpgradeWebSocket([&](std::shared_ptr<server::WebSocket> ws) {
      // The callback is stored in the socket itself, so capturing a shared_ptr would make the
      // socket own itself and never be freed.
      std::weak_ptr<server::WebSocket> w = ws;
      ws->OnMessage([w](std::string data, bool, std::function<void()> next) {
        if (auto s = w.lock()) s->Send("echo:" + data);
        next();
      });
      ws->OnClose([&closed] { closed.set_value(); });
      ws->Send("welcome");
      // kept alive by the connection; the endpoint holds no thread
      static std::vector<std::shared_ptr<server::WebSocket>> keep;
      keep.push_back(ws);
    });
    if (!ok) c.String(400, "not a websocket");
  });
  Start();
  // A plain GET carries no upgrade headers, so UpgradeWebSocket returns false and the handler
  // answers as for any other request.
  EXPECT_EQ(testnet::Exchange(port, "GET /socket/echo HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 400");

  int fd = testnet::Connect(port);
  testnet::SendAll(fd,
                   "GET /socket/echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Waits for the response head and then want more bytes. For the greeting that is 9: two bytes of
  // frame header and the seven of "welcome".
  auto frame = [](const std::string& d, size_t want) {
    auto e = d.find("\r\n\r\n");
    return e != std::string::npos && d.size() >= e + 4 + want;
  };
  auto hs = testnet::ReadUntil(fd, [&](const std::string& d) { return frame(d, 9); });
  EXPECT_EQ(hs.substr(0, 12), "HTTP/1.1 101");
  // The accept value is derived from the key sent above, so it shows that the server computed it
  // for this handshake.
  EXPECT_NE(hs.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_EQ(testnet::Body(hs), std::string("\x81\x07welcome", 9));
  // a masked client text frame "hi"
  const unsigned char mask[4] = {1, 2, 3, 4};
  // 0x81 is a final text frame. 0x82 is the mask bit 0x80 plus the length 2; the four mask bytes
  // follow, then each payload byte XORed with the mask byte at its position.
  std::string f = "\x81\x82";
  f.append(reinterpret_cast<const char*>(mask), 4);
  f.push_back(static_cast<char>('h' ^ 1));
  f.push_back(static_cast<char>('i' ^ 2));
  testnet::SendAll(fd, f);
  auto reply = testnet::ReadUntil(fd, [](const std::string& d) { return d.size() >= 9; });
  // The literal is split on purpose: in one piece, the e of echo would be read as another hex
  // digit of \x07.
  EXPECT_EQ(reply, std::string("\x81\x07") + "echo:hi");
  ::close(fd);
  // The client dropped the TCP connection without sending a close frame, and OnClose must still
  // run.
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(Live, GrpcWithARealClient) {
  grpc->RegisterUnary<servertest::EchoRequest, servertest::EchoReply>(
      "/servertest.Echo/Say",
      [](const server::GrpcCall& call, const servertest::EchoRequest& in, servertest::EchoReply& out) {
        if (in.sleep_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(in.sleep_ms()));
        // The message has non-ASCII text and a percent sign, both of which gRPC percent-encodes in
        // its trailer, so a missed or doubled encoding would show at the client.
        if (in.fail()) return server::GrpcStatus{server::grpc_code::kPermissionDenied, "拒绝 100%"};
        out.set_text(in.text());
        // The suffix lets the client see that its deadline reached the server with the call.
        out.set_method(call.method + (call.deadline ? " with deadline" : ""));
        return server::GrpcStatus{};
      });
  // The engine's fallback would answer 404. The unknown gRPC method at the end must get
  // UNIMPLEMENTED instead, which shows the call does not fall through to the engine.
  engine->NoRoute([](server::Context& c) { c.String(404, "engine"); });
  Start();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = servertest::Echo::NewStub(ch);

  // The 3 MiB text stays under grpc++'s default receive limit of 4 MiB, so the echo needs no
  // channel options.
  struct Case {
    std::string text;
    int sleep_ms;
    bool fail;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"hi", 0, false, grpc::StatusCode::OK, ""},
      {std::string(3u << 20, 'z'), 0, false, grpc::StatusCode::OK, ""},  // beyond the windows
      {"x", 0, true, grpc::StatusCode::PERMISSION_DENIED, "拒绝 100%"},
      {"slow", 800, false, grpc::StatusCode::DEADLINE_EXCEEDED, ""},
  };
  for (auto& c : cases) {
    grpc::ClientContext cc;
    // Calls that sleep get 300ms against a handler that takes 800ms, so the deadline passes first;
    // the others get 10s, which they should never need.
    cc.set_deadline(std::chrono::system_clock::now() + (c.sleep_ms ? 300ms : 10s));
    servertest::EchoRequest req;
    req.set_text(c.text);
    req.set_sleep_ms(c.sleep_ms);
    req.set_fail(c.fail);
    servertest::EchoReply rep;
    auto st = stub->Say(&cc, req, &rep);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message);
    }
    if (st.ok()) {
      EXPECT_EQ(rep.text(), c.text);
      EXPECT_EQ(rep.method(), "/servertest.Echo/Say with deadline");
    }
  }
  // an unknown method on the same port
  grpc::ClientContext cc;
  servertest::EchoRequest req;
  servertest::EchoReply rep;
  auto st = stub->Missing(&cc, req, &rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unknown method Missing for service servertest.Echo");
}

TEST_F(Live, ShutdownLetsARequestInFlightFinish) {
  std::promise<void> entered, release;
  // A plain future can only be moved; share() makes it copyable, so the handler can hold it by
  // value.
  auto release_f = release.get_future().share();
  engine->Handle("GET", "/slow", [&, release_f](server::Context& c) {
    entered.set_value();
    release_f.wait();
    c.String(200, "done");
  });
  Start();
  std::promise<std::string> reply;
  std::thread client([&] { reply.set_value(testnet::Exchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")); });
  // Shutdown must not begin before the request is inside the handler, or there would be nothing in
  // flight to wait for.
  entered.get_future().wait();
  std::promise<utils::Error> stopped;
  // Shutdown blocks until the request is done, and the request waits for release, so it needs a
  // thread of its own.
  std::thread stopper([&] { stopped.set_value(srv->Shutdown(5s)); });
  std::this_thread::sleep_for(100ms);
  // The handler is still blocked at this point, so the listener must close at the start of the
  // drain, not after the last request.
  EXPECT_LT(testnet::Connect(port), 0);  // no longer accepting
  release.set_value();
  auto r = reply.get_future().get();
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
  // The request did not ask for this; the server adds it because it is stopping.
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(testnet::Body(r), "done");
  EXPECT_TRUE(stopped.get_future().get().ok());
  client.join();
  stopper.join();
}

// The drain of a hand-over: an idle keep-alive connection still answers a request that arrives
// within the quiet time (with Connection: close), and WebSockets get a service-restart close.
TEST_F(Live, HandOverDrainAnswersIdleConnectionsAndClosesWebSocketsWith1012) {
  engine->Handle("GET", "/ok", [](server::Context& c) { c.String(200, "ok"); });
  auto socket = engine->Group("/socket/");
  socket.GET("hold", [](server::Context& c) {
    bool ok = c.UpgradeWebSocket([](std::shared_ptr<server::WebSocket> ws) {
      ws->Send("hi");
      static std::vector<std::shared_ptr<server::WebSocket>> keep;
      keep.push_back(ws);
    });
    if (!ok) c.String(400, "not a websocket");
  });
  Start();
  int idle = testnet::Connect(port);
  testnet::SendAll(idle, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first exchange makes this an idle keep-alive connection, the state the drain has to deal
  // with.
  ASSERT_EQ(testnet::ReadUntil(idle, testnet::CompleteReply).substr(0, 12), "HTTP/1.1 200");
  int ws = testnet::Connect(port);
  testnet::SendAll(ws,
                   "GET /socket/hold HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto hs = testnet::ReadUntil(ws, [](const std::string& d) {
    auto e = d.find("\r\n\r\n");
    return e != std::string::npos && d.size() >= e + 4 + 4;
  });
  ASSERT_EQ(hs.substr(0, 12), "HTTP/1.1 101");

  // The second argument is the quiet time. The next request is sent after 200ms, well inside its
  // 2s.
  std::thread stopper([&] { EXPECT_TRUE(srv->Shutdown(5s, 2s).ok()); });
  std::this_thread::sleep_for(200ms);
  // the request was on its way when the drain began
  testnet::SendAll(idle, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = testnet::ReadUntil(idle, testnet::CompleteReply);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  stopper.join();
  ::close(idle);

  // Shutdown has returned ok with the WebSocket still open, so a drain does not wait for
  // WebSockets; this separate call closes them.
  server::CloseWebSockets(1s);
  auto close = testnet::ReadUntil(ws, [](const std::string& d) { return d.size() >= 4; });
  // 0x88 is a final close frame, 0x02 its length, and 0x03f4 is 3 × 256 + 244 = 1012.
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x02\x03\xf4", 4)) << "a close frame with 1012";
  ::close(ws);
}

// A request that begins within the quiet time is read to its end even when the rest comes
// after it; a connection on which nothing began is closed when the quiet time is over.
TEST_F(Live, HandOverDrainFinishesARequestBegunInTheQuietTime) {
  engine->Handle("GET", "/ok", [](server::Context& c) { c.String(200, "ok"); });
  Start();
  int slow = testnet::Connect(port), silent = testnet::Connect(port);
  for (int fd : {slow, silent}) {
    testnet::SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(testnet::ReadUntil(fd, testnet::CompleteReply).substr(0, 12), "HTTP/1.1 200");
  }
  std::thread stopper([&] { EXPECT_TRUE(srv->Shutdown(5s, 300ms).ok()); });
  std::this_thread::sleep_for(100ms);
  // The request line goes out about 100ms into a quiet time of 300ms; the rest follows at about
  // 600ms, so the request straddles its end.
  testnet::SendAll(slow, "GET /ok HTTP/1.1\r\n");
  std::this_thread::sleep_for(500ms);  // past the quiet time
  testnet::SendAll(slow, "Host: x\r\n\r\n");
  auto r = testnet::ReadUntil(slow, testnet::CompleteReply);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  char byte = 0;
  // recv returns 0 for an orderly close; a reset connection would give -1 and fail the check.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection is closed";
  stopper.join();
  ::close(slow);
  ::close(silent);
}

// Clients keep connecting while the server drains and a second server takes the same socket:
// each connection is answered by one of the two, none is dropped however the last accept and
// the listener's close fall.
TEST_F(Live, DrainWhileClientsConnectDropsNoConnection) {
  engine->Handle("GET", "/ok", [](server::Context& c) { c.String(200, "ok"); });
  for (int round = 0; round < 8; ++round) {
    Start();
    // The duplicate, numbered 10 or above, refers to the same listening socket. It keeps the
    // socket open when the first server closes its own descriptor, so clients that connect in
    // between queue up for the second.
    int kept = ::fcntl(srv->ListenerFd(), F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(kept, 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, dropped{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        while (!done) {
          // Connection: close makes every pass a new connection. An empty reply does not match the
          // status line either, so it counts as dropped.
          auto r = testnet::Exchange(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          (r.compare(0, 12, "HTTP/1.1 200") == 0 ? answered : dropped)++;
        }
      });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(srv->Shutdown(5s, 100ms).ok());
    srv = std::make_unique<server::HttpServer>(engine, grpc, server::ServeOptions{.io_threads = 2, .workers = 4});
    // the clients are joined before any assertion can leave the test
    const bool served = srv->Serve(kept).ok();
    if (served) std::this_thread::sleep_for(50ms);
    done = true;
    // Destroying a joinable std::thread ends the process, so the joins come before the ASSERT that
    // may return.
    for (auto& t : clients) t.join();
    ASSERT_TRUE(served) << "round " << round;
    EXPECT_EQ(dropped.load(), 0) << "round " << round;
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(srv->Shutdown(2s).ok());
    // Leaves the fixture empty for the next Start, and after the last round TearDown finds nothing
    // to stop.
    srv.reset();
  }
}

TEST_F(Live, ShutdownReturnsSoonAfterTheDeadlineWhileAHandlerStillRuns) {
  std::promise<void> entered;
  engine->Handle("GET", "/stuck", [&](server::Context& c) {
    entered.set_value();
    std::this_thread::sleep_for(3s);
    c.String(200, "late");
  });
  Start();
  std::thread client([&] { testnet::Exchange(port, "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"); });
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv->Shutdown(200ms).ok());  // the deadline passed: reported
  // The bound lies below the handler's 3s sleep, so Shutdown cannot have waited for the handler to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // It must come before the test returns, since the handler refers to a local promise. It also
  // keeps TearDown from expecting a clean Shutdown.
  srv.reset();  // waits for the handler; its reply is dropped
  client.join();
}

}  // namespace

namespace {

// A client that stops reading: once its oldest unsent frame has waited past the write timeout,
// the stream is dropped, well before the cap of unsent bytes.
TEST(LiveDeadline, StreamWhoseClientStopsReadingIsDropped) {
  // Built without the fixture, whose Start offers no way to shorten the write timeout.
  auto engine = std::make_shared<server::Engine>(server::EngineOptions{1024, 4096});
  auto grpc = std::make_shared<server::GrpcServer>(8u << 20);
  // This promise, the stream and the mutex are declared before srv and so outlive it, even when an
  // ASSERT leaves the test early; the handler and the close callback refer to them.
  std::promise<void> closed;
  std::shared_ptr<server::Stream> stream;
  // Guards stream, which the handler sets on a server thread while the loop below reads it.
  std::mutex mu;
  engine->Handle("GET", "/events", [&](server::Context& c) {
    auto s = c.StartStream();
    s->OnClose([&closed] { closed.set_value(); });
    std::lock_guard lk(mu);
    stream = s;
  });
  auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
  ASSERT_TRUE(err.ok());
  server::ServeOptions opts{.io_threads = 2, .workers = 4};
  opts.write_timeout = std::chrono::milliseconds(300);
  auto srv = std::make_unique<server::HttpServer>(engine, grpc, opts);
  ASSERT_TRUE(srv->Serve(fd).ok());
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect so that the small window applies from the start; the
  // less the kernel takes in, the sooner frames pile up on the server.
  int small = 4096;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  testnet::SendAll(c, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto fut = closed.get_future();
  std::string frame(32 << 10, 'x');
  bool dropped = false;
  // At 50ms a pass, 200 passes also limit the wait to roughly 10s.
  for (int i = 0; i < 200 && !dropped; ++i) {  // 200 × 32 KiB would pass the cap; far fewer go out
    std::this_thread::sleep_for(50ms);
    std::shared_ptr<server::Stream> s;
    {
      std::lock_guard lk(mu);
      s = stream;
    }
    // The handler may not have run yet in the first passes.
    if (!s) continue;
    // A frame is written only if it fits under the cap, so when the stream is dropped the cause is
    // the write timeout and not the amount unsent.
    if (s->Unsent() + frame.size() <= server::Stream::kMaxUnsent) s->Write(frame);
    // A wait of zero just polls whether the close callback has run.
    dropped = fut.wait_for(0ms) == std::future_status::ready;
  }
  EXPECT_TRUE(dropped) << "the stream was not dropped";
  ::close(c);
  EXPECT_TRUE(srv->Shutdown(2s).ok());
}

}  // namespace
