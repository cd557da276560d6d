// Fan-out of the message push: N open event streams, one broadcast, the time until the last
// stream has its frame; and the server's resident memory per idle stream. With STUCK=1 one more
// stream never reads (its 1 MiB cap drops it once it is full; the others must not wait for it).
// The server runs in a child process (the message-push handlers behind a route that signs the
// stream in as user i, and one that queues a broadcast), the clients are plain sockets here.
// Usage: bench_push_fanout [CLIENTS=1000] [ROUNDS=20] [STUCK=0]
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

#include "api/control/message_push.h"
#include "api/meta.h"
#include "server/http_server.h"
#include "server/restart.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the resident size from the kernel's status text. The 6 skips the characters of "VmRSS:",
// and strtol passes over the blanks before the number. Returns -1 if the process or the line is
// missing.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the receive window is negotiated while the connection is made.
  // Zero keeps the system's default.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

// Opens the stream and reads up to its opening frame.
bool Open(int fd, int uid, bool wait) {
  std::string req = "GET /push?uid=" + std::to_string(uid) +
                    " HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  // The stream that never reads stops here, with its request sent and the reply left in the
  // socket.
  if (!wait) return true;
  std::string in;
  char buf[2048];
  // The opening frame may come in several pieces, so the text is collected until the end of its
  // JSON and the blank line after it. A closed or failed connection gives false.
  while (in.find("\"}\n\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs in the child and never returns. The engine and the server are created here, after the fork,
// because fork carries only the calling thread over to the child.
[[noreturn]] void RunServer(int listener) {
  std::freopen("/dev/null", "w", stdout);  // the console lines of the registry
  auto engine = std::make_shared<server::Engine>();
  engine->Handle("GET", "/push", [](server::Context& ctx) {
    auto u = std::make_shared<model::Users>();
    u->Id = std::atoll(ctx.Query("uid").c_str());
    // Stands in for the sign-in step: the user must be set before Unread, which takes the same
    // context.
    api::MetaOf(ctx).user = u;
    control::MessagePush.Unread(ctx);
  });
  engine->Handle("POST", "/send", [](server::Context& ctx) {
    model::MessagePush row;
    row.Title = "fan-out";
    // Send passes no size, so the broadcasts of this program carry 64 characters.
    row.Content = std::string(ctx.Query("size").empty() ? 64 : std::atoi(ctx.Query("size").c_str()), 'c');
    row.Scope = "broadcast";
    row.Scene = "other";
    control::MessagePush.SendBroadcast(row);
    ctx.String(200, "ok");
  });
  server::HttpServer srv(engine, nullptr);
  if (auto e = srv.Serve(listener); !e.ok()) {
    std::fprintf(stderr, "serve: %s\n", e.message().c_str());
    // Leaves without exit handlers or stream flushing, which belong to the parent's copy of the
    // state.
    std::_Exit(1);
  }
  for (;;) ::pause();  // ended by the parent's SIGKILL
}

void Send(int port) {
  int fd = Connect(port);
  // Asking the server to close lets the loop below read to the end of the connection without
  // parsing the reply.
  std::string req = "POST /send HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  bool stuck = argc > 3 && std::atoi(argv[3]) != 0;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Each stream takes a descriptor in both processes. The soft limit is raised to the hard one
  // before the fork, so the child inherits it.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto [listener, err] = server::Restart.CreateListener("127.0.0.1:0");
  if (!err.ok()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  // Port 0 lets the kernel choose a free port; getsockname tells which one.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  pid_t child = ::fork();
  // The socket already listens before the fork, so early connections wait in its queue until the
  // child serves them. The parent then closes its own copy.
  if (child == 0) RunServer(listener);
  ::close(listener);

  // The first streams also pay for what the server sets up once. The base is therefore taken after
  // 10 of them, and the cost per stream is computed from the rest.
  const int warm = std::min(10, clients);
  std::vector<int> fds;
  long base = 0;
  for (int i = 0; i < clients; ++i) {
    if (i == warm) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      base = RssKiB(child);
    }
    int fd = Connect(port);
    // User ids start at 1 and differ per stream, so client 0 signs in as user 1.
    if (fd < 0 || !Open(fd, i + 1, true)) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      ::kill(child, SIGKILL);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long full = RssKiB(child);
  int stuck_fd = -1;
  if (stuck) {
    // A small receive buffer makes the server's side fill up sooner. This stream opens after the
    // memory reading and is not watched by epoll, so it counts neither in the KiB figure nor in
    // done.
    stuck_fd = Connect(port, 4096);
    Open(stuck_fd, clients + 1, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < clients; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index, which finds both the socket in fds and the text in got.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> ms;
  std::vector<std::string> got(static_cast<size_t>(clients));
  char buf[65536];
  for (int r = 0; r < rounds; ++r) {
    // Drops the marker of the previous round; otherwise a stream would look as if it had already
    // heard this broadcast.
    for (auto& g : got) g.clear();
    int done = 0;
    // The clock starts before Send, so the time includes posting the broadcast and reading that
    // reply to its end.
    auto start = Clock::now();
    Send(port);
    std::vector<epoll_event> evs(256);
    while (done < clients) {
      // The 5 seconds limit one wait without any event, not the whole round.
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "round %d: %d of %d streams heard the broadcast\n", r, done, clients);
        ::kill(child, SIGKILL);
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        auto i = evs[k].data.u32;
        // One read per event is enough: epoll is level-triggered here and reports the socket again
        // while bytes remain.
        auto m = ::recv(fds[i], buf, sizeof buf, 0);
        if (m <= 0) continue;
        // The marker may be split over two reads, so the search covers the collected text.
        // Comparing before and after the append counts a stream once, even if more bytes follow in
        // the same round.
        bool before = got[i].find("\"type\":\"message\"}") != std::string::npos;
        got[i].append(buf, static_cast<size_t>(m));
        if (!before && got[i].find("\"type\":\"message\"}") != std::string::npos) ++done;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorted for the minimum, median and maximum. With 20 rounds the median is element 10, the upper
  // of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("streams %d%s, rounds %d\n", clients, stuck ? " and one that never reads" : "", rounds);
  std::printf("broadcast to the last stream: min %.2f ms, median %.2f ms, max %.2f ms\n", ms.front(),
              ms[ms.size() / 2], ms.back());
  // With 1000 clients the divisor is 990: a growth from 20000 to 29900 KiB would print 10.0 KiB
  // per stream.
  std::printf("server memory per idle stream: %.1f KiB (RSS %ld KiB with %d, %ld KiB with %d)\n",
              static_cast<double>(full - base) / (clients - warm), base, warm, full, clients);
  std::fflush(stdout);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (stuck_fd >= 0) ::close(stuck_fd);
  return 0;
}
