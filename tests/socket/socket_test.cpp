// The /socket/ endpoints behind a real listener, with a Beast client: frames, private messages,
// broadcasts, limits, deadlines, replaced connections and serving anew; and the hub's queues
// against a connection whose writes are held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "api/params.h"
#include "api/request_dump.h"
#include "api/request_log.h"
#include "cache/cache.h"
#include "cache/drivers.h"
#include "cache/users.h"
#include "core/fixture.h"
#include "server/raw_client.h"
#include "server/websocket.h"
#include "server/http_server.h"
#include "server/restart.h"
#include "socket/control.h"
#include "socket/route.h"
#include "socket/types.h"
#include "socket/ws_client.h"
#include "utils/background.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string Connected(const std::string& uuid) {
  return R"({"code":200,"msg":"连接成功！","data":{"uuid":")" + uuid + R"("},"type":"connect"})";
}
std::string Connected(int64_t uid, const std::string& uuid) {
  return R"({"code":200,"msg":"连接成功！","data":{"uid":)" + std::to_string(uid) + R"(,"uuid":")" + uuid +
         R"("},"type":"connect"})";
}
std::string Broadcast(const std::string& data) { return R"({"code":0,"msg":"","data":)" + data + R"(,"type":"broadcast"})"; }
std::string Error(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":null,"type":"error"})";
}

const std::string kUpgrade =
    "Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client frame, as a client without a WebSocket library writes it.
std::string ClientFrame(const std::string& payload, unsigned char opcode = 0x1) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask[4] = {7, 1, 9, 3};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The background tasks of the requests end before the process does.
class StopBackground : public ::testing::Environment {
 public:
  void TearDown() override { utils::Background.Shutdown(); }
};
const auto* const kStopBackground = ::testing::AddGlobalTestEnvironment(new StopBackground);

class Socket : public coretest::TempRoot {
 protected:
  std::shared_ptr<server::Engine> engine = std::make_shared<server::Engine>();
  std::unique_ptr<server::HttpServer> srv;
  int port = 0;

  void SetUp() override {
    coretest::TempRoot::SetUp();
    auto file = std::make_shared<cache::FileClass>();
    file->Init({3600, "socket"});
    cache::Cache.Store(file);
    ws::Test.SetLimits({});
    ws::IM.SetLimits({});
    ws::Route(*engine);
    srv = Serve(engine);
  }
  void TearDown() override {
    if (srv) {
      EXPECT_TRUE(srv->Shutdown(2s).ok());
    }
    srv.reset();
    // the clients of a test are gone before the next one counts its own
    EXPECT_TRUE(Eventually([] { return ws::Test.Size() == 0 && ws::IM.Size() == 0; }));
    ws::Test.SetLimits({});
    ws::IM.SetLimits({});
    utils::Background.WaitIdle();  // the parameter middleware writes into the cache folder
    coretest::TempRoot::TearDown();
  }

  std::unique_ptr<server::HttpServer> Serve(std::shared_ptr<server::Engine> e) {
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    EXPECT_TRUE(err.ok()) << err.message();
    auto s = std::make_unique<server::HttpServer>(std::move(e), nullptr, server::ServeOptions{.io_threads = 2, .workers = 4});
    EXPECT_TRUE(s->Serve(fd).ok());
    port = s->Port();
    return s;
  }

  // A sign-in record under a fresh token number; the token number is returned.
  std::string SignIn(int64_t uid, const std::string& status = "normal") {
    static int serial = 0;
    char no[40];
    std::snprintf(no, sizeof no, "%08d-0000-4000-8000-%012lld", ++serial, static_cast<long long>(uid));
    cache::SignInInfo info;
    info.User.Id = uid;
    info.User.Status = status;
    info.Token.No = no;
    info.Token.Expired = core::NowUnix() + 3600;
    cache::Users.SetJwtNo(info);
    return no;
  }

  // A client on the endpoint whose connect frame has been read.
  std::unique_ptr<wstest::Client> Open(const std::string& target, int rcvbuf = 0) {
    auto c = std::make_unique<wstest::Client>();
    EXPECT_TRUE(c->Connect(port, target, rcvbuf)) << target << ": " << c->error;
    auto first = c->Read();
    EXPECT_TRUE(first) << target << ": " << c->error;
    return c;
  }
  std::unique_ptr<wstest::Client> User(int64_t uid) { return Open("/socket/im?token=" + SignIn(uid)); }
};

