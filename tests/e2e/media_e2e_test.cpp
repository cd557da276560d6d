// Event streams, message push, the runtime chart and the dashboard on the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <vips/vips.h>

#include "api/control/file.h"
#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "e2e/spawn.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::Exec;
using e2e::Shell;
using e2e::WriteFile;

// The body of a chunked reply as far as it has come.
std::string MediaDechunk(std::string_view s) {
  // Decodes chunk by chunk and stops at the first one that isn't all there, so a caller polling a
  // live stream sees whole chunks only. Given "5\r\nhello\r\n3\r\nab" the first pass appends
  // "hello"; the second finds 5 bytes where 1 + 2 + 3 + 2 = 8 are needed and breaks, leaving
  // "hello".
  std::string out;
  while (true) {
    auto nl = s.find("\r\n");
    if (nl == std::string_view::npos) break;
    // Chunk sizes are hexadecimal, so "1a" means 26 bytes. stoul stops at the first character that
    // is no hex digit and throws when the line starts with none.
    size_t n = std::stoul(std::string(s.substr(0, nl)), nullptr, 16);
    // Size zero is the terminating chunk. The length test counts the size line's CRLF and the CRLF
    // after the data, so the removal further down never runs past the end.
    if (n == 0 || s.size() < nl + 2 + n + 2) break;
    out.append(s.substr(nl + 2, n));
    s.remove_prefix(nl + 2 + n + 2);
  }
  return out;
}

// Matches the name with its exact case, and only at the start of a line because of the leading
// CRLF. A missing header gives "\x01" rather than an empty string, so it can't pass for a header
// that is present but empty, and it also fails the 36-character checks on ids.
std::string MediaHeader(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "\x01";
  // The 4 covers the CRLF before the name and the colon and space after it.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// One open event stream over HTTP/1.1; a reader thread keeps taking what comes unless told not
// to read at all.
class SseClient {
 public:
  // Connects and sends the request on the calling thread, then returns without waiting for a
  // reply; tests therefore poll Head, Body or Id with Eventually. `headers` holds complete lines,
  // each with its own CRLF, since the blank line that ends the request is added right after them.
  SseClient(int port, const std::string& target, const std::string& headers, bool read = true, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to come before connect: the receive buffer size bears on the TCP window agreed in the
    // handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    testnet::SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                              headers + "\r\n");
    // Without the reader thread, arriving bytes stay in the kernel's receive buffer until it fills
    // and the sender can get no further. raw_ then stays empty, so Head and Body show nothing for
    // such a client.
    if (read)
      reader_ = std::thread([this] {
        char buf[65536];
        while (true) {
          // Blocks outside the lock, so the accessors can look at raw_ while the stream is silent.
          auto n = ::recv(fd_, buf, sizeof buf, 0);
          if (n <= 0) break;
          std::lock_guard lk(mu_);
          raw_.append(buf, static_cast<size_t>(n));
        }
        // Reached when the peer closes, on a receive error, or when Close shuts the socket down.
        done_ = true;
      });
  }
  ~SseClient() { Close(); }
  // The order matters: shutdown wakes the blocked recv, join waits for the thread to leave, and
  // only then is the descriptor released. Closing first could let the thread read from an
  // unrelated socket that got the same number. A second call does nothing, as fd_ is -1 and the
  // thread is no longer joinable.
  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Head() {
    std::lock_guard lk(mu_);
    auto end = raw_.find("\r\n\r\n");
    // Keeps the CRLF of the last header line, which MediaHeader needs to find where that line's
    // value ends. Empty until the whole head has come.
    return end == std::string::npos ? "" : raw_.substr(0, end + 2);
  }
  std::string Body() {
    std::lock_guard lk(mu_);
    auto end = raw_.find("\r\n\r\n");
    // Decodes everything received so far on each call, so the result grows from one poll to the
    // next and never loses earlier frames.
    return end == std::string::npos ? "" : MediaDechunk(std::string_view(raw_).substr(end + 4));
  }
  // Gives "\x01" until the head has arrived, which is why callers wait for, or assert, a length of
  // 36 before using the id.
  std::string Id(const std::string& header) { return MediaHeader(Head(), header); }
  // True only once the connection itself is finished; Finished also accepts a final chunk on a
  // connection that stays open.
  bool Ended() const { return done_; }
  // The server ended the stream: its last chunk came, or the connection closed.
  bool Finished() {
    std::lock_guard lk(mu_);
    // The CRLF in front of the zero belongs to the chunk before it, so a size line that merely
    // ends in 0, such as "10", is not taken for the terminator.
    return done_ || raw_.ends_with("\r\n0\r\n\r\n");
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  // Guards raw_, which the reader thread appends to and the test thread reads. done_ is atomic so
  // that Ended needs no lock.
  std::mutex mu_;
  std::string raw_;
  std::atomic<bool> done_{false};
};

size_t MediaCount(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Runs the real binary in a root directory of its own and talks to it over HTTP. SetUp only
// prepares the directory; each test calls Start itself, so it can first put down files the binary
// reads at startup, such as .env. User then writes rows straight into the database and makes
// matching tokens in the test process.
class MediaBinary : public e2e::SiteRoot {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("/tmp/media-e2e-XXXXXX"));
    WriteFile(root / "config/i18n/zh-cn.json", "{}");
  }
  void Start(std::vector<std::string> extra_env = {}) {
    // A fatal assertion only returns from the function it is in, so the wrapper is needed to stop
    // here when spawning fails.
    ASSERT_NO_FATAL_FAILURE(Spawn(true, std::move(extra_env)));
    // Polls until the API answers with its success text, so requests made after Start don't race
    // the startup.
    ASSERT_TRUE(Eventually([&] { return Body("GET", "/api/test").find("数据请求成功") != std::string::npos; }, 60s));
  }
  std::string Raw(const std::string& method, const std::string& target, const std::string& headers = "",
                  const std::string& body = "") {
    // The Host header carries no port, and addresses the server builds from it have none either;
    // the image test relies on that. `headers` must be whole lines ending in CRLF.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // A request with an empty body gets neither a content type nor a length, whatever the method.
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return testnet::Exchange(port, req);
  }
  std::string Body(const std::string& method, const std::string& target, const std::string& headers = "",
                   const std::string& body = "") {
    return testnet::Body(Raw(method, target, headers, body));
  }
  utils::Value Call(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
    utils::Value v;
    std::string text = Body(method, target, headers, body);
    // A reply that isn't JSON is recorded as a failure along with its target and text, but the
    // test carries on with whatever v holds.
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << target << ": " << text;
    return v;
  }
  // Reads the log afresh as far as it has been written. Counts taken from it are totals for the
  // log, not what was added since the last look.
  std::string Stdout() { return e2e::ReadFile(root / "stdout.txt"); }
  // Sets a member of the upload setting row.
  void SetUpload(const std::string& key, const std::string& json_value) { SetRowMember("FILE_UPLOAD", key, json_value); }
  // A multipart upload of `data` as `filename`, with the text fields `fields`.
  std::string Upload(const std::string& auth, const std::string& filename, const std::string& data,
                     const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // The multipart body is built by hand: each delimiter is the boundary with two dashes in
    // front, and the closing one has two more behind. Text fields go before the file part. Names
    // and values are inserted as they are, so a quote or CRLF in them would break the framing.
    std::string b = "----e2eboundary", body;
    for (auto& [k, v] : fields) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    // Unlike Raw, this sends the port in the Host header.
    std::string req = "POST /api/file/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth +
                      "Content-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    return testnet::Body(testnet::Exchange(port, req));
  }

  core::types::EnvConfig Settings() {
    // Settings are looked up relative to the working directory, so the test process steps into the
    // root for the load and back again afterwards. The working directory belongs to the whole
    // process, so no other thread may depend on it meanwhile.
    auto old = fs::current_path();
    fs::current_path(root);
    core::Env.Init();
    auto c = core::Env.Get();
    fs::current_path(old);
    return c;
  }
  // A signed-in user: the row beside the binary and an Authorization header line.
  std::string User(int64_t id) {
    // A made-up value that nobody signs in with. It matters only because the token carries its
    // Sum32, which ties the token to this row's password; the new-password case in the sign-in
    // test depends on that tie.
    std::string pw = "$2a$04$user" + std::to_string(id);
    EXPECT_EQ(Exec(db_file, "INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, "
                            "update_time) VALUES (" + std::to_string(id) + ", 'u" + std::to_string(id) + "', '" + pw +
                                "', 'normal', 1700000000, 1700000000, 1700000000)"),
              SQLITE_OK);
    auto conf = Settings();
    // The token is made here but checked in the child process, so this process takes over the
    // Crypt settings found in the binary's root before signing.
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = conf.Crypt; });
    // Id, status and the 1700000000 repeat what was just inserted. Change the row and the token
    // together.
    core::types::JwtData d{id, utils::Hash.Sum32(pw), "normal", 1700000000, 0};
    // Ends in CRLF so it can be joined to other header lines; the curl calls cut those two
    // characters off again.
    return "Authorization: " + core::Comm.JwtCreate(d).Value + "\r\n";
  }
};

