/*
 * Pins how nested values become key=value pieces and how those are joined with "&". Encoded and
 * EncodedKeys are run on the same map, so the text and the key list must agree. The Build
 * functions are checked through Join or by looking at the pieces, and Stringify covers the text of
 * single values.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "utils/url.h"

namespace {

using utils::Url;

// Throws if the top level is not a JSON object, so table rows must be objects.
utils::Map ParseJson(std::string_view json) { return boost::json::parse(json).as_object(); }

TEST(UrlEncoded, FlattensNestedValues) {
  // Each level adds a bracket to the key: {"m":[[1,"a"]]} gives m[0][0] and m[0][1]. Pieces keep
  // the order of the input. An empty object yields no piece at all, while null is written as
  // "<nil>".
  struct Case {
    std::string_view json;
    std::string want;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({})", "", {}},
      {R"({"a":"x"})", "a=x", {"a"}},
      {R"({"app":{"port":2000,"debug":false}})", "app[port]=2000&app[debug]=false",
       {"app[port]", "app[debug]"}},
      {R"({"ids":[1,2]})", "ids[0]=1&ids[1]=2", {"ids[0]", "ids[1]"}},
      {R"({"list":[{"x":1}]})", "list[0][x]=1", {"list[0][x]"}},
      {R"({"m":[[1,"a"]]})", "m[0][0]=1&m[0][1]=a", {"m[0][0]", "m[0][1]"}},
      {R"({"n":null,"f":1.5,"u":18446744073709551615,"neg":-3})",
       "n=<nil>&f=1.5&u=18446744073709551615&neg=-3", {"n", "f", "u", "neg"}},
      {R"({"big":1e21,"small":0.00001,"whole":2000.0})", "big=1e+21&small=1e-05&whole=2000",
       {"big", "small", "whole"}},
      {R"({"e":{}})", "", {}},
  };
  for (const auto& c : cases) {
    auto m = ParseJson(c.json);
    EXPECT_EQ(Url.Encoded(m), c.want) << c.json;
    EXPECT_EQ(Url.EncodedKeys(m), c.keys) << c.json;
  }
}

TEST(UrlEncoded, WritesValuesUnescaped) {
  // The value that already holds %3A is not escaped a second time; escaping is left to the caller.
  auto m = ParseJson(R"({"q":"a b&c=d","redirect_uri":"https%3A%2F%2Fx.cn"})");
  EXPECT_EQ(Url.Encoded(m), "q=a b&c=d&redirect_uri=https%3A%2F%2Fx.cn");
  // The keys come from the pieces, so "&" and "=" inside values cannot invent keys.
  EXPECT_EQ(Url.EncodedKeys(m), (std::vector<std::string>{"q", "redirect_uri"}));
}

TEST(UrlBuild, TypedListsUseEmptyBrackets) {
  // Unlike lists inside a map, which get indexes such as ids[0], these repeat the same key.
  EXPECT_EQ(Url.Join(Url.BuildTexts("tags", {"a", "b"})), "tags[]=a&tags[]=b");
  EXPECT_EQ(Url.Join(Url.BuildInts("ids", {1, -2})), "ids[]=1&ids[]=-2");
  EXPECT_EQ(Url.Join(Url.BuildTexts("tags", {})), "");
  auto pieces = Url.Build("k", utils::Value(true));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].key, "k");
  EXPECT_EQ(pieces[0].value, "true");
}

TEST(UrlStringify, DefaultForms) {
  struct Case {
    std::string_view json;
    std::string want;
  } cases[] = {{"[1,\"a\",true]", "1,a,true"}, {"{\"b\":1,\"a\":\"x\"}", "map[a:x b:1]"},
               {"0.1", "0.1"},                 {"-0.0001", "-0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(Url.Stringify(boost::json::parse(c.json)), c.want) << c.json;
  EXPECT_EQ(Url.Stringify(utils::Value(1.5e+22)), "1.5e+22");
  // Large doubles are written in full here, where FormatV would already use an exponent; 1e21 in
  // the table above has one.
  EXPECT_EQ(Url.Stringify(utils::Value(100000000000000000000.0)), "100000000000000000000");
}

}  // namespace
