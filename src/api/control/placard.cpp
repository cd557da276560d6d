#include "api/control/placard.h"

namespace control {
namespace params {

const utils::Record& Placard::Describe() {
  using R = Placard;
  static const auto r = utils::Record::Make<R>(
      "Placard", UTILS_FIELD(R, Id).Json("id"), UTILS_FIELD(R, Title).Json("title"),
      UTILS_FIELD(R, Content).Json("content"), UTILS_FIELD(R, Scene).Json("scene").Validate("enum=placard-scene"),
      UTILS_FIELD(R, Code).Json("code"), UTILS_FIELD(R, BindId).Json("bindId"),
      UTILS_FIELD(R, BindType).Json("bindType").Validate("enum=placard-bind-type"), UTILS_FIELD(R, Url).Json("url"),
      UTILS_FIELD(R, Target).Json("target").Validate("enum=target"), UTILS_FIELD(R, Image).Json("image"),
      UTILS_FIELD(R, Serial).Json("serial"), UTILS_FIELD(R, Remark).Json("remark"),
      UTILS_FIELD(R, Json).Json("json").Default("Null"), UTILS_FIELD(R, Text).Json("text").Default("Null"));
  return r;
}

const utils::Record& PlacardFind::Describe() {
  using F = PlacardFind;
  static const auto r = utils::Record::Make<F>(
      "PlacardFind", API_LIST_HEAD(F, "serial desc, id desc"), UTILS_FIELD(F, Uid).Json("uid"),
      UTILS_FIELD(F, Title).Json("title"), UTILS_FIELD(F, Content).Json("content"), UTILS_FIELD(F, Scene).Json("scene"),
      UTILS_FIELD(F, Code).Json("code"), UTILS_FIELD(F, BindType).Json("bindType"), UTILS_FIELD(F, Url).Json("url"),
      UTILS_FIELD(F, Target).Json("target"), UTILS_FIELD(F, Remark).Json("remark"),
      UTILS_FIELD(F, CreateTime).Json("createTime"), UTILS_FIELD(F, UpdateTime).Json("updateTime"), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

const api::Policy<model::Placard>& PlacardClass::Policy() {
  static const api::Policy<model::Placard> p{
      .route = "placard",
      .in = {"uid", "scene", "code", "bind_type", "target"},
      .like = {"title", "content", "url", "remark"},
      .between = {"create_time", "update_time"},
      .fields = {"title", "content", "scene", "code", "bind_id", "bind_type", "url", "target", "image", "serial",
                 "remark", "json", "text"},
      .order = "serial desc, id desc",
  };
  return p;
}

api::Routes PlacardClass::GenRoute() const {
  return api::Standard<model::Placard, params::Placard, params::PlacardFind>(Policy(), "公告 API");
}

}  // namespace control
