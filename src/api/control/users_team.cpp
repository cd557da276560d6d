/*
 * Answers two read-only queries on a user's downline. Both handlers first pass through Query,
 * which validates the parameters and settles whose downline is read, then load the member counts
 * per depth with DistDown. find returns those counts as they are; take uses them to check the
 * requested depth before it loads that depth's members and cuts one page out of them.
 */
#include "api/control/users_team.h"

#include "cache/users.h"
#include "model/users_invite.h"

namespace control {

namespace params {

const utils::Record& TeamTake::Describe() {
  // The minimum of 1 on Level is what keeps the index Level - 1 in take from going negative.
  static const auto r = utils::Record::Make<TeamTake>(
      "TeamTake", UTILS_FIELD(TeamTake, Uid).Validate("numeric"),
      UTILS_FIELD(TeamTake, Level).Default("1").Validate("numeric,min=1"),
      UTILS_FIELD(TeamTake, Page).Default("1").Validate("numeric,min=1"),
      UTILS_FIELD(TeamTake, Limit).Default("10").Validate("numeric,min=1"));
  return r;
}

const utils::Record& TeamFind::Describe() {
  static const auto r =
      utils::Record::Make<TeamFind>("TeamFind", UTILS_FIELD(TeamFind, Uid).Validate("numeric"));
  return r;
}

}  // namespace params

namespace {

// Binds and validates a team query (a binding failure reads as no parameters); the 400 of a
// failed validation, or the 403 of another user's downline without the manager right.
template <class R>
std::optional<api::Answer> Query(server::Context& ctx, R& rec, int64_t& uid) {
  server::CoreRequest req(ctx);
  std::ignore = core::Params.Smart(req, &rec);
  if (auto bad = api::Verify(rec)) return bad;
  uid = api::User(ctx).Id;
  // A uid of 0 or the caller's own id means the caller's own downline. If user 7 sends uid=9, the
  // answer is 403 without the manager right; with it, uid becomes 9.
  if (rec.Uid != 0 && rec.Uid != uid) {
    if (!api::Manage(ctx)) return api::Answer{403, "无权限！"};
    uid = rec.Uid;
  }
  return std::nullopt;
}

}  // namespace

api::Routes UsersTeamClass::GenRoute() const {
  return {"users-team",
          "用户团队 API",
          {
              {.verb = "GET", .key = "take", .access = api::kLogin, .handler = api::On(this, &UsersTeamClass::take)},
              {.verb = "GET", .key = "find", .access = api::kLogin, .handler = api::On(this, &UsersTeamClass::find)},
          },
          {api::Cache.Remove({"[GET]", "users-team"})}};
}

api::Answer UsersTeamClass::take(server::Context& ctx, const db::DB& d) const {
  params::TeamTake rec;
  int64_t uid = 0;
  if (auto refused = Query(ctx, rec, uid)) return std::move(*refused);
  std::vector<model::DistDown> groups;
  if (auto e = model::UsersInvite::DistDown(d, uid, groups); !e.ok()) return api::resource::ReadFailure(e);
  // groups holds one entry per depth, depth 1 at index 0, so this check must come before the
  // indexing below. With two depths, level 3 gives 400; an empty downline gives 400 even for level
  // 1, where find answers 204.
  if (static_cast<int64_t>(groups.size()) < rec.Level) return {400, "level 超出范围！"};
  if (groups[rec.Level - 1].Count == 0) return {204, "无数据！"};
  std::vector<model::DistLevel> members;
  if (auto e = model::UsersInvite::DistDownLevel(d, utils::Value(uid), utils::Value(rec.Level), members); !e.ok())
    return api::resource::ReadFailure(e);
  const int64_t n = static_cast<int64_t>(members.size());
  const int64_t pages = api::resource::Pages(n, rec.Limit);
  int64_t offset = 0;
  // A page past the end is answered 204, not as an error. The offset is read only once PageOffset
  // has succeeded.
  if (rec.Page > pages || !api::resource::PageOffset(rec.Page, rec.Limit, offset) || offset >= n)
    return {204, "无数据！"};
  const bool mask = !api::Manage(ctx);
  std::vector<model::DistLevelInfo> page;
  // With n = 23, offset 20 and limit 10 the end is min(23, 30) = 23, so three rows are sent.
  // Contacts are looked up for this page's rows only.
  for (int64_t i = offset; i < std::min(n, offset + rec.Limit); ++i) {
    const auto& m = members[static_cast<std::size_t>(i)];
    page.push_back({m.Level, cache::Users.GetContactByUid(m.Uid, mask), cache::Users.GetContactByUid(m.Pid, mask)});
  }
  // `page` carries the number of pages, not the current one, and `count` the members of the whole
  // depth.
  utils::Map data{{"page", pages}, {"data", utils::ApiJson.ToValue(page)}, {"count", n}};
  return {200, "数据请求成功！", utils::Json.Encode(utils::Value(std::move(data)))};
}

api::Answer UsersTeamClass::find(server::Context& ctx, const db::DB& d) const {
  params::TeamFind rec;
  int64_t uid = 0;
  if (auto refused = Query(ctx, rec, uid)) return std::move(*refused);
  std::vector<model::DistDown> groups;
  if (auto e = model::UsersInvite::DistDown(d, uid, groups); !e.ok()) return api::resource::ReadFailure(e);
  if (groups.empty()) return {204, "无数据！"};
  return {200, "数据请求成功！", utils::ApiJson.Encode(groups)};
}

}  // namespace control
