#pragma once
// Permission groups: the standard resource routes over auth_group, the membership of one user
// (`uids`) and three ready-made groups the management application offers as templates
// (`preset`). Rights are computed from these rows, so every write here drops the cached groups
// before it answers; the sign-ins of the members stay, with the new rights.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/auth.h"

namespace control {

// Body of create and update. `key` and `root` are bound but written nowhere; the group number
// comes as `no` and the manager switch as `manage`.
struct AuthGroupWrite {
  int64_t Id = 0;
  std::string Name;
  std::string No;
  utils::Value Manage;
  std::string Key;
  std::vector<int64_t> Rules;
  std::vector<int64_t> Uids;
  bool All = false;
  bool Root = false;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows. `root` filters nothing.
struct AuthGroupFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Name;
  std::string No;
  std::string Key;
  utils::Value All;
  bool Root = false;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Body of uids: the user and the groups he is to belong to, exactly.
struct AuthGroupUids {
  int64_t Uid = 0;
  std::vector<int64_t> Ids;
  static const utils::Record& Describe();
};

class AuthGroupClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::AuthGroup>& Policy();
  // The three template groups, as answered (never stored).
  static std::vector<model::AuthGroup> Presets();
  // The accounts among `leaving` that stay, so that every live locked group keeps a live member
  // (without one nobody could grant rights again): for each such group whose live members would
  // all leave, its first. Groups in `staying_in` are kept by the leaving accounts.
  [[nodiscard]] static utils::Error Keepers(const db::DB& db, const std::vector<int64_t>& leaving,
                                            std::vector<int64_t>& kept, const std::vector<int64_t>& staying_in = {});

  // PUT uids: the membership is changed before the answer; a failure answers 400.
  api::Answer uids(server::Context& ctx, const db::DB& db) const;
  // GET preset.
  api::Answer preset(server::Context& ctx, const db::DB& db) const;
};
inline const AuthGroupClass AuthGroup;

}  // namespace control
