// The accounts API through the whole /api/ chain: contacts masked for everyone but managers
// (and the owner in take), levels from the experience total, bans and password changes that end
// sign-ins at once while other users' sign-ins survive every write, the writes' own rules, the
// changes confirmed by verification codes, invitation codes and the invitation downline.
#include <gtest/gtest.h>

#include "api/control/comm_code.h"
#include "api/control/users.h"
#include "api/control/users_invite.h"
#include "api/control/users_team.h"
#include "api/controller_fixture.h"
#include "cache/users.h"
#include "model/article.h"
#include "model/site.h"
#include "service/sms.h"
#include "service/sms_fakes.h"
#include "utils/cipher.h"
#include "utils/curl.h"
#include "utils/password.h"

namespace {

using cachetest::kNow;
using utils::Value;

// Fixture for the users routes: a local SMTP server and a local HTTP site stand in for the mail
// and SMS services, so a test can read back the code that a request sent. Users 1, 2 and 3 are the
// manager, alice and bob, and an empty token makes an anonymous call.
class UsersApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A fatal assertion in a called function ends only that function, so the state is checked here
    // and again after Mount; otherwise the setup would go on over a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // The peers run on this machine, so the HTTP client has to accept private addresses. The
    // switch is static and outlives the fixture, which is why TearDown turns it off again.
    utils::CurlClass::AllowPrivate(true);
    smtp_ = std::make_unique<smsfake::SmtpServer>(smsfake::SmtpTls::None);
    sms_ = std::make_unique<smsfake::HttpSite>([](const smsfake::HttpRequest&) { return smsfake::HttpReply{200, "0"}; });
    // Both peers must exist by now, because Engines reads the port of one and the URL of the
    // other.
    Engines("email", "smsbao");
    Mount(control::Users, "users",
          {{"POST", "create"}, {"PUT", "update"}, {"DELETE", "remove"}, {"DELETE", "clear"}, {"GET", "briefly"}});
    if (HasFatalFailure()) return;
    // Most tests write and read back at once, so caching is off by default; the test about cached
    // reads asks for it with cache=true in the query.
    ApiCache(false);
  }
  void TearDown() override {
    utils::CurlClass::AllowPrivate(false);
    // The shared sender gets an empty section before the peers go away, so it no longer holds a
    // port or URL of a server that has stopped.
    service::SmsInst.Init(core::types::SMS{});
    smtp_.reset();
    sms_.reset();
    ControllerTest::TearDown();
  }
  // The code senders: e-mail through the SMTP peer, SMS through the SMS-Bao peer; an empty
  // engine switches its channel off.
  void Engines(const std::string& email, const std::string& sms) {
    core::types::SMS section;
    section.Engine.Email = email;
    section.Engine.Sms = sms;
    section.Email.Host = "127.0.0.1";
    section.Email.Port = smtp_->Port();
    section.Email.Account = "robot@site.test";
    section.Email.Password = "mail-secret";
    section.Smsbao.Account = "bao-user";
    section.Smsbao.ApiKey = "bao-key";
    section.Smsbao.SignName = "站点";
    section.Smsbao.BaseUrl = sms_->Url();
    service::SmsInst.Init(section);
    // The sender and the environment config receive the same section, so code that asks either one
    // which channels are on gets the same answer.
    core::Env.Update([&](core::types::EnvConfig& c) {
      c.SMS = section;
      return true;
    });
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.SMS = section; });
  }
  // The code and the recipient of the latest mail, after waiting for the `n`th.
  std::pair<std::string, std::string> Mail(size_t n) {
    auto sessions = smtp_->Sessions(n);
    // When fewer than n sessions arrive the result is a pair of empty strings, and the caller's
    // check on the code then fails instead of an index running past the end.
    if (sessions.size() < n) return {};
    // n counts from 1 over the whole test, so a second code request is read with Mail(2). It must
    // not be 0, as n - 1 would wrap around.
    const auto& s = sessions[n - 1];
    std::string to;
    for (const auto& c : s.Commands)
      if (c.rfind("RCPT TO:", 0) == 0) to = c.substr(8);
    return {smsfake::MailCode(s.Data), to};
  }
  // The code of the latest SMS and its number.
  std::pair<std::string, std::string> Sms() {
    // Unlike Mail this does not wait: it takes whatever has arrived, so call it only after the
    // request that sends the code has answered.
    auto rqs = sms_->Requests();
    if (rqs.empty()) return {};
    auto q = smsfake::ParseQuery(rqs.back().Query);
    std::string text = q["c"], mark = "验证码是：";
    auto at = text.find(mark);
    if (at == std::string::npos) return {"", q["m"]};
    // Offsets are in bytes, not characters: the five characters of the mark take 15 bytes in
    // UTF-8, so the code starts 15 bytes after the match. The six taken from there are plain
    // digits of one byte each.
    at += mark.size();
    return {text.substr(at, 6), q["m"]};
  }
  // Contacts can't be set through the update route, which leaves the e-mail alone, so they are
  // written to the table. That goes past the controllers, hence the cached entries tagged "users"
  // are dropped by hand; without this a later read could still show the old contacts.
  void SetContacts(int64_t id, const std::string& email, const std::string& phone) {
    ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(id)).Updates({{"email", Value(email)}, {"phone", Value(phone)}}).ok());
    c_->Tags({"users"}).Delete();
  }
  // Unscoped also finds trashed rows, which lets tests read DeleteTime after a removal. For a
  // missing row the check fails with the id and a default-built user comes back.
  model::Users Row(int64_t id) {
    model::Users u;
    EXPECT_TRUE(db::Query<model::Users>(db_).Unscoped().Eq("id", Value(id)).First(u).ok()) << id;
    return u;
  }
  // Counts trashed rows too, so false means the row is really gone from the table and not just in
  // the trash.
  bool Exists(int64_t id) {
    int64_t n = 0;
    EXPECT_TRUE(db::Query<model::Users>(db_).Unscoped().Eq("id", Value(id)).Count(n).ok());
    return n > 0;
  }
  // A sign-in by token number for a user, as the sign-in routes store it.
  std::string TokenNo(int64_t id) {
    cache::SignInInfo info;
    info.User = users_[id];
    EXPECT_TRUE(cache::Users.GetAuthByUid(id, info.Auth).ok());
    std::string no = "0000000" + std::to_string(id) + "-1111-2222-3333-444444444444";
    // Keeping the last 36 characters gives the length of a UUID whatever the number of digits in
    // the id. For id 2 the text is 8 + 28 = 36 long and stays whole; for id 12 it is 37 long and
    // loses one leading zero.
    no = no.substr(no.size() - 36);
    info.Token = {no, TokenOf(users_[id]), kNow + 3600};
    cache::Users.StoreSignIn(info);
    Settle();
    return no;
  }
  static const Value& Data(const Value& v) { return v.at("data"); }
  // Paged answers hold their rows one level deeper, as {"data":{"data":[...]}}, while others have
  // the array directly under "data"; both shapes end up as the array.
  static const Value& Rows(const Value& v) { return v.at("data").is_object() ? v.at("data").at("data") : v.at("data"); }
  // A null or a number turns into an empty text, so a wrong type shows up as a failed comparison
  // and not as an exception.
  static std::string Text(const Value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

  std::unique_ptr<smsfake::SmtpServer> smtp_;
  std::unique_ptr<smsfake::HttpSite> sms_;
};

