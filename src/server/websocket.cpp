/*
 * Links an endpoint's callbacks to the connection that carries its messages. Send and Close go
 * down through a weakly held sink, so this object does not keep the connection alive; Deliver,
 * Drained and MarkClosed come up from the connection. The mutex is held just to copy or swap
 * pointers and callbacks, which are then called without it.
 */
#include "server/websocket.h"

namespace server {

void WebSocket::Attach(std::weak_ptr<detail::SocketSink> sink) {
  utils::MutexLock lk(mu_);
  sink_ = std::move(sink);
}
bool WebSocket::Send(std::string data, bool binary) {
  if (closed_.load()) return false;
  std::shared_ptr<detail::SocketSink> s;
  {
    utils::MutexLock lk(mu_);
    s = sink_.lock();
  }
  if (!s) return false;
  s->Send(std::move(data), binary);
  return true;
}
void WebSocket::SetLimits(const Limits& limits) {
  utils::MutexLock lk(mu_);
  limits_ = limits;
}
WebSocket::Limits WebSocket::limits() const {
  utils::MutexLock lk(mu_);
  return limits_;
}
// A callback set after the end is dropped at once: it may hold the endpoint's own objects, which
// hold this connection.
void WebSocket::OnMessage(MessageFn fn) {
  utils::MutexLock lk(mu_);
  if (!closed_.load()) on_message_ = std::move(fn);
}
void WebSocket::OnDrain(std::function<void()> fn) {
  utils::MutexLock lk(mu_);
  if (!closed_.load()) on_drain_ = std::move(fn);
}
void WebSocket::OnClose(std::function<void()> fn) {
  {
    utils::MutexLock lk(mu_);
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
    utils::MutexLock lk(mu_);
    s = sink_.lock();
  }
  // The closed flag stays unset here; the close callback waits until MarkClosed reports the end.
  if (s) s->Close();
}
void WebSocket::Deliver(std::string data, bool binary, std::function<void()> next) {
  MessageFn fn;
  {
    utils::MutexLock lk(mu_);
    fn = on_message_;
  }
  // Without a callback the message is dropped, but next must still run or reading would stop for
  // good.
  if (fn) fn(std::move(data), binary, std::move(next));
  else next();
}
void WebSocket::Drained() {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    fn = on_drain_;
  }
  if (fn) fn();
}
void WebSocket::MarkClosed() {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    if (closed_.exchange(true)) return;
    fn.swap(on_close_);
    // Endpoint objects held by these callbacks may hold this connection in turn; clearing them
    // breaks that cycle.
    on_message_ = nullptr;
    on_drain_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace server
