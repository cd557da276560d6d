/*
 * Serves the interactions users store against a page, article, comment or other target, plus a
 * daily check-in. The standard route set is built from the policy and the query record, its
 * writing entries are taken out, and the toggles go through action instead. There a request is
 * bound, completed, verified and checked against its target before a transaction looks for the
 * user's earlier row. A found row only has its state switched; a first one is stored together with
 * an experience award. Check-in shares the award writer but stores no interaction row.
 */
#include "api/control/interact.h"

#include "api/meta.h"
#include "model/article.h"
#include "model/comment.h"
#include "model/logs.h"
#include "model/site.h"

namespace control {

const utils::Record& InteractAction::Describe() {
  static const auto r = utils::Record::Make<InteractAction>(
      "InteractAction",
      // no default tag: it would fill a sent 0 as well, and 0 is how a request takes its action
      // back; action fills 1 only when the request sends no state
      UTILS_FIELD(InteractAction, State).Validate("min=0,max=1"),
      UTILS_FIELD(InteractAction, BindId).Validate("required,numeric"),
      UTILS_FIELD(InteractAction, BindType).Default("article").Validate("enum=tags-bind-type"),
      UTILS_FIELD(InteractAction, Content).Validate("max=256"));
  return r;
}

// The default order comes from the policy, so changing it there changes this query too. Describe_
// carries an underscore because the plain name is taken by this static method.
const utils::Record& InteractFind::Describe() {
  static const auto r = utils::Record::Make<InteractFind>(
      "InteractFind", API_LIST_HEAD(InteractFind, InteractClass::Policy().order),
      UTILS_FIELD(InteractFind, Type), UTILS_FIELD(InteractFind, Describe_),
      UTILS_FIELD(InteractFind, Remark), UTILS_FIELD(InteractFind, Uid),
      UTILS_FIELD(InteractFind, Scene), UTILS_FIELD(InteractFind, BindId),
      UTILS_FIELD(InteractFind, BindType), UTILS_FIELD(InteractFind, State),
      UTILS_FIELD(InteractFind, CreateTime),
      UTILS_FIELD(InteractFind, UpdateTime),
      API_LIST_TAIL(InteractFind));
  return r;
}

const api::Policy<model::Interact>& InteractClass::Policy() {
  static const api::Policy<model::Interact> p{
      .route = "interact",
      .in = {"uid", "scene", "bind_id", "bind_type", "state"},
      .between = {"create_time", "update_time"},
      .order = "id desc",
  };
  return p;
}

api::Routes InteractClass::GenRoute() const {
  // The write record is never bound: create, update and save are not offered.
  auto r = api::Standard<model::Interact, InteractAction, InteractFind>(Policy(), "交互 API");
  for (const char* key : {"sort", "update"}) api::DropEntry(r, "PUT", key);
  for (const char* key : {"save", "create"}) api::DropEntry(r, "POST", key);
  // One handler body serves three scenes. The lambda keeps `this` and bare pointers, so the
  // controller must outlive the routes and the labels must be string literals.
  auto act = [this](const char* scene, const char* active, const char* inactive) {
    return api::Serve([this, scene, active, inactive](server::Context& c, const db::DB& d) {
      return action(c, d, scene, active, inactive);
    });
  };
  api::AddEntry(r, {.verb = "POST", .key = "like", .name = "点赞", .access = api::kLogin,
                    .handler = act("like", "点赞", "点踩")});
  api::AddEntry(r, {.verb = "POST", .key = "collect", .name = "收藏", .access = api::kLogin,
                    .handler = act("collect", "收藏", "取消收藏")});
  api::AddEntry(r, {.verb = "POST", .key = "share", .name = "分享", .access = api::kLogin,
                    .handler = act("share", "分享", "取消分享")});
  // Check-in takes no body and no target, so it is bound directly rather than through act.
  api::AddEntry(r, {.verb = "POST", .key = "check-in", .name = "每日签到", .access = api::kLogin,
                    .handler = api::On(this, &InteractClass::checkIn)});
  return r;
}

namespace {

std::string Points(const char* key, double value) {
  return utils::Json.Encode(utils::Value(utils::Map{{key, utils::Value(value)}}));
}

template <db::Model T>
utils::Error CountLive(const db::DB& d, int64_t id, int64_t& n) {
  return db::Query<T>(d).Eq("id", utils::Value(id)).Count(n);
}

// Whether the target of an interaction is a live row; kinds without a table of their own are
// not looked up. `missing` gets the refusal's pattern.
utils::Error TargetExists(const db::DB& d, const std::string& kind, int64_t id, bool& exists, std::string& missing) {
  // Starting at 1 makes a kind that matches no branch count as existing, with `missing` left
  // empty. A result of zero can therefore only follow a look-up, which has set the pattern.
  int64_t n = 1;
  utils::Error e;
  if (kind == "page") {
    missing = "%s的页面不存在！";
    e = CountLive<model::Pages>(d, id, n);
  } else if (kind == "article") {
    missing = "%s的文章不存在！";
    e = CountLive<model::Article>(d, id, n);
  } else if (kind == "comment") {
    missing = "%s的评论不存在！";
    e = CountLive<model::ArticleComment>(d, id, n);
  }
  exists = n > 0;
  return e;
}

}  // namespace

api::Answer InteractClass::action(server::Context& ctx, const db::DB& db, const std::string& scene,
                                  const std::string& active, const std::string& inactive) const {
  const std::string none = Points("exp", 0);
  InteractAction in;
  if (auto bad = api::Bind(ctx, in, nullptr, false)) return *bad;
  // The raw parameter is examined because a bound State of 0 cannot tell an omitted field from a
  // sent 0. Absent, null and empty string all become 1; a sent 0 stays 0.
  const auto* state = ctx.params.if_contains("state");
  if (state == nullptr || state->is_null() || (state->is_string() && state->get_string().empty())) in.State = 1;
  // Verification follows the fill, so from here State is 0 or 1 and the label choice below covers
  // both.
  if (auto bad = api::Verify(in)) return *bad;
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return {400, "请先登录！"};
  const std::string& label = in.State == 1 ? active : inactive;

  bool exists = false;
  std::string missing;
  // The error is tested first, since `exists` means nothing after a failed count.
  if (auto e = TargetExists(db, in.BindType, in.BindId, exists, missing); !e.ok())
    return api::resource::ReadFailure(e);
  if (!exists) return {400, missing.replace(missing.find("%s"), 2, label)};

  model::logs::ExpRequest award{uid, api::ClientIp(ctx), std::string(ctx.Header("User-Agent")), in.BindType, in.BindId};
  // Without content the label is used: a first like with state 0 gives "点踩奖励".
  std::string content = in.Content.empty() ? label + "奖励" : in.Content;
  api::Answer out;
  // The user's lock comes first: the look-up then sees every row stored by an earlier request
  // of the same user, and the row is stored before the lock is let go.
  auto err = db.Transaction([&](const db::DB& tx) -> utils::Error {
    if (auto e = model::logs::ExpAward.Lock(tx, uid); !e.ok()) return e;
    model::Interact row;
    auto found = db::Query<model::Interact>(tx)
                     .Eq("uid", utils::Value(uid))
                     .Eq("scene", utils::Value(scene))
                     .Eq("bind_id", utils::Value(in.BindId))
                     .Eq("bind_type", utils::Value(in.BindType))
                     .First(row);
    if (found.ok()) {
      // Only a repeat of an active state is refused. With 1 stored, sending 1 answers 400, sending
      // 0 stores 0, and sending 1 again stores 1; these switches report zero points, as the award
      // is written only for a first row.
      if (in.State == 1 && row.State == 1) {
        out = {400, "已经" + active + "过啦！", none};
        return {};
      }
      out = {200, label + "成功！", none};
      return db::Query<model::Interact>(tx)
          .Eq("id", utils::Value(row.Id))
          .Updates({{"state", utils::Value(in.State)}, {"update_time", utils::Value(db::NowSeconds())}});
    }
    // Not found is the normal path of a first interaction; any other error ends the transaction.
    if (!db::IsNotFound(found)) return found;
    // The award goes through the same transaction and ahead of the insert, so a refusal leaves no
    // interaction row and a later request comes back to this point.
    auto [config, given] = model::logs::ExpAward.Write(tx, award, utils::Value(scene), utils::Value(content));
    // Asked before the general error test, which would turn a refusal into a 400. Returning no
    // error lets the 202 in `out` reach the caller.
    if (model::logs::ExpClass::Refused(given)) {
      out = {202, given.message(), none};
      return {};
    }
    if (!given.ok()) return given;
    model::Interact fresh;
    fresh.Scene = scene;
    fresh.BindType = in.BindType;
    fresh.BindId = in.BindId;
    fresh.State = in.State;
    fresh.Uid = uid;
    if (auto e = db::Create(tx, fresh); !e.ok()) return e;
    // an insert stores the column's default 1 for a zero state
    if (fresh.State != in.State)
      if (auto e = db::Query<model::Interact>(tx).Eq("id", utils::Value(fresh.Id)).Update("state", utils::Value(in.State));
          !e.ok())
        return e;
    out = {200, label + "成功！", Points("exp", config.Value)};
    return {};
  });
  // `out` counts only when the transaction succeeded; an error replaces whatever it held.
  if (!err.ok()) return {400, err.message(), none};
  return out;
}

api::Answer InteractClass::checkIn(server::Context& ctx, const db::DB& db) const {
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return {401, "请先登录！"};
  // The user is their own target here: kind "users" with the user's id.
  model::logs::ExpRequest award{uid, api::ClientIp(ctx), std::string(ctx.Header("User-Agent")), "users", uid};
  // Nothing in this method looks for an earlier check-in; whether another one is refused rests on
  // the award writer.
  auto [config, err] = model::logs::ExpAward.Write(db, award, utils::Value("check-in"), utils::Value());
  if (model::logs::ExpClass::Refused(err)) return {202, err.message(), Points("value", 0)};
  if (!err.ok()) return {400, err.message(), Points("value", 0)};
  return {200, "签到成功！", Points("value", config.Value)};
}

}  // namespace control
