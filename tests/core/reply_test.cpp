/*
 * Checks the JSON envelope of replies, the language picked for their messages, and the listings of
 * the public folder. The fixture writes the language files under a temporary root before each
 * test, because a reply's message is looked up in them. A MapRequest serves both ways: the test
 * puts query, cookies and headers into it, and Comm.Json leaves status, content type and body in
 * it. A new one is used for each reply so that no result carries over.
 */
#include <chrono>
#include <thread>

#include "core/comm.h"
#include "core/localfile.h"
#include "fixture.h"

namespace {

using coretest::WriteFile;

// Hidden() keeps Password out of encoded text, while code can still read the member. Here the
// record is used inside a list, to check that elements are covered as well.
struct Account {
  int64_t Id = 0;
  std::string Password;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Account>("Account", UTILS_FIELD(Account, Id),
                                                       UTILS_FIELD(Account, Password).Hidden());
    return r;
  }
};

class ReplyTest : public coretest::TempRoot {
 protected:
  // The base SetUp must run first, since it provides root_. zh-cn is the default language, and
  // en-us has its own text for hello, so the tests can tell it from en.
  void SetUp() override {
    TempRoot::SetUp();
    WriteFile(root_ / "config/i18n/zh-cn.json", R"({"无权限！":"无权限！","hello":"你好"})");
    WriteFile(root_ / "config/i18n/en.json", R"({"无权限！":"No permission!","hello":"hello-en"})");
    WriteFile(root_ / "config/i18n/en-us.json", R"({"hello":"hello-us"})");
  }
};

TEST_F(ReplyTest, EnvelopeOrderAndCodes) {
  core::MapRequest req;
  core::Comm.Json(req, nullptr, "无权限！", 403);
  // The HTTP status stays 200 although the reply's code is 403; the code travels in the body. The
  // members come as msg, code, data, not sorted by key as a map's would be.
  EXPECT_EQ(req.status, 200);
  EXPECT_EQ(req.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(req.body, R"({"msg":"无权限！","code":403,"data":null})");
  core::MapRequest r2;
  // A code given as text is cast: "200" becomes 200, and "abc" further down becomes 0.
  core::Comm.Json(r2, utils::Map{{"id", 3}}, "ok", "200");
  EXPECT_EQ(r2.body, R"({"msg":"ok","code":200,"data":{"id":3}})");
  core::MapRequest r4;
  core::types::JwtData d{1, "h", "normal", 0, 0};
  core::Comm.Json(r4, d, "ok", 200);
  EXPECT_EQ(r4.body, R"({"msg":"ok","code":200,"data":{"uid":1,"hash":"h","status":"normal","signInTime":0,"expired":0}})");
  core::MapRequest r5;  // a reply never carries a hidden member, at any depth
  core::Comm.Json(r5, std::vector<Account>{{1, "$2a$04$hash"}}, "ok", 200);
  EXPECT_EQ(r5.body, R"({"msg":"ok","code":200,"data":[{"id":1}]})");
  core::MapRequest r3;
  core::Comm.Json(r3, nullptr, "x", "abc");
  EXPECT_EQ(r3.body, R"({"msg":"x","code":0,"data":null})");
}

TEST_F(ReplyTest, LanguagePrecedence) {
  // The query beats the cookie, and the cookie beats the header. In the third row en-US has no
  // quality and so counts as 1, ahead of zh at 0.8. The row with a path as its language must end
  // at the default text.
  struct Case {
    std::string query, cookie, header, want;
  } cases[] = {
      {"en", "zh-cn", "", "hello-en"},
      {"", "en", "zh", "hello-en"},
      {"", "", "en-US,zh;q=0.8", "hello-us"},
      {"", "", "", "你好"},
      {"", "", "zh;q=x", "你好"},  // unreadable quality: no preference
      {"../../etc/passwd", "", "", "你好"},
  };
  for (const auto& c : cases) {
    core::MapRequest req;
    // Empty columns are left unset, so a row tests a missing value and not an empty one.
    if (!c.query.empty()) req.query["locale"] = c.query;
    if (!c.cookie.empty()) req.cookies["locale"] = c.cookie;
    if (!c.header.empty()) req.headers["Accept-Language"] = c.header;
    EXPECT_EQ(core::Lang(req, "hello"), c.want) << c.query << "|" << c.cookie << "|" << c.header;
  }
}

// Browsers ask for languages the site ships no file for; their replies speak the default one.
TEST_F(ReplyTest, LanguageWithoutFileUsesTheDefault) {
  struct Case {
    std::string query, header, want;
  } cases[] = {
      {"", "fr-FR,fr;q=0.9", "你好"},
      {"de", "", "你好"},
      {"", "en-US", "hello-us"},  // a language with a file of its own keeps it
  };
  for (const auto& c : cases) {
    core::MapRequest req;
    if (!c.query.empty()) req.query["locale"] = c.query;
    if (!c.header.empty()) req.headers["Accept-Language"] = c.header;
    core::Comm.Json(req, nullptr, "hello", 200);
    EXPECT_EQ(req.body, R"({"msg":")" + c.want + R"(","code":200,"data":null})") << c.query << "|" << c.header;
  }
  // Without the default file as well there is no text to give (once the removal is seen: files
  // are looked at once a second).
  std::filesystem::remove(root_ / "config/i18n/zh-cn.json");
  std::string body;
  // The wait of 2.5 seconds covers more than two looks at the files, and the loop ends as soon as
  // the reply is empty. The body is kept outside so that a failure shows the last one.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    core::MapRequest none;
    none.headers["Accept-Language"] = "fr";
    core::Comm.Json(none, nullptr, "hello", 200);
    body = none.body;
    if (body == R"({"msg":"","code":200,"data":null})") break;
  }
  EXPECT_EQ(body, R"({"msg":"","code":200,"data":null})");
}

