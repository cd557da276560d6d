// Reading the caller's token, the token cookie's domain, and the shaping of parameters and rows.
#include <gtest/gtest.h>

#include "api/token.h"
#include "model/users.h"

namespace {

// The host goes into the request's own field, as HTTP/2 delivers it, and stays separate from a
// Host header, which a test passes among the headers.
server::Context Make(std::vector<std::pair<std::string, std::string>> headers, std::string host = "") {
  server::Request r;
  r.method = "GET";
  r.SetTarget("/api/test");
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return server::Context(std::move(r));
}

// The length decides the form: 36 bytes are taken as a token number whatever the characters, these
// 40 as a signed token, and 35 as neither.
const std::string kSigned(40, 's');
const std::string kNumber(36, 'n');

TEST(Token, FormsByLengthFromHeaderOrCookie) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string value, no;
  } cases[] = {
      {"bearer any case, blanks", {{"Authorization", "BeArEr   " + kSigned + "  "}}, kSigned, ""},
      {"no bearer word", {{"Authorization", kSigned}}, kSigned, ""},
      {"token number", {{"Authorization", "Bearer " + kNumber}}, "", kNumber},
      {"36 bytes that are no UUID", {{"Authorization", std::string(36, '-')}}, "", std::string(36, '-')},
      {"35 bytes: none", {{"Authorization", std::string(35, 'x')}}, "", ""},
      {"only the word: none, cookie not read",
       {{"Authorization", "bearer"}, {"Cookie", "QUEN_LOGIN_TOKEN=" + kSigned}}, "", ""},
      {"cookie of the default name", {{"Cookie", "a=b; QUEN_LOGIN_TOKEN=" + kSigned}}, kSigned, ""},
      {"other cookie", {{"Cookie", "token=" + kSigned}}, "", ""},
      {"header wins over cookie", {{"Authorization", kNumber}, {"Cookie", "QUEN_LOGIN_TOKEN=" + kSigned}}, "", kNumber},
  };
  // Both fields are compared, since a token fills one of them and must leave the other empty. An
  // Authorization header that holds just the word still keeps the cookie from being read.
  for (auto& c : cases) {
    auto ctx = Make(c.headers);
    auto t = api::Func.GetToken(ctx);
    EXPECT_EQ(t.value, c.value) << c.name;
    EXPECT_EQ(t.no, c.no) << c.name;
  }
}

TEST(Token, CookieDomainIsTheHostWithoutPort) {
  struct Case {
    std::string host, want;
  } cases[] = {{"example.com:8080", "example.com"}, {"example.com", "example.com"}, {"[::1]:8080", "[::1]"},
               {"[2001:db8::5]", "[2001:db8::5]"}, {"127.0.0.1:2000", "127.0.0.1"}, {"bad host;x=1", ""},
               {"", ""}};
  // The port is cut behind the closing bracket of an IPv6 host, not at the first colon, so a
  // bracketed host without a port stays whole. A host with a blank or a semicolon gives an empty
  // domain instead of text that would add a cookie attribute.
  for (const auto& c : cases) {
    auto ctx = Make({{"Host", c.host}});
    EXPECT_EQ(api::Func.CookieDomain(ctx), c.want) << c.host;
  }
  // HTTP/2 names the host as :authority
  auto h2 = Make({}, "[::1]:2000");
  EXPECT_EQ(api::Func.CookieDomain(h2), "[::1]");
}

TEST(Token, ClearingUsesTheDomainTheCookieWasSetWith) {
  auto ctx = Make({{"Host", "[::1]:8080"}});
  api::Func.ClearToken(ctx);
  EXPECT_EQ(ctx.response().headers.Get("Set-Cookie"), "QUEN_LOGIN_TOKEN=; Path=/; Domain=[::1]; Max-Age=0");
}

TEST(Token, ShapesParametersIntoColumns) {
  utils::Map params{{"createTime", 5},
                    {"tags", utils::List{1, 2}},
                    {"remark", "x"},
                    {"bindType", "NuLl"},
                    {"empty", utils::List{}},
                    {"json", utils::Map{{"a", 1}}},
                    {"grid", utils::List{utils::List{1}, utils::List{2}}}};
  // Camel-case names are matched to snake-case columns, and the list is the filter: remark is sent
  // but not named, so it is left out. A flat list becomes "|1|2|", a nested list or a map JSON
  // text, an empty list null, and the word null an empty string.
  auto cols = api::Func.SetUpdateData(params, {"create_time", "tags", "bind_type", "empty", "json", "grid"});
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->at("create_time"), 5);
  EXPECT_EQ(cols->at("tags"), "|1|2|");
  EXPECT_EQ(cols->at("bind_type"), "");
  EXPECT_TRUE(cols->at("empty").is_null());
  EXPECT_EQ(cols->at("json"), R"({"a":1})");
  EXPECT_EQ(cols->at("grid"), "[[1],[2]]");
  EXPECT_FALSE(cols->contains("remark"));
  EXPECT_FALSE(api::Func.SetUpdateData(params, {}).has_value());

  model::Users u;
  u.Status = "normal";
  // The names do not include status, so the record keeps the value it had before.
  api::Func.SetCreateData(utils::Map{{"remark", "NULL"}, {"nickname", "neo"}, {"status", "banned"}},
                          {"remark", "nickname"}, &u);
  EXPECT_EQ(u.Remark, "");
  EXPECT_EQ(u.Nickname, "neo");
  EXPECT_EQ(u.Status, "normal");
}

TEST(Token, KeepsOnlyTheNamedFieldsOfRows) {
  utils::List rows{utils::Map{{"id", 1}, {"title", "a"}, {"x", 1}}, utils::Map{{"id", 2}}, "not a row"};
  // An entry that is no object becomes {} instead of being dropped, so count and positions stay
  // the same. An empty list of names means no filtering.
  auto kept = api::Func.KeepRowsFields(utils::Value(rows), {"id", "title"});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(utils::Json.Encode(kept), R"([{"id":1,"title":"a"},{"id":2},{}])");
  EXPECT_EQ(utils::Json.Encode(api::Func.KeepRowsFields(utils::Value(rows), {})), utils::Json.Encode(rows));
}

}  // namespace
