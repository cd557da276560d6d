/*
 * Ties the request records of a slide to the standard resource routes. The two Describe functions
 * list the bindable fields with their checks and defaults, Policy names the filterable and
 * writable columns and the write hook, and GenRoute hands these to api::Standard. Each table is a
 * function-local static, built once on first use and returned by reference. BannerFind::Describe
 * calls Policy for its order, so Policy must not come to depend on BannerFind::Describe:
 * re-entering a static while it is being initialised is undefined.
 */
#include "api/control/banner.h"

namespace control {
namespace params {

// twelve decimal digits at most (the binder keeps digits only): a bound on the number of
// digits, not a small value
#define BANNER_DIGITS "numeric,max=999999999999"

const utils::Record& Banner::Describe() {
  using R = Banner;
  static const auto r = utils::Record::Make<R>(
      "Banner", UTILS_FIELD(R, Id), UTILS_FIELD(R, Title).Validate("max=64"),
      UTILS_FIELD(R, Content).Validate("max=256"),
      UTILS_FIELD(R, BindId).Validate(BANNER_DIGITS),
      UTILS_FIELD(R, BindType).Validate("enum=banner-bind-type"),
      UTILS_FIELD(R, Url).Validate("max=256"), UTILS_FIELD(R, Image),
      UTILS_FIELD(R, Target).Validate("enum=target"),
      UTILS_FIELD(R, StartTime).Validate("timestamp"),
      UTILS_FIELD(R, EndTime).Validate("timestamp"),
      UTILS_FIELD(R, Serial).Validate(BANNER_DIGITS),
      UTILS_FIELD(R, Remark).Validate("max=256"),
      UTILS_FIELD(R, Scene).Validate("enum=banner-scene"),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

#undef BANNER_DIGITS

const utils::Record& BannerFind::Describe() {
  using F = BannerFind;
  static const auto r = utils::Record::Make<F>(
      "BannerFind", API_LIST_HEAD(F, BannerClass::Policy().order), UTILS_FIELD(F, Title),
      UTILS_FIELD(F, Content), UTILS_FIELD(F, Uid), UTILS_FIELD(F, BindId),
      UTILS_FIELD(F, BindType), UTILS_FIELD(F, Url), UTILS_FIELD(F, Target),
      UTILS_FIELD(F, StartTime), UTILS_FIELD(F, EndTime),
      UTILS_FIELD(F, Remark), UTILS_FIELD(F, Scene),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

// A new slide needs its picture; an update may leave it or empty it.
api::Refusal SlideImage(server::Context&, const db::DB&, api::Change<model::Banner>& c) {
  // The verb is tested first because the same hook also runs for updates, where an empty image is
  // allowed. An empty Refusal lets the write go on.
  if (c.verb == api::Verb::kCreate && c.row.Image.empty()) return {400, "轮播图片不能为空！"};
  return {};
}

}  // namespace

const api::Policy<model::Banner>& BannerClass::Policy() {
  // With this order the highest serial comes first, and equal serials fall back to the larger id:
  // (serial 5, id 2), (serial 1, id 9), (serial 1, id 4).
  static const api::Policy<model::Banner> p{
      .route = "banner",
      .in = {"uid", "bind_id", "bind_type", "target", "scene"},
      .like = {"title", "content", "url", "remark"},
      .between = {"start_time", "end_time", "create_time", "update_time"},
      .fields = api::WriteColumns<params::Banner, model::Banner>(),
      .order = "serial desc, id desc",
      .before_write = SlideImage,
  };
  return p;
}

api::Routes BannerClass::GenRoute() const {
  return api::Standard<model::Banner, params::Banner, params::BannerFind>(Policy(), "轮播 API");
}

}  // namespace control
