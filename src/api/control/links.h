#pragma once
// Friend links: the standard resource routes over links, written by any signed-in user (his own
// rows; sort by granted rule only), read with each link's groups. Every written link is handed
// to the link check, which records how fast its address answers.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/links.h"

namespace control {
namespace params {

// Body of create and update. `group`, `state` and `remark` are accepted (`state` checked) and
// not written: a new link starts in the stored defaults, and its groups come from the join table.
struct Links {
  int64_t Id = 0;
  std::string Nickname;
  std::string Describe_;
  std::string Url;
  std::string Avatar;
  std::string Target;
  std::vector<int64_t> Group;
  int64_t Serial = 0;
  std::string State;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct LinksFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Nickname;
  std::string Describe_;
  std::string Url;
  utils::Value Target;
  utils::Value State;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class LinksClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::Links>& Policy();
  // Whether a link address may be stored: http:// or https:// (any case) and something after.
  static bool WebAddress(std::string_view url);
};
inline const LinksClass Links;

}  // namespace control
