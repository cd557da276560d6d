/*
 * Binds notice requests to their structs and describes the table to the generic resource routes.
 * GenRoute passes Policy() to the standard routes with no hooks of its own, so behaviour changes
 * through the field records and the policy.
 */
#include "api/control/placard.h"

namespace control {
namespace params {

const utils::Record& Placard::Describe() {
  using R = Placard;
  static const auto r = utils::Record::Make<R>(
      "Placard", UTILS_FIELD(R, Id), UTILS_FIELD(R, Title),
      UTILS_FIELD(R, Content), UTILS_FIELD(R, Scene).Validate("enum=placard-scene"),
      UTILS_FIELD(R, Code), UTILS_FIELD(R, BindId),
      UTILS_FIELD(R, BindType).Validate("enum=placard-bind-type"), UTILS_FIELD(R, Url),
      UTILS_FIELD(R, Target).Validate("enum=target"), UTILS_FIELD(R, Image),
      UTILS_FIELD(R, Serial), UTILS_FIELD(R, Remark),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

// Unlike the body, the query puts no enum rule on `Scene`, `BindType` or `Target`.
const utils::Record& PlacardFind::Describe() {
  using F = PlacardFind;
  static const auto r = utils::Record::Make<F>(
      "PlacardFind", API_LIST_HEAD(F, PlacardClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Title), UTILS_FIELD(F, Content), UTILS_FIELD(F, Scene),
      UTILS_FIELD(F, Code), UTILS_FIELD(F, BindType), UTILS_FIELD(F, Url),
      UTILS_FIELD(F, Target), UTILS_FIELD(F, Remark),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

// The write columns are derived from the body and model types instead of being listed by hand.
// Equal `serial` values fall back to the higher id: (serial 5, id 1), (5, 7), (9, 2) list as ids
// 2, 7, 1.
const api::Policy<model::Placard>& PlacardClass::Policy() {
  static const api::Policy<model::Placard> p{
      .route = "placard",
      .in = {"uid", "scene", "code", "bind_type", "target"},
      .like = {"title", "content", "url", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::Placard, model::Placard>(),
      .order = "serial desc, id desc",
  };
  return p;
}

api::Routes PlacardClass::GenRoute() const {
  return api::Standard<model::Placard, params::Placard, params::PlacardFind>(Policy(), "公告 API");
}

}  // namespace control
