#include "api/limits.h"

#include <ctime>
#include <unordered_set>

#include "api/checks.h"
#include "api/meta.h"
#include "api/reply.h"
#include "cache/held.h"
#include "cache/lookups.h"
#include "cache/memo.h"
#include "core/clock.h"
#include "core/comm.h"
#include "core/log.h"
#include "db/model.h"
#include "model/base.h"
#include "model/ips.h"
#include "model/qps_warn.h"
#include "server/core_request.h"
#include "utils/background.h"
#include "utils/text.h"

namespace api {

namespace {

constexpr int64_t kTokenEvery = 10'000'000;     // 100 tokens a second
constexpr int64_t kSweepEvery = 1'000'000'000;  // a second
constexpr int64_t kPointFallback = 10;
constexpr int64_t kGlobalFallback = 50;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(core::Now().time_since_epoch()).count(); }

// The IP list is read on every request: the rows and lists it needs are kept decoded in memory
// for at most a second, and only until a cache write of this process (the IP controller drops
// the "ips" tag) makes them stale.
cache::Memo<model::Ips>& ForceBlackMemo() {
  static cache::Memo<model::Ips> m;
  return m;
}
cache::HeldSetting<model::ConfigIpsJson>& HeldIps() {
  static cache::HeldSetting<model::ConfigIpsJson> h("IPS");
  return h;
}
cache::Memo<std::unordered_set<std::string>>& ListMemo() {
  static cache::Memo<std::unordered_set<std::string>> m;
  return m;
}

std::string LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The IP list's own envelope: code, msg, data, the message as it is.
void RefuseIp(server::Context& ctx, const std::string& msg, const utils::Value& data) {
  std::string body = "{\"code\":406,\"msg\":";
  utils::jsonw::String(body, msg);
  body += ",\"data\":";
  utils::jsonw::Write(body, data);
  body += "}";
  ctx.Data(200, "application/json; charset=utf-8", std::move(body));
  ctx.Abort();
}

void RefuseRate(server::Context& ctx, const std::string& ip) {
  // The warning reads the settings again itself; with blocking off (as this request saw the
  // settings) it would stop at once, so a flood of refusals starts no tasks for nothing.
  if (Safety(ctx).Qps.Block.Enable)
    utils::Background.Go([ip, agent = std::string(ctx.Header("User-Agent")), path = ctx.Path(), method = ctx.Method()] {
    QpsWarn(ip, agent, path, method);
  });
  Refuse(ctx, Keys::kAlphabetical, 429, "请求过于频繁！", true);
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

BucketMap& QoSPoint() {
  static BucketMap m(kTokenEvery, kSweepEvery);
  return m;
}
BucketMap& QoSGlobal() {
  static BucketMap m(kTokenEvery, kSweepEvery);
  return m;
}

server::Handler Ips() {
  return [](server::Context& ctx) {
    std::string ip = api::ClientIp(ctx);
    // A list that cannot be read lets nobody through unchecked: the request is answered with
    // the failure.
    std::shared_ptr<const model::Ips> force;
    auto e = ForceBlackMemo().TryGet(
        ip, [&](model::Ips& row) { return cache::Ips.GetClientIp(utils::Value(ip), utils::Value("force-black"), row); },
        force);
    if (!e.ok()) return RefuseReadFailure(ctx, Keys::kCodeFirst, e);
    if (force->Id != 0)
      if (auto why = IpRefusal(ip, force.get(), "", false); !why.empty()) {
        RefuseIp(ctx, why, utils::Map{{"cause", force->Cause}});
        return;
      }
    std::shared_ptr<const cache::HeldSetting<model::ConfigIpsJson>::Value> ips;
    e = HeldIps().Get(ips);
    if (!e.ok()) return RefuseReadFailure(ctx, Keys::kCodeFirst, e);
    // A missing row applies no mode, whatever its payload would default to.
    static const std::string kNoMode;
    const std::string* mode = ips->stored ? &ips->payload.Mode : &kNoMode;
    if (*mode != "black" && *mode != "white") return;
    std::shared_ptr<const std::unordered_set<std::string>> list;
    e = ListMemo().TryGet(
        *mode,
        [&](std::unordered_set<std::string>& set) {
          std::vector<std::string> ips;
          if (auto e = cache::Ips.GetBindType(utils::Value(*mode), ips); !e.ok()) return e;
          set.insert(ips.begin(), ips.end());
          return utils::Error{};
        },
        list);
    if (!e.ok()) return RefuseReadFailure(ctx, Keys::kCodeFirst, e);
    if (auto why = IpRefusal(ip, nullptr, *mode, list->contains(ip)); !why.empty()) RefuseIp(ctx, why, nullptr);
  };
}

std::string IpRefusal(const std::string& ip, const model::Ips* force, std::string_view mode, bool listed) {
  if (force) {
    if (force->EndTime == 0) return "您的IP " + ip + " 已被永久列入黑名单";
    if (force->EndTime > core::NowUnix()) return "您的IP " + ip + " 已被临时列入黑名单，解除时间：" + LocalTime(force->EndTime);
  }
  if (mode == "black" && listed) return "您的IP " + ip + " 已被列入黑名单";
  if (mode == "white" && !listed) return "您的IP " + ip + " 不在白名单中";
  return {};
}

server::Handler QpsPoint() {
  return [](server::Context& ctx) {
    const auto& limit = Safety(ctx).Qps.Limit;
    if (!limit.Enable) return;
    std::string ip = api::ClientIp(ctx);
    std::string key = "ip=" + ip + "&path=" + ctx.Path() + "&method=" + ctx.Method();
    if (!QoSPoint().Take(key, limit.Point == 0 ? kPointFallback : limit.Point, NowNs())) RefuseRate(ctx, ip);
  };
}

server::Handler QpsGlobal() {
  return [](server::Context& ctx) {
    const auto& limit = Safety(ctx).Qps.Limit;
    if (!limit.Enable) return;
    std::string ip = api::ClientIp(ctx);
    if (!QoSGlobal().Take(ip, limit.Global == 0 ? kGlobalFallback : limit.Global, NowNs())) RefuseRate(ctx, ip);
  };
}

void QpsWarn(const std::string& ip, const std::string& agent, const std::string& path, const std::string& method) {
  auto block = cache::Config.GetSafetyApi().first.Qps.Block;
  if (!block.Enable) return;
  auto d = model::Client();
  if (!d) return;
  // create_time is written by the database layer's clock; the window is measured on it too.
  int64_t since = db::NowSeconds() - block.Second;
  int64_t n = 0;
  if (auto e = db::Query<model::QpsWarn>(d).Eq("ip", utils::Value(ip)).Where("`create_time` > ?", {utils::Value(since)}).Count(n);
      !e.ok()) {
    model::LogIfFailed("rate warnings not counted", e);
    return;
  }
  if (n < block.Count) {
    model::QpsWarn w;
    w.Ip = ip;
    w.Agent = agent;
    w.Path = path;
    w.Method = Upper(method);
    if (auto e = db::Create(d, w); !e.ok()) {
      auto at = utils::GetCaller();
      core::Log.Error({{"error", e.message()}, {"func_name", at.funcName}, {"file_name", at.fileName}, {"file_line", at.line}},
                      "QPS警告写入失败！");
    }
    return;
  }
  model::Ips row;
  auto found = db::Query<model::Ips>(d).Eq("ip", utils::Value(ip)).Eq("bind_type", utils::Value("black")).First(row);
  if (found.ok() || !db::IsNotFound(found)) return;
  model::Ips black;
  black.Ip = ip;
  black.Agent = agent;
  black.Cause = "触发QPS警告上限，自动拉黑！";
  black.BindType = "black";
  model::LogIfFailed("blacklist row not created", db::Create(d, black));
}

}  // namespace api
