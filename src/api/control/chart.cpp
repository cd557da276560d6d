/*
 * Collects memory, thread and processor figures of this process and serves them as one JSON answer
 * or as a repeating event stream. Both ways go through GetPerf, which keeps the last list under a
 * mutex and shares it between callers, so many open streams cost one computation per interval.
 * Performance opens a stream, sends a greeting and a first set of figures itself, then leaves
 * further frames to the stream driver.
 */
#include "api/control/chart.h"

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "api/event_stream.h"
#include "core/clock.h"
#include "core/log.h"
#include "utils/host.h"
#include "utils/record.h"

namespace control {

namespace {

// A number line of /proc/self/status ("Threads:", "VmStk:" in kB); 0 when absent.
int64_t StatusFigure(std::string_view key) {
  // The key must include its colon, as it is matched as a prefix and the number is read right
  // behind it. atoll skips the blanks and stops at the unit, so "VmStk:   132 kB" gives 132.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

// Bytes to MB with two decimals: 1234567 bytes are 1.1774 MB, times 100 and rounded 118, so 1.18.
utils::Value Mb(double bytes) { return utils::Value(std::round(bytes / 1048576.0 * 100) / 100); }

std::vector<Perf> Compute() {
  struct mallinfo2 mi = mallinfo2();
  // At least one thread is running this code, so a missing or unreadable status line is shown as 1
  // and not 0.
  int64_t threads = std::max<int64_t>(1, StatusFigure("Threads:"));
  double stack = static_cast<double>(StatusFigure("VmStk:")) * 1024;
  auto u = [](uint64_t v) { return utils::Value(v); };
  return {
      {"threads", "当前协程数", utils::Value(threads), ""},
      {"cpuCores", "CPU核心数", utils::Value(static_cast<int64_t>(utils::host::UsableCores())), ""},
      {"maxThreads", "最大线程数", utils::Value(static_cast<int64_t>(utils::host::UsableCores())), ""},
      {"allocMem", "已分配内存", Mb(static_cast<double>(mi.uordblks + mi.hblkhd)), "MB"},
      {"totalAlloc", "累计分配内存", Mb(0), "MB"},
      {"sysMem", "系统分配内存", Mb(static_cast<double>(mi.arena + mi.hblkhd)), "MB"},
      {"heapInuse", "堆内存使用量", Mb(static_cast<double>(mi.uordblks)), "MB"},
      {"heapIdle", "堆内存空闲量", Mb(static_cast<double>(mi.fordblks)), "MB"},
      {"heapReleased", "堆内存释放量", Mb(0), "MB"},
      {"stackInuse", "栈内存使用量", Mb(stack), "MB"},
      {"gcCycles", "垃圾回收次数", u(0), ""},
      {"lastGcPause", "上次GC耗时", utils::Value(0), "ms"},
      {"avgGcPause", "GC平均耗时", utils::Value(0), "ms"},
      {"totalGcPause", "GC总耗时", utils::Value(0), "ms"},
      {"nextGcThreshold", "下次GC阈值", Mb(0), "MB"},
      {"gcCpuFraction", "GC强制比率", utils::Value(0), ""},
      {"malloc", "内存分配次数", u(0), ""},
      {"frees", "内存释放次数", u(0), ""},
      {"liveObjects", "存活对象数量", u(0), ""},
      {"pointerLookups", "指针查找次数", u(0), ""},
  };
}

std::string PerfJson(const std::vector<Perf>& list) { return utils::ApiJson.Encode(list); }

void ChartConsole(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

const utils::Record& Perf::Describe() {
  static const auto r = utils::Record::Make<Perf>("Perf", UTILS_FIELD(Perf, No),
                                                  UTILS_FIELD(Perf, Name),
                                                  UTILS_FIELD(Perf, Value),
                                                  UTILS_FIELD(Perf, Unit));
  return r;
}

std::shared_ptr<const std::vector<Perf>> ChartClass::GetPerf() const {
  // The lock is held through Compute, so callers arriving together wait for one computation and
  // share its result.
  utils::MutexLock lk(perfMutex);
  auto now = core::Now();
  // The last test covers a system clock that was set back: without it the age would be negative
  // and the old figures would count as fresh until the clock caught up.
  if (lastPerf && now - lastUpdate < kFresh && now >= lastUpdate) return lastPerf;
  // A new vector replaces the old one; callers still encoding the old one keep it alive through
  // their own pointer.
  lastPerf = std::make_shared<const std::vector<Perf>>(Compute());
  lastUpdate = now;
  return lastPerf;
}

bool ChartClass::SendStream(server::Stream& s) const {
  auto list = GetPerf();
  return s.Write(api::Frame("stats", list->empty() ? "{}" : PerfJson(*list)));
}

void ChartClass::Performance(server::Context& ctx) const {
  if (!api::WantsStream(ctx)) {
    // written directly: the message is the untranslated "OK"
    return ctx.Data(200, "application/json; charset=utf-8",
                    "{\"code\":200,\"data\":" + PerfJson(*GetPerf()) + ",\"msg\":\"OK\"}");
  }
  auto [stream, id] = api::OpenStream(ctx, "Mcp-Session-Id");
  if (!stream->Write("event: connected\ndata: {\"status\":\"connected\",\"sessionId\":\"" + id + "\"}\n\n")) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始消息失败"}}, "发送初始消息失败");
    return stream->Close();
  }
  // Sent at once so that the client need not wait for a tick to see figures.
  if (!SendStream(*stream)) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始性能统计信息失败"}}, "发送初始性能统计信息失败");
    return stream->Close();
  }
  // The callback holds its own shared pointer, which keeps the stream alive after this request
  // handler has returned.
  auto s = stream;
  api::StreamDriver::Get().Add({stream, kTick, [this, s] {
                                  if (SendStream(*s)) return true;
                                  // a failed write means the client has gone (or was dropped)
                                  ChartConsole("客户端断开连接");
                                  return false;
                                }, {}});
}

api::Routes ChartClass::GenRoute() const {
  return {"chart",
          "图表 API",
          {{.verb = "GET", .key = "performance", .name = "系统性能信息", .access = api::kLogin,
            .handler = [this](server::Context& c) { Performance(c); }}},
          {}};
}

}  // namespace control
