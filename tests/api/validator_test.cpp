// The validator: every rule's verdict and message on one field of each kind, messages of whole
// records in declaration order with nested paths, the enumerations, and the rules of the
// program's own described records all being known.
#include <gtest/gtest.h>

#include <deque>

#include "api/validator.h"
#include "core/settings.h"

namespace {

using api::validator::Instance;

// Runs the shared validator along two paths and compares its exact messages. One-field probe
// structs, one for each kind of value, go through Probe, which attaches a rule to the field, and
// Check, which verifies one value and returns the joined messages, so table rows can pair a rule
// and a value with the expected text. Larger records with their own Describe then go straight to
// Verify to test ordering, nesting and optional members. The last test queries the enumeration
// lists that the enum rule draws on.
struct TextProbe {
  std::string V;
};
struct IntProbe {
  int64_t V = 0;
};
struct NumProbe {
  double V = 0;
};
struct ListProbe {
  std::vector<std::string> V;
};
struct BoolProbe {
  bool V = false;
};

// Descriptions live as long as the test program: the validator keeps a compiled plan per
// description.
template <class T>
const utils::Record& Probe(const std::string& rule) {
  // A static local of a template exists once per T, so each probe type has its own store. It must
  // stay a deque: push_back leaves references to earlier elements valid, whereas a growing vector
  // would move the records and leave the returned references dangling.
  static std::deque<utils::Record> kept;
  // The Json name replaces V in messages, which is why the expected texts say "account". Each call
  // adds a new record, even for a rule used before.
  kept.push_back(utils::Record::Make<T>("Probe", UTILS_FIELD(T, V).Json("account").Validate(rule)));
  return kept.back();
}

// Returns an empty string when the value passes. With one field and one message, the joined text
// is that message alone, so callers can compare it directly.
template <class T, class V>
std::string Check(const std::string& rule, V value) {
  T obj;
  obj.V = value;
  auto [messages, err] = Instance().Verify(Probe<T>(rule), &obj);
  // The two results must agree: an error without a message, or a message without an error, fails
  // here whatever text the caller expects.
  EXPECT_EQ(messages.empty(), err.ok()) << rule;
  return api::validator::Joined(messages);
}

struct Case {
  std::string rule;
  std::string value;
  std::string message;  // "" : holds
};

TEST(Validator, TextRules) {
  // Shared opening of the expression rules' messages. Each row appends its own description and the
  // closing bracket; rules such as required, min and enum have separate wordings and spell them
  // out in full.
  const std::string bad = "【account】格式不正确（期望得到：";
  // Lengths count characters, not bytes: "中文" takes 6 bytes in UTF-8 yet passes max=2. List names
  // after enum= ignore case (PROXY-METHOD is found), but values do not (Markdown fails). An empty
  // text fails numeric, unlike the expression rules checked below the table.
  const std::vector<Case> cases = {
      {"alpha", "abcXYZ", ""},
      {"alpha", "ab1", bad + "字母）"},
      {"alphaNum", "a1B2", ""},
      {"alphaNum", "a_", bad + "字母和数字）"},
      {"alphaDash", "a-_1", ""},
      {"alphaDash", "a b", bad + "字母、数字、下划线和破折号）"},
      {"chs", "中文", ""},
      {"chs", "中a", bad + "中文）"},
      {"chs", "〇", bad + "中文）"},  // U+3007 lies outside the range
      {"chsAlpha", "中a", ""},
      {"chsAlpha", "中1", bad + "中文和字母）"},
      {"chsAlphaNum", "中a1", ""},
      {"chsAlphaNum", "中a_", bad + "中文、字母和数字）"},
      {"chsDash", "中a_-1", ""},
      {"chsDash", "中 ", bad + "中文、字母、数字、下划线和破折号）"},
      {"noSpace", "a\tb", bad + "不允许包含空格）"},
      {"noSpace", "ab", ""},
      {"password", "abc12!", ""},
      {"password", "~!@#$%^&*()", ""},
      {"password", "abc1", bad + "6位以上，仅允许大小写字母、数字和特殊字符）"},
      {"password", "abc 12!", bad + "6位以上，仅允许大小写字母、数字和特殊字符）"},
      {"password", "密码123456", bad + "6位以上，仅允许大小写字母、数字和特殊字符）"},
      {"host", "192.168.1.1", ""},
      {"host", "localhost", ""},
      {"host", "smtp.example.com", ""},
      {"host", "example", bad + "IP、域名、localhost）"},
      {"host", "exa mple.com", bad + "IP、域名、localhost）"},
      {"url", "https://a.b/c?d=1&e=%20 f", ""},
      {"url", "http://a-b.c", ""},
      {"url", "ftp://a.b", bad + "URL）"},
      {"url", "http://ab", bad + "URL）"},
      {"phone", "13800000000", ""},
      {"phone", "12800000000", bad + "手机号）"},
      {"phone", "138000000001", bad + "手机号）"},
      {"email", "a.b+c@d-e.cn", ""},
      {"email", "a@b", bad + "邮箱）"},
      {"version", "1.20.3", ""},
      {"version", "1..2", bad + "版本号）"},
      {"version", "v1", bad + "版本号）"},
      {"enum=comment-scene", "html", "字段 account 不在枚举范围内，期望得到：[markdown, rich-text]"},
      {"enum=comment-scene", "markdown", ""},
      {"enum=comment-scene", "Markdown", "字段 account 不在枚举范围内，期望得到：[markdown, rich-text]"},
      {"enum=placard-bind-type", "url", ""},
      {"enum=placard-bind-type", "page", "字段 account 不在枚举范围内，期望得到：[article, product, url]"},
      {"enum=PROXY-METHOD", "GET", ""},
      {"enum=no-such-list", "a", "字段 account 不在枚举范围内，期望得到：[]"},
      // a bare enum looks up the declared name in lower camel case ("v", no such list)
      {"enum", "a", "字段 account 不在枚举范围内，期望得到：[]"},
      {"required", "", "account为必填字段"},
      {"required", " ", ""},
      {"numeric", "-1.5", ""},
      {"numeric", "1e5", "account必须是一个有效的数值"},
      {"numeric", "", "account必须是一个有效的数值"},
      {"number", "12", ""},
      {"number", "-1", "account必须是一个有效的数字"},
      {"ip", "::1", ""},
      {"ip", "10.0.0.256", "account必须是一个有效的IP地址"},
      {"min=6", "abcde", "account长度必须至少为6个字符"},
      {"min=6", "中文中文中文", ""},
      {"max=2", "中文", ""},
      {"max=2", "abc", "account长度不能超过2个字符"},
      {"omitempty,min=6", "", ""},
      {"omitempty,min=6", "abc", "account长度必须至少为6个字符"},
      {"required,alphaNum", "", "account为必填字段"},  // the first failed rule speaks
      {"boolean", "True", ""},
      {"boolean", "yes", "Key: 'Probe.account' Error:Field validation for 'account' failed on the 'boolean' tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check<TextProbe>(c.rule, c.value), c.message) << c.rule << " on \"" << c.value << "\"";
  // An empty text passes every expression rule and enum.
  for (const char* rule : {"alpha", "alphaNum", "alphaDash", "chs", "chsAlpha", "chsAlphaNum", "chsDash", "noSpace",
                           "password", "host", "url", "phone", "email", "version", "enum=gender", "enum=nothing"})
    EXPECT_EQ(Check<TextProbe>(rule, ""), "") << rule;
}

TEST(Validator, NumberAndListRules) {
  struct IntCase {
    std::string rule;
    int64_t value;
    std::string message;
  };
  const std::string stamp = "【account】格式不正确（期望得到：0或长度为10的秒时间戳格式）";
  // For integers, min and max compare the value itself. An enum rule naming a text list, such as
  // editor, rejects an integer and still prints that list's options, while an unknown list prints
  // empty brackets.
  const std::vector<IntCase> ints = {
      {"timestamp", 0, ""},
      {"timestamp", 1700000000, ""},
      {"timestamp", 170000000, stamp},
      {"timestamp", -999999999, ""},
      {"timestamp", 17000000000, stamp},
      {"enum=top", 1, ""},
      {"enum=TOP", 0, ""},
      {"enum=top", 2, "字段 account 不在枚举范围内，期望得到：[0, 1]"},
      {"enum=editor", 0, "字段 account 不在枚举范围内，期望得到：[rich-text, markdown]"},
      {"enum=missing", 0, "字段 account 不在枚举范围内，期望得到：[]"},
      {"required", 0, "account为必填字段"},
      {"numeric", -3, ""},
      {"min=3", 2, "account最小只能为3"},
      {"min=3", 3, ""},
      {"max=3", 4, "account必须小于或等于3"},
      {"alpha", 5, "【account】格式不正确（期望得到：字母）"},  // not a text: never matches
  };
  for (const auto& c : ints) EXPECT_EQ(Check<IntProbe>(c.rule, c.value), c.message) << c.rule << " on " << c.value;

  EXPECT_EQ(Check<NumProbe>("max=1.5", 1.5), "");
  EXPECT_EQ(Check<NumProbe>("max=1.5", 1.6), "account必须小于或等于1.5");
  // The verdict depends on the field's type: the same number passes timestamp as an int64_t but
  // fails as a double, and enum=top likewise refuses 1.0.
  EXPECT_EQ(Check<NumProbe>("timestamp", 1700000000.0), "【account】格式不正确（期望得到：0或长度为10的秒时间戳格式）");
  EXPECT_EQ(Check<NumProbe>("enum=top", 1.0), "字段 account 不在枚举范围内，期望得到：[0, 1]");
  // Lists are measured by their number of elements, and the message counts items instead of
  // characters.
  EXPECT_EQ(Check<ListProbe>("min=1", std::vector<std::string>{}), "account必须至少包含1项");
  EXPECT_EQ(Check<ListProbe>("max=1", std::vector<std::string>{"a", "b"}), "account最多只能包含1项");
  EXPECT_EQ(Check<ListProbe>("max=2", std::vector<std::string>{"a", "b"}), "");
  // For required, false counts as unset just as 0 and an empty text do, so on a bool the rule
  // demands true.
  EXPECT_EQ(Check<BoolProbe>("required", false), "account为必填字段");
  EXPECT_EQ(Check<BoolProbe>("boolean", false), "");
}

TEST(Validator, AnUnknownRuleIsAnErrorNotAPass) {
  TextProbe obj;
  // Rule names are case-sensitive: alphanum is not alphaNum. The field is empty too, so required
  // would fail, yet the single message has to name the unknown rule.
  auto [messages, err] = Instance().Verify(Probe<TextProbe>("required,alphanum"), &obj);
  EXPECT_FALSE(err.ok());
  // Stops the test here if the count is wrong, since the next line indexes the first message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("alphanum"), std::string::npos) << messages[0];
}

// ---- whole records ----

struct CommentIn {
  // Without a Json name, messages use the member's name in lower camel case, here articleId.
  int64_t ArticleId = 0;
  std::string Scene;
  std::string Content;
  static const utils::Record& Describe() {
    // Built on the first call and kept until the program ends, which gives the validator's cached
    // plan a description that outlives it.
    static const auto r = utils::Record::Make<CommentIn>("CommentIn",
        UTILS_FIELD(CommentIn, ArticleId).Validate("required"),
        UTILS_FIELD(CommentIn, Scene).Validate("enum=comment-scene"),
        UTILS_FIELD(CommentIn, Content));
    return r;
  }
};

struct EditorConfig {
  std::string Editor;
  static const utils::Record& Describe() {
    // The bare enum takes its list name from the member, so Editor looks up "editor".
    static const auto r = utils::Record::Make<EditorConfig>("EditorConfig",
        UTILS_FIELD(EditorConfig, Editor).Validate("enum"));
    return r;
  }
};

struct ArticleIn {
  std::string Title;
  EditorConfig Config;
  int64_t Top = 0;
  std::optional<EditorConfig> Extra;
  static const utils::Record& Describe() {
    // Config and Extra carry no rule of their own. Their checks come from EditorConfig's
    // description, with the outer member's name put in front, as in config.editor.
    static const auto r = utils::Record::Make<ArticleIn>("ArticleIn",
        UTILS_FIELD(ArticleIn, Title).Validate("max=4"),
        UTILS_FIELD(ArticleIn, Config),
        UTILS_FIELD(ArticleIn, Top).Validate("enum"),
        UTILS_FIELD(ArticleIn, Extra));
    return r;
  }
};

TEST(Validator, RecordMessagesInDeclarationOrder) {
  CommentIn c;
  c.Scene = "html";
  auto [messages, err] = Instance().Verify(c);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(api::validator::Joined(messages), "articleId为必填字段 | 字段 scene 不在枚举范围内，期望得到：[markdown, rich-text]");
  c.ArticleId = 3;
  c.Scene = "";
  // Verify accepts a pointer as well as a reference. The empty Scene passes because enum lets an
  // empty text through.
  EXPECT_TRUE(Instance().Verify(&c).second.ok());

  ArticleIn a;
  // Five characters, one over max=4. Extra stays unset in this round and adds no message.
  a.Title = "标题太长了";
  a.Config.Editor = "html";
  a.Top = 2;
  auto [am, aerr] = Instance().Verify(a);
  EXPECT_EQ(am, (std::vector<std::string>{"title长度不能超过4个字符",
                                          "字段 config.editor 不在枚举范围内，期望得到：[rich-text, markdown]",
                                          "字段 top 不在枚举范围内，期望得到：[0, 1]"}));
  // Clears the earlier failures so that Extra alone can speak: an empty Editor passes enum, and
  // Top's default 0 is in its list.
  a = ArticleIn{};
  a.Extra = EditorConfig{"word"};
  EXPECT_EQ(Instance().Verify(a).first,
            std::vector<std::string>{"字段 extra.editor 不在枚举范围内，期望得到：[rich-text, markdown]"});
  a.Extra->Editor = "markdown";
  EXPECT_TRUE(Instance().Verify(a).second.ok());
}

TEST(Validator, TheProgramsOwnRecordsUseOnlyKnownRules) {
  core::types::EnvConfig conf;
  auto [messages, err] = Instance().Verify(conf);
  // Only unknown rules matter here. A default-built configuration may break ordinary rules such as
  // required, so the error itself is not asserted.
  for (const auto& m : messages) EXPECT_EQ(m.find("not registered"), std::string::npos) << m;
}

TEST(Enumerations, NamesAndLists) {
  using api::validator::Enum;
  auto texts = [](const std::vector<api::validator::TextOption>& l) {
    std::vector<std::string> out;
    for (const auto& o : l) out.push_back(o.Value);
    return out;
  };
  // The order of the options is part of the check, because enum messages print them in list order.
  EXPECT_EQ(texts(Enum.GetString("placard-bind-type")), (std::vector<std::string>{"article", "product", "url"}));
  EXPECT_EQ(texts(Enum.GetString("Article-Status")), (std::vector<std::string>{"draft", "review", "reject", "release"}));
  EXPECT_EQ(texts(Enum.GetString("db-engine")), (std::vector<std::string>{"MySQL", "SQLite", "PostgreSQL"}));
  // Text and integer lists are looked up separately: "top" has only integers and "editor" only
  // texts, so asking for the wrong kind gives an empty list.
  EXPECT_TRUE(Enum.GetString("top").empty());
  // Case is ignored in list names but spaces are not trimmed, so the trailing space makes this an
  // unknown name.
  EXPECT_TRUE(Enum.GetString("article-status ").empty());
  EXPECT_EQ(Enum.GetInt("AUDIT").size(), 2u);
  EXPECT_TRUE(Enum.GetInt("editor").empty());
}

}  // namespace
