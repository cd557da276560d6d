/*
 * Holds one row linking a user to a bound target; Describe supplies the column mapping and
 * TableName the prefixed table.
 */
#pragma once
// Interactions of users with content.
#include <string>

#include "model/base.h"

namespace model {

struct Interact {
  int64_t Id = 0;
  std::string Scene, BindType;
  int64_t BindId = 0;
  int64_t State = 0;
  int64_t Uid = 0;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "interact"; }
  static const utils::Record& Describe();
};

}  // namespace model
