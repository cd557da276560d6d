#pragma once
// In-site messages pushed to signed-in users while they have the site open: a page opens an
// event stream on `unread`, the registry keeps each open stream under its user, and one
// dispatcher writes queued events (broadcasts, unicasts, multicasts) into the registered
// streams. Messages are not stored: who has no stream open misses them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/base.h"
#include "model/message_push.h"
#include "server/stream.h"

namespace control {

// Body of broadcast.
struct MessagePushGlobal {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  static const utils::Record& Describe();
};

// Whether the sign-in a stream was opened with still holds; none: the stream is not checked.
using SignedInCheck = std::function<bool()>;

struct SSEConn {
  std::string UUID;
  std::shared_ptr<server::Stream> Conn;
  SignedInCheck SignedIn;
};
struct MessagePushClient {
  int64_t Uid = 0;
  std::vector<SSEConn> SSE;  // never empty: the entry goes with its last stream
};
struct PushEvent {
  std::string Kind;  // "unicast", "multicast" or "broadcast"
  std::vector<int64_t> Uids;
  std::shared_ptr<const model::MessagePush> Row;  // broadcasts
  std::string Message;                            // unicasts and multicasts
};

class MessagePushClass final : public api::API, public api::BaseClass {
 public:
  static constexpr size_t kQueueSize = 1024;

  ~MessagePushClass() override;
  api::Routes GenRoute() const override;
  void Unread(server::Context& ctx) const;
  void Broadcast(server::Context& ctx) const;

  // The first call starts the dispatcher; later calls do nothing.
  void StartDispatcher() const;

  void AddClient(int64_t uid, const std::string& uuid, std::shared_ptr<server::Stream> conn,
                 SignedInCheck signed_in = {}) const;
  void RemoveClient(int64_t uid, const std::string& uuid) const;
  void RemoveClientByUUID(const std::string& uuid) const;
  // Writes one frame into each matching registered stream whose sign-in still holds; a stream
  // whose sign-in has ended gets nothing and is closed, and it and a stream whose write fails
  // are removed once the writing is done. The checks and writes run outside the registry lock.
  void DispatchBroadcast(const model::MessagePush& row) const;
  void DispatchUnicast(int64_t uid, const std::string& text) const;
  void DispatchMulticast(const std::vector<int64_t>& uids, const std::string& text) const;

  // Entry points for other parts of the system: queue an event. When the queue is full the
  // oldest queued event is dropped.
  void SendBroadcast(const model::MessagePush& row) const;
  void SendUnicast(int64_t uid, const std::string& text) const;
  void SendMulticast(const std::vector<int64_t>& uids, const std::string& text) const;

  // For tests and the dispatcher: the registry as (user, stream ids), in order.
  std::vector<std::pair<int64_t, std::vector<std::string>>> Registry() const;
  size_t Queued() const;
  // Queues `e`, waiting while the queue is full (broadcast) or dropping the oldest (Send*).
  void Push(PushEvent e, bool wait) const;
  // Stops taking events (tests); the dispatcher then leaves the queue alone.
  void PauseDispatcher(bool paused) const;

 private:
  void Dispatch(PushEvent e) const;
  void Run() const;
  void RemoveMarked(const std::vector<std::pair<int64_t, std::string>>& failed) const;
  struct Target {
    int64_t uid;
    SSEConn conn;
  };
  // The registered streams of the users `pick` selects, copied under the lock.
  std::vector<Target> Targets(const std::function<bool(int64_t)>& pick) const;
  // Writes frame(target) into each target as the dispatch functions say.
  void Deliver(const std::vector<Target>& targets, const std::function<std::string(const Target&)>& frame) const;

  mutable std::shared_mutex Mutex;
  mutable std::vector<MessagePushClient> Clients;  // GUARDED_BY(Mutex)

  mutable std::mutex q_mu_;
  mutable std::condition_variable q_put_, q_take_;
  mutable std::deque<PushEvent> pushCh;  // GUARDED_BY(q_mu_)
  mutable bool stop_ = false;            // GUARDED_BY(q_mu_)
  mutable bool paused_ = false;          // GUARDED_BY(q_mu_)
  mutable std::once_flag once;
  mutable std::thread dispatcher_;
};
inline const MessagePushClass MessagePush;

}  // namespace control
