/*
 * Declares three tables of site content that share a pattern of owner, times and description.
 * Pages and Banner also have hooks around reading and saving that swap domains for placeholders
 * and back, and Pages checks its number before a save. The hooks return an Error, with an empty
 * one meaning success.
 */
#pragma once
// Standalone pages, banner slides and notices.
#include <string>

#include "model/base.h"
#include "model/config.h"

namespace model {

struct Pages {
  int64_t Id = 0;
  std::string No, Title, Content, Editor;
  int64_t LastUpdate = 0;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  UsersAuthor User;

  std::string TableName() const { return TablePrefix() + "pages"; }
  static const utils::Record& Describe();
  Error BeforeSave(const db::DB& tx);
  Error AfterFind(const db::DB& d);
  // Within the write: the placeholder form goes into the row and into this record.
  Error AfterSave(const db::DB& tx);
  // Returns the decoded settings first and the config row they came from second.
  std::pair<ConfigPageJson, Config> GetConfig() const;
};

struct Banner {
  int64_t Id = 0;
  std::string Title, Content;
  int64_t BindId = 0;
  // BindType says how the link is meant, with url as the column default; Target says how it opens.
  std::string BindType, Url, Image, Target;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t Serial = 0;
  std::string Scene;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "banner"; }
  static const utils::Record& Describe();
  Error AfterFind(const db::DB& d);
  // Takes effect on the row only; the Image of this object stays unchanged.
  Error AfterSave(const db::DB& d);
};

struct Placard {
  int64_t Id = 0;
  std::string Title, Content, Scene, Code;
  int64_t BindId = 0;
  std::string BindType, Url, Target, Image;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "placard"; }
  static const utils::Record& Describe();
};

}  // namespace model
