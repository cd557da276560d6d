/*
 * Handles signing up, signing in, password resets, token checks and signing out. Password, code
 * and sign-up requests and token refreshes all end in IssueSignIn, which checks the ban, loads
 * level and rights, makes the token, stores the record and answers. Codes work in two rounds of
 * the same route: a request without a code sends one, and the repeat with the code is checked
 * under the same key. A scan sign-in lives as a cache record: the creating device opens it, a
 * signed-in user changes its status through SetSignInScan, and the creator's stream or poll
 * completes it in CompleteScan.
 */
#include "api/control/comm.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "api/meta.h"
#include "api/resource.h"
#include "api/standard.h"
#include "api/control/comm_code.h"
#include "cache/lookups.h"
#include "core/clock.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/log.h"
#include "core/params.h"
#include "core/sign.h"
#include "db/model.h"
#include "model/base.h"
#include "model/config.h"
#include "model/logs.h"
#include "model/users_invite.h"
#include "server/core_request.h"
#include "api/event_stream.h"
#include "server/stream.h"
#include "service/sms.h"
#include "utils/background.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/password.h"
#include "utils/rand.h"
#include "utils/text.h"

namespace control {

namespace params {

// Account and password carry no format rules here because they may arrive encrypted; signIn tests
// them for emptiness once they are plain text.
const utils::Record& SignIn::Describe() {
  static const auto r = utils::Record::Make<SignIn>("SignIn",
      UTILS_FIELD(SignIn, Account),
      UTILS_FIELD(SignIn, Password),
      UTILS_FIELD(SignIn, Source).Default("default"),
      UTILS_FIELD(SignIn, Cookie).Default("false"));
  return r;
}

// The password may be missing at this point, since the first round of a strict sign-up only asks
// for a code. signUp demands it later, before an account is made.
const utils::Record& SignUp::Describe() {
  static const auto r = utils::Record::Make<SignUp>("SignUp",
      UTILS_FIELD(SignUp, Account).Validate("max=32,alphaNum"),
      UTILS_FIELD(SignUp, Password).Validate("omitempty,noSpace,min=6,max=64"),
      UTILS_FIELD(SignUp, Nickname).Validate("max=32,chsDash"),
      UTILS_FIELD(SignUp, Social),
      UTILS_FIELD(SignUp, Code).Validate("alphaNum"),
      UTILS_FIELD(SignUp, Source).Default("default"),
      UTILS_FIELD(SignUp, InviteCode).Validate("alphaNum"),
      UTILS_FIELD(SignUp, Cookie).Default("false"));
  return r;
}

const utils::Record& SignCode::Describe() {
  static const auto r = utils::Record::Make<SignCode>("SignCode",
      UTILS_FIELD(SignCode, Social),
      UTILS_FIELD(SignCode, Code).Validate("alphaNum"),
      UTILS_FIELD(SignCode, Source).Default("default"),
      UTILS_FIELD(SignCode, Cookie).Default("false"));
  return r;
}

// The password rule would answer first if these checks ran while binding, so resetPassword binds
// without them, tests that an account or address was given, and only then runs them.
const utils::Record& ResetPassword::Describe() {
  static const auto r = utils::Record::Make<ResetPassword>("ResetPassword",
      UTILS_FIELD(ResetPassword, Account).Validate("max=32,alphaNum"),
      UTILS_FIELD(ResetPassword, Social),
      UTILS_FIELD(ResetPassword, Password).Validate("min=6,max=64"),
      UTILS_FIELD(ResetPassword, Code).Validate("alphaNum"),
      UTILS_FIELD(ResetPassword, Source).Default("default"));
  return r;
}

const utils::Record& CheckToken::Describe() {
  static const auto r = utils::Record::Make<CheckToken>("CheckToken",
      UTILS_FIELD(CheckToken, Refresh).Default("false"),
      UTILS_FIELD(CheckToken, Value),
      UTILS_FIELD(CheckToken, No),
      UTILS_FIELD(CheckToken, Cookie).Default("false"));
  return r;
}

// One record serves as both the cached state and the frame sent to the creator. In the cache,
// Secret holds a digest, so everything sent out has to go through ScanJson, which takes it away.
const utils::Record& SignInScanResp::Describe() {
  static const auto r = utils::Record::Make<SignInScanResp>("SignInScanResp",
      UTILS_FIELD(SignInScanResp, Status).Default("connected"),
      UTILS_FIELD(SignInScanResp, SignInId),
      UTILS_FIELD(SignInScanResp, Timestamp),
      UTILS_FIELD(SignInScanResp, CreatorIP),
      UTILS_FIELD(SignInScanResp, CreatorUA),
      UTILS_FIELD(SignInScanResp, ScannedIP),
      UTILS_FIELD(SignInScanResp, ScannedUA),
      UTILS_FIELD(SignInScanResp, Token),
      UTILS_FIELD(SignInScanResp, Uid),
      UTILS_FIELD(SignInScanResp, User),
      UTILS_FIELD(SignInScanResp, Done).Default("false"),
      UTILS_FIELD(SignInScanResp, Auth),
      UTILS_FIELD(SignInScanResp, Cookie).Default("false"),
      UTILS_FIELD(SignInScanResp, Secret));
  return r;
}

// Shared by the creator's poll and the scanner's confirmation. The poll needs the id and secret
// and ignores the status; the confirmation does not look at the secret.
const utils::Record& SignInScanSet::Describe() {
  static const auto r = utils::Record::Make<SignInScanSet>("SignInScanSet",
      UTILS_FIELD(SignInScanSet, SignInId).Validate("required"),
      UTILS_FIELD(SignInScanSet, Status).Default("scanned").Validate("enum=sign-in-scan-set-status"),
      UTILS_FIELD(SignInScanSet, Cookie).Default("false"),
      UTILS_FIELD(SignInScanSet, Secret));
  return r;
}

}  // namespace params

// ---- shared steps ----

namespace detail {


std::string Lang(server::Context& ctx, std::string_view format, const utils::List& args) {
  server::CoreRequest req(ctx);
  return core::Lang(req, format, args);
}

// The row a user is read into for a sign-in: with its display row and, when asked, its invitation.
db::Query<model::Users> UserQuery(const db::DB& d, bool invite) {
  // The display row holds the experience from which LevelAndRights works out the level. Without
  // this preload the experience would count as 0.
  db::Query<model::Users> q(d);
  q.Preload(&model::Users::Display);
  if (invite) q.Preload(&model::Users::Invite);
  return q;
}

// What the background steps of a sign-in take from the request, copied before the reply.
struct RequestCopy {
  core::MapRequest req;
  std::string ip, agent;
  int64_t caller = 0;  // the user the request itself carried as signed in
};

RequestCopy Copy(server::Context& ctx) {
  server::CoreRequest view(ctx);
  // Snapshot and the string copies make the result independent of the context, which background
  // work must not touch after the request has ended.
  RequestCopy out{view.Snapshot(), api::ClientIp(ctx), std::string(ctx.Header("User-Agent")), api::User(ctx).Id};
  // The operation log records parameters; these carry passwords and codes.
  out.req.Set("params", utils::Map{});
  return out;
}

// The user is passed in and not taken from the request, because a request that signs somebody in
// usually carries no user yet. The status is fixed at 200 as only completed actions are logged.
void WriteLog(const RequestCopy& copy, int64_t uid, const Bookkeeping& b) {
  model::logs::Log log;
  log.SetBind(utils::Value(uid), utils::Value("users")).SetUid(utils::Value(uid));
  log.Write(copy.req, utils::Value(b.action), b.title, b.message, 200);
}

}  // namespace detail

// Users leave this code in answers and frames through this function, which replaces the password
// hash by "set" or "not-set". If the encoded value is no object the result is an empty map, so a
// hash can't slip through in another shape.
utils::Value CommClass::Shown(const model::Users& user) {
  utils::Value v = utils::Codec<model::Users>::to_value(user);
  if (!v.is_object()) return utils::Map{};
  v.as_object()["password"] = user.Password.empty() ? "not-set" : "set";
  return v;
}

namespace {

// The level and rights a new token carries; a failed read of either is the error.
utils::Error LevelAndRights(model::Users& user, const model::UsersAuth* kept, model::UsersAuth& rights) {
  // A user without a display row is treated as having 0 experience, so the level lookup still
  // runs.
  if (auto e = cache::UsersLevel.GetBetweenByExp(user.Display ? user.Display->Exp : 0, user.Level); !e.ok()) return e;
  // A token refresh passes the rights that the sign-in check has just read, which saves a second
  // lookup; the other callers pass none.
  if (kept) {
    rights = *kept;
    return {};
  }
  return cache::Users.GetAuthByUid(user.Id, rights);
}

}  // namespace

// The common last step of a sign-in. It answers the request on each path, failures included, so
// callers must have sent nothing before and send nothing after. The user is taken by value because
// the sign-in time and level are changed on the copy. The caller must already have proved the
// identity, by password, code or valid token, as nothing here checks it.
void IssueSignIn(server::Context& ctx, model::Users user, const Issue& how) {
  // Only now, with the password or code accepted: nobody learns who is banned by guessing.
  if (user.Status != "normal") return api::Json(ctx, nullptr, "您的账号已被封禁！", 403);
  model::UsersAuth rights;
  // No token goes out without the rights it stands for.
  if (auto e = LevelAndRights(user, how.rights, rights); !e.ok()) {
    core::Log.Error({{"error", e.message()}, {"uid", user.Id}}, "数据读取失败！");
    return api::Json(ctx, nullptr, "数据读取失败！", 500);
  }
  // One reading of the clock goes into the record, the claims and later the database row, so the
  // three agree on the same second.
  int64_t now = core::NowUnix();
  user.SignInTime = now;
  // The claims carry a checksum of the password hash and not the hash itself. Once the password
  // changes the checksum differs too, which is how an older token stops matching its user.
  core::types::JwtData claims{user.Id, utils::Hash.Sum32(user.Password), user.Status, now, core::Comm.GetJwtExpired()};
  auto made = core::Comm.JwtCreate(claims);
  cache::TokenResp token{made.No, made.Value, made.Expired};

  cache::SignInInfo record;
  record.User = user;
  record.Auth = rights;
  api::Func.SetToken(ctx, how.cookie, token, record);

  utils::Map data{{"user", CommClass::Shown(user)}};
  // Two answer shapes: with token_text the token is a plain string with its expiry beside it,
  // otherwise it is one object holding both.
  if (how.token_text) {
    data["token"] = token.Value;
    data["expired"] = token.Expired;
  } else {
    data["token"] = utils::ApiJson.ToValue(token);
  }
  data["auth"] = utils::ApiJson.ToValue(rights);
  if (how.background) {
    // Taken while the context is still valid: the task below may run after the reply has gone out.
    auto copy = detail::Copy(ctx);
    int64_t uid = user.Id;
    // `how` is a reference to the caller's local, and its book and after must be copied out, or
    // the task would read them after the caller has returned.
    auto book = how.book;
    auto after = how.after;
    utils::Background.Go([copy, uid, now, book, after] {
      // Without a database the time and the award are skipped, but the log entry and the follow-up
      // step are still attempted. A failure here is logged and does not undo the sign-in.
      if (auto d = model::Client()) {
        model::LogIfFailed("sign-in time not stored",
                           db::Query<model::Users>(d).Eq("id", utils::Value(uid)).Updates(
                               {{"sign_in_time", utils::Value(now)}, {"sign_in_ip", utils::Value(copy.ip)}}));
        // the award goes to the user just signed in: the request itself carries nobody yet
        model::logs::ExpRequest er{uid, copy.ip, copy.agent, "", 0};
        auto given = model::logs::ExpAward.Write(d, er, utils::Value("sign-in"), utils::Value(book.exp)).second;
        // the day's sign-in award already given is no failure
        if (!model::logs::ExpClass::Refused(given)) model::LogIfFailed("sign-in award not stored", given);
      }
      if (!book.action.empty()) detail::WriteLog(copy, uid, book);
      if (after) after();
    });
  }
  api::Json(ctx, utils::Value(std::move(data)), how.message, 200);
}

namespace {

// The address kind of a sign-up or code sign-in: "email" or "phone".
std::string KindOf(std::string_view social, utils::Error& err) {
  // The returned mode is used as a column name in queries, so callers have to test the error
  // before they use it.
  auto r = utils::Identify.EmailOrPhone(social);
  err = r.err;
  return r.mode;
}

service::SmsBody Body(std::string subject, std::string username) {
  service::SmsBody b;
  b.Subject = std::move(subject);
  b.Nickname = "QUEN";
  b.Username = std::move(username);
  b.Address = "-";
  b.Title = "QUEN";
  return b;
}

}  // namespace

api::Routes CommClass::GenRoute() const {
  // Turns a member function into a route handler. The handler keeps `this`, so the object must
  // outlive the routes.
  auto bind = [this](void (CommClass::*fn)(server::Context&) const) {
    return [this, fn](server::Context& ctx) { (this->*fn)(ctx); };
  };
  // Most routes are open to callers without a sign-in. The confirming POST of a scan is the
  // exception: it acts in the name of the signed-in user, so it needs kLogin.
  return {"comm",
          "公共 API",
          {
              {.verb = "GET", .key = "sign-in-scan", .name = "扫码登录（下发）", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::GetSignInScan)},
              {.verb = "POST", .key = "sign-up", .name = "注册", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::signUp)},
              {.verb = "POST", .key = "sign-in", .name = "登录", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::signIn)},
              {.verb = "POST", .key = "sign-code", .name = "验证码登录", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::signCode)},
              {.verb = "POST", .key = "sign-in-scan", .name = "扫码登录（确认）", .access = api::kLogin, .lock = 1,
               .handler = bind(&CommClass::SetSignInScan)},
              {.verb = "POST", .key = "check-token", .name = "校验登录", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::checkToken)},
              {.verb = "POST", .key = "reset-password", .name = "重置密码", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::resetPassword)},
              {.verb = "DELETE", .key = "sign-out", .name = "退出登录", .access = api::kCommon, .lock = 1,
               .handler = bind(&CommClass::signOut)},
          },
          {}};
}

