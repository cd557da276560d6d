/*
 * Supplies the parameter descriptions and the table policy from which api::Standard builds the
 * level routes. The find description borrows its order from Policy(), so the sort order is stated
 * in one place.
 */
#include "api/control/users_level.h"

namespace control {
namespace params {

const utils::Record& UsersLevel::Describe() {
  using R = UsersLevel;
  static const auto r = utils::Record::Make<R>(
      "UsersLevel", UTILS_FIELD(R, Id), UTILS_FIELD(R, Name),
      UTILS_FIELD(R, Value_), UTILS_FIELD(R, Describe_), UTILS_FIELD(R, Exp),
      UTILS_FIELD(R, Remark), UTILS_FIELD(R, Json).Default("Null"),
      UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

const utils::Record& UsersLevelFind::Describe() {
  using F = UsersLevelFind;
  static const auto r = utils::Record::Make<F>(
      "UsersLevelFind", API_LIST_HEAD(F, UsersLevelClass::Policy().order), UTILS_FIELD(F, Name),
      UTILS_FIELD(F, Describe_), UTILS_FIELD(F, Remark),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

// Highest value first, ties by newest id: rows (id 1, value 10), (id 2, value 20), (id 3, value
// 20) come out as 3, 2, 1. The writable columns are listed by hand, so a column added to the table
// or to params::UsersLevel has to be added here as well.
const api::Policy<model::UsersLevel>& UsersLevelClass::Policy() {
  // the route name is also the tag of the cached level list
  static const api::Policy<model::UsersLevel> p{
      .route = "users-level",
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = {"name", "value", "describe", "exp", "avatar", "remark", "json", "text"},
      .order = "value desc, id desc",
  };
  return p;
}

api::Routes UsersLevelClass::GenRoute() const {
  auto r = api::Standard<model::UsersLevel, params::UsersLevel, params::UsersLevelFind>(Policy(), "用户等级 API");
  api::DropEntry(r, "PUT", "sort");
  return r;
}

}  // namespace control