// Stops right after the quote that opens the uuid, so a test can add the id from the response
// header and compare the complete frame.
const std::string kPushOpen = "event: connected\ndata: {\"status\":\"connected\",\"uuid\":\"";

TEST_F(MediaBinary, PushStreamsOpenExactlyAndPlainAnswersCarryNoCache) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string seven = User(7);
  SseClient s(port, "/api/message-push/unread", seven);
  // A blank line ends an event, so this waits for one complete frame.
  ASSERT_TRUE(Eventually([&] { return s.Body().find("\n\n") != std::string::npos; }, 10s)) << s.Head();
  std::string head = s.Head(), id = s.Id("UUID");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  ASSERT_EQ(id.size(), 36u) << head;
  // Compares the whole body, so a second event or a different id in the frame fails, not only a
  // missing opening.
  EXPECT_EQ(s.Body(), kPushOpen + id + "\"}\n\n") << "nothing but the opening frame";
  for (auto [k, v] : {std::pair{"X-Accel-Buffering", "no"}, {"Cache-Control", "no-store, must-revalidate"},
                      {"Edge-Control", "no-store"}, {"Pragma", "no-cache"}, {"Expires", "0"},
                      {"Content-Type", "text/event-stream"}, {"X-Stream-Bypass", "true"}})
    EXPECT_EQ(MediaHeader(head, k), v) << k;
  // The first stream is still open here, so this also shows that one user may hold two at once.
  SseClient again(port, "/api/message-push/unread", seven);
  ASSERT_TRUE(Eventually([&] { return again.Id("UUID").size() == 36; }, 10s));
  EXPECT_NE(again.Id("UUID"), id) << "every stream its own id";

  // SseClient sends exactly "text/event-stream" and gets a stream. Each of these differs from it
  // by an extra type, case, a parameter or a space, and gets the ordinary JSON reply instead.
  for (std::string accept : {"text/event-stream, */*", "TEXT/EVENT-STREAM", "text/event-stream; q=1",
                             "text/ event-stream"}) {
    std::string r = Raw("GET", "/api/message-push/unread", seven + "Accept: " + accept + "\r\n");
    EXPECT_EQ(testnet::Body(r), R"({"msg":"OK！","code":200,"data":null})") << accept;
    EXPECT_EQ(MediaHeader(r, "Cache-Control"), "no-cache") << accept;
  }
  // over h2c the same stream
  std::string h2 = Shell("curl -sS -N --http2-prior-knowledge --max-time 2 -D - -H 'Accept: text/event-stream' -H '" +
                         seven.substr(0, seven.size() - 2) + "' http://127.0.0.1:" + std::to_string(port) +
                         "/api/message-push/unread 2>/dev/null");
  // HTTP/2 header names are lower case, hence "uuid" here and "UUID" above. curl writes head and
  // body into the same output, and its two-second limit ends a stream that would otherwise stay
  // open.
  auto uuid = MediaHeader(h2, "uuid");
  ASSERT_EQ(uuid.size(), 36u) << h2;
  // HTTP/2 has no chunked encoding, so the frame can be searched for without decoding.
  EXPECT_NE(h2.find(kPushOpen + uuid + "\"}\n\n"), std::string::npos) << h2;
  // not signed in: refused before any stream
  EXPECT_NE(Body("GET", "/api/message-push/unread", "Accept: text/event-stream\r\n").find("请先登录"), std::string::npos);
}

