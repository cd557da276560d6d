#pragma once
// A WebSocket connection as an endpoint sees it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/mutex.h"

namespace server {

namespace detail {
// What a WebSocket needs from the connection under it; every call may come from any thread.
class SocketSink {
 public:
  virtual ~SocketSink() = default;
  virtual void Send(std::string data, bool binary) = 0;
  virtual void Close() = 0;
};
}  // namespace detail

// Sending works from any thread. It is not tied to the serving step that accepted it: serving
// anew (a changed app.toml) leaves open connections open.
class WebSocket {
 public:
  // One message at a time, on the connection's I/O thread: the callback must not block. The next
  // message is read once `next` has been called, so an endpoint that hands messages on decides
  // when its reader goes on.
  using MessageFn = std::function<void(std::string data, bool binary, std::function<void()> next)>;
  struct Limits {
    size_t read_limit = 0;  // largest message taken; a larger one ends the connection (0: the engine's body limit)
    std::chrono::milliseconds ping_period{0};  // a ping with an empty payload this often (0: none)
    // The connection ends when no pong has come for this long; only pongs move it (0: never).
    std::chrono::milliseconds pong_wait{0};
    // A message, ping or close not written within this ends the connection (0: the server's write limit).
    std::chrono::milliseconds write_wait{0};
  };

  // Queues a message. False once the connection is closed.
  bool Send(std::string data, bool binary = false);
  // These are set inside the open callback, before reading starts; a callback set after the end
  // is dropped.
  void SetLimits(const Limits& limits);
  void OnMessage(MessageFn fn);
  // Runs on the connection's I/O thread each time every message handed to Send has been written.
  void OnDrain(std::function<void()> fn);
  // `fn` runs once when the connection closes; at once when it already has.
  void OnClose(std::function<void()> fn);
  // Sends what is queued, then a close message with an empty payload.
  void Close();
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteIP() const { return remote_ip_; }
  const std::string& Path() const { return path_; }

  // For the connection layer.
  WebSocket(std::string remote_ip, std::string path)
      : remote_ip_(std::move(remote_ip)), path_(std::move(path)) {}
  void Attach(std::weak_ptr<detail::SocketSink> sink);
  Limits limits() const;
  void Deliver(std::string data, bool binary, std::function<void()> next);
  void Drained();
  void MarkClosed();

 private:
  mutable utils::Mutex mu_;
  std::weak_ptr<detail::SocketSink> sink_ GUARDED_BY(mu_);
  Limits limits_ GUARDED_BY(mu_);
  MessageFn on_message_ GUARDED_BY(mu_);
  std::function<void()> on_drain_ GUARDED_BY(mu_);
  std::function<void()> on_close_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  std::string remote_ip_, path_;
};

}  // namespace server
