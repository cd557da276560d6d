#pragma once
// The reply a handler chooses: a whole one, an open file, a stream, or a WebSocket upgrade.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/headers.h"

namespace server {

class Stream;
class Later;
class WebSocket;

// An open regular file sent as the whole body of a reply after the handler has returned. The
// connection reads it only as fast as the client takes it, so a large file never sits in memory
// whole. Owns the descriptor; `size` bytes from offset 0 are sent (the Content-Length), and a
// file that turns out shorter cuts the connection instead of sending a short body.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

struct Response {
  int status = 200;
  Headers headers;       // the framing headers (Content-Length, Connection...) are the server's
  std::string body;
  bool written = false;  // a reply has been chosen
  std::shared_ptr<Stream> stream;  // set: a streamed reply; the body is ignored
  std::shared_ptr<Later> later;    // set: the status and body come later (Later::Done)
  std::shared_ptr<FileBody> file;  // set: the body is this file; the body string is ignored
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;  // set: the WebSocket is accepted
  Headers upgrade_headers;  // the upgrade reply's own headers (no others go with it)
};

// What the code that registered a route tells the middlewares of its chain about it. The engine
// only carries it: the request's Context gets a copy when the route matches.
struct RouteMeta {
  std::string access;  // the API layer's access type of the route; "" when none was given
};

}  // namespace server
