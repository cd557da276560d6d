#include "api/control/banner.h"

namespace control {
namespace params {

// twelve decimal digits at most (the binder keeps digits only): a bound on the number of
// digits, not a small value
#define BANNER_DIGITS "numeric,max=999999999999"

const utils::Record& Banner::Describe() {
  using R = Banner;
  static const auto r = utils::Record::Make<R>(
      "Banner", UTILS_FIELD(R, Id).Json("id"), UTILS_FIELD(R, Title).Json("title").Validate("max=64"),
      UTILS_FIELD(R, Content).Json("content").Validate("max=256"),
      UTILS_FIELD(R, BindId).Json("bindId").Validate(BANNER_DIGITS),
      UTILS_FIELD(R, BindType).Json("bindType").Validate("enum=banner-bind-type"),
      UTILS_FIELD(R, Url).Json("url").Validate("max=256"), UTILS_FIELD(R, Image).Json("image"),
      UTILS_FIELD(R, Target).Json("target").Validate("enum=target"),
      UTILS_FIELD(R, StartTime).Json("startTime").Validate("timestamp"),
      UTILS_FIELD(R, EndTime).Json("endTime").Validate("timestamp"),
      UTILS_FIELD(R, Serial).Json("serial").Validate(BANNER_DIGITS),
      UTILS_FIELD(R, Remark).Json("remark").Validate("max=256"),
      UTILS_FIELD(R, Scene).Json("scene").Validate("enum=banner-scene"),
      UTILS_FIELD(R, Json).Json("json").Default("Null"), UTILS_FIELD(R, Text).Json("text").Default("Null"));
  return r;
}

#undef BANNER_DIGITS

const utils::Record& BannerFind::Describe() {
  using F = BannerFind;
  static const auto r = utils::Record::Make<F>(
      "BannerFind", API_LIST_HEAD(F, "serial desc, id desc"), UTILS_FIELD(F, Title).Json("title"),
      UTILS_FIELD(F, Content).Json("content"), UTILS_FIELD(F, Uid).Json("uid"), UTILS_FIELD(F, BindId).Json("bindId"),
      UTILS_FIELD(F, BindType).Json("bindType"), UTILS_FIELD(F, Url).Json("url"), UTILS_FIELD(F, Target).Json("target"),
      UTILS_FIELD(F, StartTime).Json("startTime"), UTILS_FIELD(F, EndTime).Json("endTime"),
      UTILS_FIELD(F, Remark).Json("remark"), UTILS_FIELD(F, Scene).Json("scene"),
      UTILS_FIELD(F, CreateTime).Json("createTime"), UTILS_FIELD(F, UpdateTime).Json("updateTime"), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

// A new slide needs its picture; an update may leave it or empty it.
api::Refusal SlideImage(server::Context&, const db::DB&, api::Change<model::Banner>& c) {
  if (c.verb == api::Verb::kCreate && c.row.Image.empty()) return {400, "轮播图片不能为空！"};
  return {};
}

}  // namespace

const api::Policy<model::Banner>& BannerClass::Policy() {
  static const api::Policy<model::Banner> p{
      .route = "banner",
      .in = {"uid", "bind_id", "bind_type", "target", "scene"},
      .like = {"title", "content", "url", "remark"},
      .between = {"start_time", "end_time", "create_time", "update_time"},
      .fields = {"title", "content", "bind_id", "bind_type", "url", "image", "target", "start_time", "end_time", "serial",
                 "remark", "scene", "json", "text"},
      .order = "serial desc, id desc",
      .before_write = SlideImage,
  };
  return p;
}

api::Routes BannerClass::GenRoute() const {
  return api::Standard<model::Banner, params::Banner, params::BannerFind>(Policy(), "轮播 API");
}

}  // namespace control
