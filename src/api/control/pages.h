#pragma once
// Standalone pages of the site: the standard resource routes over pages, with lists that leave
// out the page body, the owner's author card on every read, and an update that stamps the time
// of the edit in `lastUpdate`.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/site.h"

namespace control {
namespace params {

// Body of create and update. `key` and `tags` are accepted and unused: the page's key is
// written from `no`.
struct Pages {
  int64_t Id = 0;
  std::string Key;
  std::string No;
  std::string Title;
  std::string Content;
  std::vector<int64_t> Tags;
  std::string Editor;
  int64_t Serial = 0;
  std::string Remark;
  int64_t CreateTime = 0;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows; `fields` names the keys each row of rows keeps.
struct PagesFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value No;
  utils::Value Uid;
  std::string Title;
  std::string Content;
  std::string Editor;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  utils::Value LastUpdate;
  std::vector<std::string> Fields;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class PagesClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the verbs know of the table: lists read the body back empty, an update also sets
  // `lastUpdate` to the time of the edit (trashed pages included).
  static const api::Policy<model::Pages>& Policy();
};
inline const PagesClass Pages;

}  // namespace control