// ---- password sign-in ----

void CommClass::signIn(server::Context& ctx) const {
  params::SignIn in;
  if (!api::Bound(ctx, in, false)) return;

  server::CoreRequest req(ctx);
  auto headers = core::SignHeaders::From(req);
  // One of these headers is enough to treat the request as signed and encrypted, after which the
  // signature must hold. With none of them the account and password are taken as plain text.
  if (!headers.XKhronos.empty() || !headers.XSsStub.empty() || !headers.XHelios.empty() || !headers.XMedusa.empty()) {
    // The check also yields the key and initialisation vector for the two fields, so it has to
    // come before decryption. A bad signature and a bad ciphertext get the same answer as a wrong
    // password, so the reply does not tell which step failed.
    auto sign = core::Sign.IsConfuse(false).Check(ctx.params, headers);
    if (!sign.Error.ok()) return api::Json(ctx, nullptr, "账号或密码错误！", 400);
    utils::AESRequest aes{sign.Key, sign.Iv};
    auto account = aes.Decrypt(in.Account);
    if (!account.Error.ok()) return api::Json(ctx, nullptr, "账号或密码错误！", 400);
    auto password = aes.Decrypt(in.Password);
    if (!password.Error.ok()) return api::Json(ctx, nullptr, "账号或密码错误！", 400);
    in.Account = account.Text;
    in.Password = password.Text;
  }
  // Tested after decryption, because a non-empty ciphertext may hold an empty text.
  if (in.Account.empty()) return api::Json(ctx, nullptr, "请提交帐号（或邮箱和手机号）！", 400);
  if (in.Password.empty()) return api::Json(ctx, nullptr, "请提交密码！", 400);

  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    utils::Value a(in.Account);
    // The typed text is compared with all three columns at once, so the client need not say which
    // kind it sent. A row that isn't found is no error yet: it goes on as uid 0 to the ban check.
    auto found = detail::UserQuery(d, true).Where("(`email` = ? OR `phone` = ? OR `account` = ?)", {a, a, a}).First(user);
    if (!found.ok() && !db::IsNotFound(found)) return api::Json(ctx, nullptr, found.message(), 400);
    // The lock-out is this address's with this account (the one found, else the typed text).
    // A locked pair stays out, right password or not: otherwise a guesser who hits the password
    // during the lock-out would be let in.
    int64_t uid = found.ok() ? user.Id : 0;
    if (auto e = Safety.LoginBanned(ctx, uid, in.Account); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    // Counts the miss before answering. If this miss brings on the lock-out, the caller gets the
    // lock-out message in place of the ordinary one.
    auto failed = [&](std::string_view message) {
      if (auto e = Safety.LoginBanBurst(ctx, uid, in.Account); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
      api::Json(ctx, nullptr, message, 400);
    };
    // guessing at names counts like guessing at passwords
    if (!found.ok()) return failed("账户不存在！");
    // Accounts made by a code sign-in have no password. They are answered before Verify, which
    // needs a stored hash, and no miss is counted.
    if (user.Password.empty()) return api::Json(ctx, nullptr, "该帐号未设置密码，请切换登录方式！", 400);
    if (!utils::Password.Verify(user.Password, in.Password)) return failed("账号或密码错误！");
    Issue how;
    how.message = "登录成功！";
    how.cookie = in.Cookie;
    how.book = {"sign-in", "登录", "登录成功！", "登录奖励"};
    IssueSignIn(ctx, std::move(user), how);
  });
}

