/*
 * Serves friend-link groups through the standard routes and adds flat, which returns them as one
 * list of picker options. The standard routes take their filters, writable columns and order from
 * the policy. flat does its own work instead: it binds the request, limits what non-managers may
 * see of the trash, then reads through the cache and sends the encoded list.
 */
#include "api/control/links_group.h"

#include "api/control/flat.h"

namespace control {
namespace params {

const utils::Record& LinksGroup::Describe() {
  using R = LinksGroup;
  static const auto r = utils::Record::Make<R>(
      "LinksGroup", UTILS_FIELD(R, Id), UTILS_FIELD(R, Name),
      UTILS_FIELD(R, Describe_), UTILS_FIELD(R, Avatar),
      UTILS_FIELD(R, Serial), UTILS_FIELD(R, Remark),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

const utils::Record& LinksGroupFind::Describe() {
  using F = LinksGroupFind;
  static const auto r = utils::Record::Make<F>(
      "LinksGroupFind", API_LIST_HEAD(F, LinksGroupClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Name), UTILS_FIELD(F, Describe_),
      UTILS_FIELD(F, Remark), UTILS_FIELD(F, CreateTime),
      UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

// A higher serial comes first, and equal serials put the newer id first: serial 5 with id 2
// precedes serial 0 with ids 9 and 4, in that order.
const api::Policy<model::LinksGroup>& LinksGroupClass::Policy() {
  static const api::Policy<model::LinksGroup> p{
      .route = "links-group",
      .in = {"uid"},
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::LinksGroup, model::LinksGroup>(),
      .order = "serial desc, id desc",
  };
  return p;
}

api::Routes LinksGroupClass::GenRoute() const {
  auto r = api::Standard<model::LinksGroup, params::LinksGroup, params::LinksGroupFind>(Policy(), "友链分组 API");
  api::AddEntry(r, {.verb = "GET", .key = "flat", .name = "扁平结构", .access = api::kCommon,
                    .handler = api::On(this, &LinksGroupClass::flat)});
  return r;
}

void LinksGroupClass::flat(server::Context& ctx, const db::DB& d) const {
  server::CoreRequest req(ctx);
  params::Flat in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return api::Send(ctx, {400, b.Error.message()});
  // The two trash flags are treated differently for non-managers: asking for trash alone is
  // refused, while asking for trash as well quietly gives the live groups.
  if (!api::Manage(ctx)) {
    if (in.OnlyTrashed) return api::Send(ctx, {403, "无权限！"});
    in.WithTrashed = false;
  }
  // the options depend on the request only (a manager's reads are kept apart by the slot)
  auto slot = api::resource::Slot(ctx, api::resource::KeysOf(params::Flat::Describe()));
  api::resource::Cached list;
  bool hit = false;
  // The reader either fills `out` and returns nullopt, or returns a finished answer, which is sent
  // to the client as it stands.
  auto failed = api::resource::CachedRead(slot, "links-group", list, hit, [&](api::resource::Cached& out) -> std::optional<api::Answer> {
    db::Query<model::LinksGroup> q(d);
    // If both flags are set, only the trashed groups are read.
    if (in.OnlyTrashed) q.OnlyTrashed();
    else if (in.WithTrashed) q.Unscoped();
    const db::Schema& s = db::SchemaOf<model::LinksGroup>();
    auto items = api::resource::ParseOrder(utils::Value(in.Order), s, true);
    // Without a usable order in the request, the groups come by ascending id, so the list keeps a
    // fixed order.
    if (items.empty()) items = {{"id", false}};
    for (const auto& it : items) q.Order(it.column, it.desc);
    std::vector<model::FlatLinksGroup> options;
    if (auto e = model::FlatLinksGroup::Find(q, options); !e.ok()) return api::resource::ReadFailure(e);
    // There is no paging, so both numbers are the size of the list. The code below tells an empty
    // result by n.
    out.n = out.count = static_cast<int64_t>(options.size());
    // The rows are kept as encoded text, so the reply can send them without encoding again.
    out.rows = utils::ApiJson.Encode(options);
    return std::nullopt;
  });
  if (failed) return api::Send(ctx, *failed);
  if (list.n == 0) return api::Send(ctx, {204, "无数据！" + api::resource::Suffix(hit), "[]"});
  api::Send(ctx, {200, "数据请求成功！" + api::resource::Suffix(hit), std::move(list.rows)});
}

}  // namespace control
