#pragma once
// The template catalogue of the service side, kept in the second database (ExtraDB): templates
// (site front ends and management applications), their groups and tags, and the released
// versions of templates and of the program itself. Nothing in this process writes these rows;
// the hooks act on whatever saves or reads them through the model layer.
#include <cstdint>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/migrate.h"
#include "model/base.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace extra {

using utils::Error;
using utils::Value;

// The table prefix of the catalogue: "mysql.prefix" of database.toml, else "quen_" (also for a
// value that is no valid prefix, since it becomes part of table names).
std::string TablePrefix();

// Placeholder to current address (applied after reading) and back (applied before storing).
utils::Map DomainTemp1();
utils::Map DomainTemp2();

struct TempConfigCard {
  std::string Type;
  int64_t Span = 0;
  static const utils::Record& Describe();
};
struct TempConfigComment {
  std::string Allow;
  std::string Show;
  static const utils::Record& Describe();
};
// Display settings of a template, stored as JSON in `config`.
struct TempConfig {
  TempConfigCard Card;
  TempConfigComment Comment;
  std::string Editor;
  static const utils::Record& Describe();
};

struct TempGroup {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string No;
  std::string Name;
  std::string Describe_;
  std::string Avatar;
  int64_t Serial = 0;
  std::string Leader;
  int64_t Uid = 0;
  std::string Remark;
  utils::Value Json;
  std::string Text;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t DeleteTime = 0;
  utils::Value Result;  // not stored

  std::string TableName() const { return TablePrefix() + "temp_group"; }
  static const utils::Record& Describe();
  // A `no` another row holds, even one in the trash, refuses the write.
  [[nodiscard]] Error BeforeSave(const db::DB& tx);
};

struct Temp {
  int64_t Id = 0;
  std::string No;
  std::string Attr;  // "front" or "admin"
  std::string Title;
  std::string Abstract;
  std::string Content;
  std::string Covers;
  int64_t Top = 0;
  int64_t Visit = 0;
  int64_t Audit = 0;
  int64_t Serial = 0;
  TempConfig Config_;
  int64_t Uid = 0;
  std::string Remark;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t LastUpdate = 0;
  int64_t DeleteTime = 0;
  std::vector<TempGroup> Group;  // not stored

  std::string TableName() const { return TablePrefix() + "temp"; }
  static const utils::Record& Describe();
  // Fills the display settings left empty.
  void ConfigDefaults();
  [[nodiscard]] Error BeforeSave(const db::DB& tx);
  [[nodiscard]] Error BeforeCreate(const db::DB& tx);
  // Defaults, then the current addresses in `content` and `covers`.
  [[nodiscard]] Error AfterFind(const db::DB& tx);
  // Stores `content` with placeholders in place of the current addresses (one column, no hooks,
  // write time unchanged); `covers` stays as given.
  [[nodiscard]] Error AfterSave(const db::DB& tx);
};

struct TempJoinGroup {
  int64_t Id = 0;
  int64_t TempId = 0;
  int64_t GroupId = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string TableName() const { return TablePrefix() + "temp_join_group"; }
  static const utils::Record& Describe();
};

struct TempJoinTags {
  int64_t Id = 0;
  int64_t TempId = 0;
  int64_t TagId = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string TableName() const { return TablePrefix() + "temp_join_tags"; }
  static const utils::Record& Describe();
};

// One released version: of the template `BindId` (BindType "temp") or of the program ("system").
// `Libs` lists program versions separated by "|", matched by the rule named in `LibWay`.
struct TempVersion {
  int64_t Id = 0;
  int64_t BindId = 0;
  std::string BindType;
  std::string Title;
  std::string Content;
  std::string Number;
  std::string Libs;
  std::string LibWay;
  std::string Branch;
  std::string Url;
  int64_t Uid = 0;
  std::string Remark;
  utils::Value Result;  // not stored
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  int64_t DeleteTime = 0;

  std::string TableName() const { return TablePrefix() + "temp_version"; }
  static const utils::Record& Describe();
};

// The answer of a version check, carried as JSON in the reply's `data`.
struct LatestItemResp {
  bool IsExist = false;
  bool IsUpdate = false;
  TempVersion Info;
  static const utils::Record& Describe();
};
struct LatestResp {
  LatestItemResp Temp;
  LatestItemResp Admin;
  LatestItemResp System;
  static const utils::Record& Describe();
};

// The five catalogue tables, in migration order.
db::ModelList Tables();

// The catalogue's migration queue: one worker, on the second database.
inline db::MigrationQueue Model{utils::thread_names::kMigrateExtra, 15, [] { return db::ExtraDB.Client(); }};

// On the service side with a connected second database, queues the five tables; else nothing.
void InitTable();
// The 3-second job: nothing while the installation lock exists; then it removes itself,
// connects and watches the databases, and starts InitTable in the background.
void AutoTask(const db::AutoTaskHooks& hooks);

}  // namespace extra