TEST_F(MediaBinary, BroadcastReachesEveryOpenStreamAndClosedOnesLeave) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string manager = User(1), seven = User(7), nine = User(9);
  // Held by pointer so that it can be closed halfway through the test while b and c stay open.
  auto a = std::make_unique<SseClient>(port, "/api/message-push/unread", seven);
  SseClient b(port, "/api/message-push/unread", seven), c(port, "/api/message-push/unread", nine);
  // All three must have their opening frame before anything is broadcast: a stream that joins
  // later is not sent earlier messages, as the end of this test shows.
  for (auto* s : {a.get(), &b, &c}) ASSERT_TRUE(Eventually([&] { return s->Body().find("\n\n") != std::string::npos; }, 10s));

  // refusals of the body
  auto bad = Call("POST", "/api/message-push/broadcast", manager, R"({"content":"x"})");
  // The title is missing.
  EXPECT_EQ(bad.at("code").as_int64(), 400);
  // One character over the limit; the broadcast with exactly 256 below is accepted.
  auto longer = Call("POST", "/api/message-push/broadcast", manager,
                     R"({"title":")" + std::string(257, 't') + R"(","content":"x"})");
  EXPECT_EQ(longer.at("code").as_int64(), 400);
  EXPECT_EQ(Body("POST", "/api/message-push/broadcast", seven, R"({"title":"t","content":"x"})").find("推送成功"),
            std::string::npos) << "a user without the rule cannot broadcast";

  std::string title(256, 'h');
  EXPECT_EQ(Body("POST", "/api/message-push/broadcast", manager, R"({"title":")" + title + R"(","content":"body"})"),
            R"({"msg":"推送成功！","code":200,"data":{"id":0}})");
  for (auto* s : {a.get(), &b, &c}) {
    ASSERT_TRUE(Eventually([&] { return s->Body().find("event: broadcast\n") != std::string::npos; }, 10s));
    std::string body = s->Body();
    // Exactly one, so none of the three refused requests reached a stream.
    EXPECT_EQ(MediaCount(body, "event: broadcast\n"), 1u);
    // recvId is the receiving stream's own id, so the payload differs from stream to stream. The
    // check is split in two around "time", whose value can't be known beforehand.
    EXPECT_NE(body.find(R"({"content":"body","id":0,"recvId":")" + s->Id("UUID") + R"(","scene":"other","scope":"broadcast","time":)"),
              std::string::npos) << body;
    EXPECT_NE(body.find(R"("title":")" + title + R"(","type":"message"})" + "\n\n"), std::string::npos);
  }

  // one of the two streams of user 7 closes: it leaves the registry, the other stays
  std::string gone = a->Id("UUID");
  // Destroying the client closes its socket. The id was copied out first because the log lines
  // below are found by it.
  a.reset();
  ASSERT_TRUE(Eventually([&] { return Stdout().find("连接移除完成 UUID: " + gone) != std::string::npos; }, 10s)) << Stdout();
  EXPECT_NE(Stdout().find("客户端手动断开连接 " + gone), std::string::npos);
  SseClient late(port, "/api/message-push/unread", nine);
  ASSERT_TRUE(Eventually([&] { return late.Body().find("\n\n") != std::string::npos; }, 10s));
  // This stream opened after the first broadcast and has had only its opening frame.
  EXPECT_EQ(late.Body().find("broadcast"), std::string::npos) << "no backlog for a new stream";
  ASSERT_EQ(Call("POST", "/api/message-push/broadcast", manager, R"({"title":"second","content":"c"})").at("code"), 200);
  for (auto* s : {&b, &c, &late})
    ASSERT_TRUE(Eventually([&] { return s->Body().find(R"("title":"second")") != std::string::npos; }, 10s));
  // One line for a and one for b; the streams of user 9 are logged under their own number.
  EXPECT_EQ(MediaCount(Stdout(), "添加连接 UID: 7"), 2u);
}

