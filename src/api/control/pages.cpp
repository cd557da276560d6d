/*
 * Serves standalone pages by handing one policy to the generic resource routes. The Describe
 * functions map request fields onto the parameter structs, and Policy() says which columns filter,
 * sort and get written. Authors completes rows after a read; Edited adjusts an update before it is
 * written.
 */
#include "api/control/pages.h"

#include "api/authors.h"
#include "core/clock.h"

namespace control {
namespace params {

const utils::Record& Pages::Describe() {
  static const auto r = utils::Record::Make<Pages>(
      "Pages", UTILS_FIELD(Pages, Id), UTILS_FIELD(Pages, Key), UTILS_FIELD(Pages, No),
      UTILS_FIELD(Pages, Title), UTILS_FIELD(Pages, Content),
      UTILS_FIELD(Pages, Tags), UTILS_FIELD(Pages, Editor).Validate("enum"),
      UTILS_FIELD(Pages, Serial), UTILS_FIELD(Pages, Remark),
      UTILS_FIELD(Pages, CreateTime), UTILS_FIELD(Pages, Json),
      UTILS_FIELD(Pages, Text));
  return r;
}

// Takes its order from Policy(), so Policy() must not call back here: re-entering a static's
// initialisation is undefined behaviour.
const utils::Record& PagesFind::Describe() {
  using F = PagesFind;
  static const auto r = utils::Record::Make<F>(
      "PagesFind", API_LIST_HEAD(F, PagesClass::Policy().order), UTILS_FIELD(F, No),
      UTILS_FIELD(F, Uid), UTILS_FIELD(F, Title), UTILS_FIELD(F, Content),
      UTILS_FIELD(F, Editor), UTILS_FIELD(F, Remark),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime),
      UTILS_FIELD(F, LastUpdate), UTILS_FIELD(F, Fields),
      API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

utils::Error Authors(server::Context&, const db::DB&, std::vector<model::Pages>& rows) {
  api::AuthorCards(rows);
  return {};
}

// `last_update` is not among the policy's `fields`, so the column is appended along with the row's
// value. Other verbs pass through unchanged.
api::Refusal Edited(server::Context&, const db::DB&, api::Change<model::Pages>& c) {
  if (c.verb != api::Verb::kUpdate) return {};
  c.row.LastUpdate = core::NowUnix();
  c.columns.push_back("last_update");
  return {};
}

}  // namespace

// `content` stands in both `like` and `omit`: a search can match a body that the list then returns
// empty.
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
