/*
 * Lays out one struct per table, with zero or empty starting values, so a new object can be filled
 * field by field. TableName adds the prefix to a fixed suffix, and Describe, defined in the source
 * file, must list the same members. The three receipt types declare nothing but their names and
 * take everything else from the Receipt base.
 */
#pragma once
// Plain records without operations: site messages and receipts, sign-in bindings and
// applications, the IP list, API keys, interactions, rate warnings and experience awards.
#include <string>

#include "model/base.h"
#include "model/join.h"

namespace model {

// Holds the message itself; the three receipt types below have tables of their own, one for each
// delivery scope.
struct MessagePush {
  int64_t Id = 0;
  std::string Title, Content;
  int64_t SendId = 0;
  std::string Scope, Scene;
  // Read this id together with BindType, since an id alone does not say which kind of row it
  // points to.
  int64_t BindId = 0;
  std::string BindType;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "message_push"; }
  static const utils::Record& Describe();
};

// The struct passes itself to its base as a template argument, which lets Receipt use kNames of
// the derived type without virtual calls.
struct MessagePushBroadcast : Receipt<MessagePushBroadcast> {
  // The table name is given without the prefix, unlike the result of the TableName methods in this
  // header.
  static constexpr TableNames kNames{.record = "MessagePushBroadcast", .table = "message_push_broadcast"};
};
struct MessagePushMulticast : Receipt<MessagePushMulticast> {
  static constexpr TableNames kNames{.record = "MessagePushMulticast", .table = "message_push_multicast"};
};
struct MessagePushUnicast : Receipt<MessagePushUnicast> {
  static constexpr TableNames kNames{.record = "MessagePushUnicast", .table = "message_push_unicast"};
};

struct Oauth {
  int64_t Id = 0;
  std::string Avatar, Nickname, Gender, Province, City, Openid, Unionid, Scope;
  int64_t Uid = 0;
  utils::Value Json;
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "oauth"; }
  static const utils::Record& Describe();
};

struct OauthApply {
  int64_t Id = 0;
  std::string Title, No, Callback;
  // Starts as false, so an application that nobody has switched on counts as closed.
  bool Open = false;
  std::string Apps;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "oauth_apply"; }
  static const utils::Record& Describe();
};

struct Ips {
  int64_t Id = 0;
  std::string Ip, Agent, Cause, BindType;
  // Declared before StartTime; keep this in mind with positional initialisation, where swapping
  // two int64_t values compiles without a warning.
  int64_t EndTime = 0;
  int64_t StartTime = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "ips"; }
  static const utils::Record& Describe();
};

struct ApiKeys {
  int64_t Id = 0;
  // The underscore avoids hiding the type name Value inside the struct; the column is still called
  // value.
  std::string Value_;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "api_keys"; }
  static const utils::Record& Describe();
};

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

// One experience award (written by the award of the logs records).
struct Exp {
  int64_t Id = 0;
  // A double, unlike the integer Exp totals assigned to user levels.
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
  // Author data for display, separate from Uid, which is the stored link to the user.
  UsersAuthor User;
  std::string TableName() const { return TablePrefix() + "exp"; }
  static const utils::Record& Describe();
};

}  // namespace model