// ---- sign-up ----

void CommClass::signUp(server::Context& ctx) const {
  // Read once, so the whole sign-up is judged by one set of settings even if they are changed
  // meanwhile.
  auto settings = cache::Config.GetSignInUp().first;
  if (!settings.SignUp.Allow) return api::Json(ctx, nullptr, "注册功能已关闭！", 401);

  params::SignUp in;
  if (!api::Bound(ctx, in)) return;
  api::WithDatabase(ctx, [&](const db::DB& d) {

    const std::string& mode = settings.SignUp.Invite.Mode;
    bool invites = mode == "open" || mode == "force";
    std::optional<model::UsersInvite> invite;
    // A submitted code is looked up in "open" mode too, and an unknown one is refused there as
    // well; only leaving it out is allowed. Unknown codes are counted by InviteMissed, and
    // InviteBanned answers 429 before the table is read.
    if (invites && !in.InviteCode.empty()) {
      if (auto e = Safety.InviteBanned(ctx); !e.ok()) return api::Json(ctx, nullptr, e.message(), 429);
      model::UsersInvite row;
      auto e = db::Query<model::UsersInvite>(d).Eq("code", utils::Value(in.InviteCode)).First(row);
      if (e.ok()) invite = row;
      else if (!db::IsNotFound(e)) return api::Json(ctx, nullptr, e.message(), 400);
      if (!invite) {
        Safety.InviteMissed(ctx);
        return api::Json(ctx, nullptr, "无效的邀请码！", 400);
      }
    }
    // Past the empty-code test `invite` is sure to hold a row: a code that was given but not found
    // has already returned above. Moving this block up would dereference an empty optional.
    if (mode == "force") {
      if (in.InviteCode.empty()) return api::Json(ctx, nullptr, "邀请码不能为空！", 400);
      // An expiry of 0 means that the invitation does not expire.
      if (invite->Expired != 0 && invite->Expired < core::NowUnix()) return api::Json(ctx, nullptr, "邀请码已过期！", 400);
      // With a total of 5, a count of 4 passes and 5 is refused. This only gives an early answer,
      // before a code is sent; the binding decision is made by Use inside the transaction.
      if (invite->Count >= invite->Total) return api::Json(ctx, nullptr, "邀请码使用次数已达上限！", 400);
    }

    // Any strategy other than "loose" counts as strict, an empty or unknown one included.
    bool strict = settings.SignUp.Strategy != "loose";
    if (strict && in.Social.empty())
      return api::Json(ctx, nullptr, detail::Lang(ctx, "%s 不能为空！", {utils::Value("social")}), 400);
    utils::Error kind_err;
    std::string kind = KindOf(in.Social, kind_err);
    if (!kind_err.ok()) return api::Json(ctx, nullptr, kind_err.message(), 400);

    int64_t n = 0;
    // Unscoped also counts soft-deleted accounts, so their addresses stay taken. In loose mode the
    // count is read but does not refuse the sign-up.
    if (auto e = db::Query<model::Users>(d).Unscoped().Eq(kind, utils::Value(in.Social)).Count(n); !e.ok())
      return api::Json(ctx, nullptr, e.message(), 400);
    if (strict && n > 0) return api::Json(ctx, nullptr, kind == "email" ? "该邮箱已经注册！" : "该手机号已经注册！", 400);
    if (!in.Account.empty()) {
      // An account name has to be unique only within its source, so the same name may exist under
      // two sources.
      if (auto e = db::Query<model::Users>(d).Unscoped().Eq("source", utils::Value(in.Source)).Eq("account", utils::Value(in.Account)).Count(n);
          !e.ok())
        return api::Json(ctx, nullptr, e.message(), 400);
      if (n > 0) return api::Json(ctx, nullptr, "该帐号已经注册！", 400);
    }

    // The key ties a code to its purpose and address, for example "register&phone=" followed by
    // the number. A code sent for a sign-in or a reset is stored under another prefix and does not
    // work here.
    std::string key = fmt::format("register&{}={}", kind, in.Social);
    // First round: the checks above have passed, so a code is sent and the request ends. The
    // engine is tested first because without one no code could go out.
    if (strict && in.Code.empty()) {
      auto engine = core::Env.Current().SMS.Engine;
      if ((kind == "email" ? engine.Email : engine.Sms).empty())
        return api::Json(ctx, nullptr, "发送验证码失败！管理员未开启短信服务！", 400);
      return SendCode(ctx, in.Social, key, Body("注册", "用户"), "", "验证码发送成功！");
    }
    // A missing password is answered before the code is looked at.
    if (in.Password.empty()) return api::Json(ctx, nullptr, detail::Lang(ctx, "%s 不能为空！", {utils::Value("密码")}), 400);
    // CheckCode has already answered when it returns false, so this path must not write a reply of
    // its own.
    if (strict && !CheckCode(ctx, in.Social, key, in.Code)) return;

    // Hashing is slow by design. It is done, like the search for a free invitation code, before
    // the transaction opens, so that no locks are held meanwhile.
    auto hashed = utils::Password.Create(in.Password);
    if (!hashed.error.ok()) return api::Json(ctx, nullptr, hashed.error.message(), 400);
    std::string invite_code;
    if (auto gen_err = model::UsersInvite::GenCode(d, invite_code); !gen_err.ok())
      return api::Json(ctx, nullptr, gen_err.message(), 400);

    model::Users user;
    user.Account = in.Account;
    user.Nickname = in.Nickname;
    user.Password = hashed.result;
    (kind == "email" ? user.Email : user.Phone) = in.Social;
    user.SignInTime = core::NowUnix();
    user.SignUpIp = user.SignInIp = api::ClientIp(ctx);
    user.Source = in.Source.empty() ? "default" : in.Source;
    // The use of the invitation is taken before the account is made, in the same transaction: a
    // failed insert gives it back, and parallel sign-ups cannot pass the total together.
    static constexpr std::string_view kUsedUp = "邀请码使用次数已达上限！";
    // An error returned from the lambda rolls back all of its writes, so no user is left without
    // the display and invitation rows.
    auto created = d.Transaction([&](const db::DB& tx) -> utils::Error {
      if (invites && invite) {
        bool taken = false;
        if (auto e = model::UsersInvite::Use(tx, invite->Code, mode == "force", core::NowUnix(), taken); !e.ok()) return e;
        // Nothing taken means that the invitation ran out between the early check and this point.
        // It becomes an error so that the transaction is undone and the caller gets this message.
        if (!taken) return utils::Error(std::string(kUsedUp));
      }
      // Must come before the other two inserts: it fills in user.Id, which both rows refer to.
      if (auto e = db::Create(tx, user); !e.ok()) return e;
      model::UsersDisplay display;
      display.Uid = user.Id;
      display.Gender = "unknown";
      if (auto e = db::Create(tx, display); !e.ok()) return e;
      model::UsersInvite mine;
      mine.Uid = user.Id;
      mine.Code = invite_code;
      return db::Create(tx, mine);
    });
    if (!created.ok()) return api::Json(ctx, nullptr, created.message(), 400);

    model::Users fresh;
    // Read again after the commit, because the object used for the insert lacks the preloaded
    // display and invitation rows.
    if (auto e = detail::UserQuery(d, true).Eq("id", utils::Value(user.Id)).First(fresh); !e.ok())
      return api::Json(ctx, nullptr, e.message(), 400);

    Issue how;
    how.message = "注册成功！";
    how.cookie = in.Cookie;
    how.book = {"sign-up", "注册", "注册成功！", "登录奖励！"};
    if (invites && invite) {
      int64_t uid = fresh.Id;
      std::string leader = invite->Code;
      // The inviter is bound in the background once the account exists. If that fails it is
      // logged, and the sign-up still stands.
      how.after = [uid, leader] {
        if (auto d = model::Client()) model::LogIfFailed("invitation not bound", model::UsersInvite::SetLeader(d, uid, leader));
      };
    }
    IssueSignIn(ctx, std::move(fresh), how);
  });
}

