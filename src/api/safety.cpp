#include "api/safety.h"

#include <fmt/format.h>

#include <cctype>

#include "api/meta.h"
#include "cache/lookups.h"
#include "core/clock.h"
#include "core/comm.h"
#include "db/model.h"
#include "model/base.h"
#include "model/config.h"
#include "model/ips.h"
#include "server/core_request.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace api {

namespace {

constexpr int64_t kDailyCodes = 20;
constexpr int64_t kLoginFailures = 10;
constexpr int64_t kLoginWindow = 1800;  // from the pair's first failure
constexpr int64_t kLoginLock = 1800;    // from the failure that reaches the limit
// Wrong invitation codes one client IP may send; each one keeps the count an hour longer. Six
// digits and letters take far more than ten guesses an hour to find.
constexpr int64_t kInviteMisses = 10;
constexpr int64_t kInviteWindow = 3600;

cache::Lifetime Seconds(int64_t n) { return cache::LifetimeOf(n); }

cache::Counted Step(const std::string& key_text, const cache::CountRule& rule) {
  auto c = cache::Driver();
  if (!c) return {0, false, false};
  return c->Count(cache::CounterKey(key_text), rule);
}

std::string SceneName(std::string_view path) {
  if (path == "/api/comm/sign-up") return "注册";
  if (path == "/api/comm/reset-password") return "忘记密码";
  return "登录";
}

// Writes the client's "force-black" row: the live one it has is renewed, else one is made. The
// IP list reads rows through the cache, so the "ips" entries are dropped for it to see the row.
void BlackList(const std::string& ip, const std::string& agent, const std::string& cause, int64_t seconds) {
  auto d = model::Client();
  if (!d) return;
  int64_t now = core::NowUnix();
  model::Ips row;
  auto found = db::Query<model::Ips>(d).Eq("ip", utils::Value(ip)).Eq("bind_type", utils::Value("force-black")).First(row);
  if (!found.ok() && !db::IsNotFound(found)) return model::LogIfFailed("black-list row not read", found);
  if (!found.ok()) row = model::Ips{};
  row.Ip = ip;
  row.Agent = agent;
  row.Cause = cause;
  row.BindType = "force-black";
  row.CreateTime = now;
  row.UpdateTime = now;
  row.StartTime = seconds > 0 ? now : 0;
  row.EndTime = seconds > 0 ? now + seconds : 0;
  if (auto e = db::Save(d, row); !e.ok()) return model::LogIfFailed("black-list row not stored", e);
  if (auto c = cache::Driver()) c->Tags(cache::Ips.Tags).Delete();
}

// One more attempt on the counter `key` under the item's rule; over it, the item's plan.
utils::Error Counted(server::Context& ctx, const model::ConfigSafetySMSItem& item, const std::string& key,
                     std::string_view social, std::string_view action) {
  bool intercept = item.Plan.Mode == "intercept";
  cache::CountRule rule;
  rule.limit = item.Rule.Count;
  rule.window = Seconds(item.Rule.Second);
  // An intercepted client stays refused until plan.second after its latest attempt; a
  // black-listed one is kept out by its row, and the counter is left as it is.
  if (intercept) rule.hold = Seconds(item.Plan.Second);
  auto r = Step(key, rule);
  if (!r.over) return {};

  std::string warning = fmt::format("{} 在 {}内 于[{}场景]频繁{} {}次 验证码，触发预警", social,
                                    utils::Date.FormatSeconds(utils::Value(item.Rule.Second)), SceneName(ctx.Path()),
                                    action, r.value);
  if (intercept)
    return utils::Error(
        fmt::format("验证码{}过于频繁，请：{} 后重试！", action, utils::Date.FormatSeconds(utils::Value(item.Plan.Second))));
  BlackList(api::ClientIp(ctx), std::string(ctx.Header("User-Agent")), warning, item.Plan.Second);
  return utils::Error(warning);
}

}  // namespace

