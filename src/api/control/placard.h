/*
 * Declares the create/update body and the list query for notices, plus the class that joins them
 * to the model. A member added to either struct also needs an entry in its Describe() to be bound.
 */
#pragma once
// Notices: the standard resource routes over placard.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/site.h"

namespace control {
namespace params {

// Body of create and update.
struct Placard {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::string Scene;
  std::string Code;
  int64_t BindId = 0;
  std::string BindType;
  std::string Url;
  std::string Target;
  std::string Image;
  int64_t Serial = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct PlacardFind {
  // This macro and the tail one declare the members that API_LIST_HEAD and API_LIST_TAIL describe,
  // so each pair changes together.
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Title;
  std::string Content;
  std::string Scene;
  std::string Code;
  std::string BindType;
  std::string Url;
  std::string Target;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class PlacardClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // Static because PlacardFind::Describe() reads the order from it without an instance.
  static const api::Policy<model::Placard>& Policy();
};
inline const PlacardClass Placard;

}  // namespace control