// ---- code sign-in ----

void CommClass::signCode(server::Context& ctx) const {
  params::SignCode in;
  if (!api::Bound(ctx, in, false)) return;
  auto settings = cache::Config.GetSignInUp().first;
  if (in.Social.empty())
    return api::Json(ctx, nullptr, detail::Lang(ctx, "%s 不能为空！", {utils::Value("social")}), 400);
  utils::Error kind_err;
  std::string kind = KindOf(in.Social, kind_err);
  if (!kind_err.ok()) return api::Json(ctx, nullptr, kind_err.message(), 400);

  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    auto found = db::Query<model::Users>(d).Eq(kind, utils::Value(in.Social)).First(user);
    if (!found.ok() && !db::IsNotFound(found)) return api::Json(ctx, nullptr, found.message(), 400);
    bool known = found.ok();
    // An unknown address will get a new account, so the sign-up rules apply to it. They are
    // checked before a code is sent, so nobody receives a code that could not be used.
    if (!known) {
      if (!settings.SignUp.Allow) return api::Json(ctx, nullptr, "注册功能已关闭！", 401);
      if (settings.SignUp.Invite.Mode == "force") return api::Json(ctx, nullptr, "请先注册！", 400);
      // A generated name, used to address the message and, in the round that brings the code, as
      // the nickname of the new account.
      user.Nickname = "用户" + utils::Rand.Code(utils::Value(4));
    }

    // Both rounds must build the same key, so it is made from the address as typed and not from
    // the account, which may not exist yet.
    std::string key = fmt::format("sign-code&{}={}", kind, in.Social);
    if (in.Code.empty()) return SendCode(ctx, in.Social, key, Body("验证码登录", user.Nickname), "", "验证码发送成功！");
    if (!CheckCode(ctx, in.Social, key, in.Code)) return;

    // The account of an unknown address is made only now, by whoever proved to hold it: asking
    // for a code for somebody else's address creates nothing.
    if (!known) {
      // Looked up again because a parallel request for the same address may have made the account
      // since the first lookup. In that case the existing one is signed in.
      model::Users again;
      auto e = db::Query<model::Users>(d).Eq(kind, utils::Value(in.Social)).First(again);
      if (!e.ok() && !db::IsNotFound(e)) return api::Json(ctx, nullptr, e.message(), 400);
      if (db::IsNotFound(e)) {
        model::Users fresh;
        fresh.Nickname = user.Nickname;
        fresh.Source = in.Source.empty() ? kind : in.Source;
        (kind == "email" ? fresh.Email : fresh.Phone) = in.Social;
        fresh.SignInTime = core::NowUnix();
        if (auto c = db::Create(d, fresh); !c.ok()) return api::Json(ctx, nullptr, c.message(), 400);
      }
    }

    model::Users fresh;
    // Known and newly made accounts meet here: the address finds either one, now with its display
    // row.
    if (auto e = detail::UserQuery(d, false).Eq(kind, utils::Value(in.Social)).First(fresh); !e.ok())
      return api::Json(ctx, nullptr, e.message(), 400);
    Issue how;
    how.message = "登录成功！";
    how.cookie = in.Cookie;
    how.book = {"sign-code", "登录", "登录成功！", "登录奖励！"};
    IssueSignIn(ctx, std::move(fresh), how);
  });
}