// A stream keeps the sign-in it was opened with: once that sign-in ends (sign-out, ban, new
// password), the next delivery gives it nothing and closes it; a stream still signed in gets it.
TEST_F(MediaBinary, AStreamEndsWithItsSignIn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string manager = User(1), stays = User(10);
  SseClient control(port, "/api/message-push/unread", stays);
  ASSERT_TRUE(Eventually([&] { return control.Body().find("\n\n") != std::string::npos; }, 10s));
  // `end` carries out the change and returns the reply. It is handed the user's own Authorization
  // line, which only sign-out uses; the other two changes are made by the manager.
  struct Case {
    const char* what;
    int64_t uid;
    std::function<std::string(const std::string& self)> end;
  };
  // Each case has its own user, and none is user 10, who owns the control stream. Ending one
  // sign-in therefore can't affect another round.
  const Case cases[] = {
      {"sign-out", 7, [&](const std::string& self) { return Body("DELETE", "/api/comm/sign-out", self); }},
      {"ban", 8,
       [&](const std::string&) {
         return Body("PUT", "/api/users/update", manager, R"({"id":8,"status":"banned"})");
       }},
      {"new password", 9,
       [&](const std::string&) {
         return Body("PUT", "/api/users/update", manager, R"({"id":9,"password":"fresh-pass-9"})");
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string self = User(c.uid);
    SseClient s(port, "/api/message-push/unread", self);
    ASSERT_TRUE(Eventually([&] { return s.Body().find("\n\n") != std::string::npos; }, 10s));
    std::string ended = c.end(self);
    // Makes sure the change really took place; otherwise a stream that stayed open would prove
    // nothing.
    ASSERT_NE(ended.find("成功"), std::string::npos) << ended;
    // A fresh title each round keeps the wait on the control stream from being satisfied by an
    // earlier broadcast.
    std::string title = "after-" + std::to_string(++round);
    ASSERT_EQ(Call("POST", "/api/message-push/broadcast", manager, R"({"title":")" + title + R"(","content":"c"})").at("code"),
              200);
    // Once the control stream has this title, the delivery has run. Only then does the absence of
    // a broadcast on the other stream mean something.
    ASSERT_TRUE(Eventually([&] { return control.Body().find(title) != std::string::npos; }, 10s)) << "delivered";
    // Finished rather than Ended, since the server may send its last chunk and leave the
    // connection open.
    EXPECT_TRUE(Eventually([&] { return s.Finished(); }, 10s)) << "closed";
    EXPECT_EQ(s.Body().find("broadcast"), std::string::npos) << s.Body();
  }
  // The control stream has outlived all three rounds.
  EXPECT_FALSE(control.Finished());
}

TEST_F(MediaBinary, AStreamThatNeverReadsIsDroppedAtItsCap) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string manager = User(1), seven = User(7);
  SseClient reader(port, "/api/message-push/unread", seven);
  // Never read and given a small receive buffer, so that unsent data soon piles up on the server's
  // side.
  SseClient stuck(port, "/api/message-push/unread", seven, false, 4096);
  ASSERT_TRUE(Eventually([&] { return reader.Body().find("\n\n") != std::string::npos; }, 10s));
  // The stuck client keeps nothing it receives, so the log is the only place to see that both
  // streams are registered.
  ASSERT_TRUE(Eventually([&] { return MediaCount(Stdout(), "添加连接 UID: 7") == 2; }, 10s));
  std::string content(512 << 10, 'z');
  const int kRounds = 24;  // 12 MiB: more than the kernel buffers hold
  // Every broadcast must get its normal success reply, including those sent while one receiver is
  // stuck.
  for (int i = 0; i < kRounds; ++i) {
    std::string r = Raw("POST", "/api/message-push/broadcast", manager,
                        R"({"title":"r)" + std::to_string(i) + R"(","content":")" + content + R"("})");
    ASSERT_EQ(testnet::Body(r), R"({"msg":"推送成功！","code":200,"data":{"id":0}})")
        << r.substr(0, 300) << e2e::ReadFile(root / "stderr.txt").substr(0, 3000) << Stdout().substr(0, 2000);
  }
  // The reading stream belongs to the same user and must still get all 24 messages: dropping one
  // stream costs the other nothing.
  ASSERT_TRUE(Eventually([&] { return MediaCount(reader.Body(), "event: broadcast\n") == kRounds; }, 30s))
      << MediaCount(reader.Body(), "event: broadcast\n");
  EXPECT_NE(Stdout().find("写入失败，移除该连接: UID: 7 UUID:"), std::string::npos) << "the stuck stream left";
  EXPECT_FALSE(reader.Ended());
}

TEST_F(MediaBinary, ChartAndDashboardAnswersAndStreams) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string seven = User(7);
  EXPECT_NE(Body("GET", "/api/chart/performance").find("请先登录"), std::string::npos);
  auto perf = Call("GET", "/api/chart/performance", seven);
  ASSERT_TRUE(perf.is_object());
  // Encodes the parsed value again to check the start of the reply in one comparison: key order,
  // first entry and its name, up to the changing number.
  EXPECT_EQ(utils::Json.Encode(perf).rfind(R"({"code":200,"data":[{"no":"threads","name":"当前协程数","value":)", 0), 0u);
  EXPECT_EQ(perf.at("msg"), "OK");
  // Refers into perf, which has to stay alive and unchanged while the list is used.
  auto& list = perf.at("data").as_array();
  ASSERT_EQ(list.size(), 20u);
  // The order is part of the check, since entry i is compared with keys[i].
  const char* keys[] = {"threads", "cpuCores", "maxThreads", "allocMem", "totalAlloc", "sysMem", "heapInuse",
                        "heapIdle", "heapReleased", "stackInuse", "gcCycles", "lastGcPause", "avgGcPause",
                        "totalGcPause", "nextGcThreshold", "gcCpuFraction", "malloc", "frees", "liveObjects",
                        "pointerLookups"};
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(list[i].at("no"), keys[i]);
    EXPECT_TRUE(list[i].as_object().contains("unit"));
  }
  EXPECT_GE(list[0].at("value").as_int64(), 1);
  // Entry 10 is "gcCycles".
  EXPECT_EQ(list[10].at("value").to_number<int64_t>(), 0) << "no collector: no cycles";
  // Another spelling of the type gets plain JSON, as on the push route.
  std::string plain = Raw("GET", "/api/chart/performance", seven + "Accept: Text/Event-Stream\r\n");
  EXPECT_EQ(MediaHeader(plain, "Cache-Control"), "no-cache");
  EXPECT_EQ(testnet::Body(plain).rfind(R"({"code":200,"data":[)", 0), 0u);

  SseClient chart(port, "/api/chart/performance", seven);
  ASSERT_TRUE(Eventually([&] { return chart.Body().find("event: stats\n") != std::string::npos; }, 10s));
  // The chart and dashboard streams give their id in this header, the push stream in UUID.
  std::string sid = chart.Id("Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 36u);
  // The first stats event must follow the opening frame directly, with nothing in between. The
  // text stops inside the data because the values change.
  std::string open = "event: connected\ndata: {\"status\":\"connected\",\"sessionId\":\"" + sid + "\"}\n\nevent: stats\ndata: [{\"no\":\"threads\"";
  EXPECT_EQ(chart.Body().rfind(open, 0), 0u) << chart.Body();

  auto t0 = std::chrono::steady_clock::now();
  auto sys = Call("GET", "/api/dashboard/system", seven);
  // A lower bound only: the plain reply must take at least 100 ms, and one that comes sooner
  // fails.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(sys.at("msg"), "OK！");
  int64_t ts = sys.at("data").at("timestamp").to_number<int64_t>();
  // Shows that the timestamp is in seconds; ten seconds of slack allow for a slow machine.
  EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(std::time(nullptr)), 10);

  SseClient dash(port, "/api/dashboard/system", seven);
  // Two events show that the stream goes on sending after its first report.
  ASSERT_TRUE(Eventually([&] { return MediaCount(dash.Body(), "event: stats\n") >= 2; }, 10s)) << dash.Body().size();
  EXPECT_EQ(dash.Body().rfind("event: connected\ndata: {\"status\":\"connected\",\"sessionId\":\"" +
                                  dash.Id("Mcp-Session-Id") + "\"}\n\nevent: stats\ndata: {\"os\":", 0), 0u);
  // h2c
  std::string h2 = Shell("curl -sS -N --http2-prior-knowledge --max-time 2 -D - -H 'Accept: text/event-stream' -H '" +
                         seven.substr(0, seven.size() - 2) + "' http://127.0.0.1:" + std::to_string(port) +
                         "/api/chart/performance 2>/dev/null");
  EXPECT_NE(h2.find("event: stats\ndata: [{\"no\":\"threads\""), std::string::npos) << h2;
}