TEST_P(UsersApi, ContactsAreMaskedForAllButManagersAndTheOwnerInTake) {
  // The rows sit on the edges of the masking rules. Phones up to 4 characters stay whole; 5 to 7
  // keep the first three and the last one, so 12345 gives 123*5; from 8 on the last four stay, so
  // 12345678 gives 123*5678. E-mails hide the local part from 4 characters on, with four stars
  // whatever its length, and a text without @ is left as it is.
  struct Case {
    std::string phone, masked_phone, email, masked_email;
  } cases[] = {
      {"1234", "1234", "abc@site.test", "abc@site.test"},
      {"12345", "123*5", "abcd@site.test", "abc****d@site.test"},
      {"1234567", "123***7", "alice.w@site.test", "ali****w@site.test"},
      {"12345678", "123*5678", "alexander@site.test", "ale****r@site.test"},
      {"13800138000", "138****8000", "not-an-address", "not-an-address"},
  };
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ids start at 10 to keep clear of the fixture's users 1 to 3.
    int64_t id = static_cast<int64_t>(10 + i);
    AddUser(id);
    SetContacts(id, cases[i].email, cases[i].phone);
    ids.push_back(id);
  }
  SetContacts(2, "alice@site.test", "13900139000");
  // The condition holds for each row, so all users get the same two addresses, and an empty
  // signInIp in an answer can only mean that it was hidden.
  ASSERT_TRUE(db::Query<model::Users>(db_).Where("1 = 1").Updates({{"sign_in_ip", Value("198.51.100.7")}, {"sign_up_ip", Value("198.51.100.8")}}).ok());
  c_->Tags({"users"}).Delete();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string take = "/api/users/take?id=" + std::to_string(ids[i]);
    for (const std::string& who : {std::string(), alice_}) {
      auto v = Call("GET", take, who);
      ASSERT_EQ(Code(v), 200) << utils::Json.Encode(v);
      EXPECT_EQ(Text(Data(v).at("phone")), c.masked_phone) << c.phone;
      EXPECT_EQ(Text(Data(v).at("email")), c.masked_email) << c.email;
      EXPECT_EQ(Data(v).at("account"), "");
      EXPECT_EQ(Data(v).at("signInIp"), "");
      EXPECT_EQ(Data(v).at("signUpIp"), "");
      // The password may be missing or empty. The contains test comes first because at() on a
      // missing key would fail.
      EXPECT_FALSE(Data(v).get_object().contains("password") && Data(v).at("password") != "");
    }
    auto m = Call("GET", take, manager_);
    EXPECT_EQ(Text(Data(m).at("phone")), c.phone);
    EXPECT_EQ(Text(Data(m).at("email")), c.email);
    EXPECT_EQ(Text(Data(m).at("account")), "user" + std::to_string(ids[i]));
    EXPECT_EQ(Data(m).at("signInIp"), "198.51.100.7");
  }
  // the owner reads himself in full with take, masked in lists
  auto own = Call("GET", "/api/users/take?id=2", alice_);
  EXPECT_EQ(Data(own).at("email"), "alice@site.test");
  EXPECT_EQ(Data(own).at("phone"), "13900139000");
  EXPECT_EQ(Data(own).at("account"), "user2");
  EXPECT_EQ(Data(own).at("signUpIp"), "198.51.100.8");
  for (const char* verb : {"find", "rows"}) {
    for (const std::string& who : {std::string(), alice_, manager_}) {
      // Three fixture users and five added ones make eight rows, so a limit of 50 puts user 2 on
      // the first page for sure. The seen flag catches a list without him, where the loop would
      // otherwise pass with nothing checked.
      auto v = Call("GET", std::string("/api/users/") + verb + "?limit=50", who);
      ASSERT_EQ(Code(v), 200) << verb;
      bool seen = false;
      for (const auto& r : Rows(v).get_array()) {
        EXPECT_FALSE(r.get_object().contains("password") && r.at("password") != "");
        if (r.at("id") != 2) continue;
        seen = true;
        bool full = who == manager_;
        EXPECT_EQ(r.at("email"), full ? "alice@site.test" : "ali****e@site.test") << verb;
        EXPECT_EQ(r.at("phone"), full ? "13900139000" : "139****9000") << verb;
      }
      EXPECT_TRUE(seen) << verb;
    }
  }
}

