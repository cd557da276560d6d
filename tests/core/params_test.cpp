/*
 * Binds loosely typed request parameters to records and checks both the filled members and the
 * parameters handed back. Each record describes its fields once, with defaults, JSON names and
 * rules; With() puts a map under the request's "params" key, and Params.Bind or Params.Smart casts
 * the values into the record. The two differ in what they return: Bind includes the fields filled
 * from defaults, Smart keeps to the keys the request gave.
 */
#include "core/params.h"
#include "fixture.h"

namespace {

struct Inner {
  std::string Name;
  int64_t Level = 0;
  // The description is built on the first call and shared afterwards, so references and field
  // pointers taken from it stay valid.
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Inner>("Inner",
        UTILS_FIELD(Inner, Name).Default("anon"),
        UTILS_FIELD(Inner, Level));
    return r;
  }
};

// The members cover the kinds a binding may meet, including some it leaves alone. They start at
// zero, so a Page of 1 or an Open of true can come only from the described default or the request.
struct Req {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int32_t Small = 0;
  bool Open = false;
  double Price = 0;
  std::string Title;
  std::vector<std::string> Keys;
  std::vector<std::string> Parts;
  std::vector<int64_t> Ids;
  std::vector<double> Nums;
  uint32_t Count = 0;
  utils::Map Extra;
  utils::Value Any;
  Inner Owner;
  std::vector<Inner> Members;
  static const utils::Record& Describe() {
    // Defaults are written as text and cast to the member's type, so "1" becomes 1 and "true"
    // becomes true. The rule on Parts picks the runs between commas; Keys has no rule and relies
    // on the normal splitting.
    static const auto r = utils::Record::Make<Req>("Req",
        UTILS_FIELD(Req, Page).Default("1"),
        UTILS_FIELD(Req, PageSize).Default("10"),
        UTILS_FIELD(Req, Small),
        UTILS_FIELD(Req, Open).Default("true"),
        UTILS_FIELD(Req, Price),
        UTILS_FIELD(Req, Title).Json("title,omitempty"),
        UTILS_FIELD(Req, Keys),
        UTILS_FIELD(Req, Parts).Rule("[^,]+"),
        UTILS_FIELD(Req, Ids),
        UTILS_FIELD(Req, Nums),
        UTILS_FIELD(Req, Count),
        UTILS_FIELD(Req, Extra),
        UTILS_FIELD(Req, Any),
        UTILS_FIELD(Req, Owner),
        UTILS_FIELD(Req, Members));
    return r;
  }
};

core::MapRequest With(utils::Map params) {
  core::MapRequest r;
  r.Set("params", utils::Value(std::move(params)));
  return r;
}

TEST(ParamsTest, IntegerCasts) {
  // 0 and "" count as empty and take the default 1. Other text gives its leading digits in decimal
  // without the sign, so "3abc" is 3, "010" is 10 and "-2" is 2. "x" is not empty but has no
  // digits, so it gives 0 and not the default. 2.9 is cut, not rounded.
  struct Case {
    utils::Value given;
    int64_t want;
  } cases[] = {{0, 1}, {"", 1}, {"3abc", 3}, {"-2", 2}, {"010", 10}, {"x", 0}, {7, 7}, {2.9, 2}};
  for (const auto& c : cases) {
    auto req = With({{"page", c.given}});
    Req r;
    auto res = core::Params.Bind(req, &r);
    ASSERT_TRUE(res.Error.ok()) << res.Error.message();
    EXPECT_EQ(r.Page, c.want) << utils::Json.Encode(c.given);
  }
  Req r;
  // The number is above 2147483647, and the result is 0 rather than the nearest limit.
  auto req = With({{"small", "99999999999"}});
  core::Params.Bind(req, &r);
  EXPECT_EQ(r.Small, 0) << "too large for 32 bits";
}