// ---- password reset ----

void CommClass::resetPassword(server::Context& ctx) const {
  params::ResetPassword in;
  if (!api::Bound(ctx, in, false)) return;
  // Needs at least one of the two. If both are given the account name selects the user, and the
  // address is only compared with that user's row in password().
  if (in.Account.empty() && in.Social.empty())
    return api::Json(ctx, nullptr,
                     detail::Lang(ctx, "%s 和 %s 必须有一个不能为空！", {utils::Value("account"), utils::Value("social")}),
                     400);
  if (!api::Verified(ctx, in)) return;

  std::string kind;
  if (!in.Social.empty()) {
    if (utils::Is.Phone(utils::Value(in.Social))) kind = "phone";
    else if (utils::Is.Email(utils::Value(in.Social))) kind = "email";
  }
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    if (in.Account.empty()) {
      // An address that is neither a phone number nor an email leaves `user` empty. password()
      // then finds no sender for it and refuses, so no row is changed.
      if (!kind.empty()) {
        auto e = db::Query<model::Users>(d).Eq("source", utils::Value(in.Source)).Eq(kind, utils::Value(in.Social)).First(user);
        if (db::IsNotFound(e)) return api::Json(ctx, nullptr, kind == "email" ? "该邮箱未注册！" : "该手机号未注册！", 400);
        if (!e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
      }
    } else {
      auto e = db::Query<model::Users>(d).Eq("source", utils::Value(in.Source)).Eq("account", utils::Value(in.Account)).First(user);
      if (db::IsNotFound(e)) return api::Json(ctx, nullptr, "该账号未注册！", 400);
      if (!e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    }
    password(ctx, d, user);
  });
}