TEST_P(UsersApi, CachedReadsNeverCrossCallers) {
  SetContacts(3, "bob.builder@site.test", "13700137000");
  // The first round fills the cache and the second reads from it. The manager comes first so that
  // a full entry exists before the masked callers ask, and again last so that a masked entry would
  // show up if it were handed to him.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& who : {manager_, alice_, std::string(), manager_}) {
      auto take = Call("GET", "/api/users/take?id=3&cache=true", who);
      ASSERT_EQ(Code(take), 200);
      EXPECT_EQ(Data(take).at("phone"), who == manager_ ? "13700137000" : "137****7000") << round;
      auto find = Call("GET", "/api/users/find?cache=true&limit=50", who);
      for (const auto& r : Rows(find).get_array())
        if (r.at("id") == 3) EXPECT_EQ(r.at("email"), who == manager_ ? "bob.builder@site.test" : "bob****r@site.test");
      // Without this mark the second round might have been answered from the database and would
      // say nothing about cached entries.
      if (round == 1) EXPECT_NE(Msg(find).find("（来自缓存）"), std::string::npos);
    }
  }
  // bob's own take is his own entry, in full, and never the one alice got
  auto own = Call("GET", "/api/users/take?id=3&cache=true", bob_);
  EXPECT_EQ(Data(own).at("phone"), "13700137000");
  auto other = Call("GET", "/api/users/take?id=3&cache=true", alice_);
  EXPECT_EQ(Data(other).at("phone"), "137****7000");
}

TEST_P(UsersApi, LevelsBelowAndAboveEveryLevel) {
  // Existing levels would shift the neighbours, so only the two thresholds 100 and 200 are left.
  Empty<model::UsersLevel>();
  for (int64_t exp : {100, 200}) {
    model::UsersLevel l;
    l.Name = "L" + std::to_string(exp);
    l.Exp = exp;
    Insert(l);
  }
  // 50 points lie below both levels, so there is no current one (id 0) and the next starts at 100.
  // 500 points lie above both, so the current one is 200 and the next has id 0.
  for (auto [uid, exp] : {std::pair<int64_t, int64_t>{2, 50}, {3, 500}}) {
    model::UsersDisplay d;
    d.Uid = uid;
    d.Exp = exp;
    Insert(d);
  }
  // The rows were inserted past the controllers, and a user's answer carries his level, so both
  // tags have to go.
  c_->Tags({"users-level", "users"}).Delete();
  auto low = Data(Call("GET", "/api/users/take?id=2"));
  EXPECT_EQ(low.at("level").at("curr").at("id"), 0);
  EXPECT_EQ(low.at("level").at("next").at("exp"), 100);
  auto high = Data(Call("GET", "/api/users/take?id=3"));
  EXPECT_EQ(high.at("level").at("curr").at("exp"), 200);
  EXPECT_EQ(high.at("level").at("next").at("id"), 0);
}

TEST_P(UsersApi, BansEndSignInsAtOnceAndOthersSurviveEveryWrite) {
  // Alice is checked with both forms of sign-in, the signed token and the token number, while
  // bob's number is the witness that has to outlive the writes of others.
  const std::string alice_no = TokenNo(2), bob_no = TokenNo(3);
  // All three must work beforehand, or the refusals below would prove nothing.
  for (const std::string& t : {alice_, alice_no, bob_no}) ASSERT_EQ(Code(Call("GET", "/api/users/briefly", t)), 200) << t;
  auto ban = Call("PUT", "/api/users/update", manager_, R"({"id":2,"status":"banned"})");
  ASSERT_EQ(Code(ban), 200) << utils::Json.Encode(ban);
  EXPECT_EQ(Row(2).Status, "banned");
  for (const std::string& t : {alice_, alice_no}) EXPECT_NE(Code(Call("GET", "/api/users/briefly", t)), 200) << t;
  // every kind of users write leaves bob's token number alone
  ASSERT_EQ(Code(Call("POST", "/api/users/create", manager_, R"({"account":"carol","password":"carol-pass"})")), 200);
  ASSERT_EQ(Code(Call("PUT", "/api/users/update", manager_, R"({"id":1,"nickname":"boss"})")), 200);
  // Nobody has been trashed so far, so this answers 204.
  ASSERT_EQ(Code(Call("DELETE", "/api/users/clear", manager_)), 204);
  EXPECT_EQ(Code(Call("GET", "/api/users/briefly", bob_no)), 200);
  // a password change ends the owner's signed token too
  ASSERT_EQ(Code(Call("PUT", "/api/users/update", bob_, R"({"id":3,"password":"fresh-pass"})")), 200);
  EXPECT_TRUE(utils::Password.Verify(Row(3).Password, "fresh-pass"));
  EXPECT_NE(Code(Call("GET", "/api/users/briefly", bob_)), 200);
  EXPECT_NE(Code(Call("GET", "/api/users/briefly", bob_no)), 200);
}

