// The models built from the shared table templates keep the names, columns, indexes and JSON of
// the tables they replace; the API marks of the descriptions answer the generic code's lookups.
#include <gtest/gtest.h>

#include <string>

#include "db/schema.h"
#include "model/article.h"
#include "model/links.h"
#include "model/message_push.h"
#include "model/post.h"
#include "model/site.h"
#include "model/users.h"

namespace modeltest {
namespace {

// Everything a table's DDL and its rows' JSON are made of, as one text.
template <db::Model T>
std::string Shape() {
  // Two tables give the same text only when names, columns, indexes and JSON agree, so comparing
  // one string covers the whole description.
  const db::Schema& s = db::SchemaOf<T>();
  std::string out = s.record->name + " " + T{}.TableName() + "\n";
  // Flags are printed only when set, so a mark that is lost or gained changes the line. A default
  // has its own has_default flag: a column whose default is the empty string prints " d=", and one
  // without a default prints nothing.
  for (const auto& c : s.columns) {
    out += "  " + c.name + " t" + std::to_string(int(c.type)) + " b" + std::to_string(c.bits) + " s" +
           std::to_string(c.size) + (c.text ? " text" : "") + (c.raw_type.empty() ? "" : " " + c.raw_type) +
           (c.primary ? " pk" : "") + (c.auto_increment ? " ai" : "") + (c.not_null ? " nn" : "") +
           (c.has_default ? " d=" + c.def : "") + (c.create_time ? " ct" : "") + (c.update_time ? " ut" : "") +
           (c.soft_delete ? " sd" : "") + " '" + c.comment + "'\n";
  }
  // Index columns are printed in the order the schema keeps them, each followed by a space, so a
  // reordered index fails as well. This is why the expected text reads "(article_id group_id )"
  // with a space before the bracket.
  for (const auto& ix : s.indexes) {
    out += "  index " + ix.name + (ix.unique ? " unique" : "") + " (";
    for (const auto& c : ix.columns) out += c + " ";
    out += ")\n";
  }
  // a row with every field set, through the record's own JSON
  T row{};
  const utils::Record& r = T::Describe();
  // Values come from the field's position, so no two fields of a row share one and a swapped JSON
  // key shows. In ArticleLike, bind_id at position 2 gets 3, scene at position 3 gets "v3", and
  // create_time at position 5 gets 6.
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    if (f.kind == utils::Kind::String) f.ops.set_loose(&row, utils::Value("v" + std::to_string(i)));
    else f.ops.set_loose(&row, utils::Value(int64_t(i + 1)));
  }
  return out + "  " + utils::Json.Encode(row) + "\n";
}

// The ten shapes are joined in the order of the expected text. A table added here needs its block
// at the same place in the literal.
TEST(TableTemplates, KeepTheTablesTheyReplace) {
  std::string all = Shape<model::ArticleJoinGroup>() + Shape<model::ArticleJoinTags>() +
                    Shape<model::LinksJoinGroup>() + Shape<model::AlbumJoinGroup>() + Shape<model::AlbumJoinTags>() +
                    Shape<model::ArticleLike>() + Shape<model::ArticleFavorite>() +
                    Shape<model::MessagePushBroadcast>() + Shape<model::MessagePushMulticast>() +
                    Shape<model::MessagePushUnicast>();
  // The raw string is compared byte for byte, indentation and the last newline included. The
  // number after "t" is the numeric value of the column type, so renumbering that enum changes the
  // text too.
  EXPECT_EQ(all, R"(ArticleJoinGroup quen_article_join_group
  article_id t1 b64 s0 nn '文章ID'
  group_id t1 b64 s0 nn '分组ID'
  index article_group unique (article_id group_id )
  {"articleId":1,"groupId":2}
ArticleJoinTags quen_article_join_tags
  article_id t1 b64 s0 nn '文章ID'
  tag_id t1 b64 s0 nn '标签ID'
  index article_tag unique (article_id tag_id )
  {"articleId":1,"tagId":2}
LinksJoinGroup quen_links_join_group
  id t1 b64 s0 pk ai '主键'
  links_id t1 b64 s0 nn '友链ID'
  group_id t1 b64 s0 nn '分组ID'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  index links_id (links_id )
  index group_id (group_id )
  {"id":1,"linksId":2,"groupId":3,"createTime":4,"updateTime":5}
AlbumJoinGroup quen_album_join_group
  id t1 b64 s0 pk ai '主键'
  album_id t1 b64 s0 nn '相册ID'
  group_id t1 b64 s0 nn '分组ID'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  index album_id (album_id )
  index group_id (group_id )
  {"id":1,"albumId":2,"groupId":3,"createTime":4,"updateTime":5}
AlbumJoinTags quen_album_join_tags
  id t1 b64 s0 pk ai '主键'
  album_id t1 b64 s0 nn '相册ID'
  tag_id t1 b64 s0 nn '标签ID'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  index album_id (album_id )
  index tag_id (tag_id )
  {"id":1,"albumId":2,"tagId":3,"createTime":4,"updateTime":5}
ArticleLike quen_article_like
  id t1 b64 s0 pk ai '主键'
  uid t1 b64 s0 '用户ID'
  bind_id t1 b64 s0 '绑定ID'
  scene t4 b64 s32 d=article '场景'
  status t4 b64 s16 d=like '状态'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  index once unique (uid bind_id scene )
  index bind (bind_id scene )
  {"id":1,"uid":2,"bindId":3,"scene":"v3","status":"v4","createTime":6,"updateTime":7}
ArticleFavorite quen_article_favorite
  id t1 b64 s0 pk ai '主键'
  uid t1 b64 s0 '用户ID'
  bind_id t1 b64 s0 '绑定ID'
  scene t4 b64 s32 d=article '场景'
  status t4 b64 s16 d=favorite '状态'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  index once unique (uid bind_id scene )
  index bind (bind_id scene )
  {"id":1,"uid":2,"bindId":3,"scene":"v3","status":"v4","createTime":6,"updateTime":7}
MessagePushBroadcast quen_message_push_broadcast
  id t1 b64 s0 pk ai '主键'
  recv_id t1 b64 s0 '接收用户ID'
  message_push_id t1 b64 s0 '站内信ID（关联message_push表主键）'
  read t1 b8 s0 d=0 '已读状态：1=已读，0=未读'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  delete_time t1 b64 s0 d=0 sd '删除时间'
  {"id":1,"recvId":2,"messagePushId":3,"read":4,"createTime":5,"updateTime":6,"deleteTime":7}
MessagePushMulticast quen_message_push_multicast
  id t1 b64 s0 pk ai '主键'
  recv_id t1 b64 s0 '接收用户ID'
  message_push_id t1 b64 s0 '站内信ID（关联message_push表主键）'
  read t1 b8 s0 d=0 '已读状态：1=已读，0=未读'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  delete_time t1 b64 s0 d=0 sd '删除时间'
  {"id":1,"recvId":2,"messagePushId":3,"read":4,"createTime":5,"updateTime":6,"deleteTime":7}
MessagePushUnicast quen_message_push_unicast
  id t1 b64 s0 pk ai '主键'
  recv_id t1 b64 s0 '接收用户ID'
  message_push_id t1 b64 s0 '站内信ID（关联message_push表主键）'
  read t1 b8 s0 d=0 '已读状态：1=已读，0=未读'
  create_time t1 b64 s0 ct '创建时间'
  update_time t1 b64 s0 ut '更新时间'
  delete_time t1 b64 s0 d=0 sd '删除时间'
  {"id":1,"recvId":2,"messagePushId":3,"read":4,"createTime":5,"updateTime":6,"deleteTime":7}
)");
}

// The marks the generic API code reads, on the models where they are plain.
TEST(ApiMarks, OwnerSortAndReadOnlyColumns) {
  // Owner() gives a null result for a table without an owner column, which the lambda turns into
  // "-" so that both outcomes compare as text.
  auto owner = [](const db::Schema& s) { return s.Owner() ? s.Owner()->name : std::string("-"); };
  EXPECT_EQ(owner(db::SchemaOf<model::Users>()), "id");  // a user owns their own row
  EXPECT_EQ(owner(db::SchemaOf<model::Article>()), "uid");
  EXPECT_EQ(owner(db::SchemaOf<model::ArticleTags>()), "uid");
  EXPECT_EQ(owner(db::SchemaOf<model::Config>()), "uid");
  EXPECT_EQ(owner(db::SchemaOf<model::ArticleLike>()), "uid");
  EXPECT_EQ(owner(db::SchemaOf<model::ArticleJoinTags>()), "-");
  // MessagePushUnicast does have a recv_id column, yet it has no owner: naming a user is not
  // enough to make a column the owner.
  EXPECT_EQ(owner(db::SchemaOf<model::MessagePushUnicast>()), "-");

  struct Case {
    const db::Schema& s;
    const char* column;
    // The two marks are independent. In Article, serial can be sorted by and written, delete_time
    // is read-only but not sortable, and id is both. A name that is no column, such as "result" or
    // "id; DROP TABLE x", answers false to both, so false from ReadOnly does not mean that the
    // column exists.
    bool sortable, read_only;
  } cases[] = {
      {db::SchemaOf<model::Article>(), "id", true, true},
      {db::SchemaOf<model::Article>(), "serial", true, false},
      {db::SchemaOf<model::Article>(), "create_time", true, true},
      {db::SchemaOf<model::Article>(), "update_time", true, true},
      {db::SchemaOf<model::Article>(), "delete_time", false, true},
      {db::SchemaOf<model::Article>(), "uid", false, false},
      {db::SchemaOf<model::Article>(), "title", false, false},
      {db::SchemaOf<model::Article>(), "id; DROP TABLE x", false, false},
      {db::SchemaOf<model::Article>(), "result", false, false},  // not a column
      {db::SchemaOf<model::Pages>(), "serial", true, false},
      {db::SchemaOf<model::LinksGroup>(), "serial", true, false},
      {db::SchemaOf<model::Users>(), "password", false, false},
      {db::SchemaOf<model::PostLike>(), "create_time", true, true},
  };
  for (const auto& c : cases) {
    // All cases share the two checks below, so the trace names the model and column that failed.
    SCOPED_TRACE(std::string(c.s.record->name) + "." + c.column);
    EXPECT_EQ(c.s.Sortable(c.column), c.sortable);
    EXPECT_EQ(c.s.ReadOnly(c.column), c.read_only);
  }
  // These marks are read from the record by JSON key, because the schema's ReadOnly answers for
  // columns only: it says false for "result" above, while the field itself is marked. The pointer
  // is used unchecked, so a renamed key ends the test run instead of failing one check.
  EXPECT_TRUE(model::Article::Describe().FindJson("result")->read_only);
  EXPECT_TRUE(model::Users::Describe().FindJson("level")->read_only);
  EXPECT_TRUE(model::PostLike::Describe().FindJson("userName")->read_only);
}

TEST(ApiMarks, PasswordHashesNeverReachApiJson) {
  // The whole list is compared, so a second hidden key on Users fails here until it is added.
  EXPECT_EQ(model::Users::Describe().HiddenKeys(), std::vector<std::string>{"password"});
  model::Users u;
  u.Id = 3;
  u.Account = "ann";
  // The text has no character that JSON must escape, so a plain substring search can find it in
  // the encoded output.
  u.Password = "$2a$04$abcdefghijklmnopqrstuv";
  std::string stored = utils::Json.Encode(u);  // what the sign-in cache keeps
  // This also shows that the search works: if the plain encoder did not write the hash, the
  // negative checks below would pass without proving anything.
  EXPECT_NE(stored.find(u.Password), std::string::npos);
  // The user is encoded alone and inside a vector, since hiding must hold for nested records as
  // well.
  for (const std::string& reply : {utils::ApiJson.Encode(u), utils::ApiJson.Encode(std::vector<model::Users>{u, u})}) {
    EXPECT_EQ(reply.find(u.Password), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\"password\""), std::string::npos) << reply;
    // The account must still be there, otherwise an empty reply would pass the two checks above.
    EXPECT_NE(reply.find("\"account\":\"ann\""), std::string::npos) << reply;
  }
  // ToValue builds a value tree instead of text, so the hidden key is checked on that path too.
  EXPECT_FALSE(utils::ApiJson.ToValue(u).as_object().if_contains("password"));
}

}  // namespace
}  // namespace modeltest
