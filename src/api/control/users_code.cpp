// The account changes a verification code confirms: the first call of a route sends a code to
// the address and keeps it, the second, with `code`, applies the change. The account is read
// afresh from the database, not from the sign-in record, which may be older than the last
// change of an address.
#include <fmt/format.h>

#include "api/control/auth_group.h"
#include "api/control/comm_code.h"
#include "api/control/users.h"
#include "api/standard.h"
#include "cache/users.h"
#include "core/env.h"
#include "utils/password.h"
#include "utils/text.h"

namespace control {

namespace {

using utils::Value;

std::string Lang(server::Context& ctx, std::string_view format, const utils::List& args) {
  server::CoreRequest req(ctx);
  return core::Lang(req, format, args);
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

// The data of a send step's reply.
Value Sent(std::string_view drive, std::string_view social) {
  return utils::Map{{"length", 6}, {"drive", std::string(drive)}, {"social", std::string(social)}};
}

template <class R>
bool BindOrReply(server::Context& ctx, R& rec) {
  server::CoreRequest req(ctx);
  if (auto b = core::Params.Smart(req, &rec); !b.Error.ok()) {
    api::Json(ctx, nullptr, b.Error.message(), 400);
    return false;
  }
  return true;
}

// The caller's account as stored; false (with the reply written) when there is none.
bool Caller(server::Context& ctx, const db::DB& d, model::Users& out) {
  const int64_t id = api::User(ctx).Id;
  if (id == 0) {
    api::Json(ctx, nullptr, "请先登录！", 401);
    return false;
  }
  if (auto e = db::Query<model::Users>(d).Eq("id", Value(id)).First(out); !e.ok()) {
    if (db::IsNotFound(e)) api::Json(ctx, nullptr, "请先登录！", 401);
    else api::Json(ctx, nullptr, e.message(), 400);
    return false;
  }
  return true;
}

// What differs between the e-mail and the phone change.
struct Binding {
  std::string column;   // "email" or "phone"
  std::string drive;    // "email" or "sms"
  std::string engine;   // the sender of the channel; empty: switched off
  const char* empty;    // no address given
  const char* off;      // the channel is switched off
  const char* taken;    // another account holds the address
  const char* announce;
  const char* key;
  const char* subject;
};

void Bind(server::Context& ctx, const Binding& b, const std::string& address, const std::string& given) {
  if (address.empty()) return api::Json(ctx, nullptr, b.empty, 400);
  if (api::User(ctx).Id == 0) return api::Json(ctx, nullptr, "请先登录！", 401);
  if (b.engine.empty()) return api::Json(ctx, nullptr, b.off, 400);
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    if (!Caller(ctx, d, user)) return;
    int64_t n = 0;
    if (auto e = db::Query<model::Users>(d).Eq(b.column, Value(address)).Where("`id` <> ?", {Value(user.Id)}).Count(n); !e.ok())
      return api::Json(ctx, nullptr, e.message(), 400);
    if (n > 0) return api::Json(ctx, nullptr, b.taken, 400);
    std::string key = fmt::format(fmt::runtime(b.key), b.engine, address);
    if (given.empty())
      return SendCode(ctx, address, key, Body(b.subject, user.Nickname), b.engine,
                      Lang(ctx, b.announce, {Value(address)}), Sent(b.drive, address));
    if (!CheckCode(ctx, address, key, given)) return;
    (b.column == "email" ? user.Email : user.Phone) = address;
    // through the model: its save hook refuses an address another account took meanwhile
    if (auto e = db::Update(d, user, {b.column}); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    api::Json(ctx, utils::Map{{"id", user.Id}}, "修改成功！", 200);
  });
}

}  // namespace

void UsersClass::email(server::Context& ctx) const {
  params::EditEmail in;
  if (!BindOrReply(ctx, in)) return;
  Bind(ctx,
       {"email", "email", core::Env.Current().SMS.Engine.Email, "邮箱不能为空！",
        "管理员未开启邮箱服务，无法发送验证码！", "该邮箱已绑定其它账号！", "验证码发送至您的邮箱：%s，请注意查收！",
        "edit-email&{}={}", "修改邮箱"},
       in.Email, in.Code);
}

void UsersClass::phone(server::Context& ctx) const {
  params::EditPhone in;
  if (!BindOrReply(ctx, in)) return;
  Bind(ctx,
       {"phone", "sms", core::Env.Current().SMS.Engine.Sms, "手机号不能为空！",
        "管理员未开启短信服务，无法发送验证码！", "该手机号已绑定其它账号！", "验证码发送至您的手机：%s，请注意查收！",
        "edit-phone&{}={}", "修改手机号"},
       in.Phone, in.Code);
}

void UsersClass::password(server::Context& ctx) const {
  params::EditPassword in;
  if (!BindOrReply(ctx, in)) return;
  if (in.Password.empty()) return api::Json(ctx, nullptr, "新密码不能为空！", 400);
  if (api::User(ctx).Id == 0) return api::Json(ctx, nullptr, "请先登录！", 401);
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    if (!Caller(ctx, d, user)) return;
    const std::string key = fmt::format("edit-password&{}", user.Id);
    if (!in.Code.empty()) {
      // the wrong guesses are counted per account: the key names no address
      if (!CheckCode(ctx, key, key, in.Code)) return;
      auto hashed = utils::Password.Create(in.Password);
      if (!hashed.error.ok()) return api::Json(ctx, nullptr, hashed.error.message(), 400);
      if (auto e = db::Query<model::Users>(d).Eq("id", Value(user.Id)).Update("password", Value(hashed.result)); !e.ok())
        return api::Json(ctx, nullptr, e.message(), 400);
      // the old password's sign-ins end with it
      cache::Users.EndSignIns(user.Id);
      return api::Json(ctx, utils::Map{{"id", user.Id}}, "修改成功！", 200);
    }
    std::string drive, address;
    if (in.Drive == "sms") {
      if (user.Phone.empty()) return api::Json(ctx, nullptr, "您未绑定手机号，无法通过手机修改密码！", 400);
      drive = "sms", address = user.Phone;
    } else if (in.Drive == "email") {
      if (user.Email.empty()) return api::Json(ctx, nullptr, "您未绑定邮箱，无法通过邮箱修改密码！", 400);
      drive = "email", address = user.Email;
    } else if (!user.Phone.empty()) {
      drive = "sms", address = user.Phone;
    } else if (!user.Email.empty()) {
      drive = "email", address = user.Email;
    } else {
      return api::Json(ctx, nullptr, "您未绑定手机或邮箱，无法修改密码！", 400);
    }
    const auto& engine = core::Env.Current().SMS.Engine;
    if (drive == "sms" && engine.Sms.empty()) return api::Json(ctx, nullptr, "管理员未开启短信服务，无法发送验证码！", 400);
    if (drive == "email" && engine.Email.empty())
      return api::Json(ctx, nullptr, "管理员未开启邮件服务，无法发送验证码！", 400);
    std::string announce = Lang(ctx, "验证码发送至您的%s：%s，请注意查收！",
                                {Value(drive == "sms" ? "手机" : "邮箱"), Value(address)});
    SendCode(ctx, address, key, Body("修改密码", user.Nickname), drive, announce, Sent(drive, address));
  });
}

