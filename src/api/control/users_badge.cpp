/*
 * Describes the badge table to the generic resource code: which request fields are accepted and
 * checked, which columns can be searched and written, and how rows are ordered. GenRoute hands
 * Policy() and the two parameter types to api::Standard, which builds the routes. Each description
 * is a function-local static, built on first use and shared by later calls.
 */
#include "api/control/users_badge.h"

#include "api/authors.h"

namespace control {
namespace params {

const utils::Record& UsersBadge::Describe() {
  using R = UsersBadge;
  static const auto r = utils::Record::Make<R>(
      "UsersBadge", UTILS_FIELD(R, Id), UTILS_FIELD(R, Name).Validate("max=12"),
      UTILS_FIELD(R, Describe_).Validate("max=256"), UTILS_FIELD(R, Image),
      UTILS_FIELD(R, Uids), UTILS_FIELD(R, Remark).Validate("max=256"),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

// Takes the order from Policy(), so the first call here builds the policy too if nothing has yet.
// Policy() must not call back into this function: re-entering a static during its own
// initialization is undefined.
const utils::Record& UsersBadgeFind::Describe() {
  using F = UsersBadgeFind;
  static const auto r = utils::Record::Make<F>(
      "UsersBadgeFind", API_LIST_HEAD(F, UsersBadgeClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Name), UTILS_FIELD(F, Describe_),
      UTILS_FIELD(F, Remark), UTILS_FIELD(F, CreateTime),
      UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

utils::Error BadgeCard(server::Context&, const db::DB&, std::vector<model::UsersBadge>& rows) {
  api::AuthorCards(rows);
  return {};
}

}  // namespace

const api::Policy<model::UsersBadge>& UsersBadgeClass::Policy() {
  static const api::Policy<model::UsersBadge> p{
      .route = "users-badge",
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::UsersBadge, model::UsersBadge>(),
      .order = "id desc",
      // take shows the creator's card; lists show none
      .complete_take = BadgeCard,
      .complete_shared = true,
      // rows lists every creator's badges: no creator filter
      .find_in = {"uid"},
  };
  return p;
}

api::Routes UsersBadgeClass::GenRoute() const {
  using M = model::UsersBadge;
  using F = params::UsersBadgeFind;
  auto r = api::Standard<M, params::UsersBadge, F>(Policy(), "用户徽章 API");
  api::DropEntry(r, "PUT", "sort");
  return r;
}

}  // namespace control
