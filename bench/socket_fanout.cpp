// Fan-out of the /socket/test hub: N connected clients, one broadcast, the time until the last
// client has it; and the server's resident memory per idle connection. The server runs in a
// child process (the engine with the /socket/ group, as the binary mounts it), the clients are
// plain sockets in this one, so neither side's memory is counted in the other.
// Usage: bench_socket_fanout [CLIENTS=1000] [ROUNDS=20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "server/restart.h"
#include "socket/route.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the resident size from the "VmRSS:" line of the process's status file; strtol skips the
// blanks after the label and stops at the unit. A process that is gone, or a file with no such
// line, gives -1.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Opens a blocking loopback connection that the caller owns, or returns -1. TCP_NODELAY keeps
// small frames from being held back, which would distort the measured times.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The upgrade and the connect frame (small: a 7-bit length).
bool Upgrade(int fd) {
  std::string req =
      "GET /socket/test HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string in;
  char buf[2048];
  // Reads until the whole connect frame is in, not just the response head. With the blank line
  // found at `end`, the frame starts at end + 4, its length byte is at end + 5 and its payload at
  // end + 6. Stopping earlier would leave bytes in the socket that the first round would count as
  // broadcast.
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && in.size() >= end + 6 &&
        in.size() >= end + 6 + static_cast<size_t>(in[end + 5] & 0x7f))
      return in.compare(0, 12, "HTTP/1.1 101") == 0;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

// Builds one final text frame (0x81) with the mask bit set, as WebSocket requires of clients. The
// length shares its byte with that bit, so the payload must stay at or below 125 bytes. The
// 37-byte broadcast below gives 0xA5 there and a frame of 43 bytes.
std::string MaskedText(const std::string& payload) {
  std::string f{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Runs only in the forked child and never returns, so the child cannot fall through into the
// client code of main. _Exit skips the exit handlers inherited from the parent.
[[noreturn]] void RunServer(int listener) {
  auto engine = std::make_shared<server::Engine>();
  ws::Route(*engine);
  server::HttpServer srv(engine, nullptr);
  if (auto e = srv.Serve(listener); !e.ok()) {
    std::fprintf(stderr, "serve: %s\n", e.message().c_str());
    std::_Exit(1);
  }
  for (;;) ::pause();  // ended by the parent's SIGKILL
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Each client costs a descriptor here and another in the server, so the soft limit goes up to
  // the hard one before the fork, which passes it on to the child.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  // Port 0 lets the kernel choose a free port; getsockname then tells which one the clients must
  // use.
  auto [listener, err] = server::Restart.CreateListener("127.0.0.1:0");
  if (!err.ok()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  pid_t child = ::fork();
  if (child == 0) RunServer(listener);
  ::close(listener);

  // The first clients are left out of the memory figure, so what the server allocates once is not
  // charged to each connection. With 1000 clients the growth is divided by 990.
  const int warm = std::min(10, clients);
  std::vector<int> fds;
  long base = 0;
  for (int i = 0; i < clients; ++i) {
    if (i == warm) {
      // Gives the server time to finish setting up the accepted connections before its memory is
      // read; the same wait precedes the second reading.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      base = RssKiB(child);
    }
    int fd = Connect(port);
    if (fd < 0 || !Upgrade(fd)) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      ::kill(child, SIGKILL);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long full = RssKiB(child);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < clients; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the client's index, not its descriptor, because both `fds` and `got` are
    // looked up by it.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  const std::string payload = R"({"type":"broadcast","data":"fan-out"})";
  // Server frames are unmasked, so a payload this short has a 2-byte header: 2 + 55 = 57 bytes per
  // client. A change in the reply's text must be made here too, or rounds end early or time out.
  const size_t expect = 2 + std::string(R"({"code":0,"msg":"","data":"fan-out","type":"broadcast"})").size();
  const std::string frame = MaskedText(payload);
  std::vector<double> ms;
  std::vector<size_t> got(static_cast<size_t>(clients));
  char buf[4096];
  for (int r = 0; r < rounds; ++r) {
    std::fill(got.begin(), got.end(), 0);
    int done = 0;
    // The clock starts before client 0 sends. Client 0 is also a receiver, so the round ends only
    // when it has its own broadcast back.
    auto start = Clock::now();
    ::send(fds[0], frame.data(), frame.size(), MSG_NOSIGNAL);
    std::vector<epoll_event> evs(256);
    while (done < clients) {
      // Level-triggered: a socket with unread bytes is reported again on the next wait. Five
      // seconds without any event ends the benchmark as failed.
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "round %d: %d of %d clients heard the broadcast\n", r, done, clients);
        ::kill(child, SIGKILL);
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        auto i = evs[k].data.u32;
        auto m = ::recv(fds[i], buf, sizeof buf, 0);
        if (m <= 0) continue;
        // A frame may arrive in pieces, and a client counts once, at the read that completes it:
        // after 20 bytes it is not done, after 37 more it reaches 57 and is.
        bool before = got[i] >= expect;
        got[i] += static_cast<size_t>(m);
        if (!before && got[i] >= expect) ++done;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorting puts the extremes at the ends; for 20 rounds the median printed is the 11th smallest
  // time.
  std::sort(ms.begin(), ms.end());
  std::printf("clients %d, rounds %d\n", clients, rounds);
  std::printf("broadcast to the last client: min %.2f ms, median %.2f ms, max %.2f ms\n", ms.front(),
              ms[ms.size() / 2], ms.back());
  std::printf("server memory per idle connection: %.1f KiB (RSS %ld KiB with %d, %ld KiB with %d)\n",
              static_cast<double>(full - base) / (clients - warm), base, warm, full, clients);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