TEST_P(UsersApi, UpdateKeepsToItsColumns) {
  SetContacts(2, "alice@site.test", "");
  // A manager can't ban himself: the status is dropped without an error, while the nickname in the
  // same body is saved and the answer reports success.
  auto self = Call("PUT", "/api/users/update", manager_, R"({"id":1,"status":"banned","nickname":"boss"})");
  EXPECT_EQ(Code(self), 200);
  EXPECT_EQ(Msg(self), "更新成功！");
  EXPECT_EQ(Row(1).Status, "normal");
  EXPECT_EQ(Row(1).Nickname, "boss");
  // The e-mail is ignored in the same quiet way, since it changes only through the route with a
  // verification code.
  auto mail = Call("PUT", "/api/users/update", alice_, R"({"id":2,"email":"new@site.test","nickname":"Alice"})");
  EXPECT_EQ(Code(mail), 200);
  EXPECT_EQ(Row(2).Email, "alice@site.test");
  EXPECT_EQ(Row(2).Nickname, "Alice");
  // An account name in use is different: it fails the request with 400 rather than being skipped.
  auto taken = Call("PUT", "/api/users/update", alice_, R"({"id":2,"account":"user3"})");
  EXPECT_EQ(Code(taken), 400);
  EXPECT_EQ(Msg(taken), "帐号已存在");
  EXPECT_EQ(Row(2).Account, "user2");
  EXPECT_EQ(Code(Call("PUT", "/api/users/update", alice_, R"({"id":3,"nickname":"x"})")), 403);
  // The nested display object goes to the profile table under the user's id. Gender wasn't sent
  // and reads as "unknown".
  auto profile = Call("PUT", "/api/users/update", alice_, R"({"id":2,"display":{"describe":"hello"}})");
  EXPECT_EQ(Code(profile), 200);
  model::UsersDisplay d;
  ASSERT_TRUE(db::Query<model::UsersDisplay>(db_).Eq("uid", Value(2)).First(d).ok());
  EXPECT_EQ(d.Describe_, "hello");
  EXPECT_EQ(d.Gender, "unknown");
}

TEST_P(UsersApi, CreateHashesThePasswordAndStoresTheProfile) {
  auto v = Call("POST", "/api/users/create", manager_,
                R"({"account":"dave","password":"dave-pass","display":{"gender":"boy"}})");
  ASSERT_EQ(Code(v), 200) << utils::Json.Encode(v);
  int64_t id = utils::cast::Int64(Data(v).at("id"));
  // Ids 1 to 3 belong to the fixture's users, so a higher one shows that a new row was made.
  EXPECT_GT(id, 3);
  auto row = Row(id);
  EXPECT_TRUE(utils::Password.Verify(row.Password, "dave-pass"));
  model::UsersDisplay d;
  ASSERT_TRUE(db::Query<model::UsersDisplay>(db_).Eq("uid", Value(id)).First(d).ok());
  EXPECT_EQ(d.Gender, "boy");
  EXPECT_EQ(Row(1).Account, "user1") << "the creator's own row stays";
  // The filter looks at the profile, not at the user row, and takes a list of values. Only the new
  // user has this gender, so exactly one row must match.
  auto girls = Call("GET", "/api/users/find", manager_, R"({"gender":["boy"]})");
  ASSERT_EQ(Code(girls), 200);
  ASSERT_EQ(Rows(girls).get_array().size(), 1u);
  EXPECT_EQ(Rows(girls).at(0).at("id"), id);
}

TEST_P(UsersApi, RemovalsRefuseTheCallerAndAnEmptyTrash) {
  // The caller's own id is second in the list on purpose: user 2 comes before it and must still be
  // there afterwards, so the whole list is checked before anything is removed.
  auto self = Call("DELETE", "/api/users/remove", manager_, R"({"ids":[2,1]})");
  EXPECT_EQ(Code(self), 400);
  EXPECT_EQ(Msg(self), "你太狠了，连自己都删？");
  EXPECT_EQ(Row(2).DeleteTime, 0);
  EXPECT_EQ(Code(Call("DELETE", "/api/users/clear", manager_)), 204);
  EXPECT_EQ(Msg(Call("DELETE", "/api/users/clear", manager_)), "回收站已经清空！");
  auto gone = Call("DELETE", "/api/users/remove", manager_, R"({"ids":[3]})");
  EXPECT_EQ(Code(gone), 200);
  EXPECT_NE(Row(3).DeleteTime, 0);
  EXPECT_NE(Code(Call("GET", "/api/users/briefly", bob_)), 200) << "a trashed account is signed out";
  EXPECT_EQ(Code(Call("PUT", "/api/users/restore", manager_, R"({"ids":[3]})")), 200);
  EXPECT_EQ(Row(3).DeleteTime, 0);
  // The counting route doesn't accept every target: "post" is refused, while "article" works in
  // the ordering test.
  auto enumerated = Call("GET", "/api/users/enum?target=post");
  EXPECT_EQ(Code(enumerated), 400);
}

