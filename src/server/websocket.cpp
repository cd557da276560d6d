#include "server/websocket.h"

namespace server {

void WebSocket::Attach(std::weak_ptr<detail::SocketSink> sink) {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = std::move(sink);
}
bool WebSocket::Send(std::string data, bool binary) {
  if (closed_.load()) return false;
  std::shared_ptr<detail::SocketSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = sink_.lock();
  }
  if (!s) return false;
  s->Send(std::move(data), binary);
  return true;
}
void WebSocket::OnMessage(MessageFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_message_ = std::move(fn);
}
void WebSocket::OnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_.load()) {
      on_close_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}
void WebSocket::Close() {
  std::shared_ptr<detail::SocketSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = sink_.lock();
  }
  if (s) s->Close();
}
void WebSocket::Deliver(const std::string& data, bool binary) {
  MessageFn fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = on_message_;
  }
  if (fn) fn(data, binary);
}
void WebSocket::MarkClosed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_.exchange(true)) return;
    fn.swap(on_close_);
    on_message_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace server
