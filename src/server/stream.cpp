/*
 * Carries replies that outlive their handler: Stream passes pieces to the connection as they are
 * written, while Later holds one finished reply until the connection collects it. Stream queues
 * writes until Attach supplies a sink; after that Write goes straight to the sink. In both classes
 * a mutex guards the state, while callbacks and sink calls run after it is released, so they may
 * call back into the same object.
 */
#include "server/stream.h"

#include "server/response.h"

namespace server {

void Stream::Attach(std::weak_ptr<detail::StreamSink> sink) {
  std::vector<std::string> pending;
  bool end;
  {
    utils::MutexLock lk(mu_);
    sink_ = sink;
    attached_ = true;
    pending.swap(pending_);
    end = end_pending_;
  }
  if (auto s = sink.lock()) {
    for (auto& p : pending) s->Send(std::move(p));
    if (end) s->End();
  }
}

bool Stream::Write(std::string_view data) {
  if (closed_.load()) return false;
  std::shared_ptr<detail::StreamSink> s;
  bool over = false;
  {
    utils::MutexLock lk(mu_);
    // Bytes already waiting count too: with 1,048,000 unsent, a write of 576 reaches the cap
    // exactly and passes, while 577 drops the stream.
    over = unsent_.load() + data.size() > kMaxUnsent;
    if (!attached_) {
      if (over) {
        pending_.clear();
        end_pending_ = true;
      } else {
        unsent_.fetch_add(data.size());
        pending_.emplace_back(data);
        return true;
      }
    } else {
      s = sink_.lock();
      // counted under the lock, so concurrent writers cannot both pass the cap
      if (s && !over) unsent_.fetch_add(data.size());
    }
  }
  if (over) {
    MarkClosed();
    if (s) s->Abort();
    return false;
  }
  if (!s) {
    MarkClosed();
    return false;
  }
  s->Send(std::string(data));
  return !closed_.load();
}

std::string EventFrame(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return out;
}

bool Stream::Event(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) out.append("event:").append(event).append("\n");
  size_t pos = 0;
  // "a\nb" becomes "data:a" and "data:b"; empty data still gives one "data:" line, because the end
  // is tested after writing.
  while (true) {
    auto nl = data.find('\n', pos);
    out.append("data:").append(data.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.push_back('\n');
  return Write(out);
}

void Stream::OnClose(std::function<void()> fn) {
  {
    utils::MutexLock lk(mu_);
    if (!closed_.load()) {
      on_close_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void Stream::MarkClosed() {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    // The exchange lets one caller through, so the callback runs once even when Close and the
    // connection report the end together.
    if (closed_.exchange(true)) return;
    fn.swap(on_close_);
  }
  if (fn) fn();
}

void Stream::Close() {
  std::shared_ptr<detail::StreamSink> s;
  {
    utils::MutexLock lk(mu_);
    if (closed_.load()) return;
    if (!attached_) end_pending_ = true;
    else s = sink_.lock();
  }
  if (s) s->End();
  MarkClosed();
}

void Later::Done(int status, std::string content_type, std::string body) {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    if (done_) return;
    done_ = true;
    status_ = status;
    type_ = std::move(content_type);
    body_ = std::move(body);
    fn = std::move(fn_);
  }
  cv_.NotifyAll();
  if (fn) fn();
}

void Later::OnDone(std::function<void()> fn) {
  {
    utils::MutexLock lk(mu_);
    if (!done_) {
      fn_ = std::move(fn);
      return;
    }
  }
  fn();
}

void Later::Drop() {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    fn = std::move(fn_);
    // A moved-from function has no guaranteed state, so it is emptied explicitly. The callback is
    // destroyed after the lock is released, since that may free the request and connection.
    fn_ = nullptr;
  }
}

void Later::Wait() {
  utils::MutexLock lk(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return done_; });
}

void Later::Apply(Response& r) {
  utils::MutexLock lk(mu_);
  r.status = status_;
  if (!type_.empty()) r.headers.Set("Content-Type", type_);
  r.body = std::move(body_);
  r.later.reset();
}

}  // namespace server
