/*
 * Declares one row of the api_keys table, whose name gets its prefix at run time, and its
 * description.
 */
#pragma once
// API keys.
#include <string>

#include "model/base.h"

namespace model {

struct ApiKeys {
  int64_t Id = 0;
  std::string Value_;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "api_keys"; }
  static const utils::Record& Describe();
};

}  // namespace model
