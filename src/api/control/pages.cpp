#include "api/control/pages.h"

#include "cache/users.h"
#include "core/clock.h"

namespace control {
namespace params {

const utils::Record& Pages::Describe() {
  static const auto r = utils::Record::Make<Pages>(
      "Pages", UTILS_FIELD(Pages, Id).Json("id"), UTILS_FIELD(Pages, Key).Json("key"), UTILS_FIELD(Pages, No).Json("no"),
      UTILS_FIELD(Pages, Title).Json("title"), UTILS_FIELD(Pages, Content).Json("content"),
      UTILS_FIELD(Pages, Tags).Json("tags"), UTILS_FIELD(Pages, Editor).Json("editor").Validate("enum"),
      UTILS_FIELD(Pages, Serial).Json("serial"), UTILS_FIELD(Pages, Remark).Json("remark"),
      UTILS_FIELD(Pages, CreateTime).Json("createTime"), UTILS_FIELD(Pages, Json).Json("json"),
      UTILS_FIELD(Pages, Text).Json("text"));
  return r;
}

const utils::Record& PagesFind::Describe() {
  using F = PagesFind;
  static const auto r = utils::Record::Make<F>(
      "PagesFind", UTILS_FIELD(F, Page).Json("page").Default("1"), UTILS_FIELD(F, Limit).Json("limit").Default("10"),
      UTILS_FIELD(F, Order).Json("order").Default("serial desc, id desc"), UTILS_FIELD(F, No).Json("no"),
      UTILS_FIELD(F, Uid).Json("uid"), UTILS_FIELD(F, Title).Json("title"), UTILS_FIELD(F, Content).Json("content"),
      UTILS_FIELD(F, Editor).Json("editor"), UTILS_FIELD(F, Remark).Json("remark"),
      UTILS_FIELD(F, CreateTime).Json("createTime"), UTILS_FIELD(F, UpdateTime).Json("updateTime"),
      UTILS_FIELD(F, LastUpdate).Json("lastUpdate"), UTILS_FIELD(F, Fields).Json("fields"),
      UTILS_FIELD(F, OnlyTrashed).Json("onlyTrashed").Default("false"),
      UTILS_FIELD(F, WithTrashed).Json("withTrashed").Default("false"), UTILS_FIELD(F, Cache).Json("cache").Default("false"));
  return r;
}

}  // namespace params

namespace {

utils::Error Authors(server::Context&, const db::DB&, std::vector<model::Pages>& rows) {
  for (auto& p : rows) p.User = cache::Users.GetAuthorByUid(p.Uid);
  return {};
}

// The lists read every column but the body, which comes back empty.
void WithoutContent(db::Query<model::Pages>& q) {
  q.Apply([](const db::DB& d, const db::Schema& s, db::detail::Spec& spec) {
    std::string list;
    for (const auto& c : s.columns) {
      if (!list.empty()) list += ", ";
      list += c.name == "content" ? "'' AS " + d.dialect().Quote(c.name) : d.dialect().Quote(c.name);
    }
    spec.select = std::move(list);
  });
}

const api::Policy<model::Pages>& ListPolicy() {
  static const api::Policy<model::Pages> p = [] {
    api::Policy<model::Pages> l = PagesClass::Policy();
    l.prepare = WithoutContent;
    return l;
  }();
  return p;
}

}  // namespace

const api::Policy<model::Pages>& PagesClass::Policy() {
  static const api::Policy<model::Pages> p{
      .route = "pages",
      .in = {"uid", "no"},
      .like = {"title", "content", "remark"},
      .between = {"create_time", "update_time", "last_update"},
      .fields = {"no", "title", "content", "remark", "editor", "serial", "create_time", "json", "text"},
      .order = "serial desc, id desc",
      .complete = Authors,
  };
  return p;
}

api::Answer PagesClass::update(server::Context& ctx, const db::DB& d) {
  const std::string none = R"({"id":0})";
  server::CoreRequest req(ctx);
  params::Pages rec;
  auto bound = core::Params.Smart(req, &rec);
  if (!bound.Error.ok()) return {400, bound.Error.message(), none};
  if (rec.Id == 0) return {400, "id 不能为空！", none};
  if (auto [messages, err] = api::validator::Instance().Verify(rec); !err.ok())
    return {400, messages.empty() ? err.message() : api::validator::Joined(messages), none};
  if (!d) return {400, "no database connection", none};
  model::Pages row;
  if (auto e = db::Query<model::Pages>(d).Unscoped().Eq("id", utils::Value(rec.Id)).First(row); !e.ok())
    return {400, db::IsNotFound(e) ? "数据不存在！" : e.message(), none};
  if (!api::Manage(ctx) && (api::User(ctx).Id == 0 || row.Uid != api::User(ctx).Id)) return {403, "无权限！", none};
  auto columns = api::resource::SetValues(db::SchemaOf<model::Pages>(), bound.Params, Policy().fields, &row);
  row.LastUpdate = core::NowUnix();
  columns.push_back("last_update");
  if (auto e = db::UpdateUnscoped(d, row, columns); !e.ok()) return {400, e.message(), none};
  return {200, "更新成功！", R"({"id":)" + std::to_string(row.Id) + "}"};
}

api::Routes PagesClass::GenRoute() const {
  using model::Pages;
  auto r = api::Standard<Pages, params::Pages, params::PagesFind>(Policy(), "页面 API");
  api::SetHandler(r, "GET", "find", api::Serve([](server::Context& c, const db::DB& d) {
                    return api::Find<Pages, params::PagesFind>(c, ListPolicy(), d);
                  }));
  api::SetHandler(r, "GET", "rows", api::Serve([](server::Context& c, const db::DB& d) {
                    api::Answer a = api::Rows<Pages, params::PagesFind>(c, ListPolicy(), d);
                    server::CoreRequest req(c);
                    params::PagesFind in;
                    if (auto b = core::Params.Smart(req, &in); b.Error.ok()) api::KeepFields(a, in.Fields);
                    return a;
                  }));
  api::SetHandler(r, "PUT", "update", api::Serve(update));
  // save: an id that reads as a non-zero number updates that page, anything else creates one
  api::SetHandler(r, "POST", "save", api::Serve([](server::Context& c, const db::DB& d) {
                    server::CoreRequest req(c);
                    api::IdIn in;
                    if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return api::Answer{400, b.Error.message()};
                    return in.Id != 0 ? update(c, d) : api::Create<Pages, params::Pages>(c, Policy(), d);
                  }));
  return r;
}

}  // namespace control
