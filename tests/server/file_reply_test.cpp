// Replies whose body is an open file, on the wire over HTTP/1.1 and HTTP/2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "server/raw_client.h"
#include "server/http_server.h"
#include "server/restart.h"

namespace {

using namespace std::chrono_literals;

// Each test builds a fresh fixture, so no server, port or temporary directory is shared. The
// handlers capture this and read dir and content, so the fixture has to outlive the server.
class FileReply : public ::testing::Test {
 protected:
  std::shared_ptr<server::Engine> engine = std::make_shared<server::Engine>();
  std::unique_ptr<server::HttpServer> srv;
  std::filesystem::path dir;
  std::string content;
  int port = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/file-reply-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    content.resize(3u << 20);
    // Within a 4096-byte block the letters repeat every 26 bytes, and i / 4096 shifts each block
    // by one more. Byte 0 is 'a' and byte 4096 is 'a' + (28672 + 1) % 26 = 'v', so a block sent in
    // its neighbour's place fails the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // any request can open it.
    std::ofstream(dir / "f.bin", std::ios::binary) << content;
    // /file sends the file; /short promises more bytes than the file has
    for (auto [route, extra] : {std::pair{"/file", 0}, std::pair{"/short", 1000}}) {
      // The init-capture copies extra into the handler, which runs long after the loop variable is
      // gone.
      engine->Handle("GET", route, [this, extra = extra](server::Context& c) {
        int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
        c.SetHeader("Content-Type", "application/octet-stream");
        c.File(200, std::make_shared<server::FileBody>(fd, content.size() + extra));
      });
    }
    engine->Handle("HEAD", "/file", [this](server::Context& c) {
      int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
      c.File(200, std::make_shared<server::FileBody>(fd, content.size()));
    });
    // Port 0 lets the kernel pick a free port; the real number is read back through Port() once
    // serving has begun.
    auto [fd, err] = server::Restart.CreateListener("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.message();
    srv = std::make_unique<server::HttpServer>(engine, std::make_shared<server::GrpcServer>(),
                                               server::ServeOptions{.io_threads = 2, .workers = 4});
    ASSERT_TRUE(srv->Serve(fd).ok());
    port = srv->Port();
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so srv may still be null here.
    if (srv) {
      EXPECT_TRUE(srv->Shutdown(2s).ok());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Curl(const std::string& flags, const std::string& path, int* rc = nullptr) {
    std::string cmd = "curl -sS " + flags + " http://127.0.0.1:" + std::to_string(port) + path + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for curl and returns a wait status, from which WEXITSTATUS takes curl's own
    // exit code.
    int st = ::pclose(p);
    if (rc) *rc = WEXITSTATUS(st);
    return out;
  }
};

TEST_F(FileReply, Http1KeepsTheConnectionAcrossFileReplies) {
  int fd = testnet::Connect(port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    testnet::SendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = testnet::ReadUntil(fd, testnet::CompleteReply, 20s);
    ASSERT_EQ(r.substr(0, 12), "HTTP/1.1 200") << i;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings.
    EXPECT_TRUE(testnet::Body(r) == content) << i;
  }
  testnet::SendAll(fd, "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading stops at the blank line because a HEAD reply announces 3145728 bytes that never
  // follow.
  auto head = testnet::ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_NE(head.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(testnet::Body(head), "");
  // nothing of the file followed the head: the next reply starts right away
  testnet::SendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = testnet::ReadUntil(fd, testnet::CompleteReply, 20s);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(testnet::Body(r) == content);
  ::close(fd);
}

TEST_F(FileReply, AFileShorterThanPromisedCutsTheConnection) {
  int fd = testnet::Connect(port);
  testnet::SendAll(fd, "GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = testnet::ReadUntil(fd, testnet::CompleteReply, 20s);  // ends when the server closes
  char byte;
  // recv gives 0 only once the peer has closed; an open but idle connection would give -1 under
  // MSG_DONTWAIT.
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);  // closed, not merely silent
  ::close(fd);
  EXPECT_FALSE(testnet::CompleteReply(r));
  EXPECT_TRUE(testnet::Body(r) == content);
}

TEST_F(FileReply, Http2SendsTheFileWithinFlowControl) {
  int rc = -1;
  EXPECT_TRUE(Curl("--http2-prior-knowledge", "/file", &rc) == content);
  EXPECT_EQ(rc, 0);
  // -I makes curl send HEAD, and HTTP/2 field names are lowercase on the wire, hence the different
  // spelling from the HTTP/1.1 test.
  auto head = Curl("--http2-prior-knowledge -I", "/file", &rc);
  EXPECT_NE(head.find("content-length: " + std::to_string(content.size())), std::string::npos) << head;
  EXPECT_EQ(rc, 0);
  auto cut = Curl("--http2-prior-knowledge", "/short", &rc);
  EXPECT_NE(rc, 0);  // the stream is reset, not ended short
  // How much arrives before the reset is not fixed, so only the upper bound is checked.
  EXPECT_LE(cut.size(), content.size());
}

}  // namespace