// Whole answers are compared as encoded text, so the order of msg, code and data is fixed here
// along with the values.
TEST_P(UsersApi, OwnWritesAnswerInTheirOwnShape) {
  // failed updates and removals name no row; restore answers the ids as given
  struct Case {
    const char *method, *path;
    std::string token, body, reply;
  };
  const std::vector<Case> cases = {
      {"PUT", "update", manager_, R"({"id":999999})", R"({"msg":"数据不存在！","code":400,"data":null})"},
      {"PUT", "update", manager_, R"({"nickname":"x"})", R"({"msg":"数据不存在！","code":400,"data":null})"},
      {"PUT", "update", alice_, R"({"id":3,"nickname":"x"})", R"({"msg":"无权限！","code":403,"data":null})"},
      {"DELETE", "remove", manager_, R"({"ids":[0]})", R"({"msg":"ids 不能为空！","code":400,"data":null})"},
      {"DELETE", "delete", manager_, R"({"ids":[3,1]})", R"({"msg":"你太狠了，连自己都删？","code":400,"data":null})"},
      {"PUT", "restore", manager_, R"({"ids":[3,0]})", R"({"msg":"恢复成功！","code":200,"data":{"ids":[3,0]}})"},
      {"DELETE", "clear", manager_, "", R"({"msg":"回收站已经清空！","code":204,"data":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::Json.Encode(Call(c.method, std::string("/api/users/") + c.path, c.token, c.body)), c.reply)
        << c.method << " " << c.path << " " << c.body;
  // Bob was named in a refused update, a refused removal and a restore he didn't need; none of
  // them may have changed his row.
  EXPECT_EQ(Row(3).DeleteTime, 0);
  EXPECT_EQ(Row(3).Nickname, users_[3].Nickname);
}

TEST_P(UsersApi, TheLastLiveMemberOfTheLockedGroupStays) {
  // the manager's rights from a group of their own; the locked group lists a trashed account
  // and bob (3)
  model::AuthGroup rights;
  rights.Name = "managers";
  rights.No = "managers";
  rights.Uids = "|1|";
  rights.All = 1;
  rights.Manage = 1;
  Insert(rights);
  AddUser(4);
  // User 4 stays on the group's list but is in the trash, so he doesn't count as a live member and
  // bob is the last one.
  ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(4)).Delete().ok());
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("lock", Value(1)).Update("uids", Value("|4|3|")).ok());
  // Both group changes went straight to the database, so the cached groups have to go before
  // rights are looked up again.
  c_->Tags({"auth-group"}).Delete();
  const std::string none = R"({"msg":"无权限！","code":403,"data":{"ids":[]}})";
  auto removed = Call("DELETE", "/api/users/remove", manager_, R"({"ids":[2,3]})");
  // The protected user is left out and the rest goes ahead: from [2,3] only 2 is removed, and the
  // reply lists just the ids that were taken. When none is left, as with [3] below, the answer
  // turns into a 403 with an empty list.
  EXPECT_EQ(utils::Json.Encode(removed), R"({"msg":"删除成功！","code":200,"data":{"ids":[2]}})");
  EXPECT_EQ(Row(3).DeleteTime, 0);
  EXPECT_NE(Row(2).DeleteTime, 0);
  for (const char* verb : {"remove", "delete"})
    EXPECT_EQ(utils::Json.Encode(Call("DELETE", std::string("/api/users/") + verb, manager_, R"({"ids":[3]})")), none) << verb;
  // Bob gets an address so that a missing contact can't be the reason for the refusal that
  // follows.
  SetContacts(3, "bob@site.test", "");
  EXPECT_EQ(utils::Json.Encode(Call("DELETE", "/api/users/destroy", bob_, "{}")), R"({"msg":"无权限！","code":403,"data":null})");
  EXPECT_EQ(Row(3).DeleteTime, 0);
  // with a second live member, either may go
  ASSERT_EQ(Code(Call("PUT", "/api/users/restore", manager_, R"({"ids":[2]})")), 200);
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("lock", Value(1)).Update("uids", Value("|3|2|")).ok());
  // Taking both would leave the group without a live member, so 2 goes and 3 stays. After that bob
  // is the last one again and a second try removes nobody.
  EXPECT_EQ(utils::Json.Encode(Data(Call("DELETE", "/api/users/delete", manager_, R"({"ids":[3,2]})"))), R"({"ids":[2]})");
  EXPECT_EQ(utils::Json.Encode(Data(Call("DELETE", "/api/users/delete", manager_, R"({"ids":[3]})"))), R"({"ids":[]})");
}

TEST_P(UsersApi, EnumOrdersByTheRequestedResultColumn) {
  // User 2 gets one article, user 3 three and user 1 two, so sorting by count and sorting by uid
  // give different sequences and can't be mixed up.
  for (auto [uid, n] : {std::pair<int64_t, int>{2, 1}, {3, 3}, {1, 2}})
    for (int i = 0; i < n; ++i) {
      model::Article a;
      a.Uid = uid;
      a.Title = "t";
      Insert(a);
    }
  struct Case {
    const char* order;
    // Without an order the largest count comes first: 3, 1, 2. The last case decodes to "id;
    // drop", which is not a column of the result, and falls back to that same default.
    std::vector<int64_t> uids;
  } cases[] = {{"", {3, 1, 2}}, {"count%20asc", {2, 1, 3}}, {"uid%20desc", {3, 2, 1}}, {"id%3B%20drop", {3, 1, 2}}};
  for (const auto& c : cases) {
    auto v = Call("GET", std::string("/api/users/enum?target=article&order=") + c.order);
    ASSERT_EQ(Code(v), 200) << c.order;
    std::vector<int64_t> got;
    for (const auto& r : Data(v).get_array()) got.push_back(utils::cast::Int64(r.at("uid")));
    EXPECT_EQ(got, c.uids) << c.order;
  }
}

