/*
 * Socket helpers that come together in Exchange: connect to the port, send the request, read until
 * the reply is complete, then close. Connect and ReadUntil can also be used singly, and then the
 * caller owns the descriptor and has to close it.
 */
#pragma once
// A blocking loopback client for tests that need exact bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testnet {

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only a part, and the rest goes out in the next round. MSG_NOSIGNAL turns a
    // closed peer into a false return instead of a SIGPIPE that would end the test.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `enough` says the reply is complete, or the time is up.
template <class Enough>
std::string ReadUntil(int fd, Enough enough, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!enough(out)) {
    // One deadline covers all rounds, so a peer that drips single bytes cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One complete HTTP/1.1 reply with a Content-Length (or up to the close).
inline bool CompleteReply(const std::string& s) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  if (s.compare(8, 5, " 204 ") == 0 || s.compare(8, 5, " 304 ") == 0) return true;  // no body
  auto cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return false;
  // 16 is the length of "Content-Length: ". With the blank line found at 40 and a length of 2, the
  // reply is complete at 46 bytes.
  size_t len = std::stoul(s.substr(cl + 16, s.find("\r\n", cl) - cl - 16));
  return s.size() >= end + 4 + len;
}

inline std::string Exchange(int port, std::string_view request,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  // Whatever has arrived by the limit is returned, so a reply that was cut short is not told apart
  // here.
  auto out = ReadUntil(fd, CompleteReply, limit);
  ::close(fd);
  return out;
}

inline std::string Body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace testnet
