#pragma once
// In-site messages pushed to signed-in users while they have the site open: a page opens an
// event stream on `unread`, the registry keeps each open stream under its user, and one
// dispatcher writes queued events (broadcasts, unicasts, multicasts) into the registered
// streams. Messages are not stored: who has no stream open misses them.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "model/message_push.h"
#include "server/stream.h"
#include "utils/mutex.h"
#include "utils/serial_queue.h"

namespace service {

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

// Diagnostic lines on standard output (not log records): the items joined by one space.
void PushConsole(std::initializer_list<std::string> items);

class MessagePushClass {
 public:
  static constexpr size_t kQueueSize = 1024;

  MessagePushClass();
  MessagePushClass(const MessagePushClass&) = delete;
  MessagePushClass& operator=(const MessagePushClass&) = delete;

  // The first call starts the dispatcher; later calls do nothing.
  void StartDispatcher();

  void AddClient(int64_t uid, const std::string& uuid, std::shared_ptr<server::Stream> conn,
                 SignedInCheck signed_in = {});
  void RemoveClient(int64_t uid, const std::string& uuid);
  void RemoveClientByUUID(const std::string& uuid);
  // Writes one frame into each matching registered stream whose sign-in still holds; a stream
  // whose sign-in has ended gets nothing and is closed, and it and a stream whose write fails
  // are removed once the writing is done. The checks and writes run outside the registry lock.
  void DispatchBroadcast(const model::MessagePush& row);
  void DispatchUnicast(int64_t uid, const std::string& text);
  void DispatchMulticast(const std::vector<int64_t>& uids, const std::string& text);

  // Entry points for other parts of the system: queue an event. When the queue is full the
  // oldest queued event is dropped.
  void SendBroadcast(const model::MessagePush& row);
  void SendUnicast(int64_t uid, const std::string& text);
  void SendMulticast(const std::vector<int64_t>& uids, const std::string& text);

  // For tests and the dispatcher: the registry as (user, stream ids), in order.
  std::vector<std::pair<int64_t, std::vector<std::string>>> Registry() const;
  size_t Queued() const;
  // Queues `e`, waiting while the queue is full (broadcast) or dropping the oldest (Send*).
  void Push(PushEvent e, bool wait);
  // Stops taking events (tests); the dispatcher then leaves the queue alone.
  void PauseDispatcher(bool paused);

 private:
  void Dispatch(PushEvent e);
  void RemoveMarked(const std::vector<std::pair<int64_t, std::string>>& failed);
  struct Target {
    int64_t uid;
    SSEConn conn;
  };
  // The registered streams of the users `pick` selects, copied under the lock.
  std::vector<Target> Targets(const std::function<bool(int64_t)>& pick) const;
  // Writes frame(target) into each target as the dispatch functions say.
  void Deliver(const std::vector<Target>& targets, const std::function<std::string(const Target&)>& frame);

  mutable utils::SharedMutex mu_;
  std::vector<MessagePushClient> clients_ GUARDED_BY(mu_);
  // last: the dispatcher stops (dropping what is queued) before the registry goes
  utils::SerialQueue<PushEvent> queue_;
};
inline MessagePushClass MessagePush;

}  // namespace service