void UsersClass::destroy(server::Context& ctx) const {
  params::Code in;
  if (!BindOrReply(ctx, in)) return;
  api::WithDatabase(ctx, [&](const db::DB& d) {
    model::Users user;
    if (!Caller(ctx, d, user)) return;
    std::string kind, address;
    if (utils::Is.Phone(Value(user.Phone))) kind = "phone", address = user.Phone;
    else if (utils::Is.Email(Value(user.Email))) kind = "email", address = user.Email;
    else return api::Json(ctx, nullptr, "您未绑定手机或邮箱，无法注销！", 400);
    // the last live member of a locked group stays: refused before a code is sent
    std::vector<int64_t> kept;
    if (auto e = AuthGroupClass::Keepers(d, {user.Id}, kept); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    if (!kept.empty()) return api::Json(ctx, nullptr, "无权限！", 403);
    const std::string key = fmt::format("destroy&{}={}", kind, address);
    const std::string drive = kind == "email" ? "email" : "sms";
    if (in.Code_.empty())
      return SendCode(ctx, address, key, Body("注销账户", user.Nickname), drive, "验证码发送成功！", Sent(drive, address));
    if (!CheckCode(ctx, address, key, in.Code_)) return;
    // the content and the account go together or not at all
    auto e = d.Transaction([&](const db::DB& tx) -> utils::Error {
      if (auto e = model::Users::Destroy(tx, Value(user.Id)); !e.ok()) return e;
      return db::Query<model::Users>(tx).Unscoped().Eq("id", Value(user.Id)).Delete();
    });
    if (!e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
    cache::Users.EndSignIns(user.Id);
    api::Json(ctx, nullptr, "注销成功！", 200);
  });
}

}  // namespace control
