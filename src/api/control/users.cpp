#include "api/control/users.h"

#include "api/control/auth_group.h"
#include "cache/lookups.h"
#include "cache/users.h"
#include "utils/password.h"
#include "utils/text.h"

namespace control {

namespace params {

const utils::Record& UserDisplay::Describe() {
  static const auto r = utils::Record::Make<UserDisplay>(
      "UserDisplay", UTILS_FIELD(UserDisplay, Avatar),
      UTILS_FIELD(UserDisplay, Describe_).Validate("max=256"),
      UTILS_FIELD(UserDisplay, Gender).Default("unknown").Validate("enum=gender"),
      UTILS_FIELD(UserDisplay, Birthday).Validate("timestamp"),
      UTILS_FIELD(UserDisplay, Covers));
  return r;
}

const utils::Record& Users::Describe() {
  static const auto r = utils::Record::Make<Users>(
      "Users", UTILS_FIELD(Users, Id),
      UTILS_FIELD(Users, Account).Validate("omitempty,max=32,alphaNum"),
      UTILS_FIELD(Users, Password).Validate("omitempty,min=6,max=64"),
      UTILS_FIELD(Users, Nickname).Validate("omitempty,max=32,chsDash"),
      UTILS_FIELD(Users, Email).Validate("omitempty,email,max=64"),
      UTILS_FIELD(Users, Phone).Validate("omitempty,phone,max=16"),
      UTILS_FIELD(Users, Status).Default("normal").Validate("enum=users-status"),
      UTILS_FIELD(Users, Remark).Validate("max=256"), UTILS_FIELD(Users, Json),
      UTILS_FIELD(Users, Text), UTILS_FIELD(Users, Display));
  return r;
}

const utils::Record& UsersFind::Describe() {
  static const auto r = utils::Record::Make<UsersFind>(
      "UsersFind", API_LIST_HEAD(UsersFind, UsersClass::Policy().order), UTILS_FIELD(UsersFind, Account),
      UTILS_FIELD(UsersFind, Email), UTILS_FIELD(UsersFind, Phone),
      UTILS_FIELD(UsersFind, Source), UTILS_FIELD(UsersFind, Status),
      UTILS_FIELD(UsersFind, Gender), UTILS_FIELD(UsersFind, CreateTime),
      UTILS_FIELD(UsersFind, UpdateTime), UTILS_FIELD(UsersFind, Ids),
      API_LIST_TAIL(UsersFind));
  return r;
}

const utils::Record& Enum::Describe() {
  static const auto r = utils::Record::Make<Enum>(
      "Enum", UTILS_FIELD(Enum, Target).Validate("required,enum=target-table"),
      UTILS_FIELD(Enum, Order).Default("count desc"), API_LIST_TAIL(Enum));
  return r;
}

const utils::Record& EditEmail::Describe() {
  static const auto r = utils::Record::Make<EditEmail>("EditEmail", UTILS_FIELD(EditEmail, Email),
                                                       UTILS_FIELD(EditEmail, Code));
  return r;
}
const utils::Record& EditPhone::Describe() {
  static const auto r = utils::Record::Make<EditPhone>("EditPhone", UTILS_FIELD(EditPhone, Phone),
                                                       UTILS_FIELD(EditPhone, Code));
  return r;
}
const utils::Record& EditPassword::Describe() {
  static const auto r = utils::Record::Make<EditPassword>(
      "EditPassword", UTILS_FIELD(EditPassword, Password), UTILS_FIELD(EditPassword, Code),
      UTILS_FIELD(EditPassword, Drive).Default("auto"));
  return r;
}
const utils::Record& Code::Describe() {
  static const auto r = utils::Record::Make<Code>("Code", UTILS_FIELD(Code, Code_));
  return r;
}

}  // namespace params

namespace {

using utils::Value;

// Work of every step that makes the claims of a user's sign-ins wrong (status, password, row
// gone): they end before the reply, not when their records would expire.
void EndSignIns(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) cache::Users.EndSignIns(id);
}

// create: the password is stored only as its hash, and the profile goes in with the account.
// update: a manager changes the status of others only (he cannot ban himself), and a password
// sent is stored as its hash.
api::Refusal BeforeWrite(server::Context& ctx, const db::DB&, api::Change<model::Users>& c) {
  const auto& rec = c.record.As<params::Users>();
  if (c.verb == api::Verb::kUpdate) {
    if (api::Manage(ctx) && rec.Id != api::User(ctx).Id) {
      auto set = api::resource::SetValues(db::SchemaOf<model::Users>(), c.params, {"status"}, &c.row);
      c.columns.insert(c.columns.end(), set.begin(), set.end());
    }
    if (!rec.Password.empty()) {
      auto hashed = utils::Password.Create(rec.Password);
      if (!hashed.error.ok()) return {400, hashed.error.message()};
      c.row.Password = hashed.result;
      c.columns.push_back("password");
    }
    return {};
  }
  // accounts own themselves: the verb's owner step wrote the creator's id into the new row's
  c.row.Id = 0;
  c.row.Password.clear();
  if (!rec.Password.empty()) {
    auto hashed = utils::Password.Create(rec.Password);
    if (!hashed.error.ok()) return {400, hashed.error.message(), api::resource::IdData(0)};
    c.row.Password = hashed.result;
  }
  model::UsersDisplay display;
  display.Avatar = rec.Display.Avatar;
  display.Describe_ = rec.Display.Describe_;
  display.Gender = rec.Display.Gender.empty() ? "unknown" : rec.Display.Gender;
  display.Birthday = rec.Display.Birthday;
  display.Covers = rec.Display.Covers;
  c.row.Display = std::move(display);
  return {};
}

// update: the profile, in the transaction of the account's row (written through the model, so
// that its save hook refuses an account name, e-mail or phone that another live account holds).
utils::Error WriteProfile(const db::DB& tx, const api::Change<model::Users>& c) {
  const Value* display = c.params.if_contains("display");
  if (!display || !display->is_object() || display->get_object().empty()) return {};
  if (auto e = model::UsersDisplay::OnlyGen(tx, c.row.Id); !e.ok()) return e;
  const auto& p = c.record.As<params::Users>().Display;
  std::vector<std::pair<std::string, Value>> set = {{"gender", Value(p.Gender.empty() ? "unknown" : p.Gender)}};
  if (!p.Avatar.empty()) set.emplace_back("avatar", Value(p.Avatar));
  if (!p.Describe_.empty()) set.emplace_back("describe", Value(p.Describe_));
  if (p.Birthday != 0) set.emplace_back("birthday", Value(p.Birthday));
  if (!p.Covers.empty()) set.emplace_back("covers", Value(p.Covers));
  return db::Query<model::UsersDisplay>(tx).Eq("uid", Value(c.row.Id)).Updates(set);
}

void AfterUpdate(server::Context&, const api::Change<model::Users>& c) {
  if (c.row.Status != c.stored->Status || !c.record.As<params::Users>().Password.empty()) EndSignIns({c.row.Id});
  if (auto cache = cache::Driver()) cache->Delete("users&uid=" + std::to_string(c.row.Id));
}

// The completion of every read: the caller decides what is shown (its presence keys stored reads
// per viewer, and a manager's never share entries with anyone else's, api::resource::Slot).
// Lists mask every row, the caller's own too; take leaves him his own.
utils::Error Completed(server::Context& ctx, std::vector<model::Users>& rows, int64_t caller) {
  std::vector<model::UsersLevel> levels;
  if (auto e = cache::UsersLevel.Find(levels); !e.ok()) return e;
  for (auto& u : rows) UsersClass::Complete(u, api::Manage(ctx), caller, levels);
  return {};
}

// Only accounts with a live profile of one of the genders asked for.
void GenderScope(server::Context& ctx, db::Scopes& scopes) {
  server::CoreRequest req(ctx);
  params::UsersFind rec;
  if (!core::Params.Smart(req, &rec).Error.ok() || rec.Gender.empty()) return;
  std::vector<Value> genders(rec.Gender.begin(), rec.Gender.end());
  scopes.push_back([genders](db::Statement& st) {
    const auto& q = st.db().dialect();
    std::string marks;
    for (std::size_t i = 0; i < genders.size(); ++i) marks += i == 0 ? "?" : ", ?";
    st.Where(st.Column("id") + " IN (SELECT " + q.Quote("uid") + " FROM " + q.Quote(model::UsersDisplay{}.TableName()) +
                 " WHERE " + q.Quote("delete_time") + " = 0 AND " + q.Quote("gender") + " IN (" + marks + "))",
             genders);
  });
}

}  // namespace