// Both rounds of a reset for the user found by resetPassword. It first settles which address may
// receive the code, then sends one or, if a code came along, checks it and writes the new
// password. The address is worked out anew each time, so both rounds have to name the same one or
// leave it out in both.
void CommClass::password(server::Context& ctx, const db::DB& d, const model::Users& user) const {
  params::ResetPassword in;
  if (!api::Bound(ctx, in, false)) return;

  auto engine = core::Env.Current().SMS.Engine;
  std::string sender, address, mode;
  // A channel counts only if its engine is set and the user has such an address. The phone is
  // tested second and overwrites the email, so a user with both is reached by text message unless
  // the request names the email address.
  if (!engine.Email.empty() && !user.Email.empty()) sender = engine.Email, address = user.Email, mode = "email";
  if (!engine.Sms.empty() && !user.Phone.empty()) sender = engine.Sms, address = user.Phone, mode = "sms";

  if (!in.Social.empty()) {
    // Starts from the channel chosen above, so a text recognised as neither kind is compared with
    // that address and refused unless equal.
    std::string kind = mode;
    if (utils::Is.Phone(utils::Value(in.Social))) kind = "sms";
    else if (utils::Is.Email(utils::Value(in.Social))) kind = "email";
    // The code goes only to an address on record: an address the account lacks would hand the
    // account to whoever names it.
    if (kind == "email" && user.Email != in.Social) return api::Json(ctx, nullptr, "提交的邮箱与注册时的邮箱不一致！", 400);
    if (kind == "sms" && user.Phone != in.Social) return api::Json(ctx, nullptr, "提交的手机号与注册时的手机号不一致！", 400);
    if (!sender.empty() && !kind.empty()) {
      // The named channel may have no engine, which makes the sender empty again; the test below
      // catches that.
      sender = kind == "email" ? engine.Email : engine.Sms;
      address = in.Social;
      mode = kind;
    }
  }
  // No channel is usable. The message depends on why: no engine at all, an address whose engine is
  // off, or a user without any address.
  if (sender.empty()) {
    if (engine.Email.empty() && engine.Sms.empty()) return api::Json(ctx, nullptr, "请联系管理员重置密码！", 400);
    if (!user.Phone.empty()) return api::Json(ctx, nullptr, "管理员未开启短信服务，无法发送验证码！", 400);
    if (!user.Email.empty()) return api::Json(ctx, nullptr, "管理员未开启邮箱服务，无法发送验证码！", 400);
    return api::Json(ctx, nullptr, "请联系管理员重置密码！", 400);
  }

  // The engine name is part of the key, so a pending code no longer matches if the administrator
  // changes the engine between the rounds.
  std::string key = fmt::format("reset-password&{}={}", sender, address);
  if (in.Code.empty()) {
    // Someone who typed only an account name must not learn its full address, so the announcement
    // shows a masked one.
    std::string masked = mode == "email" ? utils::Mask.Email(address) : utils::Mask.Phone(address);
    std::string announce = detail::Lang(ctx, "验证码发送至您的%v：%s，请注意查收！",
                                        {utils::Value(mode == "email" ? "邮箱" : "手机"), utils::Value(masked)});
    return SendCode(ctx, address, key, Body("忘记密码", user.Nickname), sender, announce);
  }
  if (!CheckCode(ctx, address, key, in.Code)) return;

  auto hashed = utils::Password.Create(in.Password);
  if (!hashed.error.ok()) return api::Json(ctx, nullptr, hashed.error.message(), 400);
  // Reached only after the code matched. Only the password column is written, so other changes
  // made to the row meanwhile are kept.
  if (auto e = db::Query<model::Users>(d).Eq("id", utils::Value(user.Id)).Update("password", utils::Value(hashed.result)); !e.ok())
    return api::Json(ctx, nullptr, e.message(), 400);
  // Whoever held a sign-in may be the one the password was reset against.
  cache::Users.EndSignIns(user.Id);
  auto copy = detail::Copy(ctx);
  int64_t uid = user.Id;
  utils::Background.Go([copy, uid] { detail::WriteLog(copy, uid, {"reset-password", "重置密码", "密码重置成功！", ""}); });
  api::Json(ctx, nullptr, "密码重置成功！", 200);
}

// ---- token check and sign-out ----

void CommClass::checkToken(server::Context& ctx) const {
  params::CheckToken in;
  if (!api::Bound(ctx, in, false)) return;
  // Valid only as the sign-in check judged it: a token whose claims no longer match (password
  // changed, signed in elsewhere) is no valid token here either.
  api::SignIn in_record = api::Func.IsValidSignIn(ctx);
  // A failed read is answered with 500 and not 401; otherwise a cache fault would look to the
  // client like an expired sign-in.
  if (!in_record.error.ok()) {
    core::Log.Error({{"error", in_record.error.message()}}, "数据读取失败！");
    return api::Json(ctx, nullptr, "数据读取失败！", 500);
  }
  // The user attached to the request and the one in the record must be the same person, and 0
  // means that nobody is attached. The record is dereferenced last, only after signed_in has been
  // tested.
  if (!in_record.signed_in || api::User(ctx).Id == 0 || api::User(ctx).Id != in_record.record->User.Id)
    return api::Json(ctx, nullptr, "Authorization 无效或已过期！", 401);
  const cache::SignInInfo& record = *in_record.record;

  // A plain check issues no new token: it returns the stored user and token with the rights as
  // just read.
  if (!in.Refresh) {
    utils::Map data{{"user", Shown(record.User)}, {"token", utils::ApiJson.ToValue(record.Token)},
                    {"auth", utils::ApiJson.ToValue(*in_record.rights)}};
    return api::Json(ctx, utils::Value(std::move(data)), "合法的token！", 200);
  }
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    // A refresh reads the user from the database, so a ban or a changed level takes effect now and
    // is not carried over from the old record.
    auto e = detail::UserQuery(d, false).Eq("id", utils::Value(record.User.Id)).First(user);
    if (db::IsNotFound(e)) return api::Json(ctx, nullptr, "用户不存在！", 204);
    if (!e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (user.Status != "normal") {
      // The ban has to end the token in use as well; IssueSignIn would only refuse to make a new
      // one.
      api::Func.ClearToken(ctx);
      return api::Json(ctx, nullptr, "您的账号已被封禁！", 403);
    }
    Issue how;
    how.message = "合法的token！";
    how.cookie = in.Cookie;
    // Points into in_record, which lives until this function ends. IssueSignIn copies the rights
    // and keeps no pointer.
    how.rights = in_record.rights.get();  // as they are now, not as the record was signed in with
    // A refresh is no new sign-in: it earns no award, writes no log entry and leaves the stored
    // sign-in time alone.
    how.background = false;
    IssueSignIn(ctx, std::move(user), how);
  });
}

