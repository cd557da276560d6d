#pragma once
// API keys: the standard resource routes over api_keys, where a key is unique among the live
// keys and a blank one is generated, and `config`, the managers' edit of the safety setting row
// "SYSTEM_SAFETY_API" (its `key` member switches the key check on; a first key is made then
// when none exists).
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/api_keys.h"

namespace control {

// Body of create and update.
struct ApiKeysWrite {
  int64_t Id = 0;
  std::string Value;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct ApiKeysFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Value;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

class ApiKeysClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::ApiKeys>& Policy();
  // A new key: 32 upper-case hexadecimal digits.
  static std::string NewKey();

  // PUT config: the payload members sent replace those stored; managers only.
  api::Answer config(server::Context& ctx, const db::DB& db) const;
};
inline const ApiKeysClass ApiKeys;

}  // namespace control
