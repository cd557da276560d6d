#pragma once
// Albums: the standard resource routes over album, with the creator's author card and the
// album's groups (from album_join_group) on every read.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/links.h"

namespace control {
namespace params {

// Body of create and update. `tags` and `group` are checked and not written: an album's groups
// come only from the join table.
struct Album {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::string Image;
  std::vector<int64_t> Tags;
  std::vector<int64_t> Group;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows; `tags` and `group` are accepted and filter nothing.
struct AlbumFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Title;
  std::string Content;
  std::string Image;
  std::vector<int64_t> Tags;
  std::vector<int64_t> Group;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class AlbumClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::Album>& Policy();
};
inline const AlbumClass Album;

}  // namespace control