void CommClass::signOut(server::Context& ctx) const {
  auto presented = api::Func.GetToken(ctx);
  // A client may hold either the token number or the signed token. Each branch ends both forms
  // where it can, so that the other one does not stay usable.
  if (!presented.no.empty()) {
    // The signed token of the same sign-in ends with its number.
    cache::SignInInfo record = cache::Users.GetSignInInfoByTokenNo(presented.no);
    // The record is found through the number, so it must be read and its signed token ended before
    // the number is deleted.
    cache::Users.EndToken(record.Token.Value, record.Token.Expired);
    cache::Users.DeleteJwtNo(presented.no);
  } else if (!presented.value.empty()) {
    auto in = api::Func.IsValidSignIn(ctx);
    // Without the record the token number to end is unknown: the sign-out is not done.
    if (!in.error.ok()) {
      core::Log.Error({{"error", in.error.message()}}, "数据读取失败！");
      return api::Json(ctx, nullptr, "数据读取失败！", 500);
    }
    // Only a token this server signed can be ended: anything else is no sign-in to end.
    auto parsed = core::Jwt().Parse(utils::Value(presented.value));
    // Ended with its own expiry, and even when it is no longer a valid sign-in.
    if (parsed.Error.ok()) cache::Users.EndToken(presented.value, parsed.Expired);
    // The number is deleted only if the record belongs to this very token; a record of another
    // sign-in is left untouched.
    if (in.signed_in && in.record->Token.Value == presented.value) cache::Users.DeleteJwtNo(in.record->Token.No);
  }
  // Also reached when nothing was presented, so signing out twice succeeds both times.
  api::Func.ClearToken(ctx);
  api::Json(ctx, nullptr, "退出成功！", 200);
}

// ---- scan sign-in ----

namespace {

// The lifetime starts anew with each save, so a scan or confirmation gives the record its full
// time again.
constexpr int64_t kScanLife = 300;
constexpr int64_t kScanPoll = 5;

std::string ScanKey(std::string_view id) { return "sign-in-scan&" + std::string(id); }
std::string Digest(std::string_view secret) { return utils::Hash.Sha256(secret); }

// True only for a record stored under exactly this id. No driver, an empty id and an expired
// record all give false, and `rec` must not be used then.
bool LoadScan(std::string_view id, params::SignInScanResp& rec) {
  auto c = cache::Driver();
  return c && !id.empty() && c->Get(ScanKey(id), rec) && rec.SignInId == id;
}
bool SaveScan(const params::SignInScanResp& rec) {
  auto c = cache::Driver();
  return c && c->Expired(kScanLife).Set(ScanKey(rec.SignInId), rec);
}

// The record as the creating device sees it: the secret itself only in the first frame, never
// its digest.
std::string ScanJson(const params::SignInScanResp& rec, std::string_view secret = {}) {
  // Encodes the whole record and then removes or replaces the one field, so a newly added field is
  // sent to the creator too unless it is taken out here.
  utils::Value v = utils::ApiJson.ToValue(rec);
  if (v.is_object()) {
    if (secret.empty()) v.as_object().erase("secret");
    else v.as_object()["secret"] = secret;
  }
  return utils::Json.Encode(v);
}

using Completion = CommClass::Completion;

// The authorization of a scan sign-in; `ctx` is the creator's request while it is still open
// (poll mode), which then also gets the cookie.
Completion CompleteScan(params::SignInScanResp& rec, server::Context* ctx) {
  // Turns an authorized record into a token, at most once. The claim comes first, then the record
  // is deleted, then the user is read. A failure after the claim therefore uses up the scan, and
  // the device has to open a new one.
  auto c = cache::Driver();
  if (!c || rec.Uid <= 0) return Completion::kGone;
  // a stream tick has no request whose chain checked the handle
  auto d = model::Client();
  if (!d) return Completion::kGone;
  // One completion per scan: whoever steps the counter first gets the token.
  cache::CountRule once;
  // With a limit of 1 the first caller counts to 1 and goes on, and a second one counts to 2, is
  // over and gets kGone. This matters when a stream and a poll see "authorized" at the same
  // moment.
  once.limit = 1;
  once.window = cache::LifetimeOf(kScanLife);
  auto claim = c->Count(cache::CounterKey("sign-in-scan-done&" + rec.SignInId), once);
  if (!claim.ok || claim.over) return Completion::kGone;
  // Removed before the token is made, so later polls no longer find anything to complete.
  c->Delete(ScanKey(rec.SignInId));

  model::Users user;
  if (auto e = detail::UserQuery(d, true).Eq("id", utils::Value(rec.Uid)).First(user); !e.ok()) {
    if (!db::IsNotFound(e)) core::Log.Error({{"error", e.message()}, {"uid", rec.Uid}}, "扫码登录失败");
    return Completion::kGone;
  }
  // banned since the scan: the scan is used up, and no token goes out
  if (user.Status != "normal") return Completion::kBanned;
  model::UsersAuth rights;
  if (auto e = LevelAndRights(user, nullptr, rights); !e.ok()) {
    core::Log.Error({{"error", e.message()}, {"uid", user.Id}}, "扫码登录失败");
    return Completion::kGone;
  }
  int64_t now = core::NowUnix();
  user.SignInTime = now;
  // The same claims as in IssueSignIn; the two have to stay alike, or tokens from a scan would be
  // judged differently.
  core::types::JwtData claims{user.Id, utils::Hash.Sum32(user.Password), user.Status, now, core::Comm.GetJwtExpired()};
  auto made = core::Comm.JwtCreate(claims);
  cache::TokenResp token{made.No, made.Value, made.Expired};
  cache::SignInInfo record;
  record.User = user;
  record.Auth = std::move(rights);
  // StoreSignIn receives nothing but the record, so the token must be inside it before the stream
  // path stores it.
  record.Token = token;
  // Both records are in place before the token is shown, so it works at once.
  if (ctx) api::Func.SetToken(*ctx, rec.Cookie, token, record);
  else cache::Users.StoreSignIn(record);

  int64_t uid = user.Id;
  // The address of the creating device and not of the phone that scanned, because the creator is
  // the one being signed in.
  std::string ip = rec.CreatorIP;
  utils::Background.Go([uid, now, ip] {
    if (auto d = model::Client())
      (void)db::Query<model::Users>(d).Eq("id", utils::Value(uid)).Updates(
          {{"sign_in_time", utils::Value(now)}, {"sign_in_ip", utils::Value(ip)}});
  });
  // Set only on the caller's copy, which goes out as the last frame or answer. The cached record
  // is already gone.
  rec.Done = true;
  rec.User = CommClass::Shown(user);
  rec.Token = token;
  rec.Auth = utils::ApiJson.ToValue(record.Auth);
  return Completion::kSignedIn;
}

// One creator stream's poll of its record, at each tick of the stream driver; false once the
// stream is over.
struct ScanPollTick {
  std::shared_ptr<server::Stream> stream;
  std::string id;
  // The status last handled, so a frame goes out only when the record changes and quiet ticks cost
  // one cache read.
  std::string status;

