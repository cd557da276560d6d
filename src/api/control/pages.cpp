#include "api/control/pages.h"

#include "api/authors.h"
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
      "PagesFind", API_LIST_HEAD(F, "serial desc, id desc"), UTILS_FIELD(F, No).Json("no"),
      UTILS_FIELD(F, Uid).Json("uid"), UTILS_FIELD(F, Title).Json("title"), UTILS_FIELD(F, Content).Json("content"),
      UTILS_FIELD(F, Editor).Json("editor"), UTILS_FIELD(F, Remark).Json("remark"),
      UTILS_FIELD(F, CreateTime).Json("createTime"), UTILS_FIELD(F, UpdateTime).Json("updateTime"),
      UTILS_FIELD(F, LastUpdate).Json("lastUpdate"), UTILS_FIELD(F, Fields).Json("fields"),
      API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

utils::Error Authors(server::Context&, const db::DB&, std::vector<model::Pages>& rows) {
  api::AuthorCards(rows);
  return {};
}

api::Refusal Edited(server::Context&, const db::DB&, api::Change<model::Pages>& c) {
  if (c.verb != api::Verb::kUpdate) return {};
  c.row.LastUpdate = core::NowUnix();
  c.columns.push_back("last_update");
  return {};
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
      .omit = {"content"},
      .before_write = Edited,
  };
  return p;
}

api::Routes PagesClass::GenRoute() const {
  return api::Standard<model::Pages, params::Pages, params::PagesFind>(Policy(), "页面 API");
}

}  // namespace control
