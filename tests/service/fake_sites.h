/*
 * Runs a small HTTP server inside the test process. An accept thread gives each connection a
 * worker, which reads one request, records its text and path, answers by path and closes. mu_
 * guards the worker list and both records, while held_ is atomic because waiting workers read it
 * without the lock.
 */
#pragma once
// Small HTTP/1.1 sites on 127.0.0.1 for the tests of outgoing requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testfake {

// Port 0 lets the kernel choose a free port, which getsockname then reports. On failure the
// caller's port is left as it was.
inline int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Loopback sites: / (a JSON answer), /fast, /404, /slow (answers after 1 s unless the client left), /big (a page
// larger than a check reads), /redirect (to /fast), /hold (answers once Hold(false) is called, or the client left).
class FakeSites {
 public:
  FakeSites() {
    fd_ = Listen(port_);
    if (fd_ < 0) throw std::runtime_error("fake sites: bind failed");
    accept_ = std::thread([this] {
      for (;;) {
        // The destructor's shutdown makes this call fail, and that is how the thread leaves its
        // loop.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          Serve(this, c);
          ::close(c);
        });
      }
    });
  }
  ~FakeSites() {
    // Workers in /hold wait until this is false, so joining them first could hang.
    held_ = false;
    ::shutdown(fd_, SHUT_RDWR);
    // Once the accept thread has ended, workers_ can no longer grow, and the loop below may walk
    // it without the lock.
    accept_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  // The whole text of the latest request (head and body).
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // While on, /hold keeps its clients waiting.
  void Hold(bool on) { held_ = on; }
  // How many requests for `path` came in.
  int Hits(std::string_view path) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Whole targets are compared, query included: a request for /fast?x=1 is no hit for /fast.
    for (const auto& p : paths_) n += p == path;
    return n;
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static void Send(int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  static void Serve(FakeSites* self, int c) {
    std::string buf;
    char tmp[2048];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t head = buf.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    auto cl = buf.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) {
      auto v = buf.substr(cl + 16, buf.find("\r\n", cl) - cl - 16);
      std::from_chars(v.data(), v.data() + v.size(), length);
    }
    while (buf.size() < head + length) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    {
      // The request is recorded before the reply goes out, so a client that has its answer will
      // find the request in Last and Hits.
      std::lock_guard lock(self->mu_);
      self->last_ = buf;
    }
    auto sp = buf.find(' ');
    // Takes the text between the first two spaces: "GET /fast HTTP/1.1" gives /fast.
    std::string path = buf.substr(sp + 1, buf.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(self->mu_);
      self->paths_.push_back(path);
    }
    auto reply = [&](int status, const std::string& body, const std::string& extra = "") {
      Send(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    };
    if (path == "/fast") return reply(200, "<html>hi</html>");
    if (path == "/404") return reply(404, "gone");
    if (path == "/big") return reply(200, std::string(64 * 1024, 'x'));
    if (path == "/redirect") return reply(302, "", "Location: /fast\r\n");
    if (path == "/loop") return reply(302, "", "Location: /loop\r\n");
    if (path == "/slow") {
      // The poll wakes on a close as well as on data. The reply is sent in either case, and
      // MSG_NOSIGNAL in Send keeps a departed client from raising SIGPIPE.
      pollfd p{c, POLLIN, 0};
      ::poll(&p, 1, 1000);
      return reply(200, "late");
    }
    if (path == "/hold") {
      while (self->held_) {
        // Short rounds of 20 ms let the worker notice a release soon. Further data from the client
        // would also end the wait without a reply.
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) != 0) return;  // the client left
      }
      return reply(200, "released");
    }
    if (path == "/" || path.starts_with("/?")) return reply(200, R"({"ok":true})");
    reply(500, "no route");
  }

  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::string last_;
  std::vector<std::string> paths_;
  std::atomic<bool> held_{false};
};

}  // namespace testfake
