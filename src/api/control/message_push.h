#pragma once
// The routes of in-site messages: a page opens an event stream on `unread`, which the message
// push service (service/message_push.h) registers under its user; `broadcast` queues a message
// for every open stream.
#include <cstdint>
#include <string>

#include "api/base.h"

namespace control {

// Body of broadcast.
struct MessagePushGlobal {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  static const utils::Record& Describe();
};

class MessagePushClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  void Unread(server::Context& ctx) const;
  void Broadcast(server::Context& ctx) const;
};
inline const MessagePushClass MessagePush;

}  // namespace control
