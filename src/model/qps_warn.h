#pragma once
// Rate warnings: requests over a limit.
#include <string>

#include "model/base.h"

namespace model {

struct QpsWarn {
  int64_t Id = 0;
  std::string Ip, Agent, Path, Method;
  utils::Value Json;
  std::string Text;
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "qps_warn"; }
  static const utils::Record& Describe();
};

}  // namespace model
