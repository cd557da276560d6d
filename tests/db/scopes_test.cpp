// Query scopes over every engine: the conditions each scope adds and the filters it skips.
#include <gtest/gtest.h>

#include "db/dbconf.h"
#include "db/scopes.h"
#include "fixture.h"

namespace {
using dbtest::Item;
using utils::Value;

class ScopesTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateAll();
    struct Row {
      const char* name;
      const char* group;
      double read;
      int64_t created;
    } rows[] = {
        {"abc", "", 0, 100}, {"xabcx", "g", 10, 150}, {"zzz", "", 20, 200},
        {"q", "g", 30, 250}, {"w", "h", 40, 300},
    };
    for (const auto& r : rows) {
      int64_t t = r.created;
      db::SetClock([t] { return t; });
      Item it;
      it.Name = r.name;
      it.Group = r.group;
      it.Read = r.read;
      ASSERT_FALSE(db::Create(db_, it));
    }
    db::SetClock(nullptr);
    Item gone;
    ASSERT_FALSE(db::Query<Item>(db_).Eq("name", Value("w")).First(gone));
    ASSERT_FALSE(db::Delete(db_, gone));  // soft: id 5 is trashed
  }

  std::vector<int64_t> Ids(const db::Scopes& scopes) {
    db::Query<Item> q(db_);
    db::ApplyScopes(q, scopes).Order("id");
    std::vector<Item> items;
    auto e = q.Find(items);
    EXPECT_FALSE(e) << e.message();
    std::vector<int64_t> ids;
    for (const auto& i : items) ids.push_back(i.Id);
    return ids;
  }
};

using Build = std::function<void(db::Scopes&)>;
struct Case {
  const char* name;
  Build build;
  std::vector<int64_t> want;
  size_t scopes;  // how many scopes the calls added
};

