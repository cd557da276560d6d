#pragma once
// Album groups: the standard resource routes over album_group, with the creator's author card
// on every read.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/links.h"

namespace control {
namespace params {

// Body of create and update.
struct AlbumGroup {
  int64_t Id = 0;
  std::string Name;
  std::string Describe_;
  std::string Covers;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct AlbumGroupFind {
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

class AlbumGroupClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // find filters by creator; rows does not.
  static const api::Policy<model::AlbumGroup>& Policy();
};
inline const AlbumGroupClass AlbumGroup;

}  // namespace control