TEST_F(Socket, ConnectFrameMatchesTheUpgradeHeaders) {
  wstest::Client t;
  ASSERT_TRUE(t.Connect(port, "/socket/test")) << t.error;
  std::string uuid = t.Header("X-UUID");
  ASSERT_EQ(uuid.size(), 12u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(t.Header("X-Client-Info"), "Welcome to quen socket service!");
  EXPECT_EQ(t.Read(), Connected(uuid));

  wstest::Client im;
  ASSERT_TRUE(im.Connect(port, "/socket/im?token=" + SignIn(41))) << im.error;
  EXPECT_EQ(im.Read(), Connected(41, im.Header("X-UUID")));
  EXPECT_NE(im.Header("X-UUID"), uuid);
}

TEST_F(Socket, ImWithoutAValidTokenGetsAnEmptyReply) {
  std::string banned = SignIn(42, "banned");
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"no token", "/socket/im"},
      {"empty token", "/socket/im?token="},
      {"unknown token", "/socket/im?token=00000000-0000-4000-8000-000000000000"},
      {"banned user", "/socket/im?token=" + banned},
  };
  for (const auto& c : cases) {
    auto r = testnet::Exchange(port, "GET " + c.target + " HTTP/1.1\r\n" + kUpgrade);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << c.name << "\n" << r;
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(testnet::Body(r), "") << c.name;
  }
  // not a handshake at all, and a broken one: answered with an error status, nothing registered
  auto plain = testnet::Exchange(port, "GET /socket/test HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.substr(0, 12), "HTTP/1.1 400") << plain;
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, "GET /socket/test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
  auto broken = testnet::ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ::close(fd);
  EXPECT_EQ(broken.substr(0, 12), "HTTP/1.1 400") << broken;
  EXPECT_EQ(ws::Test.Size(), 0u);
}

TEST_F(Socket, PrivateMessagesAndTheirErrors) {
  auto alice = User(1);
  auto bob = User(2);
  ASSERT_TRUE(Eventually([] { return ws::IM.Size() == 2; }));
  struct Case {
    const char* data;
    std::string reply;
  } cases[] = {
      {R"({"toUid":0,"text":"x"})", Error(400, "接收者UID无效")},
      {R"({"toUid":-3,"text":"x"})", Error(400, "接收者UID无效")},
      {R"({"text":"x"})", Error(400, "接收者UID无效")},
      {"null", Error(400, "接收者UID无效")},
      {R"({"toUid":"2","text":"x"})", Error(400, "私聊消息格式无效")},
      {R"({"toUid":2,"text":5})", Error(400, "私聊消息格式无效")},
      {R"("to bob")", Error(400, "私聊消息格式无效")},
      {R"({"toUid":99,"text":"x"})", Error(404, "未找到接收者")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(alice->Write(std::string(R"({"type":"private","data":)") + c.data + "}"));
    EXPECT_EQ(alice->Read(), c.reply) << c.data;
  }
  // delivered to the recipient, any letter case of the type; the sender hears nothing back
  ASSERT_TRUE(alice->Write(R"({"type":"PriVate","data":{"toUid":2,"text":"hi <b>&"}})"));
  EXPECT_EQ(bob->Read(), R"({"code":200,"msg":"收到私聊消息","data":{"fromUid":1,"text":"hi \u003cb\u003e\u0026"},"type":"private"})");
  ASSERT_TRUE(alice->Write(R"({"type":"private","data":{"toUid":1,"text":"me"}})"));
  EXPECT_EQ(alice->Read(), R"({"code":200,"msg":"收到私聊消息","data":{"fromUid":1,"text":"me"},"type":"private"})");
}

TEST_F(Socket, BroadcastsReachEveryClientOfTheEndpoint) {
  auto a = Open("/socket/test");
  auto b = Open("/socket/test");
  auto alice = User(1);
  auto bob = User(2);
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 2 && ws::IM.Size() == 2; }));

  // test: only the exact type broadcasts; frames that are not a JSON object with a text type
  // are ignored
  for (const char* ignored : {R"({"type":"Broadcast","data":1})", "not json", "[1,2]", R"({"type":5,"data":1})",
                              R"({"type":"private","data":{"toUid":1}})"})
    ASSERT_TRUE(a->Write(ignored));
  ASSERT_TRUE(a->Write(R"({"type":"broadcast","data":{"n":[1,"<x>"]}})"));
  for (auto* c : {a.get(), b.get()}) EXPECT_EQ(c->Read(), Broadcast(R"({"n":[1,"\u003cx\u003e"]})"));

  // im: any letter case; the sender hears its own broadcast; test clients hear nothing of it
  ASSERT_TRUE(bob->Write(R"({"type":"BROADCAST","data":"hello"})"));
  for (auto* c : {alice.get(), bob.get()}) EXPECT_EQ(c->Read(), Broadcast(R"("hello")"));
  ASSERT_TRUE(b->Write(R"({"data":7,"type":"broadcast"})"));
  for (auto* c : {a.get(), b.get()}) EXPECT_EQ(c->Read(), Broadcast("7"));
  ASSERT_TRUE(alice->Write(R"({"type":"broadcast"})"));
  for (auto* c : {alice.get(), bob.get()}) EXPECT_EQ(c->Read(), Broadcast("null"));
}