TEST(ParamsTest, CamelKeysDefaultsAndSmartResult) {
  // The key page_size reaches the field pageSize, and the returned parameters carry the camel form
  // of the name.
  auto req = With({{"page_size", 20}, {"title", "hi"}});
  Req r;
  auto res = core::Params.Smart(req, &r);
  ASSERT_TRUE(res.Error.ok()) << res.Error.message();
  EXPECT_EQ(r.PageSize, 20);
  EXPECT_EQ(r.Page, 1);
  EXPECT_TRUE(r.Open);
  EXPECT_EQ(r.Title, "hi");
  EXPECT_EQ(utils::Json.Encode(utils::Value(res.Params)), R"({"pageSize":20,"title":"hi"})");
  // The same request through Bind also reports page and open, which it never gave, with their
  // default values already cast.
  auto all = core::Params.Bind(req, &r);
  EXPECT_EQ(all.Params.at("page"), 1);
  EXPECT_EQ(all.Params.at("open"), true);
}

TEST(ParamsTest, BooleansAndLists) {
  Req r;
  auto req = With({{"open", false}});
  core::Params.Bind(req, &r);
  EXPECT_TRUE(r.Open) << "JSON false is empty: the default applies";
  // The text "false" is not empty, so it wins over the default true, unlike the JSON false above.
  // List items are trimmed, the repeated 2 in ids is dropped while -3 keeps its sign, and the x in
  // nums is skipped without an error.
  req = With({{"open", "false"}, {"keys", "a, b,c"}, {"parts", "a, b,c"}, {"ids", "1,2,2,-3"}, {"nums", "1.5,x,2"}});
  Req s;
  ASSERT_TRUE(core::Params.Bind(req, &s).Error.ok());
  EXPECT_FALSE(s.Open);
  EXPECT_EQ(s.Keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Parts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Ids, (std::vector<int64_t>{1, 2, -3}));
  EXPECT_EQ(s.Nums, (std::vector<double>{1.5, 2}));
}

TEST(ParamsTest, UnboundKindsKeepTheirZero) {
  Req r;
  // An unsigned number and a map are not bound: the members keep their zero, no error is reported,
  // and count comes back as null. A member of type Value takes what it is given.
  auto req = With({{"count", 5}, {"extra", utils::Map{{"a", 1}}}, {"any", "x"}});
  auto res = core::Params.Smart(req, &r);
  ASSERT_TRUE(res.Error.ok()) << res.Error.message();
  EXPECT_EQ(r.Count, 0u);
  EXPECT_TRUE(r.Extra.empty());
  EXPECT_EQ(r.Any, "x");
  EXPECT_TRUE(res.Params.at("count").is_null());
}

TEST(ParamsTest, NestedRecords) {
  Req r;
  // A nested record may arrive as JSON text, which is parsed first and then cast field by field,
  // so "4x" becomes 4. A list of maps gives one record per element, each with its own defaults.
  auto req = With({{"owner", R"({"name":"ann","level":"4x"})"},
                   {"members", utils::List{utils::Map{{"level", 2}}, utils::Map{{"name", "bob"}}}}});
  auto res = core::Params.Smart(req, &r);
  ASSERT_TRUE(res.Error.ok()) << res.Error.message();
  EXPECT_EQ(r.Owner.Name, "ann");
  EXPECT_EQ(r.Owner.Level, 4);
  ASSERT_EQ(r.Members.size(), 2u);
  EXPECT_EQ(r.Members[0].Name, "anon");
  EXPECT_EQ(r.Members[0].Level, 2);
  EXPECT_EQ(r.Members[1].Name, "bob");
  // The returned parameters hold the cast value 4, not the text that was sent.
  EXPECT_EQ(utils::Json.Encode(res.Params.at("owner")), R"({"name":"ann","level":4})");
  // a map value works as well; no value gives the defaults
  Req s;
  req = With({{"owner", utils::Map{{"level", 1}}}});
  ASSERT_TRUE(core::Params.Bind(req, &s).Error.ok());
  EXPECT_EQ(s.Owner.Name, "anon");
  EXPECT_EQ(s.Owner.Level, 1);
}

