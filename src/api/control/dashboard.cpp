#include "api/control/dashboard.h"

#include "api/event_stream.h"
#include "core/log.h"
#include "service/monitor.h"
#include "utils/background.h"
#include "utils/record.h"

namespace control {

namespace {

std::string SnapshotFrame() {
  return api::Frame("stats", utils::ApiJson.Encode(service::Monitor.Dashboard(DashboardClass::kSample)));
}

}  // namespace

void DashboardClass::SendStream(const std::vector<std::shared_ptr<server::Stream>>& streams) const {
  std::string frame = SnapshotFrame();
  for (const auto& s : streams)
    if (!s->Write(frame)) s->Close();
}

void DashboardClass::Due(std::shared_ptr<server::Stream> s) const {
  {
    std::lock_guard lk(mu_);
    due_.push_back(std::move(s));
    if (taking_) return;
    taking_ = true;
  }
  utils::Background.Go([this] {
    while (true) {
      // the snapshot first: streams falling due while it is taken share it
      std::string frame = SnapshotFrame();
      std::vector<std::shared_ptr<server::Stream>> list;
      {
        std::lock_guard lk(mu_);
        list.swap(due_);
      }
      for (const auto& st : list)
        if (!st->Write(frame)) st->Close();
      std::lock_guard lk(mu_);
      if (due_.empty()) {
        taking_ = false;
        return;
      }
    }
  });
}

void DashboardClass::INDEX(server::Context& ctx) const {
  if (!api::WantsStream(ctx))
    return api::Json(ctx, service::Monitor.Dashboard(kSample), "OK！", 200);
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
