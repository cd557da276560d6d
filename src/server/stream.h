#pragma once
// Replies written after the handler has returned: in steps (server-sent events) or at once,
// when they are known (Later).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/mutex.h"

namespace server {

struct Response;

// "event: <event>\ndata: <data>\n\n"; `data` is one line.
std::string EventFrame(std::string_view event, std::string_view data);

namespace detail {
// What a stream needs from the connection under it. Implemented by the HTTP/1.1 and HTTP/2
// layers; every call may come from any thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void Send(std::string data) = 0;
  virtual void End() = 0;
  // Drops the reply at once, without a proper end (the client is not keeping up).
  virtual void Abort() { End(); }
};
}  // namespace detail

// A streamed reply. The handler keeps the shared object and writes to it from any thread; an
// idle stream holds no thread. What is written before the connection takes the stream over is
// kept and sent first.
class Stream {
 public:
  // At most this many bytes may wait unsent: a client that stops reading is dropped rather than
  // buffered without bound.
  static constexpr size_t kMaxUnsent = size_t{1} << 20;

  // Hands `data` to the connection. False once the client has gone or the stream was ended;
  // nothing is sent then. A write that would leave more than kMaxUnsent bytes waiting drops the
  // stream and is false.
  bool Write(std::string_view data);
  // One server-sent event: an "event:" line unless `event` is empty, one "data:" line per line
  // of `data`, then a blank line.
  bool Event(std::string_view event, std::string_view data);
  // Every write is handed to the connection at once; kept for handlers that flush explicitly.
  bool Flush() { return !Closed(); }
  bool Closed() const { return closed_.load(); }
  // `fn` runs once when the client goes away or the stream is ended; at once when it already
  // has. A later call replaces an earlier one not yet run.
  void OnClose(std::function<void()> fn);
  // Ends the reply.
  void Close();

  // For the connection layer: the sink to write to (what was written before goes first), and
  // the news that the client has gone.
  void Attach(std::weak_ptr<detail::StreamSink> sink);
  void MarkClosed();
  // `n` bytes of what was written have left for the client.
  void Drained(size_t n) { unsent_.fetch_sub(n); }
  size_t Unsent() const { return unsent_.load(); }

 private:
  utils::Mutex mu_;
  std::weak_ptr<detail::StreamSink> sink_ GUARDED_BY(mu_);
  std::vector<std::string> pending_ GUARDED_BY(mu_);  // written before Attach
  std::function<void()> on_close_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  std::atomic<size_t> unsent_{0};
  bool attached_ GUARDED_BY(mu_) = false;
  bool end_pending_ GUARDED_BY(mu_) = false;
};

// A reply whose status and body are chosen after the handler has returned, such as the answer of
// an outbound call that completes on an event loop: the request holds no thread meanwhile. The
// headers the chain set stay; Done adds the content type.
class Later {
 public:
  // Chooses the reply, from any thread; only the first call counts.
  void Done(int status, std::string content_type, std::string body);
  // For the connection layer: `fn` runs once, when the reply is chosen (at once when it is
  // already), on the thread that chose it. Whoever deferred the reply holds this object; the
  // request holds it no longer once the connection waits, so `fn` may hold the request and the
  // connection without a cycle.
  void OnDone(std::function<void()> fn);
  // For the connection layer: the client has gone or the server stops. `fn` is released at once
  // (with the request and connection it holds); a later Done answers nobody.
  void Drop();
  // Blocks until the reply is chosen (for callers without an event loop: Engine::Serve).
  void Wait();
  // Writes the chosen reply into `r`.
  void Apply(Response& r);

 private:
  utils::Mutex mu_;
  utils::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
  std::string type_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_);
  std::function<void()> fn_ GUARDED_BY(mu_);
};

}  // namespace server
