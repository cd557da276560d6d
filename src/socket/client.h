#pragma once
// One connection of a WebSocket endpoint (Client) and the queue of events its hub takes
// (SocketIO).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/engine.h"
#include "socket/types.h"
#include "utils/mutex.h"
#include "utils/serial_queue.h"

namespace ws {

// What every connection of an endpoint lives by.
struct Limits {
  size_t read_limit = 512;  // bytes per incoming message; a larger one ends the connection
  size_t send_room = 256;   // frames waiting for the writer; one more drops the client
  std::chrono::milliseconds pong_wait{60000};    // no pong for this long ends the connection
  std::chrono::milliseconds ping_period{54000};
  std::chrono::milliseconds write_wait{10000};  // per frame, ping or close
};

class Client;

// The events of one endpoint: a client has connected, has sent a frame (Notice) or has left.
// The hub's thread takes them one at a time, in the order they were put; putting never blocks.
class SocketIO {
 public:
  enum class Kind { Connect, Notice, Close };
  struct Event {
    Kind kind = Kind::Connect;
    std::shared_ptr<Client> client;
    types::Request frame;         // Notice
    std::function<void()> taken;  // Notice: lets the client's reader go on
  };

  // `handle` runs on the thread named `name`, from Start on.
  SocketIO(std::string_view name, std::function<void(Event&)> handle);

  void Connect(std::shared_ptr<Client> c);
  // The reader of `c` reads nothing more until the hub has taken this frame.
  void Notice(std::shared_ptr<Client> c, types::Request frame, std::function<void()> taken);
  void Close(std::shared_ptr<Client> c);

  // Starts the hub's thread unless it runs.
  void Start();
  // Takes no more events; the hub's thread handles those put before, then ends.
  void Stop();

 private:
  utils::SerialQueue<Event> events_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(int64_t uid, std::string uuid, SocketIO* io, std::shared_ptr<server::WebSocket> conn,
         types::Response connect, size_t send_room);

  const int64_t Uid;       // the signed-in user on im, 0 on test
  const std::string UUID;  // 12 random digits
  SocketIO* const IO;
  const types::Response Response;  // the connect frame
  const std::shared_ptr<server::WebSocket> Conn;

  // Sets the connection's limits and starts its reader and writer: every frame read goes to the
  // hub as a Notice, the end of the connection as a Close. Called once, while opening.
  void Start(const Limits& limits);

  // ---- for the hub ----
  // Queues a frame without waiting. False when the queue is full (nothing is queued then);
  // after CloseSend nothing is queued and the answer is true.
  bool Offer(std::string frame);
  // Closes the queue, at most once: the writer sends what is left, then a close message.
  void CloseSend();
  bool SendClosed() const;

 private:
  // Every frame waiting, as one text message, the frames separated by line feeds; the writer
  // counts as busy from here until the message drains.
  std::string TakeWaiting() REQUIRES(mu_);
  // Hands a message taken to the connection (without the lock).
  void Send(std::string message);
  void Drained();

  const size_t send_room_;
  mutable utils::Mutex mu_;
  std::deque<std::string> send_ GUARDED_BY(mu_);  // frames the writer has not taken
  bool writing_ GUARDED_BY(mu_) = false;  // a message is with the connection
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ws
