#pragma once
// Friend-link groups: the standard resource routes over links_group, and flat, every group as a
// picker option.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/links.h"

namespace control {
namespace params {

// Body of create and update.
struct LinksGroup {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Avatar;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct LinksGroupFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Name;
  std::string Describe_;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class LinksGroupClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::LinksGroup>& Policy();
  // GET flat: every group as {value, label, avatar, subtitle}, ordered by any stored column.
  void flat(server::Context& ctx, const db::DB& d) const;
};
inline const LinksGroupClass LinksGroup;

}  // namespace control
