/*
 * Opens event streams for users and queues broadcasts to them through the push service. Unread
 * registers the stream with the service, greets the client, then hands the stream to the driver,
 * whose closing callback takes the registration back. Broadcast only builds a message and pushes
 * it.
 */
#include "api/control/message_push.h"

#include "api/checks.h"
#include "api/event_stream.h"
#include "api/resource.h"
#include "core/log.h"
#include "core/params.h"
#include "server/core_request.h"
#include "service/message_push.h"
#include "utils/record.h"

namespace control {

const utils::Record& MessagePushGlobal::Describe() {
  static const auto r = utils::Record::Make<MessagePushGlobal>("MessagePushGlobal",
      UTILS_FIELD(MessagePushGlobal, Id),
      UTILS_FIELD(MessagePushGlobal, Title).Validate("required,max=256"),
      UTILS_FIELD(MessagePushGlobal, Content).Validate("required"));
  return r;
}

api::Routes MessagePushClass::GenRoute() const {
  // Building the routes also starts the dispatcher; Broadcast asks for it again before it pushes.
  service::MessagePush.StartDispatcher();
  return {"message-push",
          "站内信 API",
          {
              {.verb = "GET", .key = "unread", .name = "查询未读消息", .access = api::kLogin,
               .handler = [this](server::Context& c) { Unread(c); }},
              {.verb = "POST", .key = "broadcast", .name = "广播消息（全员推送）", .access = api::kGranted,
               .handler = [this](server::Context& c) { Broadcast(c); }},
          },
          {}};
}

// ---- handlers ----

void MessagePushClass::Unread(server::Context& ctx) const {
  // A request that does not ask for a stream gets an empty 200 and is never registered.
  if (!api::WantsStream(ctx)) return api::Json(ctx, nullptr, "OK！", 200);
  auto [stream, id] = api::OpenStream(ctx, "UUID");
  int64_t uid = api::User(ctx).Id;
  // the stream keeps the token and client it was opened with, and checks them as the sign-in
  // check of every request would
  service::SignedInCheck signed_in = [token = api::Func.GetToken(ctx), client = ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip] {
    // Works on the captured copies and not on ctx, because the check is still called after this
    // handler has returned.
    return api::StillSignedIn(token, client);
  };
  // The id ties the registration to this stream, so one user can have several open. A stream
  // without a user is not registered but still gets the greeting and the heartbeat.
  if (uid > 0) service::MessagePush.AddClient(uid, id, stream, signed_in);
  // The blank line at the end closes the event; a browser delivers nothing before it.
  std::string open = "event: connected\ndata: {\"status\":\"connected\",\"uuid\":\"" + id + "\"}\n\n";
  if (!stream->Write(open)) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始消息失败"}}, "发送初始消息失败");
    // The driver does not have the stream yet, so its callback cannot clean up: the registration
    // and the stream must be ended here.
    if (uid > 0) service::MessagePush.RemoveClient(uid, id);
    stream->Close();
    return;
  }
  // the heartbeat's check ends a stream that has no delivery to make
  api::StreamDriver::Get().Add({stream, api::kHeartbeatEvery, signed_in, [uid, id = id](bool gone) {
                                  // The removal under the user happens for either value of `gone`;
                                  // only the console note and the removal by UUID depend on it.
                                  if (gone) {
                                    service::PushConsole({"客户端手动断开连接", id});
                                    service::MessagePush.RemoveClientByUUID(id);
                                  }
                                  if (uid > 0) service::MessagePush.RemoveClient(uid, id);
                                }});
}

void MessagePushClass::Broadcast(server::Context& ctx) const {
  MessagePushGlobal in;
  if (!api::Bound(ctx, in)) return;
  // Shared ownership lets the queued push keep the row after this handler returns.
  auto row = std::make_shared<model::MessagePush>();
  row->Title = in.Title;
  row->Content = in.Content;
  row->Scope = "broadcast";
  row->Scene = "other";
  service::MessagePush.StartDispatcher();
  service::MessagePush.Push({"broadcast", {}, row, {}}, true);
  boost::json::object data;
  // Nothing in this handler sets the id, so it is read after Push and not before.
  data["id"] = row->Id;
  api::Json(ctx, utils::Value(std::move(data)), "推送成功！", 200);
}

}  // namespace control