TEST_F(ReplyTest, PublicFolderListings) {
  WriteFile(root_ / "public/storage/a/b.txt", "b");
  WriteFile(root_ / "public/storage/c.txt", "cc");
  // Without the tree flag the entries themselves are returned and folders are not entered, so
  // b.txt is absent. Paths start below the public folder.
  auto flat = core::LocalFile.Directory("storage", false);
  ASSERT_TRUE(flat.Error.ok()) << flat.Error.message();
  ASSERT_EQ(flat.Items.size(), 2u);
  EXPECT_EQ(flat.Items[0].Path, "storage/a");
  EXPECT_TRUE(flat.Items[0].IsDir);
  EXPECT_EQ(flat.Items[1].Path, "storage/c.txt");
  EXPECT_EQ(flat.Items[1].Size, 2);
  // With the flag, the result is one item for the folder itself, and its entries hang below it as
  // Children.
  auto tree = core::LocalFile.Directory("storage", true);
  ASSERT_TRUE(tree.Error.ok()) << tree.Error.message();
  ASSERT_EQ(tree.Items.size(), 1u);
  const auto& top = tree.Items[0];
  ASSERT_EQ(top.Children.size(), 2u);
  EXPECT_EQ(top.Children[0].Children.at(0).Path, "storage/a/b.txt");
  std::string json = utils::Json.Encode(top.Children[1]);
  EXPECT_EQ(json.find("children"), std::string::npos) << json;
  // The comparison stops at mode, because what follows depends on the machine.
  EXPECT_TRUE(json.starts_with(R"({"name":"c.txt","size":2,"isDir":false,"path":"storage/c.txt","mode":)")) << json;
  auto whole = core::LocalFile.Directory("", true);
  ASSERT_TRUE(whole.Error.ok()) << whole.Error.message();
  // An empty name means the public folder itself, whose path is given in full and not relative.
  EXPECT_EQ(whole.Items[0].Path, (root_ / "public").string());
  // The last name starts inside the folder but climbs out of it, so checking just the beginning of
  // a name would not be enough.
  for (const char* bad : {"..", "../x", "storage/../../x"}) EXPECT_FALSE(core::LocalFile.Directory(bad, false).Error.ok()) << bad;
  EXPECT_FALSE(core::LocalFile.Directory("missing", false).Error.ok());
  core::Var.Set("domain", "http://example.org");
  EXPECT_EQ(core::Var.Get("domain"), "http://example.org");
}

}  // namespace
