#pragma once
// Server-sent event streams of the API: the choice between a stream and the plain JSON answer,
// the stream's headers and frames, and the one driver thread that runs every open stream's
// ticks and heartbeats, so that an idle stream holds no thread of its own.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine.h"
#include "server/stream.h"
#include "utils/mutex.h"

namespace api {

// The fixed heartbeat frame (27 bytes).
inline constexpr std::string_view kHeartbeat = "event: heartbeat\ndata: {}\n\n";
inline constexpr std::chrono::seconds kHeartbeatEvery{30};

// "event: <event>\ndata: <data>\n\n"; `data` is one line.
std::string Frame(std::string_view event, std::string_view data);

// Sets Cache-Control "no-cache" (so that plain answers carry it too), then tells whether the
// request asks for a stream: its Accept header is exactly "text/event-stream".
bool WantsStream(server::Context& ctx);

struct OpenedStream {
  std::shared_ptr<server::Stream> stream;
  std::string id;  // the fresh stream id, also sent in the header `id_header`
};
// Starts the stream reply with the stream headers and a fresh id in `id_header`.
OpenedStream OpenStream(server::Context& ctx, std::string_view id_header);

// The driver of all open streams: every 100 ms of the process clock (core::Now) it ends the streams whose client has gone, writes
// the heartbeats that are due and runs the ticks that are due.
class StreamDriver {
 public:
  // the process clock (core::Now), which tests move
  struct Watch {
    std::shared_ptr<server::Stream> stream;
    std::chrono::milliseconds tick{0};  // 0: no tick work
    // The tick's work; false ends the stream. Runs on the driver: it must not wait long.
    std::function<bool()> on_tick;
    // Runs once on every way out, with true when the client went away (rather than a failed
    // write or the tick's own end).
    std::function<void(bool client_gone)> on_end;
  };

  // Never destroyed: a round may still be waiting on the timer as the process ends.
  static StreamDriver& Get();
  // Timers count from now, so the first heartbeat comes 30 s after the opening frames.
  void Add(Watch w);
  size_t Size();

 private:
  struct Entry {
    Watch w;
    std::chrono::system_clock::time_point next_tick, next_beat;
  };
  // A round every 100 ms while any stream is open: it waits on the process's timer thread and
  // runs on the background executor, so no stream holds a thread of its own.
  void Next() REQUIRES(mu_);
  void Round();
  static bool Step(Entry& e, std::chrono::system_clock::time_point now);  // false once over

  utils::Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool due_ GUARDED_BY(mu_) = false;  // a round is waiting or running
};

}  // namespace api
