#pragma once
// The IP list: addresses let in or kept out.
#include <string>

#include "model/base.h"

namespace model {

struct Ips {
  int64_t Id = 0;
  std::string Ip, Agent, Cause, BindType;
  int64_t EndTime = 0;
  int64_t StartTime = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "ips"; }
  static const utils::Record& Describe();
};

}  // namespace model
