/*
 * Answers version queries and carries out online upgrades, both by sending the installed numbers
 * and versions through the caller that SetCaller stored. `latest` passes the reply on without
 * archive addresses. `upgrade` takes `busy_`, and Run turns the qualifying parts into steps, has
 * them swapped in and saves the new versions. After a program swap Restart runs on the background
 * executor and holds `busy_` until the hand-over ends, putting the old program back if that call
 * returns. `mu_` guards the caller, the trial step and the executable path, which are copied out
 * before use.
 */
#include "api/control/device.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/resource.h"
#include "cache/lookups.h"
#include "core/env.h"
#include "core/log.h"
#include "server/restart.h"
#include "utils/background.h"

namespace control {

namespace {

// Only one upgrade at a time: a second one would stage and swap the same folders.
constexpr const char* kUpgradeBusy = "请求正在处理，请不要重复提交！";

// A part qualifies for an upgrade when the service marks it and names its archive.
bool Qualifies(const extra::LatestItemResp& item) { return item.IsUpdate && !item.Info.Url.empty(); }

// Clears the busy flag unless the hand-over took it over.
struct BusyGuard {
  std::atomic<bool>& busy;
  bool keep = false;
  // Run has many early returns; each must free the flag, or every later upgrade would be answered
  // 429.
  ~BusyGuard() {
    if (!keep) busy = false;
  }
};

}  // namespace

const utils::Record& VersionLatest::Describe() {
  static const auto r = utils::Record::Make<VersionLatest>(
      "VersionLatest", UTILS_FIELD(VersionLatest, IsLatest).Default("false").Validate("boolean"),
      UTILS_FIELD(VersionLatest, TempNo).Validate("omitempty,alphaDash"),
      UTILS_FIELD(VersionLatest, TempVersion).Validate("omitempty,version"),
      UTILS_FIELD(VersionLatest, AdminNo).Validate("omitempty,alphaDash"),
      UTILS_FIELD(VersionLatest, AdminVersion).Validate("omitempty,version"));
  return r;
}

const utils::Record& VersionUpgrade::Describe() {
  // A body without a scene means "temp", which Run takes as the theme and the admin application
  // together.
  static const auto r = utils::Record::Make<VersionUpgrade>(
      "VersionUpgrade", UTILS_FIELD(VersionUpgrade, Scene).Default("temp").Validate("enum=upgrade-scene"),
      UTILS_FIELD(VersionUpgrade, IsLatest).Default("false").Validate("boolean"));
  return r;
}

api::Routes DeviceClass::GenRoute() const {
  return {"device",
          "设备 API",
          {{.verb = "GET", .key = "latest", .name = "查询最新版本", .access = api::kGranted, .remark = "获取程序或主题的最新版本信息",
            .handler = [this](server::Context& ctx) { latest(ctx); }},
           {.verb = "POST", .key = "upgrade", .name = "升级程序或主题", .access = api::kGranted, .remark = "在线升级程序或主题至最新版本",
            .handler = [this](server::Context& ctx) { upgrade(ctx); }}},
          {}};
}

void DeviceClass::SetCaller(LatestCaller caller) const {
  std::lock_guard lk(mu_);
  caller_ = std::move(caller);
}

void DeviceClass::SetTrial(TrialStep trial) const {
  std::lock_guard lk(mu_);
  trial_ = std::move(trial);
}

void DeviceClass::SetExecutable(std::string path) const {
  std::lock_guard lk(mu_);
  executable_ = std::move(path);
}

utils::Error DeviceClass::Call(const LatestQuery& q, LatestReply& out) const {
  LatestCaller caller;
  {
    // The caller is copied under the lock and run outside it, so a slow version service holds up
    // neither the setters nor another query.
    std::lock_guard lk(mu_);
    caller = caller_;
  }
  // Calling an empty std::function throws, so a process that has set no caller gets an error
  // answer instead.
  if (!caller) return utils::Error("未配置版本服务");
  return caller(q, out);
}

void DeviceClass::latest(server::Context& ctx) const {
  VersionLatest in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  model::ConfigQuenJson quen;
  model::Config row;
  cache::Config.Get("QUEN", quen, row);
  LatestQuery q{in.IsLatest, in.TempNo, in.TempVersion, in.AdminNo, in.AdminVersion, core::Env.GetVersion()};
  // a number given without a version keeps the empty version
  if (q.TempNo.empty()) q.TempNo = quen.Temp.No, q.TempVersion = quen.Temp.Version;
  // Number and version are replaced as a pair: an AdminVersion sent without an AdminNo is dropped
  // for the installed one, so the service never gets the version of one application with the
  // number of another.
  if (q.AdminNo.empty()) q.AdminNo = quen.Admin.No, q.AdminVersion = quen.Admin.Version;
  LatestReply reply;
  if (auto e = Call(q, reply); !e.ok()) return api::Send(ctx, {400, e.message()});
  // The service's own code becomes the status of the answer, and Data is parsed only after a 200.
  if (reply.Code != 200) return api::Send(ctx, {static_cast<int>(reply.Code), reply.Msg});
  extra::LatestResp resp;
  utils::Value v;
  if (auto e = utils::Json.Parse(reply.Data, v); !e.ok()) return api::Send(ctx, {400, e.message()});
  if (auto e = utils::Json.Unmarshal(v, resp); !e.ok()) return api::Send(ctx, {400, e.message()});
  // the archive addresses are for the server's own upgrade only
  resp.Temp.Info.Url.clear();
  resp.Admin.Info.Url.clear();
  resp.System.Info.Url.clear();
  json(ctx, utils::ApiJson.ToValue(resp), "ok", 200);
}

void DeviceClass::upgrade(server::Context& ctx) const {
  VersionUpgrade in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  bool expected = false;
  // Test and set are one atomic step, so of two requests arriving together one gets 429. It comes
  // after Bind, so that a malformed body never takes the flag; from here Run's guard is what
  // releases it.
  if (!busy_.compare_exchange_strong(expected, true)) return api::Send(ctx, {429, kUpgradeBusy});
  api::Send(ctx, Run(in));
}

api::Answer DeviceClass::Run(const VersionUpgrade& in) const {
  BusyGuard guard{busy_};
  model::ConfigQuenJson quen;
  model::Config row;
  // Unlike in `latest`, a failed read ends the request: `quen` is written back whole after the
  // swap, and going on without the stored record would overwrite it.
  if (auto e = cache::Config.Read("QUEN", quen, row); !e.ok()) return {400, e.message()};
  const std::string old_version = core::Env.GetVersion();
  // the request cannot name other numbers or versions than the installed ones
  LatestQuery q{in.IsLatest, quen.Temp.No, quen.Temp.Version, quen.Admin.No, quen.Admin.Version, old_version};
  LatestReply reply;
  if (auto e = Call(q, reply); !e.ok()) return {400, e.message()};
  if (reply.Code != 200) return {static_cast<int>(reply.Code), reply.Msg};
  extra::LatestResp resp;
  utils::Value v;
  if (auto e = utils::Json.Parse(reply.Data, v); !e.ok()) return {400, e.message()};
  if (auto e = utils::Json.Unmarshal(v, resp); !e.ok()) return {400, e.message()};

  bool admin = false, theme = false, system = false;
  // IsLatest takes in all three parts whatever the scene says. Otherwise "temp" leaves a newer
  // program alone, and "system" leaves the theme and the admin application alone.
  if (in.IsLatest) {
    admin = Qualifies(resp.Admin), theme = Qualifies(resp.Temp), system = Qualifies(resp.System);
  } else if (in.Scene == "temp") {
    admin = Qualifies(resp.Admin), theme = Qualifies(resp.Temp);
  } else if (in.Scene == "system") {
    system = Qualifies(resp.System);
  }
  std::vector<service::UpgradeStep> steps;
  if (admin) steps.push_back({service::UpgradePart::kAdmin, resp.Admin.Info.Url});
  if (theme) steps.push_back({service::UpgradePart::kTheme, resp.Temp.Info.Url});
  if (system) steps.push_back({service::UpgradePart::kSystem, resp.System.Info.Url});

  auto dev = core::Env.GetDevEnv();
  service::UpgradeOptions o;
  o.Key = dev.UpgradeKey;
  o.AllowHttp = dev.UpgradeHttp;
  o.Assets = core::Env.Assets;
  o.Runtime = core::Env.Runtime;
  std::error_code ec;
  o.Root = std::filesystem::current_path(ec).string();
  TrialStep trial;
  {
    std::lock_guard lk(mu_);
    o.Executable = executable_;
    trial = trial_;
  }
  // An upgrade the new program cannot start would take the site down at the hand-over: it is
  // started once on the serving socket before anything counts as done.
  if (!trial)
    trial = [](const std::string& exe) {
      return server::Restart.TryStart(exe, {exe}, server::Environ(), server::Listener.load());
    };
  // The step and the path are captured by value, so the trial needs neither the lock nor the local
  // variables.
  o.Trial = [trial, exe = o.Executable] { return trial(exe); };
  // Checked before the upgrade runs, while no file has been replaced yet.
  if (system && o.Executable.empty()) return {400, "无法确定程序路径"};
  service::ProgramSwap swap;
  if (auto e = service::Upgrade.Run(steps, o, swap); !e.ok()) return {400, e.message()};

  // Only the versions of replaced parts change. A failed save is logged and the answer stays a
  // success, since the files are already in place by then.
  if (admin) quen.Admin.Version = resp.Admin.Info.Number;
  if (theme) quen.Temp.Version = resp.Temp.Info.Number;
  if (admin || theme)
    if (auto e = cache::Config.SetQuen(quen); !e.ok())
      core::Log.Error({{"error", e.message()}}, "升级后保存版本失败");
  if (swap.Done) {
    // Queries answered before the hand-over already report the new version; `old_version` travels
    // with the job so that Restart can set it back.
    core::Env.SetVersion(resp.System.Info.Number);
    guard.keep = true;  // the hand-over ends the upgrade
    utils::Background.Go([this, swap, old_version] { Restart(swap, old_version); });
  }
  return {200, "升级成功！"};
}

void DeviceClass::Restart(service::ProgramSwap swap, std::string old_version) const {
  // so that the upgrade's answer is normally written first
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // returns only when the new program did not take over
  auto err = server::HandOver();
  core::Log.Error({{"error", err.message()}}, "重启失败，已恢复原程序");
  if (auto e = service::Upgrade.Restore(swap); !e.ok())
    core::Log.Error({{"error", e.message()}}, "恢复原程序失败");
  core::Env.SetVersion(old_version);
  // Cleared last, so that no new upgrade starts while the old program is still being put back.
  busy_ = false;
}

}  // namespace control
