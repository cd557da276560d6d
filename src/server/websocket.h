#pragma once
// A WebSocket connection as an endpoint sees it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// Messages are delivered one at a time on a worker thread; sending works from any thread.
class WebSocket {
 public:
  using MessageFn = std::function<void(const std::string& data, bool binary)>;

  // Queues a message. False once the connection is closed.
  bool Send(std::string data, bool binary = false);
  // Set inside the open callback; messages arriving later go to the last function set.
  void OnMessage(MessageFn fn);
  // `fn` runs once when the connection closes; at once when it already has.
  void OnClose(std::function<void()> fn);
  // Starts the closing handshake.
  void Close();
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteIP() const { return remote_ip_; }
  const std::string& Path() const { return path_; }

  // For the connection layer.
  WebSocket(std::string remote_ip, std::string path)
      : remote_ip_(std::move(remote_ip)), path_(std::move(path)) {}
  void Attach(std::weak_ptr<detail::SocketSink> sink);
  void Deliver(const std::string& data, bool binary);
  void MarkClosed();

 private:
  std::mutex mu_;
  std::weak_ptr<detail::SocketSink> sink_;  // GUARDED_BY(mu_)
  MessageFn on_message_;                    // GUARDED_BY(mu_)
  std::function<void()> on_close_;          // GUARDED_BY(mu_)
  std::atomic<bool> closed_{false};
  std::string remote_ip_, path_;
};

}  // namespace server