TEST(ParamsTest, Errors) {
  Req r;
  auto req = With({{"owner", "not json"}});
  auto res = core::Params.Smart(req, &r);
  EXPECT_FALSE(res.Error.ok());
  // A failed binding returns no parameters at all, not the part done before the error.
  EXPECT_TRUE(res.Params.empty());
  // a key that reaches a field only in the final decoding, with the wrong kind
  req = With({{"PAGE", "abc"}});
  Req s;
  // The lenient cast would turn "abc" into 0, but it looks for the key page. PAGE matches only
  // when decoding ignores case, and there a text for an integer is an error.
  res = core::Params.Bind(req, &s);
  EXPECT_FALSE(res.Error.ok()) << utils::Json.Encode(utils::Value(res.Params));
  // mismatch reported by SetValue
  const auto& f = *Req::Describe().FindJson("extra");
  // Called directly, SetValue names both the given kind and the kind of the member.
  EXPECT_EQ(core::Params.SetValue(f, &s, utils::Value("x")).message(), "type mismatch: string cannot assign to map");
}

TEST(ParamsTest, NoParametersBindDefaults) {
  core::MapRequest req;
  Req r;
  // Nothing was set on the request, not even an empty map, and the defaults still reach into the
  // nested Owner.
  auto res = core::Params.Smart(req, &r);
  ASSERT_TRUE(res.Error.ok()) << res.Error.message();
  EXPECT_TRUE(res.Params.empty());
  EXPECT_EQ(r.Page, 1);
  EXPECT_EQ(r.PageSize, 10);
  EXPECT_EQ(r.Owner.Name, "anon");
}

// Requests without parameters replay the steps of the first such binding of a record: a record
// that held values before ends as the first binding left one, and the parameters are the same.
struct Replayed {
  int64_t Page = 0;
  std::string Title;
  std::vector<int64_t> Ids;
  utils::Map Extra;
  utils::Value Any;
  Inner Owner;
  std::vector<Inner> Members;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Replayed>("Replayed",
        UTILS_FIELD(Replayed, Page).Default("1"),
        UTILS_FIELD(Replayed, Title).Default("none"),
        UTILS_FIELD(Replayed, Ids),
        UTILS_FIELD(Replayed, Extra),
        UTILS_FIELD(Replayed, Any),
        UTILS_FIELD(Replayed, Owner),
        UTILS_FIELD(Replayed, Members));
    return r;
  }
};

TEST(ParamsTest, ARequestWithoutParametersBindsAsTheFirstDid) {
  core::MapRequest req;
  // The members get values that differ from their defaults, so one that a replay fails to reset
  // shows up in the encoded text. Page stays at 0 and must become 1.
  auto filled = [] {
    Replayed r;
    r.Title = "held";
    r.Ids = {7};
    r.Extra = {{"a", 1}};
    r.Any = 5;
    r.Owner.Level = 3;
    r.Members = {Inner{"m", 2}};
    return r;
  };
  std::vector<std::string> texts, params;
  // Round 0 is the first binding of Replayed without parameters, round 1 repeats it through Bind,
  // and round 2 goes through Smart to show that both fill the record alike.
  for (int i = 0; i < 3; ++i) {
    Replayed r = filled();
    auto res = i == 2 ? core::Params.Smart(req, &r) : core::Params.Bind(req, &r);
    ASSERT_TRUE(res.Error.ok()) << res.Error.message();
    texts.push_back(utils::Json.Encode(r));
    params.push_back(utils::Json.Encode(utils::Value(res.Params)));
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
  EXPECT_EQ(params[0], params[1]);
  EXPECT_EQ(params[2], "{}");  // Smart gives the request's own keys: none
  EXPECT_NE(texts[0].find(R"("title":"none")"), std::string::npos) << texts[0];
  // The held Level of 3 is back to 0, so the nested record was reset and not merged.
  EXPECT_NE(texts[0].find(R"("owner":{"name":"anon","level":0})"), std::string::npos) << texts[0];
}

}  // namespace
