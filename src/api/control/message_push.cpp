#include "api/control/message_push.h"

#include <cstdio>
#include <unordered_set>

#include "api/checks.h"
#include "api/event_stream.h"
#include "api/resource.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/params.h"
#include "server/core_request.h"
#include "utils/record.h"
#include "utils/thread_pool.h"

namespace control {

namespace {

// Diagnostic lines on standard output (not log records): the items joined by one space.
void PushConsole(std::initializer_list<std::string> items) {
  std::string line;
  for (const auto& i : items) {
    if (!line.empty()) line += ' ';
    line += i;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const utils::Record& MessagePushGlobal::Describe() {
  static const auto r = utils::Record::Make<MessagePushGlobal>("MessagePushGlobal",
      UTILS_FIELD(MessagePushGlobal, Id).Json("id"),
      UTILS_FIELD(MessagePushGlobal, Title).Json("title").Validate("required,max=256"),
      UTILS_FIELD(MessagePushGlobal, Content).Json("content").Validate("required"));
  return r;
}

MessagePushClass::~MessagePushClass() {
  {
    std::lock_guard lk(q_mu_);
    stop_ = true;
  }
  q_take_.notify_all();
  q_put_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
}

api::Routes MessagePushClass::GenRoute() const {
  StartDispatcher();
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

// ---- registry ----

void MessagePushClass::AddClient(int64_t uid, const std::string& uuid, std::shared_ptr<server::Stream> conn,
                                 SignedInCheck signed_in) const {
  std::unique_lock lk(Mutex);
  PushConsole({"添加连接 UID:", std::to_string(uid), "UUID:", uuid});
  for (auto& c : Clients)
    if (c.Uid == uid) {
      c.SSE.push_back({uuid, std::move(conn), std::move(signed_in)});
      return;
    }
  Clients.push_back({uid, {{uuid, std::move(conn), std::move(signed_in)}}});
  PushConsole({"当前在线用户数:", std::to_string(Clients.size())});
}

void MessagePushClass::RemoveClient(int64_t uid, const std::string& uuid) const {
  std::unique_lock lk(Mutex);
  PushConsole({"写入失败，移除该连接: UID:", std::to_string(uid), "UUID:", uuid});
  for (auto it = Clients.begin(); it != Clients.end(); ++it) {
    if (it->Uid != uid) continue;
    std::erase_if(it->SSE, [&](const SSEConn& s) { return s.UUID == uuid; });
    if (it->SSE.empty()) Clients.erase(it);
    return;
  }
}

void MessagePushClass::RemoveClientByUUID(const std::string& uuid) const {
  std::unique_lock lk(Mutex);
  PushConsole({"移除连接 UUID:", uuid});
  for (auto& c : Clients) std::erase_if(c.SSE, [&](const SSEConn& s) { return s.UUID == uuid; });
  std::erase_if(Clients, [](const MessagePushClient& c) { return c.SSE.empty(); });
  PushConsole({"连接移除完成 UUID:", uuid});
}

std::vector<std::pair<int64_t, std::vector<std::string>>> MessagePushClass::Registry() const {
  std::shared_lock lk(Mutex);
  std::vector<std::pair<int64_t, std::vector<std::string>>> out;
  for (const auto& c : Clients) {
    out.push_back({c.Uid, {}});
    for (const auto& s : c.SSE) out.back().second.push_back(s.UUID);
  }
  return out;
}

// ---- dispatch ----

void MessagePushClass::RemoveMarked(const std::vector<std::pair<int64_t, std::string>>& failed) const {
  for (const auto& [uid, uuid] : failed) RemoveClient(uid, uuid);
}

std::vector<MessagePushClass::Target> MessagePushClass::Targets(const std::function<bool(int64_t)>& pick) const {
  std::vector<Target> out;
  std::shared_lock lk(Mutex);
  for (const auto& c : Clients)
    if (pick(c.Uid))
      for (const auto& s : c.SSE) out.push_back({c.Uid, s});
  return out;
}

void MessagePushClass::Deliver(const std::vector<Target>& targets,
                               const std::function<std::string(const Target&)>& frame) const {
  std::vector<std::pair<int64_t, std::string>> failed;
  for (const auto& t : targets) {
    // A stream outlives the request that opened it: its sign-in may have ended since (a
    // sign-out, a ban, a new password, in any process).
    if (t.conn.SignedIn && !t.conn.SignedIn()) {
      t.conn.Conn->Close();
      failed.emplace_back(t.uid, t.conn.UUID);
      continue;
    }
    if (!t.conn.Conn->Write(frame(t))) failed.emplace_back(t.uid, t.conn.UUID);
  }
  RemoveMarked(failed);
}

void MessagePushClass::DispatchBroadcast(const model::MessagePush& row) const {
  Deliver(Targets([](int64_t) { return true; }), [&row](const Target& t) {
    boost::json::object o;
    o["content"] = row.Content;
    o["id"] = row.Id;
    o["recvId"] = t.conn.UUID;
    o["scene"] = row.Scene;
    o["scope"] = "broadcast";
    o["time"] = core::NowUnix();
    o["title"] = row.Title;
    o["type"] = "message";
    return api::Frame("broadcast", utils::Json.Encode(utils::Value(std::move(o))));
  });
}

void MessagePushClass::DispatchUnicast(int64_t uid, const std::string& text) const {
  std::string frame = api::Frame("unicast", text);
  Deliver(Targets([uid](int64_t u) { return u == uid; }), [&frame](const Target&) { return frame; });
}

void MessagePushClass::DispatchMulticast(const std::vector<int64_t>& uids, const std::string& text) const {
  std::unordered_set<int64_t> set(uids.begin(), uids.end());
  std::string frame = api::Frame("multicast", text);
  Deliver(Targets([&set](int64_t u) { return set.contains(u); }), [&frame](const Target&) { return frame; });
}

void MessagePushClass::Dispatch(PushEvent e) const {
  if (e.Kind == "unicast" && !e.Uids.empty()) DispatchUnicast(e.Uids.front(), e.Message);
  else if (e.Kind == "broadcast" && e.Row) DispatchBroadcast(*e.Row);
  else if (e.Kind == "multicast" && !e.Uids.empty()) DispatchMulticast(e.Uids, e.Message);
}

// ---- queue ----

void MessagePushClass::StartDispatcher() const {
  std::call_once(once, [this] { dispatcher_ = std::thread([this] { Run(); }); });
}

void MessagePushClass::Run() const {
  while (true) {
    PushEvent e;
    {
      std::unique_lock lk(q_mu_);
      q_take_.wait(lk, [this] { return stop_ || (!paused_ && !pushCh.empty()); });
      if (stop_) return;
      e = std::move(pushCh.front());
      pushCh.pop_front();
    }
    q_put_.notify_one();
    try {
      Dispatch(std::move(e));
    } catch (const std::exception& ex) {
      core::Log.Error({{"error", ex.what()}}, "消息推送失败");
    }
  }
}

void MessagePushClass::Push(PushEvent e, bool wait) const {
  {
    std::unique_lock lk(q_mu_);
    if (wait) {
      utils::Blocking waiting;  // on the dispatcher
      q_put_.wait(lk, [this] { return stop_ || pushCh.size() < kQueueSize; });
      if (stop_) return;
    } else if (pushCh.size() >= kQueueSize) {
      pushCh.pop_front();  // the oldest goes, so the newest gets through
    }
    pushCh.push_back(std::move(e));
  }
  q_take_.notify_one();
}

size_t MessagePushClass::Queued() const {
  std::lock_guard lk(q_mu_);
  return pushCh.size();
}

void MessagePushClass::PauseDispatcher(bool paused) const {
  {
    std::lock_guard lk(q_mu_);
    paused_ = paused;
  }
  q_take_.notify_all();
}

void MessagePushClass::SendBroadcast(const model::MessagePush& row) const {
  StartDispatcher();
  Push({"broadcast", {}, std::make_shared<const model::MessagePush>(row), {}}, false);
}
void MessagePushClass::SendUnicast(int64_t uid, const std::string& text) const {
  StartDispatcher();
  Push({"unicast", {uid}, nullptr, text}, false);
}
void MessagePushClass::SendMulticast(const std::vector<int64_t>& uids, const std::string& text) const {
  StartDispatcher();
  Push({"multicast", uids, nullptr, text}, false);
}

// ---- handlers ----

void MessagePushClass::Unread(server::Context& ctx) const {
  if (!api::WantsStream(ctx)) return api::Json(ctx, nullptr, "OK！", 200);
  auto [stream, id] = api::OpenStream(ctx, "UUID");
  int64_t uid = api::User(ctx).Id;
  // the stream keeps the token and client it was opened with, and checks them as the sign-in
  // check of every request would
  SignedInCheck signed_in = [token = api::Func.GetToken(ctx), client = ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip] {
    return api::StillSignedIn(token, client);
  };
  if (uid > 0) AddClient(uid, id, stream, signed_in);
  std::string open = "event: connected\ndata: {\"status\":\"connected\",\"uuid\":\"" + id + "\"}\n\n";
  if (!stream->Write(open)) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始消息失败"}}, "发送初始消息失败");
    if (uid > 0) RemoveClient(uid, id);
    stream->Close();
    return;
  }
  // the heartbeat's check ends a stream that has no delivery to make
  api::StreamDriver::Get().Add({stream, api::kHeartbeatEvery, signed_in, [this, uid, id = id](bool gone) {
                                  if (gone) {
                                    PushConsole({"客户端手动断开连接", id});
                                    RemoveClientByUUID(id);
                                  }
                                  if (uid > 0) RemoveClient(uid, id);
                                }});
}

void MessagePushClass::Broadcast(server::Context& ctx) const {
  MessagePushGlobal in;
  if (!api::Bound(ctx, in)) return;
  auto row = std::make_shared<model::MessagePush>();
  row->Title = in.Title;
  row->Content = in.Content;
  row->Scope = "broadcast";
  row->Scene = "other";
  StartDispatcher();
  Push({"broadcast", {}, row, {}}, true);
  boost::json::object data;
  data["id"] = row->Id;
  api::Json(ctx, utils::Value(std::move(data)), "推送成功！", 200);
}

}  // namespace control
