/*
 * Serves the boards that posts go into: the standard table routes, driven by one policy, plus a
 * listing that tells callers which boards they may post in. Enum takes the user and the manager
 * right from the request, GetEnum loads the groups, and Right judges each group from its arguments
 * alone. The policy and the field records are function statics, built on first use; the find
 * record reads its default order from the policy, so the policy must not depend on that record in
 * turn.
 */
#include "api/control/post_group.h"

#include "utils/text.h"

namespace control {

const utils::Record& PostGroupBody::Describe() {
  static const auto r = utils::Record::Make<PostGroupBody>(
      "PostGroup", UTILS_FIELD(PostGroupBody, Id), UTILS_FIELD(PostGroupBody, Name),
      UTILS_FIELD(PostGroupBody, No), UTILS_FIELD(PostGroupBody, Describe_),
      UTILS_FIELD(PostGroupBody, Avatar),
      UTILS_FIELD(PostGroupBody, Scope).Validate("enum=post-group-scope"),
      UTILS_FIELD(PostGroupBody, ScopeUids), UTILS_FIELD(PostGroupBody, Serial),
      UTILS_FIELD(PostGroupBody, Remark));
  return r;
}

const utils::Record& PostGroupFind::Describe() {
  static const auto r = utils::Record::Make<PostGroupFind>(
      "PostGroupFind", API_LIST_HEAD(PostGroupFind, PostGroupClass::Policy().order),
      UTILS_FIELD(PostGroupFind, Name), UTILS_FIELD(PostGroupFind, Describe_),
      UTILS_FIELD(PostGroupFind, Remark), UTILS_FIELD(PostGroupFind, Uid),
      UTILS_FIELD(PostGroupFind, Scope), UTILS_FIELD(PostGroupFind, Fields),
      UTILS_FIELD(PostGroupFind, CreateTime),
      UTILS_FIELD(PostGroupFind, UpdateTime),
      API_LIST_TAIL(PostGroupFind));
  return r;
}

const utils::Record& PostGroupEnum::Describe() {
  static const auto r = utils::Record::Make<PostGroupEnum>(
      "PostGroupEnum", UTILS_FIELD(PostGroupEnum, Id), UTILS_FIELD(PostGroupEnum, Value),
      UTILS_FIELD(PostGroupEnum, Label), UTILS_FIELD(PostGroupEnum, Disabled),
      UTILS_FIELD(PostGroupEnum, Remark), UTILS_FIELD(PostGroupEnum, Avatar));
  return r;
}

const api::Policy<model::PostGroup>& PostGroupClass::Policy() {
  static const api::Policy<model::PostGroup> p{
      .route = "post-group",
      .in = {"uid", "scope"},
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = {"name", "no", "describe", "avatar", "serial", "remark", "scope", "scope_uids"},
      .order = "serial desc, id desc",
  };
  return p;
}

api::Routes PostGroupClass::GenRoute() const {
  auto r = api::Standard<model::PostGroup, PostGroupBody, PostGroupFind>(Policy(), "帖子分组 API");
  api::AddEntry(r, {.verb = "GET", .key = "enum", .name = "枚举列表", .access = api::kCommon, .remark = "根据用户计算权限",
                    .handler = api::On(this, &PostGroupClass::Enum)});
  return r;
}

// Starts from an open option and only ever closes it. With scope "part" and ids {3, 8}, user 8 may
// post and user 5 may not; `manage` is not consulted there, so a manager has to be listed too.
PostGroupEnum PostGroupClass::Right(const model::PostGroup& g, int64_t uid, bool manage) {
  PostGroupEnum o;
  o.Id = o.Value = g.Id;
  o.Label = g.Name;
  o.Avatar = g.Avatar;
  // Trimmed and lowercased, so " Part " still counts as "part". A scope that matches neither name
  // leaves the board open to signed-in users.
  std::string scope = utils::ToLower(utils::TrimSpace(g.Scope));
  if (scope == "part") {
    bool listed = false;
    for (int64_t id : utils::Unity.Int(utils::Value(g.ScopeUids)))
      if (id == uid) listed = true;
    if (!listed) {
      o.Disabled = true;
      o.Remark = "暂无发帖权限";
    }
  } else if (scope == "manage" && !manage) {
    o.Disabled = true;
    o.Remark = "仅管理员可用";
  }
  // Runs last so that its remark replaces the one from the scope: a visitor is told to sign in,
  // whatever the board's scope.
  if (uid <= 0) {
    o.Disabled = true;
    o.Remark = "请先登录账号";
  }
  return o;
}

// `out` is emptied before the read, so after an error it holds no groups from an earlier call.
utils::Error PostGroupClass::GetEnum(const db::DB& db, int64_t uid, bool manage, std::vector<PostGroupEnum>& out) {
  out.clear();
  std::vector<model::PostGroup> groups;
  if (auto e = db::Query<model::PostGroup>(db).Order("serial", true).Order("id", true).Find(groups); !e.ok()) return e;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(Right(g, uid, manage));
  return {};
}

api::Answer PostGroupClass::Enum(server::Context& ctx, const db::DB& db) const {
  std::vector<PostGroupEnum> list;
  // a failed read is a failure, not a list without groups
  if (auto e = GetEnum(db, api::User(ctx).Id, api::Manage(ctx), list); !e.ok()) return api::resource::ReadFailure(e);
  // With no groups the data is the JSON text null, not an empty array; clients have to accept both
  // shapes.
  return {200, "OK！", list.empty() ? "null" : utils::ApiJson.Encode(list)};
}

}  // namespace control
