#include "api/control/dashboard.h"

#include "api/event_stream.h"
#include "core/log.h"
#include "service/monitor.h"
#include "utils/background.h"
#include "utils/record.h"

namespace control {

DashboardClass::~DashboardClass() {
  utils::MutexLock lk(mu_);
  while (taking_) idle_.Wait(mu_);
}

void DashboardClass::Due(std::shared_ptr<server::Stream> s) const {
  {
    utils::MutexLock lk(mu_);
    due_.push_back(std::move(s));
    if (taking_) return;
    taking_ = true;
  }
  Start();
}

void DashboardClass::Due(api::Deferred reader) const {
  {
    utils::MutexLock lk(mu_);
    readers_.push_back(std::move(reader));
    if (taking_) return;
    taking_ = true;
  }
  Start();
}

void DashboardClass::Start() const {
  // a stopped executor takes no job: the snapshot is taken here then, so that nobody waits
  if (!utils::Background.Go([this] { Take(); })) Take();
}

void DashboardClass::Take() const {
  while (true) {
    // reads that came before this snapshot began get it; later ones wait for the next, so
    // every answer is at least one sample fresh
    std::vector<api::Deferred> readers;
    {
      utils::MutexLock lk(mu_);
      readers.swap(readers_);
    }
    auto snapshot = service::Monitor.Dashboard(kSample);
    samples_.fetch_add(1);
    // streams falling due while it was taken share it
    std::vector<std::shared_ptr<server::Stream>> list;
    {
      utils::MutexLock lk(mu_);
      list.swap(due_);
    }
    if (!list.empty()) {
      std::string frame = api::Frame("stats", utils::ApiJson.Encode(snapshot));
      for (const auto& st : list)
        if (!st->Write(frame)) st->Close();
    }
    for (const auto& r : readers) r.Answer([&](server::Context& c) { api::Json(c, snapshot, "OK！", 200); });
    utils::MutexLock lk(mu_);
    if (due_.empty() && readers_.empty()) {
      taking_ = false;
      idle_.NotifyAll();
      return;
    }
  }
}

void DashboardClass::INDEX(server::Context& ctx) const {
  if (!api::WantsStream(ctx)) return Due(api::Deferred(ctx));
  auto [stream, id] = api::OpenStream(ctx, "Mcp-Session-Id");
  if (!stream->Write("event: connected\ndata: {\"status\":\"connected\",\"sessionId\":\"" + id + "\"}\n\n")) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始消息失败"}}, "发送初始消息失败");
    return stream->Close();
  }
  // the first snapshot, too, is taken on the shared executor, not on this thread
  Due(stream);
  auto s = stream;
  api::StreamDriver::Get().Add({stream, kTick, [this, s] {
                                  Due(s);
                                  return true;
                                }, {}});
}

api::Routes DashboardClass::GenRoute() const {
  return {"dashboard",
          "仪表盘 API",
          {{.verb = "GET", .key = "system", .name = "获取系统监控状态（实时）", .access = api::kLogin, .remark = "获取系统监控数据，支持流式传输",
            .handler = [this](server::Context& c) { INDEX(c); }}},
          {}};
}

}  // namespace control
