#pragma once
// Friend links with their groups, and albums with their groups; both join through tables.
#include <map>
#include <string>
#include <vector>

#include "model/base.h"
#include "model/join.h"

namespace model {

struct LinksGroup {
  int64_t Id = 0;
  std::string Name, Describe_, Avatar;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "links_group"; }
  static const utils::Record& Describe();
  // The default group, into a table without live rows.
  void Init();
};

struct FlatLinksGroup {
  int64_t Value_ = 0;
  std::string Label, Avatar, Subtitle;
  static const utils::Record& Describe();
  // The selection that fills these records from `links_group` rows: the table's `describe`
  // answers as "description".
  static std::string Selection(const db::Dialect& d);
  // Reads the rows of a query over the link groups (its conditions, scopes and order as the
  // caller built them) as flat options.
  [[nodiscard]] static Error Find(db::Query<LinksGroup>& q, std::vector<FlatLinksGroup>& out);
};

struct Links {
  int64_t Id = 0;
  std::string Nickname, Describe_, Url, Avatar, Target, Check, State;
  std::vector<LinksGroup> Group;
  std::string Ping;
  int64_t Serial = 0;
  std::string Position;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS
  std::string TableName() const { return TablePrefix() + "links"; }
  static const utils::Record& Describe();
  Error AfterFind(const db::DB& d);
  Error AfterSave(const db::DB& d);
};

// FromId is the link, ToId the group.
struct LinksJoinGroup : IdLink<LinksJoinGroup> {
  static constexpr LinkNames kNames{.record = "LinksJoinGroup", .table = "links_join_group",
                                    .from = {"links_id", "linksId", "友链ID"}, .to = {"group_id", "groupId", "分组ID"}};
  static Error GetGroupByLinksId(const db::DB& tx, int64_t id, std::vector<LinksGroup>& out);
  // The same for a page of links at once, by link id (a link without live groups is absent).
  static Error GetGroupByLinksIds(const db::DB& tx, const std::vector<int64_t>& ids,
                                  std::map<int64_t, std::vector<LinksGroup>>& out);
};

struct AlbumGroup {
  int64_t Id = 0;
  std::string Name, Describe_, Covers;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UsersAuthor User;
  std::string TableName() const { return TablePrefix() + "album_group"; }
  static const utils::Record& Describe();
  Error AfterFind(const db::DB& d);
  Error AfterSave(const db::DB& d);
};

struct Album {
  int64_t Id = 0;
  std::string Title, Content, Image;
  int64_t Views = 0;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  MODEL_TIME_MEMBERS
  utils::Value Result;
  UsersAuthor User;
  std::vector<AlbumGroup> Group;
  std::string TableName() const { return TablePrefix() + "album"; }
  static const utils::Record& Describe();
  Error AfterFind(const db::DB& d);
  Error AfterSave(const db::DB& d);
};

// FromId is the album, ToId the group.
struct AlbumJoinGroup : IdLink<AlbumJoinGroup> {
  static constexpr LinkNames kNames{.record = "AlbumJoinGroup", .table = "album_join_group",
                                    .from = {"album_id", "albumId", "相册ID"}, .to = {"group_id", "groupId", "分组ID"}};
  static Error GetGroupByAlbumId(const db::DB& tx, int64_t id, std::vector<AlbumGroup>& out);
  // The same for a page of albums at once, by album id (an album without live groups is absent).
  static Error GetGroupByAlbumIds(const db::DB& tx, const std::vector<int64_t>& ids,
                                  std::map<int64_t, std::vector<AlbumGroup>>& out);
};

// FromId is the album, ToId the tag.
struct AlbumJoinTags : IdLink<AlbumJoinTags> {
  static constexpr LinkNames kNames{.record = "AlbumJoinTags", .table = "album_join_tags",
                                    .from = {"album_id", "albumId", "相册ID"}, .to = {"tag_id", "tagId", "标签ID"}};
};

}  // namespace model