TEST_P(ScopesTest, Table) {
  const auto& F = db::DbFunc;
  std::vector<Case> cases = {
      {"like", [&](auto& s) { F.Like("name", Value("abc"), s); }, {1, 2}, 1},
      {"like empty skipped", [&](auto& s) { F.Like("name", Value(""), s); }, {1, 2, 3, 4}, 0},
      {"equal empty text compared", [&](auto& s) { F.Equal("group", Value(""), s); }, {1, 3}, 1},
      {"equal nothing skipped", [&](auto& s) { F.Equal("group", Value(), s); }, {1, 2, 3, 4}, 0},
      {"equal zero compared", [&](auto& s) { F.Equal("read", Value(0), s); }, {1}, 1},
      {"or", [&](auto& s) { F.Equal("name", Value("q"), s); F.Or("name", Value("zzz"), s); }, {3, 4}, 2},
      {"in list", [&](auto& s) { F.In("id", Value(utils::List{1, 2, 3}), s); }, {1, 2, 3}, 1},
      {"in empty skipped", [&](auto& s) { F.In("id", Value(utils::List{}), s); }, {1, 2, 3, 4}, 0},
      {"not in list", [&](auto& s) { F.NotIn("id", Value(utils::List{1, 2}), s); }, {3, 4}, 1},
      {"not in single", [&](auto& s) { F.NotIn("id", Value(4), s); }, {1, 2, 3}, 1},
      {"between text", [&](auto& s) { F.Between("createTime", Value("100,200"), s); }, {1, 2, 3}, 1},
      {"between one number skipped", [&](auto& s) { F.Between("createTime", Value(100), s); }, {1, 2, 3, 4}, 0},
      {"between equal bounds skipped", [&](auto& s) { F.Between("createTime", Value("100,100"), s); }, {1, 2, 3, 4}, 0},
      {"smart below", [&](auto& s) { F.SmartBetween("read", Value("0,15"), s); }, {1, 2}, 1},
      {"smart above", [&](auto& s) { F.SmartBetween("read", Value(utils::List{20, 0}), s); }, {4}, 1},
      {"smart between", [&](auto& s) { F.SmartBetween("read", Value("10,20"), s); }, {2, 3}, 1},
      {"smart zeros skipped", [&](auto& s) { F.SmartBetween("read", Value("0,0"), s); }, {1, 2, 3, 4}, 0},
      {"smart equal skipped", [&](auto& s) { F.SmartBetween("read", Value("30,30"), s); }, {1, 2, 3, 4}, 0},
      {"paging page 2", [&](auto& s) { F.Paging(2, 2, s); }, {3, 4}, 1},
      {"paging page 1", [&](auto& s) { F.Paging(1, 3, s); }, {1, 2, 3}, 1},
      {"paging page 0 reads first", [&](auto& s) { F.Paging(0, 1, s); }, {1}, 1},
      {"with trashed", [&](auto& s) { F.WithTrashed(true, s); }, {1, 2, 3, 4, 5}, 1},
      {"with trashed false skipped", [&](auto& s) { F.WithTrashed(false, s); }, {1, 2, 3, 4}, 0},
      {"only trashed", [&](auto& s) { F.OnlyTrashed(true, s); }, {5}, 1},
      {"camel field", [&](auto& s) { F.Equal("createTime", Value(150), s); }, {2}, 1},
      {"combined", [&](auto& s) {
         F.Equal("group", Value("g"), s);
         F.SmartBetween("read", Value("0,25"), s);
       }, {2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Scopes scopes;
    c.build(scopes);
    EXPECT_EQ(scopes.size(), c.scopes);
    EXPECT_EQ(Ids(scopes), c.want);
  }
}

TEST_P(ScopesTest, UnknownFieldFailsTheStatement) {
  db::Scopes scopes;
  db::DbFunc.Equal("name` = 1 OR 1=1 --", Value("x"), scopes);
  db::Query<Item> q(db_);
  std::vector<Item> items;
  EXPECT_TRUE(db::ApplyScopes(q, scopes).Find(items));
  EXPECT_TRUE(items.empty());
}

TEST_P(ScopesTest, ExistSkipsTrashedRows) {
  db::Scopes live, trashed;
  db::DbFunc.Equal("name", Value("q"), live);
  db::DbFunc.Equal("name", Value("w"), trashed);
  EXPECT_TRUE(db::DbFunc.Exist<Item>(db_, live));
  EXPECT_FALSE(db::DbFunc.Exist<Item>(db_, trashed));
  EXPECT_FALSE(db::DbFunc.Exist<Item>(db::DB(), live));
}

TEST_P(ScopesTest, SelectGroupAndCount) {
  db::Scopes scopes;
  db::DbFunc.Select(scopes, Value("`group`, COUNT(*) AS n"));
  db::DbFunc.Group("`group`", scopes);
  db::DbFunc.Select(scopes, Value(""));  // skipped
  db::DbFunc.Group("", scopes);          // skipped
  ASSERT_EQ(scopes.size(), 2u);
  db::Query<Item> q(db_);
  db::ApplyScopes(q, scopes).Order("group");
  db::Rows rows;
  ASSERT_FALSE(q.Raw(rows));
  ASSERT_EQ(rows.size(), 2u);  // "" and "g" (the "h" row is trashed)
  EXPECT_EQ(utils::cast::Int64(rows.data[0][1]), 2);
  EXPECT_EQ(utils::cast::Int64(rows.data[1][1]), 2);
  int64_t groups = 0;
  ASSERT_FALSE(db::ApplyScopes(q, scopes).Count(groups));
  EXPECT_EQ(groups, 2);
}

struct Post {
  int64_t Id = 0;
  int64_t Uid = 0;
  int64_t DeleteTime = 0;
  std::string TableName() const { return dbtest::Prefix() + "post"; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Post>("Post",
        UTILS_FIELD(Post, Id).Json("id").Db("primaryKey;autoIncrement"),
        UTILS_FIELD(Post, Uid).Json("uid"),
        UTILS_FIELD(Post, DeleteTime).Json("delete_time").Db("softDelete"));
    return r;
  }
};
struct User {
  int64_t Id = 0;
  std::string Nickname;
  int64_t DeleteTime = 0;
  std::string TableName() const { return dbtest::Prefix() + "users"; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<User>("User",
        UTILS_FIELD(User, Id).Json("id").Db("primaryKey;autoIncrement"),
        UTILS_FIELD(User, Nickname).Json("nickname").Db("size:32"),
        UTILS_FIELD(User, DeleteTime).Json("delete_time").Db("softDelete"));
    return r;
  }
};
struct UserDisplay {
  int64_t Id = 0;
  int64_t Uid = 0;
  std::string Avatar;
  std::string Description;
  std::string TableName() const { return dbtest::Prefix() + "users_display"; }
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<UserDisplay>("UserDisplay",
        UTILS_FIELD(UserDisplay, Id).Json("id").Db("primaryKey;autoIncrement"),
        UTILS_FIELD(UserDisplay, Uid).Json("uid"),
        UTILS_FIELD(UserDisplay, Avatar).Json("avatar").Db("size:64"),
        UTILS_FIELD(UserDisplay, Description).Json("description").Db("size:64"));
    return r;
  }
};

TEST_P(ScopesTest, UsersEnumCountsPerUser) {
  auto reader = utils::ConfigReader::New();
  ASSERT_FALSE(reader->ReadConfig("[main]\nprefix = \"" + dbtest::Prefix() + "\"\n"));
  auto handle = std::make_shared<utils::ConfigFileResponse>();
  handle->Reader = reader;
  handle->HasResult = true;
  db::DBToml.store(handle);
  ASSERT_FALSE(db::AutoMigrate<Post>(db_));
  ASSERT_FALSE(db::AutoMigrate<User>(db_));
  ASSERT_FALSE(db::AutoMigrate<UserDisplay>(db_));
  for (const char* n : {"ann", "bob"}) {
    User u;
    u.Nickname = n;
    ASSERT_FALSE(db::Create(db_, u));
  }
  UserDisplay d;
  d.Uid = 1;
  d.Avatar = "{{oss}}/a.png";
  ASSERT_FALSE(db::Create(db_, d));
  for (int64_t uid : {1, 1, 2, 1}) {
    Post p;
    p.Uid = uid;
    ASSERT_FALSE(db::Create(db_, p));
  }
  Post trashed;
  trashed.Id = 4;
  ASSERT_FALSE(db::Delete(db_, trashed));

  struct Case {
    bool with, only;
    std::vector<std::string> want;  // "uid:nickname:count:sorted ids"
  } cases[] = {
      {false, false, {"1:ann:2:1,2", "2:bob:1:3"}},
      {true, false, {"1:ann:3:1,2,4", "2:bob:1:3"}},
      {false, true, {"1:ann:1:4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.with) + std::to_string(c.only));
    auto scopes = db::DbFunc.UsersEnum("post", c.with, c.only);
    db::Query<Post> q(db_);
    db::ApplyScopes(q, scopes);
    db::Rows rows;
    auto e = q.Raw(rows);
    ASSERT_FALSE(e) << e.message();
    std::vector<std::string> got;
    for (const auto& r : rows.data) {
      std::vector<int64_t> nums;
      for (auto& part : utils::Unity.Int64(utils::Value(utils::cast::String(r[rows.Column("ids")])))) nums.push_back(part);
      std::sort(nums.begin(), nums.end());
      std::string joined;
      for (auto n : nums) joined += (joined.empty() ? "" : ",") + std::to_string(n);
      got.push_back(std::to_string(utils::cast::Int64(r[rows.Column("uid")])) + ":" +
                    utils::cast::String(r[rows.Column("nickname")]) + ":" +
                    std::to_string(utils::cast::Int64(r[rows.Column("count")])) + ":" + joined);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(db::DbFunc.TableName("config"), dbtest::Prefix() + "config");
  for (const char* t : {"post", "users", "users_display"})
    (void)db_.Exec("DROP TABLE IF EXISTS " + db_.dialect().Quote(dbtest::Prefix() + t));
  db::DBToml.store(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScopesTest,
                         ::testing::Values(db::Engine::SQLite, db::Engine::MySQL, db::Engine::PostgreSQL),
                         dbtest::EngineParamName);

}  // namespace