TEST_P(UsersApi, BrieflyMasksForNonManagers) {
  SetContacts(2, "alice@site.test", "13900139000");
  for (const std::string& who : {alice_, manager_}) {
    auto v = Call("GET", "/api/users/briefly", who);
    ASSERT_EQ(Code(v), 200);
    // The fixture has three users, and the list must hold them all. Rows here name the user with
    // uid, not id.
    ASSERT_EQ(Data(v).get_array().size(), 3u);
    for (const auto& r : Data(v).get_array())
      if (r.at("uid") == 2) EXPECT_EQ(r.at("phone"), who == manager_ ? "13900139000" : "139****9000");
  }
}

// ---- verification codes ----

TEST_P(UsersApi, EmailChangeByCodeIsUsedOnce) {
  // The route works in two steps: a body without a code sends one and answers 201, and the same
  // body with the code makes the change and answers 200.
  auto sent = Call("PUT", "/api/users/email", alice_, R"({"email":"alice@new.test"})");
  ASSERT_EQ(Code(sent), 201) << utils::Json.Encode(sent);
  EXPECT_EQ(Msg(sent), "验证码发送至您的邮箱：alice@new.test，请注意查收！");
  EXPECT_EQ(utils::Json.Encode(Data(sent)), R"({"length":6,"drive":"email","social":"alice@new.test"})");
  auto [code, to] = Mail(1);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(to, "<alice@new.test>");
  // One wrong guess is refused but doesn't use up the code, as the next call with the right one
  // succeeds.
  EXPECT_EQ(Code(Call("PUT", "/api/users/email", alice_, R"({"email":"alice@new.test","code":"x"})")), 400);
  auto done = Call("PUT", "/api/users/email", alice_, R"({"email":"alice@new.test","code":")" + code + R"("})");
  ASSERT_EQ(Code(done), 200) << utils::Json.Encode(done);
  EXPECT_EQ(Msg(done), "修改成功！");
  EXPECT_EQ(Row(2).Email, "alice@new.test");
  // The code was right a moment ago and fails now, so a successful change consumes it.
  auto again = Call("PUT", "/api/users/email", alice_, R"({"email":"alice@new.test","code":")" + code + R"("})");
  EXPECT_EQ(Msg(again), "验证码错误！");
  // an address another account holds is refused before any code goes out
  auto taken = Call("PUT", "/api/users/email", bob_, R"({"email":"alice@new.test"})");
  EXPECT_EQ(Msg(taken), "该邮箱已绑定其它账号！");
}

TEST_P(UsersApi, WrongGuessesDropTheCodeAtTheCap) {
  ASSERT_EQ(Code(Call("PUT", "/api/users/email", alice_, R"({"email":"cap@site.test"})")), 201);
  auto [code, to] = Mail(1);
  ASSERT_FALSE(code.empty());
  // The guess has seven characters and can't match a six-digit code by chance. Once the cap is
  // reached even the right code is refused, so the guesses count against the stored code.
  for (int i = 0; i < control::code::kMaxGuesses; ++i)
    EXPECT_EQ(Code(Call("PUT", "/api/users/email", alice_, R"({"email":"cap@site.test","code":"000000x"})")), 400);
  auto late = Call("PUT", "/api/users/email", alice_, R"({"email":"cap@site.test","code":")" + code + R"("})");
  EXPECT_EQ(Code(late), 400);
  EXPECT_NE(Row(2).Email, "cap@site.test");
}

TEST_P(UsersApi, ChannelSwitchedOffRefusesBothCalls) {
  Engines("email", "");
  // The second body already carries a code. It must get the channel's message and not the one for
  // a wrong code, which shows that the channel is checked before the code.
  for (const char* body : {R"({"phone":"13900139001"})", R"({"phone":"13900139001","code":"123456"})"}) {
    auto v = Call("PUT", "/api/users/phone", alice_, body);
    EXPECT_EQ(Code(v), 400);
    EXPECT_EQ(Msg(v), "管理员未开启短信服务，无法发送验证码！");
  }
  EXPECT_TRUE(sms_->Requests().empty());
  Engines("", "smsbao");
  auto mail = Call("PUT", "/api/users/email", alice_, R"({"email":"off@site.test","code":"123456"})");
  EXPECT_EQ(Msg(mail), "管理员未开启邮箱服务，无法发送验证码！");
}

TEST_P(UsersApi, PasswordByCodePrefersThePhoneAndEndsSignIns) {
  // With both contacts set the phone is chosen unless the body names a drive.
  SetContacts(2, "alice@site.test", "13900139000");
  auto sent = Call("PUT", "/api/users/password", alice_, R"({"password":"new-password"})");
  ASSERT_EQ(Code(sent), 201) << utils::Json.Encode(sent);
  EXPECT_EQ(Msg(sent), "验证码发送至您的手机：13900139000，请注意查收！");
  EXPECT_EQ(Data(sent).at("drive"), "sms");
  auto [code, number] = Sms();
  EXPECT_EQ(number, "13900139000");
  ASSERT_EQ(code.size(), 6u);
  // A missing new password is refused before the code is consumed: the same code still works in
  // the next call.
  auto empty = Call("PUT", "/api/users/password", alice_, R"({"code":")" + code + R"("})");
  EXPECT_EQ(Msg(empty), "新密码不能为空！");
  auto done = Call("PUT", "/api/users/password", alice_, R"({"password":"new-password","code":")" + code + R"("})");
  ASSERT_EQ(Code(done), 200) << utils::Json.Encode(done);
  EXPECT_TRUE(utils::Password.Verify(Row(2).Password, "new-password"));
  EXPECT_NE(Code(Call("GET", "/api/users/briefly", alice_)), 200) << "the old sign-in ended";
  // by e-mail when asked
  auto mail = Call("PUT", "/api/users/password", bob_, R"({"password":"other-pass","drive":"email"})");
  EXPECT_EQ(Msg(mail), "您未绑定邮箱，无法通过邮箱修改密码！");
}