  bool operator()() {
    // An exception stops here and ends this stream alone, so it does not reach the driver that
    // runs the other streams.
    try {
      params::SignInScanResp rec;
      // The record has expired or was completed by a poll; the client is told so with an "ended"
      // frame.
      if (!LoadScan(id, rec)) return End();
      if (rec.Status == status) return true;
      // On success CompleteScan has filled in token, user and rights, so it must run before the
      // frame below is written. A banned user and a lost claim both end the stream without a
      // token.
      if (rec.Status == "authorized" && CompleteScan(rec, nullptr) != Completion::kSignedIn) return End();
      status = rec.Status;
      if (!stream->Write(api::Frame(rec.Status, ScanJson(rec)))) return false;
      // A completed sign-in is consumed: nothing more can happen on this stream.
      if (rec.Done) return End();
      return true;
    } catch (const std::exception& e) {
      core::Log.Error({{"error", e.what()}}, "扫码登录轮询失败");
      return false;
    }
  }
  bool End() {
    // The result of the write does not matter: the stream is over in either case.
    stream->Write(api::Frame("ended", "{}"));
    return false;
  }
};

}  // namespace

// Passes the open request along so that the cookie can be set on it, which a stream tick cannot
// do.
CommClass::Completion CommClass::ApplySignInScanAuthorized(server::Context& ctx, params::SignInScanResp& record) const {
  return CompleteScan(record, &ctx);
}

void CommClass::GetSignInScan(server::Context& ctx) const {
  if (api::WantsStream(ctx)) return ScanStream(ctx);
  ScanPoll(ctx);
}

void CommClass::ScanStream(server::Context& ctx) const {
  params::SignInScanResp rec;
  rec.Status = "pending";
  rec.SignInId = utils::Gen.SerialNo(utils::Value(""), 24);
  rec.Timestamp = core::NowUnix();
  rec.CreatorIP = api::ClientIp(ctx);
  rec.CreatorUA = std::string(ctx.Header("User-Agent"));
  std::string secret = utils::Rand.String(utils::Value(32));
  // Only the digest is cached. Later polls prove themselves by hashing the secret they were given
  // and comparing.
  rec.Secret = Digest(secret);
  // Saved before the stream is opened, while a failure can still be answered as ordinary JSON.
  if (!SaveScan(rec)) return api::Json(ctx, nullptr, "二维码生成失败！", 400);

  auto [stream, sid] = api::OpenStream(ctx, "Mcp-Session-Id");
  // The only frame that carries the secret. A client that wants to poll later has to keep it
  // together with the id.
  if (!stream->Write(api::Frame("pending", ScanJson(rec, secret)))) {
    core::Log.Error({{"error", "write failed"}, {"message", "发送初始消息失败"}}, "发送初始消息失败");
    stream->Close();
    return;
  }
  // The tick starts from the "pending" just sent, so its first frame reports a real change.
  api::StreamDriver::Get().Add({stream, std::chrono::seconds(kScanPoll), ScanPollTick{stream, rec.SignInId, rec.Status}, {}});
}

void CommClass::ScanPoll(server::Context& ctx) const {
  ctx.SetHeader("Cache-Control", "no-cache");
  params::SignInScanSet in;
  if (!api::Bound(ctx, in)) return;
  params::SignInScanResp rec;
  // Only the device that opened the scan sign-in may read it: it alone holds the secret.
  if (!LoadScan(in.SignInId, rec) || in.Secret.empty() || !utils::Hash.Equal(Digest(in.Secret), rec.Secret))
    return api::Json(ctx, nullptr, "二维码已过期，请重新获取！", 400);
  // Other states are only reported. This one is completed within the poll itself, and the answer
  // then carries the token.
  if (rec.Status == "authorized") {
    auto done = ApplySignInScanAuthorized(ctx, rec);
    if (done == Completion::kBanned) return api::Json(ctx, nullptr, "您的账号已被封禁！", 403);
    if (done != Completion::kSignedIn) return api::Json(ctx, nullptr, "二维码已过期，请重新获取！", 400);
  }
  // Encoded and parsed back so that the answer goes through ScanJson and lacks the digest.
  utils::Value data;
  (void)utils::Json.Parse(ScanJson(rec), data);
  api::Json(ctx, data, "OK！", 200);
}

void CommClass::SetSignInScan(server::Context& ctx) const {
  params::SignInScanSet in;
  if (!api::Bound(ctx, in)) return;
  params::SignInScanResp rec;
  if (!LoadScan(in.SignInId, rec)) return api::Json(ctx, nullptr, "二维码已过期，请重新获取！", 400);
  std::string ip = api::ClientIp(ctx);
  // The first scan fixes the address, and later steps must come from the same one. An empty value
  // means that nobody has scanned yet.
  if (!rec.ScannedIP.empty() && rec.ScannedIP != ip)
    return api::Json(ctx, nullptr, "扫码请求的IP与当前操作IP不一致，无法操作！", 400);
  // A refusal is final: without this test a later request could turn it into "authorized".
  if (rec.Status == "forbidden") return api::Json(ctx, nullptr, "该扫码请求已被拒绝，无法再次操作！", 400);

  const model::Users& me = api::User(ctx);
  if (in.Status == "scanned") {
    rec.Status = "scanned";
    // Masked on a copy, because the creator's screen shows this user before the sign-in has been
    // authorized.
    model::Users shown = me;
    shown.Email = utils::Mask.Email(me.Email);
    shown.Phone = utils::Mask.Phone(me.Phone);
    rec.User = Shown(shown);
    rec.Uid = me.Id;
  } else if (in.Status == "authorized") {
    rec.Status = "authorized";
    // CompleteScan signs in whoever is named here. It is set in this branch as well, since
    // "authorized" is accepted without a "scanned" before it.
    rec.Uid = me.Id;
  } else {
    rec.Status = "forbidden";
  }
  // The cookie choice travels in the record, as the completion happens later in the creator's
  // request and not in this one.
  rec.Cookie = in.Cookie;
  rec.ScannedIP = ip;
  rec.ScannedUA = std::string(ctx.Header("User-Agent"));
  if (!SaveScan(rec)) return api::Json(ctx, nullptr, "二维码已过期，请重新获取！", 400);
  api::Json(ctx, nullptr, "扫码结果提交成功！", 200);
}

}  // namespace control
