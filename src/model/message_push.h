/*
 * Holds a site message and gives each delivery scope its own receipt table through a shared base
 * template.
 */
#pragma once
// Site messages and their receipts per scope.
#include <string>

#include "model/base.h"
#include "model/join.h"

namespace model {

struct MessagePush {
  int64_t Id = 0;
  std::string Title, Content;
  int64_t SendId = 0;
  std::string Scope, Scene;
  int64_t BindId = 0;
  std::string BindType;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "message_push"; }
  static const utils::Record& Describe();
};

// The three receipt types differ only in kNames; passing the derived type to Receipt keeps them
// distinct types, one for each table.
struct MessagePushBroadcast : Receipt<MessagePushBroadcast> {
  static constexpr TableNames kNames{.record = "MessagePushBroadcast", .table = "message_push_broadcast"};
};

struct MessagePushMulticast : Receipt<MessagePushMulticast> {
  static constexpr TableNames kNames{.record = "MessagePushMulticast", .table = "message_push_multicast"};
};

struct MessagePushUnicast : Receipt<MessagePushUnicast> {
  static constexpr TableNames kNames{.record = "MessagePushUnicast", .table = "message_push_unicast"};
};

}  // namespace model
