/*
 * Declares plain row types for account bindings and applications, each tied to a prefixed table
 * name and a column description.
 */
#pragma once
// Sign-in bindings of outside accounts, and the applications that may use them.
#include <string>

#include "model/base.h"

namespace model {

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
  // A new application starts closed and stays so until this is set.
  bool Open = false;
  std::string Apps;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "oauth_apply"; }
  static const utils::Record& Describe();
};

}  // namespace model
