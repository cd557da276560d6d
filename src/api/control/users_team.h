#pragma once
// The invitation downline of a user: the users he invited (depth 1), their invitees (depth 2)
// and so on, read by depth and paged in memory. Everyone reads his own; managers anyone's.
#include <cstdint>

#include "api/base.h"
#include "api/standard.h"

namespace control {

namespace params {

struct TeamTake {
  int64_t Uid = 0;
  int64_t Level = 1;
  int64_t Page = 1;
  int64_t Limit = 10;
  static const utils::Record& Describe();
};

struct TeamFind {
  int64_t Uid = 0;
  static const utils::Record& Describe();
};

}  // namespace params

class UsersTeamClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // GET take: one page of the members at depth `level`, each with his and his inviter's
  // contacts (masked for callers without the manager right).
  api::Answer take(server::Context& ctx, const db::DB& d) const;
  // GET find: the depths of the downline with their member counts.
  api::Answer find(server::Context& ctx, const db::DB& d) const;
};
inline const UsersTeamClass UsersTeam;

}  // namespace control
