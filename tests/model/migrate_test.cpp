// Fresh migration and seeding of every table; a second start changes nothing.
#include <set>

#include "fixture.h"
#include "model/auth.h"
#include "model/config.h"
#include "model/links.h"
#include "model/post.h"
#include "model/users.h"

namespace modeltest {
namespace {

// Creates and seeds the model tables on a database, then reads the rows back to check seeds,
// defaults and repeated runs. The tests share the fixture's db_, and the model layer's own lookups
// must reach that same database for rows created here to be found. Tests of the full schema start
// with MigrateAll. Those about existing rows migrate a single table, plant a row and only then
// call the seeder, because the row has to be there first. The bodies are parameterised and run
// once per engine.
class Migration : public ModelTest {};

TEST_P(Migration, EveryTableAndSeedsOnce) {
  // A pinned count: adding or removing a table means changing this number, and the next two checks
  // fix which tables come first and last.
  ASSERT_EQ(model::Tables().size(), 41u);
  EXPECT_EQ(model::Tables().front()->TableName(), dbtest::Prefix() + "users");
  EXPECT_EQ(model::Tables().back()->TableName(), dbtest::Prefix() + "exp");
  // The second round repeats the whole start on a filled database, so any seed inserted twice
  // shows up as a higher count or an extra key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MigrateAll();
    for (const auto& m : model::Tables()) {
      db::Rows rows;
      // The count itself is not checked; the query fails if the table was not created.
      EXPECT_TRUE(db_.Query("SELECT COUNT(*) FROM " + db_.dialect().Quote(m->TableName()), {}, rows).ok())
          << m->TableName();
    }
    std::vector<model::Config> configs;
    // Sorting by id makes the list follow insertion order, so the comparison below checks the
    // seeding order as well as the keys.
    ASSERT_TRUE(db::Query<model::Config>(db_).Order("id").Find(configs).ok());
    std::vector<std::string> keys;
    for (const auto& c : configs) keys.push_back(c.No);
    EXPECT_EQ(keys, (std::vector<std::string>{"SYSTEM_SAFETY_API", "PAGE", "ARTICLE", "SAFETY_SMS", "SIGN_IN_UP",
                                              "FILE_UPLOAD", "QUEN"}));
    EXPECT_EQ(CountAll<model::UsersLevel>(), 7);
    EXPECT_EQ(CountAll<model::AuthGroup>(), 1);
    EXPECT_EQ(CountAll<model::LinksGroup>(), 1);
  }
  model::AuthGroup root;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).First(root).ok());
  EXPECT_EQ(root.Id, 1);
  EXPECT_EQ(root.Name, "超级管理员");
  EXPECT_EQ(root.Uids, "|1|");
  EXPECT_EQ(root.All, 1);
  EXPECT_EQ(root.Lock, 1);
  EXPECT_EQ(root.No, "");
  model::LinksGroup lg;
  ASSERT_TRUE(db::Query<model::LinksGroup>(db_).First(lg).ok());
  EXPECT_EQ(lg.Name, "默认分组");
  model::UsersLevel top;
  // Several levels exist, so First needs an explicit order to pick a definite row; the group
  // tables above hold one row each.
  ASSERT_TRUE(db::Query<model::UsersLevel>(db_).Order("value", true).First(top).ok());
  EXPECT_EQ(top.Name, "大师");
  EXPECT_EQ(top.Exp, 20000);
}