TEST_P(UsersApi, DestroyTakesAccountContentAndMembershipTogether) {
  SetContacts(2, "alice@site.test", "123");
  model::Article a;
  a.Uid = 2;
  a.Title = "mine";
  a = Insert(a);
  model::AuthGroup g;
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("name", Value("editors")).First(g).ok());
  // Membership is checked beforehand, so that its absence at the end is a result of the deletion.
  ASSERT_NE(g.Uids.find("|2|"), std::string::npos);
  auto sent = Call("DELETE", "/api/users/destroy", alice_, "{}");
  ASSERT_EQ(Code(sent), 201) << utils::Json.Encode(sent);
  EXPECT_EQ(Msg(sent), "验证码发送成功！");
  // Here the code goes out by e-mail although a phone number is set too.
  EXPECT_EQ(Data(sent).at("drive"), "email");
  auto [code, to] = Mail(1);
  ASSERT_FALSE(code.empty());

  // a failing delete leaves the account and its content
  ASSERT_TRUE(db_.Exec("DROP TABLE " + db_.dialect().Quote(model::Banner{}.TableName()), {}).ok());
  auto failed = Call("DELETE", "/api/users/destroy", alice_, R"({"code":")" + code + R"("})");
  EXPECT_EQ(Code(failed), 400);
  EXPECT_TRUE(Exists(2));
  int64_t n = 0;
  ASSERT_TRUE(db::Query<model::Article>(db_).Unscoped().Eq("uid", Value(2)).Count(n).ok());
  EXPECT_EQ(n, 1);
  // The dropped table has to be back before the second attempt, which starts with a fresh code and
  // reads it from the second mail.
  MigrateAll();

  ASSERT_EQ(Code(Call("DELETE", "/api/users/destroy", alice_, "{}")), 201);
  code = Mail(2).first;
  auto done = Call("DELETE", "/api/users/destroy", alice_, R"({"code":")" + code + R"("})");
  ASSERT_EQ(Code(done), 200) << utils::Json.Encode(done);
  EXPECT_EQ(Msg(done), "注销成功！");
  EXPECT_FALSE(Exists(2));
  // Counted with trashed rows included, so zero means that the article was really deleted.
  ASSERT_TRUE(db::Query<model::Article>(db_).Unscoped().Eq("uid", Value(2)).Count(n).ok());
  EXPECT_EQ(n, 0);
  // The group is read again by id: it still exists and has only lost the member.
  ASSERT_TRUE(db::Query<model::AuthGroup>(db_).Eq("id", Value(g.Id)).First(g).ok());
  EXPECT_EQ(g.Uids.find("|2|"), std::string::npos);
  EXPECT_NE(Code(Call("GET", "/api/users/briefly", alice_)), 200);
}

// ---- invitations and the downline ----

class UsersInviteApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::UsersInvite, "users-invite", {{"POST", "create"}, {"PUT", "update"}});
    if (HasFatalFailure()) return;
    ApiCache(false);
    Empty<model::UsersInvite>();
    // Alice is the inviter in the masking test. Her contacts are written directly, so the cached
    // users are dropped afterwards.
    ASSERT_TRUE(db::Query<model::Users>(db_).Eq("id", Value(2)).Updates({{"email", Value("alice@site.test")}, {"phone", Value("13900139000")}}).ok());
    c_->Tags({"users"}).Delete();
  }
  model::UsersInvite Invite(int64_t id) {
    model::UsersInvite r;
    EXPECT_TRUE(db::Query<model::UsersInvite>(db_).Eq("id", Value(id)).First(r).ok());
    return r;
  }
};

TEST_P(UsersInviteApi, ContactsMaskedForAnonymousFullForManagers) {
  model::UsersInvite r;
  // Uid is the invited user and Pid the inviter, so leaderContact must show alice and userContact
  // bob.
  r.Uid = 3;
  r.Pid = 2;
  r.Code = "BOB123";
  r = Insert(r);
  auto anon = Call("GET", "/api/users-invite/find");
  ASSERT_EQ(Code(anon), 200);
  const auto& row = anon.at("data").at("data").at(0);
  EXPECT_EQ(row.at("leaderContact").at("email"), "ali****e@site.test");
  EXPECT_EQ(row.at("leaderContact").at("phone"), "139****9000");
  EXPECT_EQ(row.at("userContact").at("id"), 3);
  auto full = Call("GET", "/api/users-invite/take?id=" + std::to_string(r.Id), manager_);
  EXPECT_EQ(full.at("data").at("leaderContact").at("email"), "alice@site.test");
}

TEST_P(UsersInviteApi, UidAndPidFiltersTakeCommaSeparatedTexts) {
  // The pairs form a ring in which each user is once uid and once pid. That tells the filters
  // apart: pid=3,1 finds the uids 2 and 3, whereas a filter on uid would give 1 and 3.
  for (auto [uid, pid] : {std::pair{1, 2}, std::pair{2, 3}, std::pair{3, 1}}) {
    model::UsersInvite r;
    r.Uid = uid;
    r.Pid = pid;
    r.Code = "C" + std::to_string(uid);
    Insert(r);
  }
  // A set makes the order of rows irrelevant, and a failed call gives an empty set that matches
  // none of the expectations.
  auto uids = [&](const std::string& query) {
    std::set<int64_t> out;
    auto v = Call("GET", "/api/users-invite/find?" + query, manager_);
    if (Code(v) == 200)
      for (const auto& r : v.at("data").at("data").get_array()) out.insert(utils::cast::Int64(r.at("uid")));
    return out;
  };
  EXPECT_EQ(uids("uid=3,1"), (std::set<int64_t>{1, 3}));
  EXPECT_EQ(uids("uid[]=3&uid[]=1"), (std::set<int64_t>{1, 3}));
  EXPECT_EQ(uids("pid=3,1"), (std::set<int64_t>{2, 3}));
  EXPECT_EQ(uids("uid=2"), (std::set<int64_t>{2}));
}