utils::Error SafetyClass::Sms(server::Context& ctx, std::string_view scene, std::string_view social) const {
  std::string ip = api::ClientIp(ctx);
  model::ConfigSafetySMSJson conf;
  model::Config row;
  cache::Config.Get("SAFETY_SMS", conf, row);
  const model::ConfigSafetySMSItem* item = nullptr;
  std::string action;
  if (scene == "brush") item = &conf.Brush, action = "发送";
  else if (scene == "burst") item = &conf.Burst, action = "校验";
  if (!item || !item->Enable) return {};

  std::string key;
  if (item->Rule.Strategy == "loose") key = fmt::format("[sms-{}][ip={}&social={}&api={}]", scene, ip, social, ctx.Path());
  else if (item->Rule.Strategy == "strict") key = fmt::format("[sms-{}][social={}]", scene, social);
  else key = fmt::format("[sms-{}][ip={}&social={}]", scene, ip, social);

  return Counted(ctx, *item, key, social, action);
}

utils::Error SafetyClass::SmsSender(server::Context& ctx) const {
  model::ConfigSafetySMSJson conf;
  model::Config row;
  cache::Config.Get("SAFETY_SMS", conf, row);
  if (!conf.Brush.Enable) return {};
  std::string ip = api::ClientIp(ctx);
  if (auto e = Counted(ctx, conf.Brush, fmt::format("[sms-brush-sender][ip={}]", ip), ip, "发送"); !e.ok()) return e;
  const model::Users& user = api::User(ctx);
  if (user.Id == 0) return {};
  return Counted(ctx, conf.Brush, fmt::format("[sms-brush-sender][uid={}]", user.Id),
                 user.Account.empty() ? "uid:" + std::to_string(user.Id) : user.Account, "发送");
}

namespace {
std::string InviteKey(server::Context& ctx) { return fmt::format("[invite-miss][{}]", api::ClientIp(ctx)); }
cache::CountRule InviteRule() {
  cache::CountRule rule;
  rule.limit = kInviteMisses;
  rule.window = Seconds(kInviteWindow);
  return rule;
}
}  // namespace

utils::Error SafetyClass::InviteBanned(server::Context& ctx) const {
  auto rule = InviteRule();
  rule.raise = false;
  if (Step(InviteKey(ctx), rule).over) return utils::Error("请求过于频繁！");
  return {};
}

void SafetyClass::InviteMissed(server::Context& ctx) const { std::ignore = Step(InviteKey(ctx), InviteRule()); }

utils::Error SafetyClass::SmsLimit(std::string_view social) const {
  std::string kind = utils::Identify.EmailOrPhone(social).mode;
  auto now = core::Now();
  int64_t left = utils::Get.TodayTimestamp(now).end - std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // In the day's last second the count still has to end with the day, not live for ever.
  if (left < 1) left = 1;
  cache::CountRule rule;
  rule.limit = kDailyCodes;
  rule.window = cache::Lifetime{false, std::chrono::seconds(left)};
  auto r = Step(fmt::format("[sms-limit][social={}&scene={}]", social, kind), rule);
  if (r.over) return utils::Error("今日验证码发送次数已达上限，请明日再试！");
  return {};
}

namespace {
// One counter per client address and account: a shared office address or a guesser at one
// account locks out nobody else. An account that was found counts by its id (whichever of its
// names was typed), another text by itself in lower case.
std::string LoginKey(server::Context& ctx, int64_t uid, std::string_view typed) {
  if (uid > 0) return fmt::format("[login-verify][ip={}&uid={}]", api::ClientIp(ctx), uid);
  std::string text(typed);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("[login-verify][ip={}&account={}]", api::ClientIp(ctx), text);
}
utils::Error LockedOut() { return utils::Error(fmt::format("账密错误次数上限，请：{} 分钟后重试！", kLoginLock / 60)); }
}  // namespace

utils::Error SafetyClass::LoginBanned(server::Context& ctx, int64_t uid, std::string_view typed) const {
  // only a look: a refused try neither counts nor renews the lock
  cache::CountRule rule;
  rule.limit = kLoginFailures;
  rule.raise = false;
  if (Step(LoginKey(ctx, uid, typed), rule).over) return LockedOut();
  return {};
}

utils::Error SafetyClass::LoginBanBurst(server::Context& ctx, int64_t uid, std::string_view typed) const {
  cache::CountRule rule;
  rule.limit = kLoginFailures;
  rule.window = Seconds(kLoginWindow);
  rule.keep = true;
  rule.reached = Seconds(kLoginLock);
  if (Step(LoginKey(ctx, uid, typed), rule).over) return LockedOut();
  return {};
}

}  // namespace api
