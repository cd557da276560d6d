// The running binary under hostile input: framing that could smuggle a request, lines and
// fields past the parser's limits, broken chunks, bad h2c upgrades, gRPC timeouts past the
// clock's range, header-block floods and bodies that never end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "e2e/spawn.h"
#include "server/h2_client.h"
#include "server/raw_client.h"
#include "server/restart.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// VmHWM is the kernel's high-water mark for resident memory, in kB. It does not drop when memory
// is freed, so the difference between two readings shows how far the peak rose in between, even if
// the memory has been given back since. The result is -1 when the status file cannot be read or
// holds no such line, as for a process that is gone.
long PeakKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A match at position 0 makes rfind a prefix test. The text after the six characters of "VmHWM:"
  // starts with blanks, which stol skips, and stol stops at the " kB" that follows the digits.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own server process, port and directory. TearDown demands a normal exit with
// status 0, so a test also fails when the server crashed on the input or could not shut down
// afterwards.
class Hostile : public ::testing::Test {
 protected:
  fs::path root;
  // Stays at -1 until a server is started. TearDown signals a positive pid only, because kill with
  // -1 would reach every process this user may signal.
  pid_t pid = -1;
  int port = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/server-hostile-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and root is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    port = e2e::FreePort();
    ASSERT_NE(port, 0);
    fs::create_directories(root / "config/toml");
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before the server starts and reads them.
    std::ofstream(root / "config/toml/app.toml") << core::AppTemplate(port, false);
    std::ofstream(root / "config/toml/database.toml") << e2e::kSqliteDatabaseToml;
    auto env = server::Environ();
    // Settings of the shell that runs the tests must not change the server under test. The
    // inherited ASAN_OPTIONS goes as well, since a name that appears twice in an environment has
    // no certain winner.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_") || e.starts_with("ASAN_OPTIONS="); });
    // freed memory is handed back at once, so that resident memory shows what is held
    env.push_back("ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=4");
    // A fatal failure here skips the test body, but TearDown still runs and removes the directory.
    ASSERT_EQ(e2e::SpawnServer(root, env, pid), "ready") << Stderr();
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << status << "\n" << Stderr();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Stderr() {
    std::ifstream f(root / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Everything the server sends until it closes (or 5 s pass).
  std::string ToClose(std::string_view request) {
    int fd = testnet::Connect(port);
    // ASSERT cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_GE(fd, 0);
    testnet::SendAll(fd, request);
    auto out = testnet::ReadUntil(fd, [](const std::string&) { return false; }, 5s);
    ::close(fd);
    return out;
  }
};

TEST_F(Hostile, Http1FramingFaultsAreRefusedAndClosed) {
  // what would be read as a second request if the body were not framed as the client meant
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, request, status;
  };
  // A single unsupported coding gets 501; framing that contradicts itself or is malformed gets
  // 400. The signed and "0x" sizes are forms a lenient number parser would accept. In "no CRLF
  // after data" the size 2 covers "ab", so "cd" stands where the line end belongs. The last
  // field's 70000 bytes exceed 64 KiB, which is 65536.
  const Case cases[] = {
      {"gzip", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "501"},
      {"identity", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "501"},
      {"xchunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "501"},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "400"},
      {"coding then length", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 36\r\n\r\n" + smuggled, "400"},
      {"length then coding", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 36\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"chunked and length", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      {"two codings fields", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"negative chunk", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n", "400"},
      {"chunk overflow", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n", "400"},
      {"hex prefix", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nab\r\n0\r\n\r\n", "400"},
      {"no CRLF after data", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", "400"},
      {"LF-only chunks", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n", "400"},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", "400"},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"field over 64 KiB", "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto got = ToClose(c.request);
    // "HTTP/1.1 " takes nine characters and the status three, so the first twelve hold both.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << "\n" << got;
    // A second status line would mean that the bytes after the first request were parsed as a
    // request of their own.
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << c.name << ": a second reply\n" << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    // ToClose gives up after 5 s, so a server that answers but keeps the connection open, or waits
    // for more body, exceeds 4 s and fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name << ": waited instead of refusing";
  }
  // a well-framed chunked body is still read whole, and the connection stays usable
  int fd = testnet::Connect(port);
  // Both requests go out in one write. The second is answered correctly only if the chunk reader
  // stops exactly after the final "0" chunk and leaves the rest for the next parse.
  testnet::SendAll(fd, "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
                       "GET /y HTTP/1.1\r\nHost: a\r\n\r\n");
  auto two = testnet::ReadUntil(fd, [](const std::string& s) { return Count(s, "HTTP/1.1 200") >= 2; }, 5s);
  EXPECT_EQ(Count(two, "HTTP/1.1 200"), 2u) << two;
  ::close(fd);
  // no parse failure reached the I/O loop
  EXPECT_EQ(Stderr().find("io thread failure"), std::string::npos) << Stderr();
}

// A bad settings value does not fail the request: the upgrade is ignored and the answer comes as
// plain HTTP/1.1 with 200. A settings entry is six bytes, two for the identifier and four for the
// value, so the first case's 24 characters decode to 18 bytes, or three entries.
TEST_F(Hostile, H2cUpgradeChecksItsSettingsFirst) {
  auto upgrade = [](const std::string& settings) {
    return "GET /x HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           "HTTP2-Settings: " + settings + "\r\n\r\n";
  };
  struct Case {
    std::string settings, status;
  };
  const Case cases[] = {
      {"AAMAAABkAAQAoAAAAAIAAAAA", "101"},  // three entries
      {"", "101"},                          // no entries
      {"!!!!", "200"},                      // not base64url
      {"AAMAAABk+AQA", "200"},              // base64, not base64url
      {"AAMA", "200"},                      // three bytes: not whole entries
      {"A", "200"},                         // cannot be base64 at all
  };
  for (const auto& c : cases) {
    int fd = testnet::Connect(port);
    testnet::SendAll(fd, upgrade(c.settings));
    // Reading stops at the end of the header block, because an upgraded connection stays open and
    // waiting for it to close would use up the whole timeout.
    auto got = testnet::ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.settings << "\n" << got;
    ::close(fd);
  }
}

// Signed 64-bit nanoseconds reach about 2562047.8 hours, so 2562048H is the first whole hour past
// the range, and 99999999H is the largest value that gRPC's eight digits allow. A conversion that
// wrapped round could yield a negative deadline.
TEST_F(Hostile, GrpcTimeoutPastTheClockIsTheLongest) {
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, testh2::Hello());
  // The gRPC message prefix is one compression flag and a four-byte length, all zero here.
  std::string message(5, '\0');  // an empty message
  for (uint32_t id : {1u, 3u}) {
    testnet::SendAll(fd, testh2::Request(id, "POST", "/servertest.Echo/Say",
                                         {{"content-type", "application/grpc"}, {"te", "trailers"},
                                          {"grpc-timeout", id == 1 ? "99999999H" : "2562048H"}},
                                         testh2::kEndHeaders));
    testnet::SendAll(fd, testh2::Frame(testh2::kData, testh2::kEndStream, id, message));
  }
  testh2::Reader r(fd);
  // Both streams must have reported fields before the checks, since operator[] below would quietly
  // create an empty entry for a missing one.
  r.Until([&](auto&) { return r.fields.count(1) && r.fields.count(3); }, 10s);
  for (uint32_t id : {1u, 3u}) {
    // the dispatcher's own answer, not an expired deadline
    EXPECT_EQ(r.fields[id]["grpc-status"], "12") << id;
    EXPECT_EQ(r.fields[id]["grpc-message"], "unknown service servertest.Echo") << id;
  }
  ::close(fd);
}

TEST_F(Hostile, ContinuationFloodEndsWithAGoaway) {
  int fd = testnet::Connect(port);
  // Flags of 0 leave END_HEADERS unset, so the header block stays open and each CONTINUATION that
  // follows is legal in itself. Their payloads are empty, so a limit on header bytes alone would
  // not be reached; the number of frames has to be limited.
  std::string flood = testh2::Hello() + testh2::Request(1, "GET", "/x", {}, 0);
  for (int i = 0; i < 10000; ++i) flood += testh2::Frame(testh2::kContinuation, 0, 1, "");
  testnet::SendAll(fd, flood);
  testh2::Reader r(fd);
  auto frames = r.Until([](auto& fs) { return testh2::HasType(fs, testh2::kGoaway); }, 5s);
  EXPECT_TRUE(testh2::HasType(frames, testh2::kGoaway));
  // The GOAWAY must be followed by a close. This predicate is never satisfied, so reading goes on
  // until the peer closes or the time runs out.
  r.Until([](auto&) { return false; }, 5s);
  EXPECT_TRUE(r.closed);
  ::close(fd);
}

// Twenty streams that send body bytes for as long as the server grants window: what the
// process holds stays near one connection's budget, not twenty bodies.
TEST_F(Hostile, EndlessHttp2BodiesHoldBoundedMemory) {
  std::this_thread::sleep_for(500ms);  // start-up allocations settle
  long base = PeakKb(pid);
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, testh2::Hello());
  constexpr int kStreams = 20;
  // HTTP/2 starts both the connection and each stream at 65535 bytes. DATA counts against both
  // windows, so the test keeps one connection total and one total per stream.
  int64_t conn_window = 65535;
  std::map<uint32_t, int64_t> window;
  for (int i = 0; i < kStreams; ++i) {
    uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
    // The declared 60,000,000 bytes stay below the 64 MiB that one body may take, while twenty
    // such bodies claim 1.2 GB together.
    testnet::SendAll(fd, testh2::Request(id, "POST", "/upload", {{"content-length", "60000000"}}, testh2::kEndHeaders));
    window[id] = 65535;
  }
  std::string chunk(16384, 'b');
  testh2::Reader r(fd);
  size_t sent = 0;
  auto idle_since = std::chrono::steady_clock::now();
  int64_t initial = 65535;
  // The loop ends once no window has allowed a send for two seconds, which is the expected
  // outcome. The cap of 1200 MiB stops it if the server keeps granting.
  while (std::chrono::steady_clock::now() - idle_since < 2s && sent < (1200u << 20)) {
    for (auto& f : r.Until([](auto& fs) { return !fs.empty(); }, 5ms)) {
      if (f.type == testh2::kWindowUpdate) {
        // The top bit of the increment is reserved and has to be masked off.
        int64_t inc = testh2::Get32(f.payload, 0) & 0x7fffffff;
        if (f.stream == 0) conn_window += inc;
        else window[f.stream] += inc;
      } else if (f.type == testh2::kSettings && !(f.flags & testh2::kAck)) {
        for (size_t at = 0; at + 6 <= f.payload.size(); at += 6)
          if (((uint8_t(f.payload[at]) << 8) | uint8_t(f.payload[at + 1])) == 4) {
            int64_t v = testh2::Get32(f.payload, at + 2);
            // Setting 4 is the initial stream window. A change applies to open streams as a
            // difference, not as a new value: going from 65535 to 1048576 adds 983041 to each,
            // whatever it has already spent. The result may be negative, which the n <= 0 test
            // below handles. The connection window is not affected.
            for (auto& [id, w] : window) w += v - initial;
            initial = v;
          }
        testnet::SendAll(fd, testh2::Frame(testh2::kSettings, testh2::kAck, 0, ""));
      }
    }
    if (r.closed) break;
    bool any = false;
    for (auto& [id, w] : window) {
      // A frame may be no larger than the stream window, the connection window or the 16384-byte
      // default frame limit, whichever is smallest.
      int64_t n = std::min<int64_t>({w, conn_window, static_cast<int64_t>(chunk.size())});
      if (n <= 0) continue;
      testnet::SendAll(fd, testh2::Frame(testh2::kData, 0, id, std::string_view(chunk).substr(0, static_cast<size_t>(n))));
      w -= n;
      conn_window -= n;
      sent += static_cast<size_t>(n);
      any = true;
    }
    if (any) idle_since = std::chrono::steady_clock::now();
  }
  long held = PeakKb(pid) - base;
  // a body may take 64 MiB and the window the connection opens up front is 16 MiB more
  EXPECT_LT(sent, 96u << 20) << "the server kept granting window";
  // In kB, so the limit is 320 MiB: well above the bytes sent within the window limit, yet far
  // below the 1.2 GB that the bodies declare.
  EXPECT_LT(held, 320 * 1024) << "resident memory grew by " << held << " kB";
  std::printf("endless HTTP/2 bodies: %zu MiB sent, resident memory +%ld MiB\n", sent >> 20, held >> 10);
  // the server still answers others meanwhile
  EXPECT_EQ(testnet::Exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  ::close(fd);
}

}  // namespace