TEST_F(Socket, MessagesAbove512BytesEndTheConnection) {
  auto a = Open("/socket/test");
  auto frame = [](size_t size) {
    std::string head = R"({"type":"broadcast","data":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_TRUE(a->Write(frame(512)));
  auto back = a->Read();
  ASSERT_TRUE(back) << a->error;
  EXPECT_EQ(*back, Broadcast("\"" + std::string(512 - 30, 'x') + "\""));
  ASSERT_TRUE(a->Write(frame(513)));
  EXPECT_TRUE(a->Ended());
  EXPECT_TRUE(Eventually([] { return ws::Test.Size() == 0; }));
}

TEST_F(Socket, OnlyPongsKeepAConnectionAlive) {
  ws::Limits quick;
  quick.ping_period = 150ms;
  quick.pong_wait = 600ms;
  ws::Test.SetLimits(quick);
  auto start = std::chrono::steady_clock::now();
  auto answering = Open("/socket/test");  // Beast answers pings while it reads

  std::promise<std::optional<std::string>> heard;
  std::thread listener([&] { heard.set_value(answering->Read(5s)); });

  // a client that sends frames all the time but never answers a ping
  int fd = testnet::Connect(port);
  ASSERT_GE(fd, 0);
  testnet::SendAll(fd, "GET /socket/test HTTP/1.1\r\n" + kUpgrade);
  std::string in = testnet::ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(in.substr(0, 12), "HTTP/1.1 101");
  in.erase(0, in.find("\r\n\r\n") + 4);
  auto silent_start = std::chrono::steady_clock::now();
  bool pinged = false, ended = false;
  while (!ended && std::chrono::steady_clock::now() - silent_start < 5s) {
    testnet::SendAll(fd, ClientFrame(R"({"type":"idle"})"));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
    // server frames are not masked: opcode byte, then a 7-bit length for these small ones
    while (in.size() >= 2 && in.size() >= 2 + static_cast<size_t>(in[1] & 0x7f)) {
      if ((in[0] & 0x0f) == 0x9 && (in[1] & 0x7f) == 0) pinged = true;
      if ((in[0] & 0x0f) == 0x8) ended = true;  // a close frame
      in.erase(0, 2 + static_cast<size_t>(in[1] & 0x7f));
    }
  }
  auto silent_for = std::chrono::steady_clock::now() - silent_start;
  ::close(fd);
  EXPECT_TRUE(pinged);
  EXPECT_TRUE(ended);
  EXPECT_GE(silent_for, 500ms);
  EXPECT_LT(silent_for, 3s);

  // the answering client outlives several pong deadlines and still hears a broadcast
  std::this_thread::sleep_until(start + 1500ms);
  auto late = Open("/socket/test");
  ASSERT_TRUE(late->Write(R"({"type":"broadcast","data":"late"})"));
  listener.join();
  EXPECT_EQ(heard.get_future().get(), Broadcast(R"("late")"));
}

TEST_F(Socket, ANewConnectionOfTheSameUserReplacesTheOldOne) {
  auto private_from = [](int64_t uid, const std::string& text) {
    return R"({"code":200,"msg":"收到私聊消息","data":{"fromUid":)" + std::to_string(uid) + R"(,"text":")" + text +
           R"("},"type":"private"})";
  };
  auto old_conn = User(1);
  ASSERT_TRUE(Eventually([] { return ws::IM.Size() == 1; }));
  auto new_conn = User(1);
  auto bob = User(2);
  ASSERT_TRUE(Eventually([] { return ws::IM.Size() == 2; }));

  ASSERT_TRUE(bob->Write(R"({"type":"broadcast","data":1})"));
  EXPECT_EQ(new_conn->Read(), Broadcast("1"));
  EXPECT_EQ(bob->Read(), Broadcast("1"));
  ASSERT_TRUE(bob->Write(R"({"type":"private","data":{"toUid":1,"text":"to one"}})"));
  EXPECT_EQ(new_conn->Read(), private_from(2, "to one"));
  // the old connection still sends; what it hears first is the answer to its own message, so
  // neither the broadcast nor the private message above reached it
  ASSERT_TRUE(old_conn->Write(R"({"type":"private","data":{"toUid":2,"text":"from old"}})"));
  EXPECT_EQ(bob->Read(), private_from(1, "from old"));
  ASSERT_TRUE(old_conn->Write(R"({"type":"private","data":{"toUid":77,"text":"x"}})"));
  EXPECT_EQ(old_conn->Read(), Error(404, "未找到接收者"));

  // the old connection leaves: the user stays reachable on the new one
  old_conn->Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ws::IM.Size(), 2u);
  ASSERT_TRUE(bob->Write(R"({"type":"private","data":{"toUid":1,"text":"still"}})"));
  EXPECT_EQ(new_conn->Read(), private_from(2, "still"));
}

