/*
 * Keeps a registry of open event streams grouped by user and writes queued messages into them.
 * AddClient registers a stream; the Send functions queue an event and return, and the dispatcher
 * hands it to the function for its kind. That function copies the matching streams under mu_,
 * writes to them with the lock released, and then takes the lock again to remove those that
 * failed. A slow stream can therefore hold up the dispatcher, but not the registry.
 */
#include "service/message_push.h"

#include <cstdio>
#include <unordered_set>

#include "core/clock.h"
#include "core/log.h"
#include "utils/record.h"

namespace service {

// The whole line is built first and goes out in one fwrite, so lines from several threads do not
// mix. The flush makes it appear at once even when the output is a pipe.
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

MessagePushClass::MessagePushClass()
    : queue_({.name = utils::thread_names::kMessagePush,
              .capacity = kQueueSize,
              .when_full = utils::SerialQueue<PushEvent>::WhenFull::kDropOldest,
              .at_stop = utils::SerialQueue<PushEvent>::AtStop::kDiscard},
             [this](PushEvent& e) { Dispatch(std::move(e)); }) {}

// ---- registry ----

void MessagePushClass::AddClient(int64_t uid, const std::string& uuid, std::shared_ptr<server::Stream> conn,
                                 SignedInCheck signed_in) {
  utils::WriterLock lk(mu_);
  PushConsole({"添加连接 UID:", std::to_string(uid), "UUID:", uuid});
  // A user's further streams join the existing entry, so each uid has one entry; the removal
  // functions and Registry rely on that. The uuids should differ, since removal erases each match.
  for (auto& c : clients_)
    if (c.Uid == uid) {
      c.SSE.push_back({uuid, std::move(conn), std::move(signed_in)});
      return;
    }
  clients_.push_back({uid, {{uuid, std::move(conn), std::move(signed_in)}}});
  PushConsole({"当前在线用户数:", std::to_string(clients_.size())});
}

void MessagePushClass::RemoveClient(int64_t uid, const std::string& uuid) {
  utils::WriterLock lk(mu_);
  PushConsole({"写入失败，移除该连接: UID:", std::to_string(uid), "UUID:", uuid});
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->Uid != uid) continue;
    std::erase_if(it->SSE, [&](const SSEConn& s) { return s.UUID == uuid; });
    // The erase makes `it` invalid, so the loop must not go on; with one entry per uid there is
    // nothing further to find.
    if (it->SSE.empty()) clients_.erase(it);
    return;
  }
}

void MessagePushClass::RemoveClientByUUID(const std::string& uuid) {
  utils::WriterLock lk(mu_);
  PushConsole({"移除连接 UUID:", uuid});
  for (auto& c : clients_) std::erase_if(c.SSE, [&](const SSEConn& s) { return s.UUID == uuid; });
  // Users left without a stream go in a second step, because the loop above only shortens their
  // lists.
  std::erase_if(clients_, [](const MessagePushClient& c) { return c.SSE.empty(); });
  PushConsole({"连接移除完成 UUID:", uuid});
}

std::vector<std::pair<int64_t, std::vector<std::string>>> MessagePushClass::Registry() const {
  utils::ReaderLock lk(mu_);
  std::vector<std::pair<int64_t, std::vector<std::string>>> out;
  for (const auto& c : clients_) {
    out.push_back({c.Uid, {}});
    for (const auto& s : c.SSE) out.back().second.push_back(s.UUID);
  }
  return out;
}

// ---- dispatch ----

void MessagePushClass::RemoveMarked(const std::vector<std::pair<int64_t, std::string>>& failed) {
  for (const auto& [uid, uuid] : failed) RemoveClient(uid, uuid);
}

// Copying shares ownership of each stream, so one removed during delivery stays alive until its
// write is over. `pick` runs under the read lock and must not call anything that changes the
// registry.
std::vector<MessagePushClass::Target> MessagePushClass::Targets(const std::function<bool(int64_t)>& pick) const {
  std::vector<Target> out;
  utils::ReaderLock lk(mu_);
  for (const auto& c : clients_)
    if (pick(c.Uid))
      for (const auto& s : c.SSE) out.push_back({c.Uid, s});
  return out;
}

// The frame is built per target, which lets a broadcast name its receiver. Failures are collected
// and removed at the end, as RemoveClient takes the write lock itself. A stream registered after
// the targets were copied misses this message.
void MessagePushClass::Deliver(const std::vector<Target>& targets,
                               const std::function<std::string(const Target&)>& frame) {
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

void MessagePushClass::DispatchBroadcast(const model::MessagePush& row) {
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
    return server::EventFrame("broadcast", utils::Json.Encode(utils::Value(std::move(o))));
  });
}

void MessagePushClass::DispatchUnicast(int64_t uid, const std::string& text) {
  std::string frame = server::EventFrame("unicast", text);
  Deliver(Targets([uid](int64_t u) { return u == uid; }), [&frame](const Target&) { return frame; });
}

void MessagePushClass::DispatchMulticast(const std::vector<int64_t>& uids, const std::string& text) {
  // Targets walks the registry and not this list, so a user named twice still gets one frame per
  // stream; the set makes each lookup quick.
  std::unordered_set<int64_t> set(uids.begin(), uids.end());
  std::string frame = server::EventFrame("multicast", text);
  Deliver(Targets([&set](int64_t u) { return set.contains(u); }), [&frame](const Target&) { return frame; });
}

// An event of an unknown kind, or one without its users or row, is dropped without a word. A
// standard exception is logged here, and the dispatcher goes on to the next event.
void MessagePushClass::Dispatch(PushEvent e) {
  try {
    if (e.Kind == "unicast" && !e.Uids.empty()) DispatchUnicast(e.Uids.front(), e.Message);
    else if (e.Kind == "broadcast" && e.Row) DispatchBroadcast(*e.Row);
    else if (e.Kind == "multicast" && !e.Uids.empty()) DispatchMulticast(e.Uids, e.Message);
  } catch (const std::exception& ex) {
    core::Log.Error({{"error", ex.what()}}, "消息推送失败");
  }
}

// ---- queue ----

void MessagePushClass::StartDispatcher() { queue_.Start(); }

void MessagePushClass::Push(PushEvent e, bool wait) {
  if (wait) queue_.Push(std::move(e));
  else queue_.Offer(std::move(e));
}

size_t MessagePushClass::Queued() const { return queue_.Size(); }

void MessagePushClass::PauseDispatcher(bool paused) { queue_.Pause(paused); }

void MessagePushClass::SendBroadcast(const model::MessagePush& row) {
  // Starting here lets callers send without any set-up call. The row is copied into the event,
  // since the caller's may be gone before the dispatcher reads it.
  StartDispatcher();
  Push({"broadcast", {}, std::make_shared<const model::MessagePush>(row), {}}, false);
}
void MessagePushClass::SendUnicast(int64_t uid, const std::string& text) {
  StartDispatcher();
  Push({"unicast", {uid}, nullptr, text}, false);
}
void MessagePushClass::SendMulticast(const std::vector<int64_t>& uids, const std::string& text) {
  StartDispatcher();
  Push({"multicast", uids, nullptr, text}, false);
}

}  // namespace service
