/*
 * Opens server-sent event replies and serves the streams given to the driver from one repeating
 * timer. Each round copies the entry list, steps the entries outside the lock and then removes the
 * finished ones under it. The due_ flag keeps a single chain of rounds going: Add starts it when
 * none is pending, and it stops once the list is empty.
 */
#include "api/event_stream.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "utils/rand.h"
#include "utils/timers.h"

namespace api {

std::string Frame(std::string_view event, std::string_view data) { return server::EventFrame(event, data); }

bool WantsStream(server::Context& ctx) {
  ctx.SetHeader("Cache-Control", "no-cache");
  return ctx.Header("Accept") == "text/event-stream";
}

OpenedStream OpenStream(server::Context& ctx, std::string_view id_header) {
  OpenedStream o;
  o.stream = ctx.StartStream(200, "text/event-stream");
  static constexpr std::pair<const char*, const char*> kHeaders[] = {
      {"X-Accel-Buffering", "no"}, {"Cache-Control", "no-store, must-revalidate"},
      {"Edge-Control", "no-store"}, {"Pragma", "no-cache"},
      {"Expires", "0"},            {"Content-Type", "text/event-stream"},
      {"Connection", "keep-alive"}, {"X-Stream-Bypass", "true"}};
  for (auto [k, v] : kHeaders) ctx.SetHeader(k, v);
  o.id = utils::Gen.UUID();
  ctx.SetHeader(id_header, o.id);
  return o;
}

StreamDriver& StreamDriver::Get() {
  static auto* d = new StreamDriver;
  return *d;
}

void StreamDriver::Add(Watch w) {
  auto now = core::Now();
  auto e = std::make_shared<Entry>(Entry{std::move(w), {}, now + kHeartbeatEvery});
  e->next_tick = e->w.tick.count() > 0 ? now + e->w.tick : std::chrono::system_clock::time_point::max();
  utils::MutexLock lk(mu_);
  entries_.push_back(std::move(e));
  if (!due_) Next();
}

size_t StreamDriver::Size() {
  utils::MutexLock lk(mu_);
  return entries_.size();
}

void StreamDriver::Next() {
  due_ = true;
  utils::Later(std::chrono::milliseconds(100), [this] { Round(); });
}

void StreamDriver::Round() {
  std::vector<std::shared_ptr<Entry>> list;
  {
    utils::MutexLock lk(mu_);
    // The lock is not held while the callbacks run, so on_tick or on_end may call Add or Size
    // without deadlocking.
    list = entries_;
  }
  std::vector<std::shared_ptr<Entry>> ended;
  auto now = core::Now();
  for (auto& e : list)
    if (!Step(*e, now)) ended.push_back(e);
  utils::MutexLock lk(mu_);
  if (!ended.empty())
    std::erase_if(entries_, [&](const auto& e) { return std::find(ended.begin(), ended.end(), e) != ended.end(); });
  // due_ stayed true for the whole round, so an Add made meanwhile only appended its entry;
  // testing the list under the same lock makes sure that entry gets a next round.
  if (entries_.empty()) due_ = false;
  else Next();
}

bool StreamDriver::Step(Entry& e, std::chrono::system_clock::time_point now) {
  auto& s = *e.w.stream;
  bool gone = s.Closed();
  bool over = gone;
  try {
    if (!over && now >= e.next_beat) {
      e.next_beat = now + kHeartbeatEvery;
      over = !s.Write(kHeartbeat);
    }
    if (!over && now >= e.next_tick) {
      // Counted from this round, so lateness is not made up: a 1 s tick due at 1.00 s but run at
      // 1.08 s falls due next at 2.08 s.
      e.next_tick = now + e.w.tick;
      if (e.w.on_tick) over = !e.w.on_tick();
    }
  } catch (const std::exception& ex) {
    core::Log.Error({{"error", ex.what()}, {"message", "发送流数据失败"}}, "发送流数据失败");
    over = true;
  }
  if (!over) return true;
  if (e.w.on_end) e.w.on_end(gone);
  s.Close();
  return false;
}

}  // namespace api
