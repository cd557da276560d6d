#pragma once
// The small tables that differ only in their names: rows linking two records by id, the like
// and favourite rows, and the receipts of site messages. Each shape is one template; a model
// extends it with its names (and its own operations), so the copies cannot drift apart.
//
//   struct AlbumJoinTags : IdLink<AlbumJoinTags> {
//     static constexpr LinkNames kNames{.record = "AlbumJoinTags", .table = "album_join_tags",
//                                       .from = {"album_id", "albumId", "相册ID"},
//                                       .to = {"tag_id", "tagId", "标签ID"}};
//   };
#include <cstdint>
#include <string>
#include <string_view>

#include "model/base.h"

namespace model {

// One id column of a link table.
struct LinkColumn {
  std::string_view column;  // "article_id"
  std::string_view json;    // "articleId"
  std::string_view comment;
};

struct LinkNames {
  std::string_view record;  // the record's name, for messages
  std::string_view table;   // without the table prefix
  LinkColumn from;          // the linking record ("article_id")
  LinkColumn to;            // the linked record ("tag_id")
  std::string_view unique = {};  // IdPair only: the unique index over the pair
};

namespace detail {
inline std::string ColumnTag(const LinkColumn& c, std::string_view rest) {
  return "column:" + std::string(c.column) + ";" + std::string(rest);
}
}  // namespace detail

// A pair of ids without a row id or times; the pair is unique. The mapper's records carry one
// primary key, so the pair is a unique index rather than the key.
template <class Self>
struct IdPair {
  int64_t FromId = 0;
  int64_t ToId = 0;

  std::string TableName() const { return TablePrefix() + std::string(Self::kNames.table); }
  static const utils::Record& Describe() {
    static const auto r = [] {
      constexpr const LinkNames& n = Self::kNames;
      std::string unique = "not null;uniqueIndex:" + std::string(n.unique);
      return utils::Record::Make<Self>(
          n.record, UTILS_FIELD(Self, FromId).Json(n.from.json).Db(detail::ColumnTag(n.from, unique)).Comment(n.from.comment),
          UTILS_FIELD(Self, ToId).Json(n.to.json).Db(detail::ColumnTag(n.to, unique)).Comment(n.to.comment));
    }();
    return r;
  }
};

// A link row with its own id and write times; each id column is indexed.
template <class Self>
struct IdLink {
  int64_t Id = 0;
  int64_t FromId = 0;
  int64_t ToId = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  std::string TableName() const { return TablePrefix() + std::string(Self::kNames.table); }
  static const utils::Record& Describe() {
    static const auto r = [] {
      constexpr const LinkNames& n = Self::kNames;
      return utils::Record::Make<Self>(
          n.record, MODEL_ID(Self),
          UTILS_FIELD(Self, FromId).Json(n.from.json).Db(detail::ColumnTag(n.from, "index;not null")).Comment(n.from.comment),
          UTILS_FIELD(Self, ToId).Json(n.to.json).Db(detail::ColumnTag(n.to, "index;not null")).Comment(n.to.comment),
          MODEL_CREATE(Self), MODEL_UPDATE(Self));
    }();
    return r;
  }
};

struct ReactionNames {
  std::string_view record;
  std::string_view table;
  std::string_view status;  // the status a new row takes ("like", "favorite")
};

// A user's reaction to a bound row (scene and id): likes and favourites. No soft delete. One row
// per user, bound id and scene: the unique index makes a concurrent second first reaction fail
// its insert instead of storing a twin. Bound id and scene are indexed for the counts of a page
// of targets.
template <class Self>
struct Reaction {
  int64_t Id = 0;
  int64_t Uid = 0;
  int64_t BindId = 0;
  std::string Scene;
  std::string Status;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;

  std::string TableName() const { return TablePrefix() + std::string(Self::kNames.table); }
  static const utils::Record& Describe() {
    static const auto r = [] {
      constexpr const ReactionNames& n = Self::kNames;
      return utils::Record::Make<Self>(
          n.record, MODEL_ID(Self),
          UTILS_FIELD(Self, Uid).Db("size:64;uniqueIndex:once").Comment("用户ID").Owner(),
          UTILS_FIELD(Self, BindId).Db("size:64;uniqueIndex:once;index:bind").Comment("绑定ID"),
          UTILS_FIELD(Self, Scene).Db("size:32;default:article;uniqueIndex:once;index:bind").Comment("场景"),
          UTILS_FIELD(Self, Status).Db("size:16;default:" + std::string(n.status)).Comment("状态"),
          MODEL_CREATE(Self), MODEL_UPDATE(Self));
    }();
    return r;
  }
};

struct TableNames {
  std::string_view record;
  std::string_view table;
};

// The receipt of one site message for one receiver; one table per message scope.
template <class Self>
struct Receipt {
  int64_t Id = 0;
  int64_t RecvId = 0;
  int64_t MessagePushId = 0;
  int64_t Read = 0;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + std::string(Self::kNames.table); }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Self>(
        Self::kNames.record, MODEL_ID(Self),
        UTILS_FIELD(Self, RecvId).Db("size:64").Comment("接收用户ID"),
        UTILS_FIELD(Self, MessagePushId).Db("size:64").Comment("站内信ID（关联message_push表主键）"),
        UTILS_FIELD(Self, Read).Db("size:8;default:0").Comment("已读状态：1=已读，0=未读"),
        MODEL_TIMES(Self));
    return r;
  }
};

}  // namespace model
