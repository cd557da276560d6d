/*
 * Covers two jobs of Parse: turning form fields into nested values, and turning HTML into plain
 * text. ParamsBefore rewrites bracketed keys into flat dotted ones, and Params builds the nested
 * maps and lists from those, so the two run in that order. Bounded judges a raw form by its depth,
 * its list indexes and its number of values. The HTML tests fix the order of decoding and
 * stripping, the length limit and the handling of img tags.
 */
#include "utils/parse.h"

#include <gtest/gtest.h>

#include "utils/record.h"

namespace {

using utils::FormValues;
using utils::Parse;

// Runs both steps and encodes the result, so that one JSON text shows the whole shape.
std::string Nested(const FormValues& form) {
  return utils::Json.Encode(utils::Value(Parse.Params(Parse.ParamsBefore(form))));
}

TEST(ParseForm, FlatKeys) {
  // A key ending in [] becomes a name with a trailing dot that holds a list, and brackets before
  // that ending stay as they are: a[b][] turns into "a[b].". Numbered keys are gathered under the
  // same kind of name in index order. A plain key keeps its first value.
  auto flat = Parse.ParamsBefore({{"tags[]", {"x", "y"}},
                                  {"a[b][]", {"1"}},
                                  {"a[b][c]", {"2"}},
                                  {"list[1]", {"b"}},
                                  {"list[0]", {"c"}},
                                  {"q", {"1", "2"}}});
  EXPECT_EQ(utils::Json.Encode(utils::Value(flat["tags."])), R"(["x","y"])");
  EXPECT_EQ(utils::Json.Encode(utils::Value(flat["a[b]."])), R"(["1"])");
  EXPECT_EQ(flat["a.b.c"], "2");
  EXPECT_EQ(utils::Json.Encode(utils::Value(flat["list."])), R"(["c","b"])");
  EXPECT_EQ(flat["q"], "1");
}

TEST(ParseForm, NestedTable) {
  // Gaps in a list are filled with null, so list[2] alone makes three elements. Where names clash,
  // the plain a wins over a[b], and a[] wins over a[0]. An index past the limit drops its key,
  // while leading zeros are harmless: 0001 is 1.
  struct Case {
    FormValues form;
    std::string json;
  } cases[] = {
      {{{"q", {"1", "2"}}}, R"({"q":"1"})"},
      {{{"tags[]", {"x", "y"}}}, R"({"tags":["x","y"]})"},
      {{{"list[1]", {"b"}}, {"list[0]", {"c"}}}, R"({"list":["c","b"]})"},
      {{{"list[0]", {"c"}}, {"list[1]", {"b"}}}, R"({"list":["c","b"]})"},
      {{{"list[2]", {"z"}}}, R"({"list":[null,null,"z"]})"},
      {{{"user[name]", {"a"}}}, R"({"user":{"name":"a"}})"},
      {{{"user[tags][]", {"x"}}}, R"({"user[tags]":["x"]})"},
      {{{"a", {"1"}}, {"a[b]", {"2"}}}, R"({"a":"1"})"},
      {{{"a[b]", {"2"}}, {"a", {"1"}}}, R"({"a":"1"})"},
      {{{"a.b", {"1"}}}, R"({"a":{"b":"1"}})"},
      {{{"a[b][c]", {"1"}}, {"a[b][d]", {"2"}}, {"a[e]", {"3"}}},
       R"({"a":{"b":{"c":"1","d":"2"},"e":"3"}})"},
      {{{"m[x][0]", {"p"}}, {"m[x][1]", {"q"}}}, R"({"m":{"x":["p","q"]}})"},
      // Bounded indexes: 1000 is the last one accepted.
      {{{"big[1001]", {"x"}}}, R"({})"},
      {{{"big[99999999999999999999]", {"x"}}}, R"({})"},
      {{{"ok[0001]", {"x"}}}, R"({"ok":[null,"x"]})"},
      // Both forms under one name must not crash.
      {{{"a[]", {"x", "y"}}, {"a[0]", {"z"}}}, R"({"a":["x","y"]})"},
      {{{"a[", {"t"}}, {"a[0]", {"z"}}}, R"({"a":["z"]})"},
      {{{"", {"e"}}}, R"({"":"e"})"},
  };
  for (auto& c : cases) EXPECT_EQ(Nested(c.form), c.json);
}

TEST(ParseForm, LargestIndexMakesItsList) {
  auto out = Parse.Params(Parse.ParamsBefore({{"l[1000]", {"x"}}}));
  // The checks after this one read the value as an array, so the test must stop here if it is not
  // one.
  ASSERT_TRUE(out["l"].is_array());
  EXPECT_EQ(out["l"].as_array().size(), 1001u);
  EXPECT_EQ(out["l"].as_array().back(), "x");
}

TEST(ParseForm, DeepKeysAreDropped) {
  std::string deep = "a";
  // This makes kMaxDepth + 1 names counting the first a, one too many; the loop below starts at 1
  // and ends exactly on the limit.
  for (std::size_t i = 0; i < utils::ParseClass::kMaxDepth; ++i) deep += "[a]";
  EXPECT_EQ(Nested({{deep, {"x"}}}), "{}");
  std::string ok = "a";
  for (std::size_t i = 1; i < utils::ParseClass::kMaxDepth; ++i) ok += "[a]";
  EXPECT_NE(Nested({{ok, {"x"}}}), "{}");
}

TEST(ParseForm, BoundsOfAForm) {
  std::string deep8 = "a", deep9 = "a";
  // Seven rounds after the first a make eight names, and deep9 adds the ninth.
  for (int i = 1; i < 8; ++i) deep8 += "[b]";
  deep9 = deep8 + "[c]";
  // An index must be lower than the number of values its own list receives: l[0] and l[2] are two
  // values, so 1 is the highest index allowed. The count is kept per list, so l[0] does not help
  // m[1]. A trailing [] adds no depth.
  struct Case {
    FormValues form;
    bool bounded;
  } cases[] = {
      {{{"q", {"1", "2"}}, {"tags[]", {"x", "y"}}}, true},
      {{{"l[0]", {"a"}}, {"l[1]", {"b"}}}, true},
      {{{"l[1]", {"b"}}, {"l[0]", {"a"}}, {"m[x][0]", {"p"}}}, true},
      // an index reaches only as far as the values given for its list
      {{{"k[1000]", {"1"}}}, false},
      {{{"l[1]", {"b"}}}, false},
      {{{"l[0]", {"a"}}, {"l[2]", {"c"}}}, false},
      {{{"l[0]", {"a"}}, {"m[1]", {"c"}}}, false},
      {{{"k[99999999999999999999]", {"1"}}}, false},
      {{{"ok[0000]", {"1"}}}, true},
      // eight names deep, by brackets or dots
      {{{deep8, {"x"}}}, true},
      {{{deep9, {"x"}}}, false},
      {{{"a.b.c.d.e.f.g.h", {"x"}}}, true},
      {{{"a.b.c.d.e.f.g.h.i", {"x"}}}, false},
      {{{"a[b].c.d.e.f.g.h[i]", {"x"}}}, false},
      {{{deep8 + "[]", {"x"}}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parse.Bounded(c.form), c.bounded) << utils::Json.Encode(utils::Value(Nested(c.form)));

  // the number of values counts every value of every key
  FormValues many{{"q", std::vector<std::string>(utils::ParseClass::kMaxValues, "1")}};
  EXPECT_TRUE(Parse.Bounded(many));
  // The limit covers the form as a whole, so a single value under a second key is enough to pass
  // it.
  many["r"] = {"1"};
  EXPECT_FALSE(Parse.Bounded(many));
  FormValues list;
  // The indexes run without gaps, which meets the index rule and leaves the number of values as
  // the one thing at its limit.
  for (std::size_t i = 0; i < utils::ParseClass::kMaxValues; ++i) list["l[" + std::to_string(i) + "]"] = {"v"};
  EXPECT_TRUE(Parse.Bounded(list));
  list["l[1000]"] = {"v"};
  EXPECT_FALSE(Parse.Bounded(list));
}

TEST(HtmlToText, Table) {
  // The length counts characters, not bytes, and the dots come on top of it: ABCDEFG cut at 5
  // gives ABCDE... while 0 or less means no limit. Entities are decoded before tags are removed,
  // so an escaped script tag vanishes too. Anything between < and > goes, even in "a < b > c", but
  // an unclosed < stays as text.
  struct Case {
    std::string html;
    int64_t length;
    bool isLine;
    std::string text;
  } cases[] = {
      {"<p>Hello</p><p>World</p>", 0, true, "Hello\nWorld"},
      {"<p>Hello</p><p>World</p>", 0, false, "Hello World"},
      {"ABCDEFG", 5, true, "ABCDE..."},
      {"ABCDEFG", 7, true, "ABCDEFG"},
      {"ABCDEFG", 0, true, "ABCDEFG"},
      {"一二三四五六", 5, true, "一二三四五..."},
      {"一二三四五", 5, true, "一二三四五"},
      {"a&nbsp;b", 0, true, "a b"},
      {"a\u00A0\u00A0b", 0, true, "a b"},
      {"x<br>y<BR/>z<br />w", 0, true, "x\ny\nz\nw"},
      {"<DIV class=\"c\">one</DIV><h2>two</h2><li>three", 0, true, "one\ntwo\nthree"},
      {"<b>bold</b> and <i>it</i>", 0, true, "bold and it"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;ok", 0, true, "alert(1)ok"},
      {"a \t  b\r\n\r\nc\rd", 0, true, "a b\nc\nd"},
      {"  <p>  padded  </p>\n\n  ", 0, true, "padded"},
      {"\u3000全角\u3000<br>x", 0, true, "全角\nx"},
      {"&amp;&#65;&#x42;&#X43;&copy;&copy2024&hellip;&unknown;&", 0, true,
       "&ABC©©2024…&unknown;&"},
      {"&#0;&#x110000;&#150;", 0, true, "\uFFFD\uFFFD\u2013"},
      {"<img src=a>pic", 0, true, "pic"},
      {"a < b > c", 0, true, "a c"},
      {"x <unclosed", 0, true, "x <unclosed"},
      {"<p>one<p>two", -3, true, "one\ntwo"},
  };
  for (auto& c : cases)
    EXPECT_EQ(Parse.HtmlToText(c.html, c.length, c.isLine), c.text) << c.html;
}

TEST(HtmlToText, RetainImg) {
  // Other tags are removed as before, while img tags stay in the text and receive the emoji class.
  // An empty <> is not taken for a tag.
  struct Case {
    std::string html;
    std::string text;
  } cases[] = {
      {"one <img src=\"a\"> two", "one <img src=\"a\" class=\"emoji\"> two"},
      {"<p>x</p><IMG class='big' src=b/><span>y</span>",
       "x\n<IMG class=\"big emoji\" src=b/>y"},
      {"a <> b", "a <> b"},
      {"<b>t</b>", "t"},
  };
  for (auto& c : cases) EXPECT_EQ(Parse.HtmlToTextRetainImg(c.html, 0, true), c.text) << c.html;
}

TEST(HtmlToText, ProcessImgTags) {
  // The class is added once and compared as a whole word, so emojis still gets emoji beside it. An
  // existing class attribute is rewritten in double quotes with its value trimmed. Without one,
  // the attribute goes in before the closing > or />. Longer names such as imgx are left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<img src=\"a\">", "<img src=\"a\" class=\"emoji\">"},
      {"<img src=\"a\" />", "<img src=\"a\" class=\"emoji\" />"},
      {"<img/>", "<img class=\"emoji\"/>"},
      {"<img class=\"big\" src=x>", "<img class=\"big emoji\" src=x>"},
      {"<img CLASS = ' big ' src=x>", "<img class=\"big emoji\" src=x>"},
      {"<img class=\"emoji big\">", "<img class=\"emoji big\">"},
      {"<img class=\"big emoji\">", "<img class=\"big emoji\">"},
      {"<img class=\"emojis\">", "<img class=\"emojis emoji\">"},
      {"<imgx src=a><image>", "<imgx src=a><image>"},
      {"a<img>b<img src=c>d", "a<img class=\"emoji\">b<img src=c class=\"emoji\">d"},
      {"no tags", "no tags"},
  };
  for (auto& c : cases) EXPECT_EQ(Parse.ProcessImgTags(c.in), c.out) << c.in;
}

TEST(HtmlToText, LargeInputStaysFast) {
  // Linear-time patterns: a pathological input of many unclosed tags finishes at once.
  std::string html(200000, '<');
  html += std::string(200000, 'a');
  // No > follows, so nothing here is a tag and the first three characters are kept as text.
  EXPECT_EQ(Parse.HtmlToText(html, 3, true), "<<<...");
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "<p><br><img class=x>&amp;";
  // Each round leaves one & after decoding, and single spaces join them: 50000 + 49999 = 99999
  // characters.
  EXPECT_EQ(Parse.HtmlToText(nested, 0, false).size(), 50000u * 2 - 1);
}

}  // namespace