// ---- files ----

// A PNG of the given size.
std::string Png(int w, int h) {
  // Starts libvips for the test process, and further calls do no harm. SizeOf relies on this
  // having run, so its callers make a picture first. An empty string means that the library didn't
  // start.
  if (VIPS_INIT("e2e") != 0) return {};
  VipsImage* img = nullptr;
  // The trailing nullptr ends libvips' list of optional arguments and can't be left out.
  vips_black(&img, w, h, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  vips_pngsave_buffer(img, &buf, &len, nullptr);
  // Copies the bytes before g_free releases the buffer, which libvips allocated through GLib.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}
std::pair<int, int> SizeOf(const std::string& image) {
  VipsImage* img = vips_image_new_from_buffer(image.data(), image.size(), "", nullptr);
  // Bytes that don't load as an image give {0, 0}, which lets tests tell a picture from a JSON
  // error reply.
  if (!img) return {0, 0};
  std::pair<int, int> wh{img->Xsize, img->Ysize};
  g_object_unref(img);
  return wh;
}

// A loopback web server: /pic.png answers a PNG, every other path 404.
class FakeImages {
 public:
  explicit FakeImages(std::string png) : png_(std::move(png)) {
    // No port is set before bind, so the kernel picks a free one and getsockname reads it back for
    // Url.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One thread serves the connections one after another. It reads png_ and fd_, so it starts
    // only after both are set.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting the listening socket down in the destructor makes accept fail, which is how the
        // loop ends.
        if (c < 0) return;
        std::string req = testnet::ReadUntil(c, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, 5s);
        bool pic = req.rfind("GET /pic.png ", 0) == 0;
        std::string body = pic ? png_ : "missing";
        testnet::SendAll(c, std::string(pic ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
        ::close(c);
      }
    });
  }
  ~FakeImages() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joins before the members are destroyed, because the thread may still be sending png_.
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string png_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST_F(MediaBinary, UploadsKeepTheirLimitsTypesAndOthersFiles) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string seven = User(7);
  EXPECT_NE(Upload("", "a.png", "x").find("请先登录"), std::string::npos);
  SetUpload("type", "\"jpg,png,txt\"");  // also waits for the seeded row

  // Exactly 5 MiB, 5242880 bytes, is accepted; the same data with one byte more is refused below.
  std::string five(5 << 20, 'p');
  auto stored = Upload(seven, "photo.PNG", five);
  utils::Value v;
  ASSERT_TRUE(utils::Json.Parse(stored, v).ok()) << stored;
  ASSERT_EQ(v.at("msg"), "上传成功！") << stored;
  std::string name = utils::cast::String(v.at("data").at("name")), url = utils::cast::String(v.at("data").at("url"));
  // The extension keeps the case it was sent in, though the list has it in lower case.
  EXPECT_TRUE(name.ends_with(".PNG")) << name;
  EXPECT_EQ(v.at("data").at("size").to_number<int64_t>(), 5 << 20);
  EXPECT_EQ(v.at("data").at("text"), "");
  // the date folder: year-month/day/
  // the storage driver's own site address, then its path
  auto at = url.find("/storage/");
  ASSERT_NE(at, std::string::npos) << url;
  std::string prefix = url.substr(0, at) + "/storage/", rel = url.substr(prefix.size());
  EXPECT_EQ(prefix, Settings().Storage.Local.Domain + "/storage/");
  // Seven characters for year and month, a slash, two for the day and another slash make 11. The
  // separators therefore sit at positions 4, 7 and 10.
  ASSERT_EQ(rel.size(), 11 + name.size()) << rel;  // "2026-12/16/"
  EXPECT_TRUE(rel[4] == '-' && rel[7] == '/' && rel[10] == '/') << rel;
  EXPECT_EQ(e2e::ReadFile(root / "public/storage" / rel).size(), size_t(5) << 20);
  EXPECT_EQ(Upload(seven, "photo.png", five + "p"), R"({"msg":"文件大小不能超过 5MB！","code":400,"data":null})");

  // the row's folder, then the request's; a taken name gets a suffix and keeps the first file
  SetUpload("dir", "\"shared\"");
  // The "name" field replaces the base name while the extension still comes from the uploaded
  // file: a.txt with "notes" is stored as notes.txt.
  ASSERT_TRUE(utils::Json.Parse(Upload(seven, "a.txt", "one", {{"name", "notes"}}), v).ok());
  EXPECT_EQ(utils::cast::String(v.at("data").at("url")), prefix + "shared/notes.txt");
  ASSERT_TRUE(utils::Json.Parse(Upload(seven, "b.txt", "two", {{"name", "notes"}}), v).ok());
  std::string second = utils::cast::String(v.at("data").at("name"));
  EXPECT_NE(second, "notes.txt");
  EXPECT_TRUE(second.starts_with("notes-") && second.ends_with(".txt")) << second;
  EXPECT_EQ(e2e::ReadFile(root / "public/storage/shared/notes.txt"), "one");
  EXPECT_EQ(e2e::ReadFile(root / "public/storage/shared" / second), "two");
  // The request's path takes the place of the row's "shared" folder instead of being added below
  // it.
  ASSERT_TRUE(utils::Json.Parse(Upload(seven, "c.txt", "three", {{"path", "mine"}, {"name", "n"}}), v).ok());
  EXPECT_EQ(utils::cast::String(v.at("data").at("url")), prefix + "mine/n.txt");

  const std::string bad_type = R"({"msg":"不支持上传该类型的文件！","code":400,"data":null})";
  const std::string bad_path = R"({"msg":"文件路径不合法！","code":400,"data":null})";
  EXPECT_EQ(Upload(seven, "x.gif", "g"), bad_type) << "not in the setting's list";
  EXPECT_NE(Upload(seven, "x.TXT", "t").find("上传成功"), std::string::npos) << "the list is read without case";
  // every part of the stored name after a dot counts, whichever field it came from
  EXPECT_EQ(Upload(seven, "a.png", "<?php", {{"name", "evil.php"}}), bad_type) << "would be evil.php.png";
  // Neither upper case nor a trailing space hides the extension.
  EXPECT_EQ(Upload(seven, "a.png", "<?php", {{"name", "evil.PHP "}}), bad_type);
  SetUpload("type", "\"\"");
  for (const char* f : {"x.php", "x.PHTML", "x.html", "x.htm", "x.js", "x.mjs", "x.shtml", "x.xhtml", "x.exe"})
    EXPECT_EQ(Upload(seven, f, "<script>"), bad_type) << f;
  // The refused part may stand at the end, in the middle as in "a.js.b", or right after a leading
  // dot.
  for (const char* name : {"shell.php", "evil.html", "a.js.b", ".htaccess"})
    EXPECT_EQ(Upload(seven, "README", "<script>", {{"name", name}}), bad_type) << name << " on a file without extension";
  ASSERT_TRUE(utils::Json.Parse(Upload(seven, "a.txt", "plain", {{"name", "v1.2.notes"}}), v).ok());
  EXPECT_EQ(v.at("data").at("name"), "v1.2.notes.txt") << "other dotted names are kept";
  ASSERT_TRUE(utils::Json.Parse(Upload(seven, "README", "plain", {{"name", "readme"}}), v).ok());
  EXPECT_EQ(v.at("data").at("name"), "readme") << "no dot: no extension";
  // Counted from public/storage this path leads to the root's config folder, which is where the
  // check below looks for a stray file.
  EXPECT_EQ(Upload(seven, "a.txt", "x", {{"path", "../../config"}}), bad_path);
  // A backslash after the dots doesn't turn ".." into an ordinary folder name.
  EXPECT_EQ(Upload(seven, "a.txt", "x", {{"path", "ok/..\\x"}}), bad_path);
  EXPECT_EQ(Upload(seven, "a.txt", "x", {{"name", ".."}}), bad_path);
  EXPECT_FALSE(fs::exists(root / "config/a.txt"));
  SetUpload("enable", "false");
  EXPECT_EQ(Upload(seven, "a.txt", "x"), R"({"msg":"文件上传功能已关闭！","code":400,"data":null})");
}

TEST_F(MediaBinary, RandomImagesEmojiAndDataUrlsWithoutPrivateFetches) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string site = "http://127.0.0.1";  // the request's own Host
  EXPECT_EQ(Call("GET", "/api/file/rand").at("code"), 400) << "no folder";
  // The emoji folder doesn't exist yet, and the reply names it. Later in this test it exists but
  // is empty, and data is null.
  EXPECT_EQ(Body("GET", "/api/file/emoji"), R"({"msg":"无数据！","code":204,"data":"public/assets/emoji/"})");

  FakeImages fake(Png(60, 40));
  WriteFile(root / "public/assets/rand/cats/a.png", Png(600, 300));
  WriteFile(root / "public/assets/rand/cats/deep/b.png", Png(600, 300));
  // The line break at the end makes this a list of two entries, the address and an empty string.
  // Later steps draw from both.
  WriteFile(root / "public/assets/rand/urls.txt", fake.Url("/pic.png") + "\r\n");
  WriteFile(root / "public/assets/rand/missing.txt", fake.Url("/nope.png"));
  WriteFile(root / "config/secret.png", "secret");
  fs::create_directories(root / "public/assets/rand/out");
  // A link inside public/ whose target lies outside it, and the only entry in its folder.
  fs::create_symlink(root / "config/secret.png", root / "public/assets/rand/out/link.png");

  auto json = Call("GET", "/api/file/rand?json=true&name=cats");
  EXPECT_EQ(json.at("msg"), "随机图！");
  std::string pick = utils::cast::String(json.at("data"));
  // The pick is random, so either picture will do; the second one shows that subfolders are
  // searched.
  EXPECT_TRUE(pick == site + "/assets/rand/cats/a.png" || pick == site + "/assets/rand/cats/deep/b.png") << pick;
  EXPECT_EQ(Body("GET", "/api/file/rand?name=dogs"), R"({"msg":"无图！","code":400,"data":null})");
  EXPECT_EQ(Body("GET", "/api/file/rand?name=../rand/cats"), R"({"msg":"无图！","code":400,"data":null})");
  auto moved = Raw("GET", "/api/file/rand?redirect=1&name=cats");
  EXPECT_EQ(moved.rfind("HTTP/1.1 302", 0), 0u) << moved;
  EXPECT_NE(moved.find("Location: " + site + "/assets/rand/cats/"), std::string::npos) << moved;
  // the list's lines, an empty last one included
  bool empty_seen = false;
  // With two entries drawn evenly, missing the empty one 40 times in a row is practically
  // impossible.
  for (int i = 0; i < 40 && !empty_seen; ++i)
    empty_seen = Call("GET", "/api/file/rand?json=1&name=urls.txt").at("data") == "";
  EXPECT_TRUE(empty_seen);

  // the image itself, from disk, scaled by size and mode
  struct Case {
    std::string query;
    int w, h;
  } cases[] = {{"", 600, 300},
               {"&size=300x300", 300, 300},
               {"&size=300x200", 300, 150},
               {"&size=300x200&mode=resize", 300, 200},
               {"&size=300x200&mode=fill", 300, 200},
               {"&size=9000x9000", 600, 300}};
  // The source is 600x300. Without a mode, 300x200 keeps the shape: the smaller of 300/600 and
  // 200/300 is 0.5, giving 300x150. The square box comes back as 300x300, and resize and fill give
  // the box exactly. 9000x9000 is larger than the picture, so that stays 600x300.
  for (const auto& c : cases) {
    auto r = Raw("GET", "/api/file/rand?name=cats" + c.query);
    std::string body = testnet::Body(r);
    EXPECT_NE(r.find("Content-Type: image/jpeg\r\n"), std::string::npos) << c.query;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << c.query;
    EXPECT_EQ(SizeOf(body), std::make_pair(c.w, c.h)) << c.query;
  }
  // never a file through a link leaving public/, and no fetch of loopback addresses
  EXPECT_EQ(Body("GET", "/api/file/rand?name=out").find("secret"), std::string::npos);
  // The link is the folder's only entry, so nothing is left to choose from.
  EXPECT_EQ(Call("GET", "/api/file/rand?name=out").at("code"), 400);
  EXPECT_EQ(Call("GET", "/api/file/rand?name=missing.txt").at("code"), 400);
  EXPECT_EQ(Body("GET", "/api/file/to-base64"), R"({"msg":"url 不能为空！","code":400,"data":null})");
  // The fake server is running and has this picture, so the 400 is a refusal to fetch and not a
  // failed connection.
  auto refused = Call("GET", "/api/file/to-base64?url=" + fake.Url("/pic.png"));
  EXPECT_EQ(refused.at("code"), 400);
  EXPECT_EQ(utils::cast::String(refused.at("msg")).find("data:"), std::string::npos);

  // emoji: a pack as addresses, a list as its lines, keys in name order
  WriteFile(root / "public/assets/emoji/smile/1.gif", "g");
  WriteFile(root / "public/assets/emoji/smile/more/2.gif", "g");
  fs::create_directories(root / "public/assets/emoji/empty");
  // Both kinds of line ending split the list, and the final one leaves an empty third entry.
  WriteFile(root / "public/assets/emoji/list.txt", "a\r\nb\n");
  EXPECT_EQ(Body("GET", "/api/file/emoji"),
            R"({"msg":"成功！","code":200,"data":{"empty":null,"list.txt":["a","b",""],"smile":[")" + site +
                R"(/assets/emoji/smile/1.gif",")" + site + R"(/assets/emoji/smile/more/2.gif"]}})");
  fs::remove_all(root / "public/assets/emoji");
  fs::create_directories(root / "public/assets/emoji");
  EXPECT_EQ(Body("GET", "/api/file/emoji"), R"({"msg":"无数据！","code":204,"data":null})");

  // with private fetches allowed
  Stop();
  // Written between Stop and Start, because the setting has to be there when the binary starts.
  WriteFile(root / ".env", "QUEN_PROXY_PRIVATE=true\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string png = Png(60, 40);
  // The payload is the fetched picture byte for byte, so it can be compared with the encoding of a
  // PNG made the same way as the fake server's.
  EXPECT_EQ(Body("GET", "/api/file/to-base64?url=" + fake.Url("/pic.png")),
            R"({"msg":"成功！","code":200,"data":"data:image/jpeg;base64,)" + utils::Base64.Encode(png) + R"("})");
  EXPECT_EQ(Body("GET", "/api/file/to-base64?url=" + fake.Url("/nope.png")),
            R"({"msg":"状态码：404","code":400,"data":null})");
  std::string r;
  for (int i = 0; i < 40; ++i) {  // the list's empty last line fails to fetch
    r = Raw("GET", "/api/file/rand?name=urls.txt&size=30x30");
    // A draw of the empty line yields no picture and SizeOf gives zero, so the loop draws again.
    if (SizeOf(testnet::Body(r)).first != 0) break;
  }
  EXPECT_EQ(SizeOf(testnet::Body(r)), std::make_pair(30, 30)) << r.substr(0, 200);
  EXPECT_NE(r.find("Content-Length: " + std::to_string(testnet::Body(r).size()) + "\r\n"), std::string::npos);
}