TEST_P(Migration, SettingPayloadsReadBack) {
  MigrateAll();
  auto [sign, row] = model::GetSignInUp();
  EXPECT_EQ(row.No, "SIGN_IN_UP");
  EXPECT_TRUE(sign.SignUp.Allow);
  EXPECT_EQ(sign.SignUp.Strategy, "strict");
  EXPECT_EQ(sign.SignUp.Invite.Length, 6);
  EXPECT_EQ(sign.SignUp.Invite.Format, "number");
  // A JSON null reads back as an unset optional, not as an empty list, and the encoded text below
  // still shows null.
  EXPECT_FALSE(sign.SignUp.AuthGroupIds.has_value());
  // Compared as exact text, so key order and the explicit null are part of the expectation.
  EXPECT_EQ(utils::Json.Encode(row.Json),
            R"({"sign_in":{"unique":false},"sign_up":{"allow":true,"strategy":"strict",)"
            R"("invite":{"mode":"open","length":6,"format":"number"},"auth_group_ids":null}})");
  model::ConfigSafetySMSJson sms;
  model::Config smsRow;
  model::Configs.GetConfig("SAFETY_SMS", sms, smsRow);
  EXPECT_EQ(sms.Burst.Plan.Mode, "intercept");
  EXPECT_EQ(sms.Brush.Rule.Second, 600);
  // A missing row leaves the payload as handed over.
  model::ConfigIpsJson ips{"keep"};
  model::Config none;
  // "IPS" is not among the seeded keys, so there is no row to find: the payload keeps "keep" and
  // the row's Id stays 0.
  model::Configs.GetConfig("IPS", ips, none);
  EXPECT_EQ(ips.Mode, "keep");
  EXPECT_EQ(none.Id, 0);

  // SITE is not seeded: its record's declared defaults, then a stored payload read back.
  model::SiteConfig site;
  // Applies the defaults declared in Describe() to the object; "zh-CN" for lang is one that
  // differs from an empty value.
  ASSERT_TRUE(utils::DefaultsOf(model::SiteConfig::Describe(), &site).ok());
  EXPECT_EQ(utils::Json.Encode(site),
            R"({"name":"","describe":"","keys":[],"logo":"","favicon":"","lang":"zh-CN","startTimeStamp":0,"icp":[]})");
  model::Config siteRow;
  siteRow.No = "SITE";
  ASSERT_TRUE(utils::Json.Parse(R"({"name":"QUEN V5","describe":"d","keys":["quen","quen api"],"lang":"en",)"
                                R"("startTimeStamp":1597420800,"icp":[{"name":"n","number":"ICP-1","url":"https://x"}]})",
                                siteRow.Json).ok());
  ASSERT_TRUE(db::Create(db_, siteRow).ok());
  model::SiteConfig stored;
  model::Config storedRow;
  model::Configs.GetConfig("SITE", stored, storedRow);
  // Create wrote the new id back into siteRow, which lets this check prove that the lookup found
  // the same row.
  EXPECT_EQ(storedRow.Id, siteRow.Id);
  EXPECT_EQ(stored.Name, "QUEN V5");
  // The trailing underscore keeps the field apart from the static Describe(); its JSON key is
  // still "describe".
  EXPECT_EQ(stored.Describe_, "d");
  EXPECT_EQ(stored.Keys, (std::vector<std::string>{"quen", "quen api"}));
  EXPECT_EQ(stored.Lang, "en");
  EXPECT_EQ(stored.StartTimeStamp, 1597420800);
  ASSERT_EQ(stored.ICP.size(), 1u);
  EXPECT_EQ(stored.ICP[0].Number, "ICP-1");
  EXPECT_EQ(stored.ICP[0].URL, "https://x");
}

// Columns with a database default store it when an insert leaves them out, on every engine.
TEST_P(Migration, ColumnDefaultsInTheSchema) {
  MigrateAll();
  const auto& q = db_.dialect();
  std::string post = q.Quote(model::Post{}.TableName());
  // Raw SQL names only uid, so the other columns must be filled by the schema. The insert would
  // also fail if a required column had no default.
  ASSERT_TRUE(db_.Exec("INSERT INTO " + post + " (" + q.Quote("uid") + ") VALUES (?)", {utils::Value(7)}).ok());
  db::Rows rows;
  ASSERT_TRUE(db_.Query("SELECT " + q.Quote("hots") + ", " + q.Quote("visit") + ", " + q.Quote("scene") + ", " +
                            q.Quote("delete_time") + " FROM " + post,
                        {}, rows)
                  .ok());
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows.data[0];
  // Checked before the casts so that a NULL can't pass for a zero. Indexes follow the order of the
  // SELECT list.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(r[i].is_null()) << rows.columns[i];
  EXPECT_EQ(utils::cast::Float(r[0]), 0.0);
  EXPECT_EQ(utils::cast::Int64(r[1]), 0);
  EXPECT_EQ(utils::cast::String(r[2]), "trend");
  EXPECT_EQ(utils::cast::Int64(r[3]), 0);
}