TEST_F(Socket, ASlowReaderIsDroppedWhileTheOthersGoOn) {
  ws::Limits limits;
  limits.write_wait = 30s;  // the drop, not the write deadline, must end it
  ws::Test.SetLimits(limits);
  auto slow = Open("/socket/test", 2048);
  auto fast = Open("/socket/test");
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 2; }));
  const std::string data = "\"" + std::string(400, 'y') + "\"";
  const std::string frame = R"({"type":"broadcast","data":)" + data + "}";
  // rounds of 50 broadcasts, each heard back in full by the fast client
  int sent = 0;
  for (int round = 0; round < 400 && ws::Test.Size() == 2; ++round) {
    for (int i = 0; i < 50; ++i, ++sent) ASSERT_TRUE(fast->Write(frame));
    int heard = 0;
    while (heard < 50) {
      auto frames = fast->ReadFrames();
      ASSERT_FALSE(frames.empty()) << fast->error;
      for (auto& f : frames) EXPECT_EQ(f, Broadcast(data));
      heard += static_cast<int>(frames.size());
    }
  }
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 1; })) << "never dropped after " << sent;
  // the fast client is still served
  ASSERT_TRUE(fast->Write(frame));
  EXPECT_EQ(fast->Read(), Broadcast(data));

  // the slow one gets what was queued for it, frames joined by line feeds, then the close
  size_t frames = 0, largest = 0;
  for (;;) {
    auto m = slow->ReadFrames();
    if (m.empty()) break;
    frames += m.size();
    largest = std::max(largest, m.size());
  }
  EXPECT_NE(slow->error, "timeout");
  EXPECT_LT(frames, static_cast<size_t>(sent));
  EXPECT_GE(largest, 2u);
}

TEST_F(Socket, ServingAnewKeepsTheHubsAndTheirClients) {
  auto first = Open("/socket/test");
  auto alice = User(1);
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 1 && ws::IM.Size() == 1; }));
  // the serving step ends and a new engine serves, mounting the group again
  ASSERT_TRUE(srv->Shutdown(2s).ok());
  srv.reset();
  auto next_engine = std::make_shared<server::Engine>();
  ws::Route(*next_engine);
  srv = Serve(next_engine);
  auto second = Open("/socket/test");
  auto bob = User(2);
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 2 && ws::IM.Size() == 2; }));

  ASSERT_TRUE(second->Write(R"({"type":"broadcast","data":"new"})"));
  for (auto* c : {first.get(), second.get()}) EXPECT_EQ(c->Read(), Broadcast(R"("new")"));
  ASSERT_TRUE(first->Write(R"({"type":"broadcast","data":"old"})"));
  for (auto* c : {first.get(), second.get()}) EXPECT_EQ(c->Read(), Broadcast(R"("old")"));
  ASSERT_TRUE(alice->Write(R"({"type":"private","data":{"toUid":2,"text":"across"}})"));
  EXPECT_EQ(bob->Read(), R"({"code":200,"msg":"收到私聊消息","data":{"fromUid":1,"text":"across"},"type":"private"})");
  // each frame was handled once: nothing else is waiting for the first client
  ASSERT_TRUE(second->Write(R"({"type":"broadcast","data":"last"})"));
  EXPECT_EQ(first->Read(), Broadcast(R"("last")"));
}

TEST(SocketLog, TheTokenNeverReachesTheRequestLog) {
  server::Request req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/socket/im?token=11111111-2222-4333-8444-555555555555&x=1"));
  server::Context ctx(std::move(req));
  ASSERT_TRUE(api::MergeParams(ctx, ctx.params).ok());
  core::RecordFields f;
  ASSERT_TRUE(api::RequestLogFields(ctx, 1ms, f));
  const std::string line = f.Object();
  EXPECT_EQ(line.find("11111111-2222"), std::string::npos) << line;
  EXPECT_NE(line.find("/socket/im"), std::string::npos) << line;
  EXPECT_EQ(api::DumpRequest(ctx.request()).find("11111111-2222"), std::string::npos);
}

