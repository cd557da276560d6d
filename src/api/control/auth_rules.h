#pragma once
// Permission rules: the rows generated from the route tables, listed, trashed and restored
// through the standard verbs; only a rule's remark can be edited, and creating rules by hand is
// switched off. `tree` groups the live rules by controller, `mine` answers the caller's own
// rights and `group-names` the rule groups.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/auth.h"

namespace control {

// Body of update: only the remark is written.
struct AuthRulesWrite {
  int64_t Id = 0;
  std::string Remark;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct AuthRulesFind {
  API_LIST_HEAD_MEMBERS;
  std::string Name;
  std::string Route;
  // lists: a text is split at its commas
  std::vector<std::string> Method;
  std::vector<std::string> Type;
  std::vector<std::string> Group;
  utils::Value Hash;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

class AuthRulesClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::AuthRules>& Policy();

  // POST create (and save without an id): refused.
  api::Answer create(server::Context& ctx, const db::DB& db) const;
  // GET tree: one node per group of the live rules, the rules as its leaves.
  api::Answer tree(server::Context& ctx, const db::DB& db) const;
  // GET mine: the caller's rights (anonymous rights without a sign-in).
  api::Answer mine(server::Context& ctx, const db::DB& db) const;
  // GET group-names.
  api::Answer groupNames(server::Context& ctx, const db::DB& db) const;
};
inline const AuthRulesClass AuthRules;

}  // namespace control
