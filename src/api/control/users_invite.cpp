#include "api/control/users_invite.h"

#include "cache/users.h"

namespace control {

namespace params {

const utils::Record& UsersInvite::Describe() {
  static const auto r = utils::Record::Make<UsersInvite>(
      "UsersInvite", UTILS_FIELD(UsersInvite, Id), UTILS_FIELD(UsersInvite, Uid).Validate("numeric"),
      UTILS_FIELD(UsersInvite, Pid).Validate("numeric"),
      UTILS_FIELD(UsersInvite, Count).Validate("numeric"),
      UTILS_FIELD(UsersInvite, Total).Validate("numeric"),
      UTILS_FIELD(UsersInvite, Code).Validate("omitempty,alphaNum"),
      UTILS_FIELD(UsersInvite, Expired).Validate("timestamp"),
      UTILS_FIELD(UsersInvite, Remark).Validate("max=256"), UTILS_FIELD(UsersInvite, Json),
      UTILS_FIELD(UsersInvite, Text));
  return r;
}

const utils::Record& UsersInviteFind::Describe() {
  static const auto r = utils::Record::Make<UsersInviteFind>(
      "UsersInviteFind", API_LIST_HEAD(UsersInviteFind, UsersInviteClass::Policy().order), UTILS_FIELD(UsersInviteFind, Uid),
      UTILS_FIELD(UsersInviteFind, Pid), UTILS_FIELD(UsersInviteFind, Code),
      UTILS_FIELD(UsersInviteFind, Remark), UTILS_FIELD(UsersInviteFind, CreateTime),
      UTILS_FIELD(UsersInviteFind, UpdateTime), API_LIST_TAIL(UsersInviteFind));
  return r;
}

}  // namespace params

namespace {


// A create or update without a code gets a freshly drawn one (an update that leaves the code
// out therefore replaces it).
api::Refusal DrawCode(server::Context&, const db::DB& d, api::Change<model::UsersInvite>& c) {
  if (!utils::cast::String(api::resource::ParamOf(c.params, "code")).empty()) return {};
  if (auto e = model::UsersInvite::GenCode(d, c.row.Code); !e.ok()) return {400, e.message(), api::resource::IdData(0)};
  if (c.verb == api::Verb::kUpdate && std::find(c.columns.begin(), c.columns.end(), "code") == c.columns.end())
    c.columns.push_back("code");
  return {};
}

}  // namespace

const api::Policy<model::UsersInvite>& UsersInviteClass::Policy() {
  static const api::Policy<model::UsersInvite> p{
      .route = "users-invite",
      .in = {"uid", "pid"},
      .like = {"code", "remark"},
      .between = {"create_time", "update_time"},
      // the owner is the creator whatever the request says (the verbs set it)
      .fields = {"code", "total", "expired", "remark", "json", "text"},
      .order = "id desc",
      // the completion depends on the caller, so stored reads are kept per viewer and a
      // manager's apart (api::resource::Slot): a code is its owner's and the managers' alone
      .complete = [](server::Context& ctx, const db::DB&, std::vector<model::UsersInvite>& rows) -> utils::Error {
        const bool mask = !api::Manage(ctx);
        const int64_t caller = api::User(ctx).Id;
        for (auto& r : rows) {
          r.UserContact_ = cache::Users.GetContactByUid(r.Uid, mask);
          r.LeaderContact = cache::Users.GetContactByUid(r.Pid, mask);
          if (mask && (caller == 0 || r.Uid != caller)) r.Code.clear();
        }
        return {};
      },
      .manage_filters = {"code"},
      .before_write = DrawCode,
  };
  return p;
}

api::Routes UsersInviteClass::GenRoute() const {
  auto r = api::Standard<model::UsersInvite, params::UsersInvite, params::UsersInviteFind>(Policy(), "用户分销 API");
  api::DropEntry(r, "PUT", "sort");
  return r;
}

}  // namespace control
