#pragma once
// The reply a handler chooses: a whole one, a stream, or a WebSocket upgrade.
#include <functional>
#include <memory>
#include <string>

#include "server/headers.h"

namespace server {

class Stream;
class WebSocket;

struct Response {
  int status = 200;
  Headers headers;       // the framing headers (Content-Length, Connection...) are the server's
  std::string body;
  bool written = false;  // a reply has been chosen
  std::shared_ptr<Stream> stream;  // set: a streamed reply; the body is ignored
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;  // set: the WebSocket is accepted
};

}  // namespace server