const api::Policy<model::Users>& UsersClass::Policy() {
  static const api::Policy<model::Users> p{
      .route = "users",
      .in = {"status", "source"},
      .like = {"account", "email", "phone", "nickname", "remark", "sign_in_ip", "sign_up_ip"},
      .between = {"sign_in_time", "create_time", "update_time"},
      // everyone changes e-mail and phone by code only; the password is written by the hook,
      // as its hash, and so is the status
      .fields = {"account", "nickname", "json", "text"},
      .order = "id desc",
      .complete = [](server::Context& ctx, const db::DB&, std::vector<model::Users>& rows) { return Completed(ctx, rows, 0); },
      .complete_take = [](server::Context& ctx, const db::DB&,
                          std::vector<model::Users>& rows) { return Completed(ctx, rows, api::User(ctx).Id); },
      .scopes = GenderScope,
      .prepare = [](db::Query<model::Users>& q) { q.Preload(&model::Users::Display); },
      .manage_fields = {"email", "phone", "remark"},
      .create_fields = {"email", "phone", "source", "status", "remark"},
      // others read these masked or blank: filtering on them would give them away
      .manage_filters = {"account", "email", "phone", "sign_in_ip", "sign_up_ip"},
      .key_missing = "数据不存在！",
      .update_refusals_null = true,
      .update_errors_null = true,
      .before_write = BeforeWrite,
      .write_with = WriteProfile,
      .after_update = AfterUpdate,
      .check_ids = [](server::Context& ctx, api::Verb, const std::vector<int64_t>& ids) -> api::Refusal {
        if (std::find(ids.begin(), ids.end(), api::User(ctx).Id) != ids.end()) return {400, "你太狠了，连自己都删？"};
        return {};
      },
      // the rules of the route decide who removes accounts, which are nobody's own
      .removal_as_asked = true,
      // remove and delete keep the last live member of a locked group
      .spare = [](const db::DB& db, const std::vector<int64_t>& ids, std::vector<int64_t>& kept) {
        return AuthGroupClass::Keepers(db, ids, kept);
      },
      .before_reply = [](server::Context&, const db::DB&, const api::Written& w) {
        if (w.verb != api::Verb::kRestore) EndSignIns(w.ids);
      },
  };
  return p;
}