TEST_P(UsersInviteApi, CodesAreDrawnWhenNoneIsGiven) {
  auto v = Call("POST", "/api/users-invite/create", alice_, R"({"uid":3,"remark":"mine"})");
  ASSERT_EQ(Code(v), 200) << utils::Json.Encode(v);
  auto row = Invite(utils::cast::Int64(v.at("data").at("id")));
  // The body asked for uid 3, but the row belongs to the caller, alice.
  EXPECT_EQ(row.Uid, 2);
  EXPECT_EQ(row.Code.size(), 6u);
  EXPECT_TRUE(std::all_of(row.Code.begin(), row.Code.end(), [](char c) { return c >= '0' && c <= '9'; })) << row.Code;
  auto upd = Call("PUT", "/api/users-invite/update", alice_, R"({"id":)" + std::to_string(row.Id) + R"(,"remark":"again"})");
  ASSERT_EQ(Code(upd), 200) << utils::Json.Encode(upd);
  auto after = Invite(row.Id);
  EXPECT_EQ(after.Remark, "again");
  // An update that leaves the code out draws a new one, so changing just the remark also replaces
  // the code.
  EXPECT_NE(after.Code, row.Code);
  auto bad = Call("PUT", "/api/users-invite/update", alice_, R"({"id":)" + std::to_string(row.Id) + R"(,"code":"a-b"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_EQ(Code(Call("PUT", "/api/users-invite/update", bob_, R"({"id":)" + std::to_string(row.Id) + R"(,"remark":"x"})")), 403);
}

// No extra routes are mounted, since the downline is only read here.
class UsersTeamApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Mount(control::UsersTeam, "users-team", {});
    if (HasFatalFailure()) return;
    Empty<model::UsersInvite>();
  }
};

TEST_P(UsersTeamApi, PagesTheDownlineByDepth) {
  model::UsersInvite top;
  top.Uid = 2;
  top.Code = "ALICE1";
  Insert(top);
  // 25 members directly below alice, with uids 100 to 124, make a downline one level deep.
  for (int64_t i = 0; i < 25; ++i) {
    model::UsersInvite r;
    r.Uid = 100 + i;
    r.Pid = 2;
    r.Leader = "|2|";
    r.Code = "M" + std::to_string(100 + i);
    Insert(r);
  }
  // Only this member has a user row, so the other 24 show that members are counted and listed
  // without one.
  AddUser(100);
  c_->Tags({"users"}).Delete();
  // With 10 to a page the 25 members fill three pages of 10, 10 and 5, and the fourth answers 204.
  for (int page = 1; page <= 4; ++page) {
    auto v = Call("GET", "/api/users-team/take?limit=10&page=" + std::to_string(page), alice_);
    if (page == 4) {
      EXPECT_EQ(Code(v), 204);
      continue;
    }
    ASSERT_EQ(Code(v), 200) << page << utils::Json.Encode(v);
    EXPECT_EQ(v.at("data").at("page"), 3);
    EXPECT_EQ(v.at("data").at("count"), 25);
    EXPECT_EQ(v.at("data").at("data").get_array().size(), page == 3 ? 5u : 10u);
  }
  auto first = Call("GET", "/api/users-team/take?limit=25", alice_);
  bool carded = false;
  for (const auto& e : first.at("data").at("data").get_array()) {
    EXPECT_EQ(e.at("leader").at("id"), 2);
    if (e.at("user").at("id") == 100) carded = true;
  }
  EXPECT_TRUE(carded);
  // The downline ends at level 1, so level 2 is out of range. Bob has nobody below him, so for him
  // even a call without a level gets this message, while find answers 204.
  EXPECT_EQ(Msg(Call("GET", "/api/users-team/take?level=2", alice_)), "level 超出范围！");
  // Another user's downline is open to managers only; the same query succeeds with the manager's
  // token below.
  EXPECT_EQ(Code(Call("GET", "/api/users-team/take?uid=2", bob_)), 403);
  EXPECT_EQ(Code(Call("GET", "/api/users-team/find?uid=2", bob_)), 403);
  EXPECT_EQ(Code(Call("GET", "/api/users-team/take?uid=2", manager_)), 200);
  EXPECT_EQ(Msg(Call("GET", "/api/users-team/take", bob_)), "level 超出范围！");
  auto groups = Call("GET", "/api/users-team/find", alice_);
  ASSERT_EQ(Code(groups), 200);
  EXPECT_EQ(groups.at("data").at(0).at("count"), 25);
  EXPECT_EQ(Code(Call("GET", "/api/users-team/find", bob_)), 204);
}

// A TEST_P only describes a test and runs once its suite is instantiated, so a new fixture needs
// its own line here.
CACHE_ENGINES(UsersApi);
CACHE_ENGINES(UsersInviteApi);
CACHE_ENGINES(UsersTeamApi);

}  // namespace