TEST_P(Migration, TrashedRowsDoNotBlockSeeding) {
  ASSERT_TRUE(db::AutoMigrate<model::Config>(db_).ok());
  model::Config page;
  page.No = "PAGE";
  page.Remark = "mine";
  ASSERT_TRUE(db::Create(db_, page).ok());
  // The row is only marked as deleted: it still shows up in the count that includes trashed rows
  // below.
  ASSERT_TRUE(db::Delete(db_, page).ok());
  std::vector<std::string> added;
  auto err = model::SeedConfig(db_, added);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(added.size(), 6u);
  // One trashed PAGE row plus six new ones makes 7, so PAGE was not seeded a second time.
  EXPECT_EQ(CountAll<model::Config>(true), 7);
  std::vector<std::string> again;
  auto err2 = model::SeedConfig(db_, again);
  EXPECT_TRUE(err2.ok()) << err2.message();
  EXPECT_TRUE(again.empty());
}

TEST_P(Migration, ChangedRowKeepsItsValues) {
  ASSERT_TRUE(db::AutoMigrate<model::Config>(db_).ok());
  model::Config sign;
  sign.No = "SIGN_IN_UP";
  // A payload unlike the seeded one, so overwriting or merging by the seeder would be visible in
  // the final comparison.
  sign.Json = utils::Value(utils::Map{{"x", 1}});
  ASSERT_TRUE(db::Create(db_, sign).ok());
  std::vector<std::string> added;
  auto err = model::SeedConfig(db_, added);
  ASSERT_TRUE(err.ok()) << err.message();
  // Seven keys less the existing SIGN_IN_UP leaves six.
  EXPECT_EQ(added.size(), 6u);
  model::Config stored;
  ASSERT_TRUE(db::Query<model::Config>(db_).Eq("no", utils::Value("SIGN_IN_UP")).First(stored).ok());
  EXPECT_EQ(utils::Json.Encode(stored.Json), R"({"x":1})");
}

TEST_P(Migration, ServiceSideAddsTheme) {
  model::SetServeSideHook([] { return true; });
  ASSERT_TRUE(db::AutoMigrate<model::Config>(db_).ok());
  std::vector<std::string> added;
  auto err = model::SeedConfig(db_, added);
  // Cleared before the result is checked, because a failing ASSERT leaves the function at once and
  // the hook would stay set for later tests.
  model::SetServeSideHook(nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  // The seven usual keys plus THEME, which comes last.
  ASSERT_EQ(added.size(), 8u);
  EXPECT_EQ(added.back(), "THEME");
}

// A trashed group still occupies primary key 1, so the seeder must insert its group under another
// id instead of failing on the duplicate.
TEST_P(Migration, GroupSeedAvoidsTrashedId) {
  ASSERT_TRUE(db::AutoMigrate<model::AuthGroup>(db_).ok());
  model::AuthGroup old;
  old.Id = 1;
  old.Name = "old";
  ASSERT_TRUE(db::Create(db_, old).ok());
  ASSERT_TRUE(db::Delete(db_, old).ok());
  model::AuthGroup{}.Init();
  std::vector<model::AuthGroup> live;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Find(live).ok());
  // The default query leaves out the trashed row, so only the newly seeded group is found. The
  // ASSERT also guards the indexing below.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Name, "超级管理员");
  EXPECT_NE(live[0].Id, 1);
}

// Without an instantiation the TEST_P bodies above would not run.
MODEL_ENGINES(Migration);

}  // namespace
}  // namespace modeltest

namespace {
// The variable exists for its initialiser, which registers the environment during static
// initialisation, before the tests start. GoogleTest takes ownership of the object, so it must not
// be deleted here.
[[maybe_unused]] auto* const g_background_end = ::testing::AddGlobalTestEnvironment(new modeltest::BackgroundEnd);
}  // namespace