void UsersClass::Complete(model::Users& u, bool manage, int64_t caller, const std::vector<model::UsersLevel>& levels) {
  u.Password.clear();
  if (!manage && (caller == 0 || caller != u.Id)) {
    u.Account.clear();
    u.Email = utils::Mask.Email(u.Email);
    u.Phone = utils::Mask.Phone(u.Phone);
    // addresses locate a person as well as contacts do
    u.SignInIp.clear();
    u.SignUpIp.clear();
  }
  u.Level = cache::UsersLevelClass::Between(levels, u.Display ? u.Display->Exp : 0);
}

api::Routes UsersClass::GenRoute() const {
  using P = params::UsersFind;
  auto r = api::Standard<model::Users, params::Users, P>(Policy(), "用户 API");
  api::DropEntry(r, "PUT", "sort");
  api::SetAccess(r, "PUT", "update", api::kLogin);
  api::AddEntry(r, {.verb = "GET", .key = "enum", .name = "用户枚举", .access = api::kCommon,
                    .handler = api::On(this, &UsersClass::enumerate)});
  api::AddEntry(r, {.verb = "GET", .key = "briefly", .name = "获取全部用户简要信息", .access = api::kLogin,
                    .handler = api::On(this, &UsersClass::briefly)});
  api::AddEntry(r, {.verb = "PUT", .key = "email", .name = "修改邮箱", .access = api::kLogin,
                    .handler = api::On(this, &UsersClass::email)});
  api::AddEntry(r, {.verb = "PUT", .key = "phone", .name = "修改手机号", .access = api::kLogin,
                    .handler = api::On(this, &UsersClass::phone)});
  api::AddEntry(r, {.verb = "PUT", .key = "password", .name = "修改密码", .access = api::kLogin,
                    .handler = api::On(this, &UsersClass::password)});
  api::AddEntry(r, {.verb = "DELETE", .key = "destroy", .name = "注销账户", .access = api::kLogin,
                    .handler = api::On(this, &UsersClass::destroy)});
  return r;
}

void UsersClass::enumerate(server::Context& ctx, const db::DB& d) const {
  params::Enum in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  if (!api::Manage(ctx)) {
    if (in.OnlyTrashed) return api::Send(ctx, {403, "无权限！"});
    in.WithTrashed = false;
  }
  auto slot = api::resource::Slot(ctx, api::resource::KeysOf(params::Enum::Describe()));
  api::resource::Cached list;
  bool hit = false;
  auto failed = api::resource::CachedRead(slot, "users", list, hit, [&](api::resource::Cached& out) -> std::optional<api::Answer> {
    auto [rows, e] = model::UsersEnumOf(d, in.Target, in.WithTrashed, in.OnlyTrashed, in.Order);
    if (!e.ok()) return api::resource::ReadFailure(e);
    out.n = out.count = static_cast<int64_t>(rows.size());
    out.rows = utils::ApiJson.Encode(rows);
    return std::nullopt;
  });
  if (failed) return api::Send(ctx, *failed);
  if (list.n == 0) return api::Send(ctx, {204, "无数据！"});
  api::Send(ctx, {200, "数据请求成功！" + api::resource::Suffix(hit), std::move(list.rows)});
}

api::Answer UsersClass::briefly(server::Context& ctx, const db::DB& d) const {
  std::vector<model::UsersBriefly> rows;
  if (auto e = model::UsersBrieflyOf(d, rows); !e.ok()) return {400, e.message()};
  if (rows.empty()) return {204, "无数据！"};
  if (!api::Manage(ctx))
    for (auto& r : rows) {
      r.Phone = utils::Mask.Phone(r.Phone);
      r.Email = utils::Mask.Email(r.Email);
    }
  return {200, "数据请求成功！", utils::ApiJson.Encode(rows)};
}

}  // namespace control
