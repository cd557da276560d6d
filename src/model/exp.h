#pragma once
// Experience awards.
#include <string>

#include "model/base.h"

namespace model {

// One experience award (written by the award of the logs records).
struct Exp {
  int64_t Id = 0;
  double Value_ = 0;
  std::string Scene, BindType;
  int64_t BindId = 0;
  int64_t State = 0;
  std::string Content, Ip, Agent;
  int64_t Uid = 0;
  utils::Value Json;
  std::string Text;
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UsersAuthor User;
  std::string TableName() const { return TablePrefix() + "exp"; }
  static const utils::Record& Describe();
};

}  // namespace model