// A connection from a loopback address of its own (all of 127/8 is loopback), its request sent.
int ConnectFrom(const std::string& from, int port, const std::string& request) {
  // The caller owns the returned descriptor; -1 means that the connection failed. Binding to
  // `from` first makes the server see that address as the peer, which lets one test process stand
  // in for many clients.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The same structure served as the local address for bind and now becomes the destination.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  testnet::SendAll(fd, request);
  return fd;
}

TEST_F(MediaBinary, FetchesOfASilentTargetHoldNoHandlerAndAreBounded) {
  // accepts (the kernel does, into the backlog) and never answers
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(silent, 512);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // The listening socket is never accepted from, so a fetch of this address connects and then
  // waits for a reply that doesn't come.
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.png";
  WriteFile(root / ".env", "QUEN_PROXY_PRIVATE=true\n");
  WriteFile(root / "public/assets/rand/silent.txt", url);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string targets[] = {"/api/file/to-base64?url=" + url, "/api/file/rand?name=silent.txt",
                                 "/api/file/rand?name=silent.txt&size=30x30"};
  // Goes through the three targets in turn, so waiting fetches of every kind share the same
  // limits.
  auto request = [&](size_t i) { return "GET " + targets[i % 3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
  const std::string busy = R"({"msg":"请求过于频繁！","code":429,"data":null})";
  struct Client {
    int fd;
    // Gathers the reply over several polls, since it may come in pieces.
    std::string got;
  };
  std::vector<Client> clients;
  // what every client has received so far, without waiting
  auto answered = [&] {
    // Takes what has arrived without blocking and counts the complete replies. A client's earlier
    // bytes stay in `got`, so calling it again is cheap and the count never falls.
    size_t n = 0;
    for (auto& c : clients) {
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) c.got.append(buf, static_cast<size_t>(r));
      if (testnet::CompleteReply(c.got)) ++n;
    }
    return n;
  };
  // one address: its fifth fetch is refused, the other four wait
  for (size_t i = 0; i < 5; ++i) clients.push_back({ConnectFrom("127.0.2.1", port, request(i)), ""});
  // Waits for the refusal before the next batch goes out, so the first address's four fetches hold
  // their places by then.
  EXPECT_TRUE(Eventually([&] { return answered() >= 1; }, 5s));
  // 155 more from 39 addresses: 60 wait (64 in the process), 95 are refused
  for (size_t i = 0; i < 155; ++i)
    clients.push_back({ConnectFrom("127.0.3." + std::to_string(1 + i / 4), port, request(i)), ""});
  // i / 4 runs from 0 to 38, so no address sends more than four requests and the limit per address
  // isn't reached. The refusals in this batch come from the limit for the whole process.
  for (auto& c : clients) ASSERT_GE(c.fd, 0);
  // the handlers are free
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(Body("GET", "/api/test").find("数据请求成功"), std::string::npos);
  // All 64 allowed fetches are still waiting, so a quick answer here shows that they don't occupy
  // the handlers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(Eventually([&] { return answered() >= 96; }, 10s));
  // 1 from the first address plus 95 from the rest. The exact count also shows that no waiting
  // request has been answered yet.
  EXPECT_EQ(answered(), 96u);
  for (auto& c : clients)
    if (testnet::CompleteReply(c.got)) EXPECT_EQ(testnet::Body(c.got), busy);

  // a stop frees every request still waiting, and those whose client went away
  for (size_t i = 0; i < 8; ++i) ::close(clients[i].fd), clients[i].fd = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped, so its number must not be signalled or waited for again.
  pid = -1;
  // WIFEXITED is false if a signal killed the process, so this demands an orderly exit with status
  // 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A binary built with the leak checker reports on stderr at exit, so requests that were
  // abandoned or still waiting must have been released by then.
  EXPECT_EQ(e2e::ReadFile(root / "stderr.txt").find("LeakSanitizer"), std::string::npos)
      << e2e::ReadFile(root / "stderr.txt").substr(0, 4000);
  for (auto& c : clients)
    if (c.fd >= 0) ::close(c.fd);
  ::close(silent);
}

TEST_F(MediaBinary, ResizesNeverEnlargeAndLocalOnesAreKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fs::path pic = root / "public/assets/rand/pics/a.png";
  WriteFile(pic, Png(64, 48));
  // each side clamped to the picture's, then the mode
  struct Case {
    std::string query;
    int w, h;
  } cases[] = {{"&size=4096x4096&mode=resize", 64, 48},
               {"&size=4096x30&mode=resize", 64, 30},
               {"&size=100x100", 64, 48},
               {"&size=128x24", 32, 24},
               {"&size=4096x4096&mode=fill", 64, 48}};
  for (const auto& c : cases)
    EXPECT_EQ(SizeOf(Body("GET", "/api/file/rand?name=pics" + c.query)), std::make_pair(c.w, c.h)) << c.query;

  // A file of the same size and modification time is served its resized form from memory: the
  // picture is replaced by bytes that do not decode, which are served unchanged once read.
  const std::string ask = "/api/file/rand?name=pics&size=4096x4096&mode=resize";
  std::string kept = Body("GET", ask);
  ASSERT_EQ(SizeOf(kept), std::make_pair(64, 48));
  // Saved before the overwrite, which would otherwise give the file a new time.
  auto mtime = fs::last_write_time(pic);
  // The same length as the picture, so size and time together can't tell the two files apart.
  std::string junk(fs::file_size(pic), 'x');
  WriteFile(pic, junk);
  fs::last_write_time(pic, mtime);
  EXPECT_EQ(Body("GET", ask), kept);
  // The kept copy belongs to one box only. Another height makes the server read the file again,
  // and it finds the junk.
  EXPECT_EQ(Body("GET", "/api/file/rand?name=pics&size=4096x40&mode=resize"), junk) << "another box";
  fs::last_write_time(pic, mtime + 1s);
  EXPECT_EQ(Body("GET", ask), junk) << "another modification time";
}

}  // namespace
