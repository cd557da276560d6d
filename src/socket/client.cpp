/*
 * Carries frames between a connection and its hub. Messages read and the end of the connection
 * arrive as callbacks set in Start and become events in the SocketIO queue; outgoing frames enter
 * a bounded deque through Offer. One message at a time is with the connection: writing_ is set
 * when a batch is taken and cleared by Drained, which sends the next batch or carries out a close
 * that CloseSend put off.
 */
#include "socket/client.h"

#include "server/websocket.h"

namespace ws {

SocketIO::SocketIO(std::string_view name, std::function<void(Event&)> handle)
    : events_({.name = name}, std::move(handle)) {}

void SocketIO::Connect(std::shared_ptr<Client> c) { events_.Push({Kind::Connect, std::move(c), {}, {}}); }
void SocketIO::Notice(std::shared_ptr<Client> c, types::Request frame, std::function<void()> taken) {
  events_.Push({Kind::Notice, std::move(c), std::move(frame), std::move(taken)});
}
void SocketIO::Close(std::shared_ptr<Client> c) { events_.Push({Kind::Close, std::move(c), {}, {}}); }
void SocketIO::Start() { events_.Start(); }
void SocketIO::Stop() { events_.Stop(); }

Client::Client(int64_t uid, std::string uuid, SocketIO* io, std::shared_ptr<server::WebSocket> conn,
               types::Response connect, size_t send_room)
    : Uid(uid),
      UUID(std::move(uuid)),
      IO(io),
      Response(std::move(connect)),
      Conn(std::move(conn)),
      send_room_(send_room) {}

void Client::Start(const Limits& limits) {
  server::WebSocket::Limits l;
  l.read_limit = limits.read_limit;
  l.ping_period = limits.ping_period;
  l.pong_wait = limits.pong_wait;
  l.write_wait = limits.write_wait;
  Conn->SetLimits(l);
  // The connection holds these callbacks, and so this client, until it ends.
  auto self = shared_from_this();
  Conn->OnMessage([self](std::string data, bool, std::function<void()> next) {
    self->IO->Notice(self, types::DecodeRequest(data), std::move(next));
  });
  Conn->OnDrain([self] { self->Drained(); });
  Conn->OnClose([self] { self->IO->Close(self); });
}

bool Client::Offer(std::string frame) {
  utils::MutexLock lk(mu_);
  // True although nothing is queued: false would make the hub treat a closing client as a full
  // one.
  if (closed_) return true;
  if (send_.size() >= send_room_) return false;
  send_.push_back(std::move(frame));
  if (!writing_) {
    std::string message = TakeWaiting();
    // writing_ is already set, so an Offer that gets in after the unlock just queues its frame and
    // cannot overtake this message.
    lk.Unlock();
    Send(std::move(message));
  }
  return true;
}

void Client::CloseSend() {
  utils::MutexLock lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (writing_) return;  // the close follows the message being written
  lk.Unlock();
  Conn->Close();
}

bool Client::SendClosed() const {
  utils::MutexLock lk(mu_);
  return closed_;
}

std::string Client::TakeWaiting() {
  // Needs a frame in the queue: Offer has just pushed one, and Drained checks before it calls.
  std::string message = std::move(send_.front());
  send_.pop_front();
  // Waiting frames a, b and c leave as the one text "a\nb\nc"; a single frame goes out unchanged.
  for (auto& f : send_) {
    message.push_back('\n');
    message.append(f);
  }
  send_.clear();
  writing_ = true;
  return message;
}

void Client::Send(std::string message) {
  // A connection that has ended takes nothing and never drains: frames then wait here until
  // the hub hears of the end, or the queue fills and the hub drops the client.
  Conn->Send(std::move(message));
}

void Client::Drained() {
  utils::MutexLock lk(mu_);
  writing_ = false;
  if (!send_.empty()) {
    std::string message = TakeWaiting();
    lk.Unlock();
    return Send(std::move(message));
  }
  // The queue is empty here, so a close put off by CloseSend can follow without losing frames.
  if (!closed_) return;
  lk.Unlock();
  Conn->Close();
}

}  // namespace ws