TEST(SocketFrames, ClientFramesDecodeMemberByMember) {
  struct Case {
    const char* text;
    const char* type;
    const char* data;
  } cases[] = {
      {R"({"type":"broadcast","data":{"a":1}})", "broadcast", R"({"a":1})"},
      {R"({"TYPE":"private","Data":[1]})", "private", "[1]"},
      {R"({"type":5,"data":"kept"})", "", R"("kept")"},
      {R"({"data":2})", "", "2"},
      {"[1]", "", "null"},
      {"{broken", "", "null"},
      {"", "", "null"},
  };
  for (const auto& c : cases) {
    auto r = ws::types::DecodeRequest(c.text);
    EXPECT_EQ(r.Type, c.type) << c.text;
    EXPECT_EQ(utils::Json.Encode(r.Data), c.data) << c.text;
  }
}

// A connection whose writes complete only when the test says so.
class HeldSink : public server::detail::SocketSink {
 public:
  void Send(std::string data, bool) override {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(std::move(data));
  }
  void Close() override { closed = true; }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<bool> closed{false};
};

// A connection that is written at once.
class QuickSink : public HeldSink {
 public:
  std::shared_ptr<server::WebSocket> conn;
  void Send(std::string data, bool binary) override {
    HeldSink::Send(std::move(data), binary);
    conn->Drained();
  }
};

struct Attached {
  std::shared_ptr<server::WebSocket> conn;
  std::shared_ptr<ws::Client> client;
};
Attached Attach(std::shared_ptr<HeldSink> sink, std::shared_ptr<server::WebSocket> conn, const std::string& uuid) {
  Attached a;
  a.conn = std::move(conn);
  a.conn->Attach(sink);
  ws::types::Response hello{200, "连接成功！", utils::Map{{"uuid", uuid}}, "connect"};
  a.client = std::make_shared<ws::Client>(0, uuid, &ws::Test.IO, a.conn, hello, 256);
  a.client->Start(ws::Limits{});
  ws::Test.IO.Connect(a.client);
  return a;
}

TEST(SocketQueue, FramesWaitingAreBatchedAndThe257thDropsTheClient) {
  ws::Test.Init();
  auto held = std::make_shared<HeldSink>();
  auto quick = std::make_shared<QuickSink>();
  auto slow = Attach(held, std::make_shared<server::WebSocket>("127.0.0.1", "/socket/test"), "000000000001");
  quick->conn = std::make_shared<server::WebSocket>("127.0.0.1", "/socket/test");
  auto other = Attach(quick, quick->conn, "000000000002");
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 2; }));
  // the connect frame is with the held connection; nothing more is written until it drains
  ASSERT_EQ(held->Sent(), std::vector<std::string>{Connected("000000000001")});

  std::atomic<int> taken{0};
  auto notice = [&](const std::string& text) { other.conn->Deliver(text, false, [&] { ++taken; }); };
  for (int i = 0; i < 256; ++i) notice(R"({"type":"broadcast","data":)" + std::to_string(i) + "}");
  notice(R"({"type":"sync"})");  // taken only once every broadcast before it is done
  ASSERT_TRUE(Eventually([&] { return taken == 257; }));
  EXPECT_EQ(ws::Test.Size(), 2u);
  EXPECT_FALSE(slow.client->SendClosed());

  notice(R"({"type":"broadcast","data":256})");
  ASSERT_TRUE(Eventually([] { return ws::Test.Size() == 1; }));
  EXPECT_TRUE(slow.client->SendClosed());
  EXPECT_FALSE(held->closed);  // the close waits for the write under way

  // the write completes: the 256 frames go out as one message, then the close
  slow.conn->Drained();
  auto sent = held->Sent();
  ASSERT_EQ(sent.size(), 2u);
  std::string joined;
  for (int i = 0; i < 256; ++i) joined += (i ? "\n" : "") + Broadcast(std::to_string(i));
  EXPECT_EQ(sent[1], joined);
  slow.conn->Drained();
  EXPECT_TRUE(held->closed);

  // the other client heard all 257, one message each
  auto heard = quick->Sent();
  ASSERT_EQ(heard.size(), 258u);
  EXPECT_EQ(heard.back(), Broadcast("256"));

  for (auto* a : {&slow, &other}) a->conn->MarkClosed();
  EXPECT_TRUE(Eventually([] { return ws::Test.Size() == 0; }));
}

}  // namespace
