/*
 * A background thread accepts a connection, reads one request from it, stores a copy, calls the
 * handler and writes back the reply before accepting the next. The handler therefore runs on that
 * thread, while the test thread reads the stored copies through a mutex. Destruction stops the
 * accept loop and joins the thread, so whatever the handler captures must outlive the peer.
 */
#pragma once
// A programmable HTTP/1.1 peer on 127.0.0.1 for the object-store and sign-in tests: every
// request is parsed, recorded and answered by the test's handler, one connection at a time.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/fake_sites.h"

namespace testfake {

struct Request {
  std::string Method, Target, Path, Query;      // Path percent-decoded
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
  // The decoded value of one query item; `found` tells whether it was there.
  std::string Param(const std::string& key, bool* found = nullptr) const;
};

struct Reply {
  int Status = 200;
  std::string Body{};
  std::string Headers{};  // extra header lines, each ending in \r\n
  bool Drop = false;      // close the connection without answering
};

// An escape needs two hex digits after the percent sign; a cut-off or malformed one is copied
// through literally, so "%41%zz" gives "A%zz".
inline std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

inline std::string Request::Param(const std::string& key, bool* found) const {
  if (found) *found = false;
  size_t start = 0;
  // Items are split on the raw text and decoded afterwards, so an encoded %26 inside a value does
  // not end the item. With duplicates the first match wins. The last item sets start to size + 1,
  // which ends the loop.
  while (start <= Query.size() && !Query.empty()) {
    size_t end = Query.find('&', start);
    if (end == std::string::npos) end = Query.size();
    std::string item = Query.substr(start, end - start);
    auto eq = item.find('=');
    if (PercentDecode(item.substr(0, eq), true) == key) {
      if (found) *found = true;
      return eq == std::string::npos ? std::string() : PercentDecode(item.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return {};
}

class FakePeer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit FakePeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = Listen(port_);
    if (fd_ < 0) throw std::runtime_error("fake peer: bind failed");
    // Started last, once the socket is listening and all members are constructed, since the loop
    // uses them at once.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        Serve(c);
        ::close(c);
      }
    });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the loop. The descriptor is closed
    // only after the join, so the thread can't call accept4 on a reused number.
    thread_.join();
    ::close(fd_);
  }
  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t head_end = buf.find("\r\n\r\n");
    Request rq;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    rq.Method = line.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from index 4 give
    // "/a?b=1".
    rq.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = rq.Target.find('?');
    rq.Path = PercentDecode(rq.Target.substr(0, q), false);
    if (q != std::string::npos) rq.Query = rq.Target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The head was cut before its final \r\n, so the last header line has no terminator of its
      // own.
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = colon + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        rq.Headers[name] = h.substr(v);
      }
      pos = e + 2;
    }
    size_t length = 0;
    auto cl = rq.Header("content-length");
    // A missing or non-numeric length leaves 0, and no further body is awaited.
    std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // The reads above may already have pulled in part of the body.
    rq.Body = buf.substr(head_end + 4);
    while (rq.Body.size() < length) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      rq.Body.append(tmp, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so dropped requests are listed too; the lock is released
      // first, so a handler may call Requests().
      requests_.push_back(rq);
    }
    Reply r = handler_(rq);
    if (r.Drop) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(r.Body.size()) + "\r\n" + r.Headers + "\r\n";
    // A HEAD reply still announces the body's length but omits the bytes.
    if (rq.Method != "HEAD") out += r.Body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace testfake
