// The gRPC services on a real listener, called with the grpc++ client through our own
// connection helper; the version rules; the client's transport choice and message limits.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client/test/test.grpc.pb.h"
#include "core/env.h"
#include "db/engine.h"
#include "model/extra.h"
#include "rpc/client.h"
#include "rpc/route.h"
#include "rpc/version.h"
#include "server/http_server.h"
#include "server/restart.h"
#include "server/temp/version/version.grpc.pb.h"
#include "server/test/test.grpc.pb.h"
#include "utils/background.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The runtime's c-ares resolver leaks a few bytes per lookup of "localhost" (a fault of the
// library, seen by the leak checker); the system resolver answers the same for these tests.
[[maybe_unused]] const int g_resolver = ::setenv("GRPC_DNS_RESOLVER", "native", 1);

// mkdtemp replaces the X characters in place, so the template has to be a writable array. The
// result is empty on failure, which Catalogue::SetUp checks before it builds a file path from it.
std::string TempDir() {
  char tmpl[] = "/tmp/rpc-test-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// Runs the HTTP server with a gRPC service table on a loopback port. A test registers its handlers
// on grpc first and then calls Start, which hands engine and grpc to the server; Channel is usable
// after that, since it needs the port.
class Served : public ::testing::Test {
 protected:
  std::shared_ptr<server::Engine> engine = std::make_shared<server::Engine>();
  std::shared_ptr<server::GrpcServer> grpc = std::make_shared<server::GrpcServer>();
  std::unique_ptr<server::HttpServer> srv;
  int port = 0;

  void Start() {
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide; the real
    // number is read back from the server once it serves.
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.message();
    srv = std::make_unique<server::HttpServer>(engine, grpc, server::ServeOptions{.io_threads = 2, .workers = 4});
    ASSERT_TRUE(srv->Serve(fd).ok());
    port = srv->Port();
  }
  void TearDown() override {
    // srv is null when a test did not call Start or has already shut its server down and reset it.
    if (srv) {
      EXPECT_TRUE(srv->Shutdown(2s).ok());
    }
  }
  std::shared_ptr<grpc::Channel> Channel(const std::string& scheme = "") {
    auto [ch, err] = rpc::GrpcClient.ConnTo(scheme + "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(err.ok()) << err.message();
    return ch;
  }
  // The deadline is an absolute time, so it is computed at the call. Without one, a blocking stub
  // call to a silent server would wait without end. A ClientContext serves a single call, which is
  // why the tests make a new one each time.
  static void Deadline(grpc::ClientContext& cc, std::chrono::seconds s = 10s) {
    cc.set_deadline(std::chrono::system_clock::now() + s);
  }
};

TEST_F(Served, TestServicesWithAndWithoutTheServeFlag) {
  for (bool serve : {false, true}) {
    // Each pass needs a service table of its own: with one shared table, whatever an earlier pass
    // registered would still be there and the two values of the flag could not be told apart.
    grpc = std::make_shared<server::GrpcServer>();
    rpc::Route(*grpc, serve);
    Start();
    auto ch = Channel(serve ? "http://" : "");
    auto client = TestClient::Control::NewStub(ch);
    auto service = TestServer::Control::NewStub(ch);
    auto version = ThemeVersionServer::Control::NewStub(ch);
    struct Case {
      bool on_server;
      std::string name;
      std::string msg;
    } cases[] = {
        {false, "", "这里是 client ："},
        {false, "abc", "这里是 client ：abc"},
        {true, "", "这里是 server ："},
        {true, "abc", "这里是 server ：abc"},
    };
    // Both services are called in both passes. TestClient has to answer whatever the flag is,
    // while TestServer answers when serve is true.
    for (const auto& c : cases) {
      grpc::ClientContext cc;
      Deadline(cc);
      grpc::Status st;
      std::string msg;
      int code = 0;
      if (c.on_server) {
        TestServer::Request req;
        if (!c.name.empty()) req.set_name(c.name);
        TestServer::Response rep;
        st = service->Index(&cc, req, &rep);
        msg = rep.msg();
        code = rep.code();
      } else {
        TestClient::Request req;
        if (!c.name.empty()) req.set_name(c.name);
        TestClient::Response rep;
        st = client->Index(&cc, req, &rep);
        msg = rep.msg();
        code = rep.code();
      }
      // Without the flag the service is not registered, so the call ends with UNIMPLEMENTED and
      // there is no reply to compare.
      if (c.on_server && !serve) {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        continue;
      }
      ASSERT_TRUE(st.ok()) << serve << " " << st.error_message();
      EXPECT_EQ(msg, c.msg);
      EXPECT_EQ(code, 200);
    }
    grpc::ClientContext cc;
    Deadline(cc);
    ThemeVersionServer::LatestParams req;
    ThemeVersionServer::Response rep;
    auto st = version->Latest(&cc, req, &rep);
    if (serve) {
      // registered, but this process has no second database
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(st.error_message(), "服务器内部错误，请稍后重试");
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
    // The server is stopped inside the loop so that the next Start replaces one that has ended.
    // The reset leaves srv null, which keeps TearDown from shutting the last one down again.
    EXPECT_TRUE(srv->Shutdown(2s).ok());
    srv.reset();
  }
}

TEST_F(Served, AHandlerFailureIsAnInternalErrorWithoutItsText) {
  // Registration goes through rpc::Unary here, and the handler throws instead of returning a
  // status. The client must see the generic message, not the exception's text, which could carry a
  // query.
  rpc::Unary<TestClient::Request, TestClient::Response>(
      *grpc, "/TestClient.Control/Index",
      [](const server::GrpcCall&, const TestClient::Request&, TestClient::Response&) -> server::GrpcStatus {
        throw std::runtime_error("SELECT secret FROM t");
      });
  Start();
  auto stub = TestClient::Control::NewStub(Channel());
  grpc::ClientContext cc;
  Deadline(cc);
  TestClient::Request req;
  TestClient::Response rep;
  auto st = stub->Index(&cc, req, &rep);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "服务器内部错误，请稍后重试");
}

// ---- the client connection ----

TEST(ClientConn, TargetAndTransportOfAnAddress) {
  struct Case {
    std::string uri;
    bool tls;
    std::string target;
  } cases[] = {
      {"HTTPS://h:9000", true, "h:9000"}, {"https://h:9000", true, "h:9000"}, {"http://h:9000", false, "h:9000"},
      {"HtTp://h:9000", false, "h:9000"}, {"h:9000", false, "h:9000"},        {"https://h", true, "h"},
      {"ftp://h:1", false, "ftp://h:1"},  {"", false, ""},                    {"a\nb", false, ""},
  };
  for (const auto& c : cases) {
    auto t = rpc::TargetOf(c.uri);
    EXPECT_EQ(t.tls, c.tls) << c.uri;
    EXPECT_EQ(t.target, c.target) << c.uri;
  }
}

TEST(ClientConn, NoConfiguredAddressFailsAtOnce) {
  // Env.Uri is shared by the whole process, so the old value is put back at the end. The checks in
  // the loop are EXPECT and not ASSERT, because an early return would skip that line.
  std::string saved = core::Env.Uri;
  for (const char* uri : {"", "https://", "http://"}) {
    core::Env.Uri = uri;
    auto [ch, err] = rpc::GrpcClient.Conn();
    EXPECT_EQ(ch, nullptr) << uri;
    EXPECT_FALSE(err.ok()) << uri;
  }
  core::Env.Uri = saved;
}

// A listener that keeps the first bytes a client sends, to see which transport it speaks.
class FirstBytes {
 public:
  // The order matters: the listener is opened and its port read back before the thread starts,
  // because the thread uses fd_. After the constructor, the thread alone touches bytes_ until it
  // is joined.
  FirstBytes() {
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    fd_ = fd;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded to 10 seconds, so a client that does not connect cannot block the join
      // in Bytes or in the destructor for good.
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // Reading ends at 64 bytes or more, when the peer closes, or after 5 seconds of silence. A
      // single read can bring up to 4096 bytes, so bytes_ may well be longer than 64.
      while (bytes_.size() < 64 && ::poll(&q, 1, 5000) > 0) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        bytes_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  ~FirstBytes() {
    // The thread still polls and accepts on fd_, so it is joined before the descriptor is closed.
    // After a call to Bytes it is no longer joinable and the join is skipped.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the peer to be done.
  const std::string& Bytes() {
    // The join is also what makes bytes_ readable from the test's thread; reading it earlier would
    // be a data race.
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string bytes_;
  std::thread thread_;
};

TEST(ClientConn, HttpsSpeaksTlsAndTheRestPlaintext) {
  struct Case {
    // The TLS case connects to "localhost" because the server name extension carries host names
    // and not IP addresses, and the test looks for that name in the first bytes.
    std::string scheme, host;
    bool tls;
  } cases[] = {{"HTTPS://", "localhost", true}, {"http://", "127.0.0.1", false}, {"", "127.0.0.1", false}};
  for (const auto& c : cases) {
    FirstBytes peer;
    auto [ch, err] = rpc::GrpcClient.ConnTo(c.scheme + c.host + ":" + std::to_string(peer.port()));
    ASSERT_TRUE(err.ok()) << err.message();
    auto stub = TestClient::Control::NewStub(ch);
    grpc::ClientContext cc;
    // The peer reads but does not reply, so the call is meant to fail. The short deadline bounds
    // that wait, and the verdict comes from the recorded bytes.
    cc.set_deadline(std::chrono::system_clock::now() + 2s);
    TestClient::Request req;
    TestClient::Response rep;
    auto st = stub->Index(&cc, req, &rep);
    EXPECT_FALSE(st.ok());
    const std::string& b = peer.Bytes();
    ASSERT_FALSE(b.empty()) << c.scheme;
    if (c.tls) {
      EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x16) << "a TLS handshake record";
      EXPECT_NE(b.find("localhost"), std::string::npos) << "the server name comes from the target";
    } else {
      // The HTTP/2 connection preface starts with these 14 characters, so finding them unencrypted
      // shows that the client speaks plaintext.
      EXPECT_EQ(b.substr(0, 14), "PRI * HTTP/2.0") << c.scheme;
    }
  }
}

TEST_F(Served, MessagesUpToTheLimitBothWays) {
  grpc->RegisterUnary<TestClient::Request, TestClient::Response>(
      "/TestClient.Control/Index",
      [](const server::GrpcCall&, const TestClient::Request& in, TestClient::Response& out) {
        // The request's name is read as a decimal length, so a small request can ask for a reply
        // of any size: "5242880" returns 5 MiB of 'r'.
        out.set_msg(std::string(std::stoul(in.name()), 'r'));
        return server::GrpcStatus{};
      });
  Start();
  auto stub = TestClient::Control::NewStub(Channel());
  // 5u << 20 is 5,242,880 bytes, more than the 4 MiB (4,194,304) that gRPC accepts by default, so
  // the first case passes only if the client raises its receive limit. In the second case the text
  // alone has kMaxMessageBytes bytes; the field's tag and length come on top, which puts the
  // encoded message just over the limit.
  struct Case {
    size_t reply;
    grpc::StatusCode code;
  } cases[] = {
      {5u << 20, grpc::StatusCode::OK},  // above the runtime's own default
      {size_t(rpc::kMaxMessageBytes), grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    Deadline(cc, 60s);
    TestClient::Request req;
    req.set_name(std::to_string(c.reply));
    TestClient::Response rep;
    auto st = stub->Index(&cc, req, &rep);
    EXPECT_EQ(st.error_code(), c.code) << c.reply << " " << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(rep.msg().size(), c.reply);
    }
  }
  // a request above the limit never leaves the client
  grpc::ClientContext cc;
  // Messages of this size take longer to build and move than the small ones, hence 60 seconds
  // instead of the default 10.
  Deadline(cc, 60s);
  TestClient::Request req;
  // As with the reply, the name alone fills the limit, and its tag and length push the encoded
  // request past it.
  req.set_name(std::string(rpc::kMaxMessageBytes, 's'));
  TestClient::Response rep;
  EXPECT_EQ(stub->Index(&cc, req, &rep).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// ---- the version rules ----

TEST(VersionRules, ComputeLibs) {
  using Items = std::vector<std::string>;
  // An item stands on the left of the comparison and the version on the right: "gt" with item 5.1
  // and version 5.0.9 asks whether 5.1 > 5.0.9. "in" and the ordered ways treat 5.0 and 5.0.0 as
  // equal. "between" includes both ends and fails with a single item. "latest" accepts whatever
  // version is given but still needs an item, and the way's name is case-sensitive.
  struct Case {
    Items items;
    std::string way, version;
    bool want;
  } cases[] = {
      {{"5.0.0"}, "in", "5.0", true},
      {{"4.0", "5.0"}, "in", "5.0.0", true},
      {{"4.0", "5.1"}, "in", "5.0.0", false},
      {{"5.0"}, "eq", "5.0", true},
      {{"5.0"}, "eq", "5.0.0", false},  // plain text, not version order
      {{"5.1"}, "gt", "5.0.9", true},
      {{"5.0"}, "gt", "5.0.0", false},
      {{"5.0.0"}, "gte", "5.0.0", true},
      {{"5.0.0"}, "gte", "4.9", true},
      {{"5.0.0"}, "gte", "5.0.1", false},
      {{"5.0"}, "lt", "5.0.1", true},
      {{"5.0"}, "lt", "5.0", false},
      {{"5.0"}, "lte", "5.0.0", true},
      {{"5.0"}, "lte", "4.9", false},
      {{"5.0.0", "5.2.0"}, "between", "5.0.0", true},
      {{"5.0.0", "5.2.0"}, "between", "5.1.3", true},
      {{"5.0.0", "5.2.0"}, "between", "5.2", true},
      {{"5.0.0", "5.2.0"}, "between", "5.2.1", false},
      {{"5.0.0", "5.2.0"}, "between", "4.9", false},
      {{"5.0.0"}, "between", "5.0.0", false},
      {{"1"}, "latest", "9.9", true},
      {{"5.0"}, "GTE", "5.0", false},
      {{"5.0"}, "", "5.0", false},
      {{}, "latest", "5.0", false},
      {{}, "in", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rpc::Version.ComputeLibs(c.items, c.way, c.version), c.want)
        << c.way << " " << (c.items.empty() ? "-" : c.items.front()) << " " << c.version;
}

TEST(VersionRules, GetMaxVersion) {
  auto row = [](int64_t id, std::string number) {
    extra::TempVersion v;
    v.Id = id;
    v.Number = std::move(number);
    return v;
  };
  // Numbers compare part by part and not as text, so 5.0.10 is above 5.0.9. "beta-5.1" ranks as
  // 5.1: row 6 meets the floor 5.1 but not 5.1.1.
  std::vector<extra::TempVersion> rows{row(1, "5.0.1"), row(2, "4.9"), row(3, "5.0.10"), row(4, "5.0.10"),
                                       row(5, "5.0.9"), row(6, "beta-5.1")};
  struct Case {
    std::string floor;
    int64_t want;
  } cases[] = {{"5.0.0", 6}, {"5.1", 6}, {"5.1.1", 0}, {"", 6}};
  // An Id of 0 is that of a default row, the answer when nothing reaches the floor. An empty floor
  // excludes nothing.
  for (const auto& c : cases) EXPECT_EQ(rpc::Version.GetMaxVersion(c.floor, rows).Id, c.want) << c.floor;
  // Without row 6 the highest number is 5.0.10, held by rows 3 and 4, which brings the tie into
  // play.
  rows.pop_back();
  EXPECT_EQ(rpc::Version.GetMaxVersion("5.0.0", rows).Id, 4) << "of equal numbers the last one";
  EXPECT_EQ(rpc::Version.GetMaxVersion("5.0.10", rows).Id, 4) << "equal to the floor counts";
  EXPECT_EQ(rpc::Version.GetMaxVersion("5.0.0", {}).Id, 0);
}

// ---- the catalogue over SQLite ----

class Catalogue : public Served {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    db::ConnectOptions o;
    o.engine = db::Engine::SQLite;
    o.file = dir_ + "/extra.db";
    auto [d, err] = db::Open(o, "quen_");
    ASSERT_TRUE(err.ok()) << err.message();
    d_ = d;
    engine_ = db::EngineFor("extra", db::Engine::SQLite);
    // The engine gets its connection before it is published in ExtraDBHolder, so whoever loads the
    // holder does not find an engine still without one.
    engine_->ReplaceConn(d_);
    db::ExtraDBHolder.store(engine_);
    for (auto& m : extra::Tables()) ASSERT_TRUE(m->Migrate(d_).ok()) << m->TableName();
    rpc::Route(*grpc, true);
  }
  void TearDown() override {
    // The order matters: the server stops first so that no new request uses the database, then
    // background work is waited for, then the holder and the connections are let go, and last the
    // directory with the database file is removed.
    Served::TearDown();
    utils::Background.WaitIdle();
    db::ExtraDBHolder.store(nullptr);
    // engine_ is still null when SetUp failed early, since TearDown runs in that case too.
    // Otherwise the engine is given an empty DB so that it no longer holds the file that is about
    // to be deleted.
    if (engine_) engine_->ReplaceConn(db::DB());
    d_ = db::DB();
    fs::remove_all(dir_);
  }
  // Create fills in the row's Id, which callers use as the bind id of versions and to recognise
  // rows in replies.
  int64_t Temp(const std::string& no, const std::string& attr) {
    extra::Temp t;
    t.No = no;
    t.Attr = attr;
    EXPECT_TRUE(db::Create(d_, t).ok());
    return t.Id;
  }
  // bind is the Id of a Temp row, or 0 for the program's own "system" versions. libs and way form
  // the rule that ComputeLibs evaluates against a system version.
  int64_t Version(const std::string& type, int64_t bind, const std::string& number, const std::string& libs = "",
                  const std::string& way = "", const std::string& title = "") {
    extra::TempVersion v;
    v.BindType = type;
    v.BindId = bind;
    v.Number = number;
    v.Libs = libs;
    v.LibWay = way;
    v.Title = title;
    EXPECT_TRUE(db::Create(d_, v).ok());
    return v.Id;
  }
  // The reply carries its result as JSON text in data. The parsed value is returned for looking up
  // fields; text, when given, receives the raw form for checks that parsing would hide, such as
  // key order and escapes.
  utils::Value Latest(bool latest, const std::string& temp, const std::string& admin, const std::string& system,
                      std::string* text = nullptr) {
    auto stub = ThemeVersionServer::Control::NewStub(Channel());
    grpc::ClientContext cc;
    Deadline(cc);
    ThemeVersionServer::LatestParams req;
    req.set_islatest(latest);
    req.set_tempno(temp);
    req.set_adminno(admin);
    req.set_systemversion(system);
    req.set_tempversion("1.0");  // carried, not used
    ThemeVersionServer::Response rep;
    auto st = stub->Latest(&cc, req, &rep);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.msg(), "ok");
    EXPECT_EQ(rep.code(), 200);
    if (text) *text = rep.data();
    utils::Value v;
    EXPECT_TRUE(utils::Json.Parse(rep.data(), v).ok()) << rep.data();
    return v;
  }
  static int64_t InfoId(const utils::Value& v, const char* part) { return v.at(part).at("info").at("id").to_number<int64_t>(); }
  static bool Flag(const utils::Value& v, const char* part, const char* flag) { return v.at(part).at(flag).as_bool(); }

  std::string dir_;
  db::DB d_;
  std::shared_ptr<db::EngineClass> engine_;
};

TEST_F(Catalogue, AnEmptyCatalogue) {
  Start();
  std::string text;
  // The raw text is compared, so the order of the keys and the null result count as well. Even
  // with no rows, system reports isExist true, and each info is a row of default values.
  Latest(false, "t", "a", "5.0.0", &text);
  const std::string empty =
      R"({"id":0,"bindId":0,"bindType":"","title":"","content":"","number":"","libs":"","libWay":"","branch":"",)"
      R"("url":"","uid":0,"remark":"","result":null,"createTime":0,"updateTime":0,"deleteTime":0})";
  EXPECT_EQ(text, R"({"temp":{"isExist":false,"isUpdate":false,"info":)" + empty +
                      R"(},"admin":{"isExist":false,"isUpdate":false,"info":)" + empty +
                      R"(},"system":{"isExist":true,"isUpdate":false,"info":)" + empty + "}}");
}

TEST_F(Catalogue, LatestAnswersFromTheCatalogue) {
  Version("system", 0, "5.0.0");
  Version("system", 0, "5.0.1", "", "", "first");
  // This row ties with the one before at 5.0.1 and is expected to win as the later one. Its title
  // holds the characters whose escaping is checked at the end.
  int64_t sys_last = Version("system", 0, "5.0.1", "", "", "a<b>&c");
  // At 9.0.0 this row would beat every other system version, so the expected sys_last also shows
  // that deleted rows are left out.
  int64_t trashed = Version("system", 0, "9.0.0");
  extra::TempVersion gone;
  gone.Id = trashed;
  ASSERT_TRUE(db::Delete(d_, gone).ok());

  int64_t front = Temp("t1", "front");
  int64_t admin = Temp("a1", "admin");
  int64_t t_gte = Version("temp", front, "5.0.0", "5.0.0", "gte");
  // Number 5.0.2 is the highest usable one for this front end, but its rule accepts system version
  // 5.0.1 alone, so it turns up only in the case where the floor moves there.
  int64_t t_in = Version("temp", front, "5.0.2", "5.0.1", "in");
  Version("temp", front, "6.0.0", "", "latest");   // no libs: never offered
  Version("temp", front, "4.0.0", "1", "latest");  // below every floor used here
  // The libs text is split at "|". The spaces and the repeated entry must not spoil the range
  // 5.0.0 to 5.2.0, since the first case expects this row for 5.0.0.
  int64_t t_between = Version("temp", front, "5.0.1", "5.0.0| 5.2.0 |5.0.0", "between");
  Version("temp", admin, "5.0.0", "5.0", "eq");
  int64_t a_in = Version("temp", admin, "5.0.0", "5.0", "in");
  int64_t orphan = Version("temp", 0, "9.9", "1", "latest");
  Start();

  // A version is offered when its number reaches the floor and its rule accepts the system
  // version; the highest such number wins. For 5.0.0, t_gte (5.0.0) and t_between (5.0.1) both
  // qualify, so t_between is expected. For 5.0.2 the range of t_between still fits, but its number
  // 5.0.1 is below the floor, so nothing is offered. For 4.9 the range no longer fits and t_gte is
  // left.
  struct Case {
    bool latest;
    std::string temp, admin, system;
    bool temp_exists, admin_exists;
    int64_t temp_info, admin_info, system_info;
  } cases[] = {
      {false, "t1", "a1", "5.0.0", true, true, t_between, a_in, sys_last},
      // the floor is the newest program: 5.0.1
      {true, "t1", "a1", "5.0.0", true, true, t_in, 0, sys_last},
      // no program row at or above 5.0.2; the floor stays the request's version
      {false, "t1", "a1", "5.0.2", true, true, 0, 0, 0},
      {true, "t1", "a1", "5.0.2", true, true, 0, 0, 0},
      {false, "t1", "a1", "4.9", true, true, t_gte, 0, sys_last},
      // an application number names no front end, and no row: versions bound to id 0 still count
      {false, "a1", "t1", "5.0.0", false, false, orphan, orphan, sys_last},
  };
  for (const auto& c : cases) {
    auto v = Latest(c.latest, c.temp, c.admin, c.system);
    std::string at = std::to_string(c.latest) + " " + c.system + " " + c.temp;
    EXPECT_EQ(Flag(v, "temp", "isExist"), c.temp_exists) << at;
    EXPECT_EQ(Flag(v, "admin", "isExist"), c.admin_exists) << at;
    EXPECT_TRUE(Flag(v, "system", "isExist")) << at;
    EXPECT_EQ(InfoId(v, "temp"), c.temp_info) << at;
    EXPECT_EQ(InfoId(v, "admin"), c.admin_info) << at;
    EXPECT_EQ(InfoId(v, "system"), c.system_info) << at;
    // isUpdate has to agree with info: it is true exactly when a version was found, that is, when
    // the id is not 0.
    EXPECT_EQ(Flag(v, "temp", "isUpdate"), c.temp_info != 0) << at;
    EXPECT_EQ(Flag(v, "admin", "isUpdate"), c.admin_info != 0) << at;
    EXPECT_EQ(Flag(v, "system", "isUpdate"), c.system_info != 0) << at;
  }
  std::string text;
  auto v = Latest(false, "t1", "a1", "5.0.0", &text);
  // The escapes are looked for in the raw text, because parsing would turn them back into the
  // plain characters.
  EXPECT_NE(text.find(R"("title":"a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_EQ(v.at("temp").at("info").at("libWay").as_string(), "between");
  EXPECT_EQ(v.at("system").at("info").at("bindType").as_string(), "system");
  EXPECT_TRUE(v.at("system").at("info").at("result").is_null());
}

}  // namespace
