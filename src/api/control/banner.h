#pragma once
// Carousel slides: the standard resource routes over banner; create refuses a slide without an
// image.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/site.h"

namespace control {
namespace params {

// Body of create and update. `bindId` and `serial` hold up to 12 decimal digits; the times are
// 0 or Unix seconds.
struct Banner {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  int64_t BindId = 0;
  std::string BindType;
  std::string Url;
  std::string Image;
  std::string Target;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t Serial = 0;
  std::string Remark;
  std::string Scene;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct BannerFind {
  API_LIST_HEAD_MEMBERS;
  std::string Title;
  std::string Content;
  utils::Value Uid;
  utils::Value BindId;
  utils::Value BindType;
  std::string Url;
  utils::Value Target;
  utils::Value StartTime;
  utils::Value EndTime;
  std::string Remark;
  utils::Value Scene;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class BannerClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::Banner>& Policy();
};
inline const BannerClass Banner;

}  // namespace control
