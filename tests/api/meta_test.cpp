// The request meta on plain values: page sizes, the manager rule, the response-cache key.
#include <gtest/gtest.h>

#include "api/meta.h"
#include "utils/hash.h"

namespace {

// Sets only the two paging fields that matter here; the rest of the setting keeps its defaults.
model::ConfigSystemSafetyApiJson Paging(bool enable, int64_t limit) {
  model::ConfigSystemSafetyApiJson s;
  s.Paging.Enable = enable;
  s.Paging.Limit = limit;
  return s;
}

TEST(Meta, PageSizeTable) {
  // The cap comes before the fallback. 500 is cut to 200, but 30 under a setting of 0 is cut to 0
  // and then, like any size below 1, becomes 10. With paging off the cap is skipped while the
  // fallback still holds, so -3 gives 10.
  struct Case {
    const char* name;
    utils::Value limit;  // null: absent
    bool enable;
    int64_t setting;
    int64_t want;
  } cases[] = {
      {"absent", nullptr, true, 200, 10},
      {"text 50", "50", true, 200, 50},
      {"number 50", 50, true, 200, 50},
      {"capped", "500", true, 200, 200},
      {"capped number", 1000, true, 200, 200},
      {"paging off", "500", false, 200, 500},
      {"zero", "0", true, 200, 10},
      {"negative", "-5", true, 200, 10},
      {"not a number", "abc", true, 200, 10},
      {"negative, paging off", -3, false, 200, 10},
      {"no setting row", "30", false, 0, 30},
      {"setting 0 caps to 0, then 10", "30", true, 0, 10},
  };
  for (const auto& c : cases) {
    utils::Map params;
    // A null leaves the key out altogether, so the "absent" row tests a missing parameter and not
    // one that is present with a null value.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    EXPECT_EQ(api::PageSize(&params, Paging(c.enable, c.setting)), c.want) << c.name;
  }
  EXPECT_EQ(api::PageSize(nullptr, Paging(true, 200)), 10);
}

TEST(Meta, ManagerRuleIsTheFirstExactMatch) {
  model::UsersAuth scanned;
  // The first and third entries share method and path but differ in the manager flag, so the
  // result shows which of them was picked.
  scanned.Apis = {{1, "GET", "/api/article/find", "default", true},
                  {2, "GET", "/api/article/take", "default", false},
                  {3, "GET", "/api/article/find", "default", false}};
  model::UsersAuth indexed = scanned;
  indexed.IndexRoutes();
  // The same checks run with and without the index, because FindRule must give the same answer
  // either way.
  for (const auto* rights : {&scanned, &indexed}) {
    SCOPED_TRACE(rights->ByRoute.empty() ? "scanned" : "indexed");
    auto* r = api::FindRule(*rights, "GET", "/api/article/find");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->IsManage);
    EXPECT_FALSE(api::FindRule(*rights, "GET", "/api/article/take")->IsManage);
    // exact: method case, path case, trailing slash and query all count
    EXPECT_EQ(api::FindRule(*rights, "get", "/api/article/find"), nullptr);
    EXPECT_EQ(api::FindRule(*rights, "GET", "/api/Article/find"), nullptr);
    EXPECT_EQ(api::FindRule(*rights, "GET", "/api/article/find/"), nullptr);
    EXPECT_EQ(api::FindRule(*rights, "POST", "/api/article/find"), nullptr);
    EXPECT_EQ(api::FindRule(*rights, "GET", "/api/article/fin"), nullptr);
    EXPECT_EQ(api::FindRule(*rights, "GET", ""), nullptr);
  }
  // over many routes, methods and repeats the index finds what the scan finds
  model::UsersAuth many;
  const char* methods[] = {"GET", "POST", "DELETE"};
  // 3 and 97 have no common factor, so the first 291 entries cover every method on each of the 97
  // paths. The last nine repeat earlier pairs: entry 291 is GET /api/r0 again, like entry 0.
  for (int i = 0; i < 300; ++i)
    many.Apis.push_back({i, methods[i % 3], "/api/r" + std::to_string(i % 97), "default", i % 5 == 0});
  // The copy is indexed and the original is not, so the plain scan stays available as the
  // reference.
  model::UsersAuth many_indexed = many;
  many_indexed.IndexRoutes();
  // Going up to 110 adds r97 to r109, which no rule has, so misses are compared as well as hits.
  for (int i = 0; i < 110; ++i)
    for (const char* m : methods) {
      std::string path = "/api/r" + std::to_string(i);
      const auto* want = api::FindRule(many, m, path);
      const auto* got = api::FindRule(many_indexed, m, path);
      ASSERT_EQ(got == nullptr, want == nullptr) << m << " " << path;
      if (want) EXPECT_EQ(got->Hash, want->Hash) << m << " " << path;
    }
}

TEST(Meta, CacheKeyText) {
  utils::Map page{{"page", 2}};
  // The request's method and path join the parameters, and all are sorted by name.
  EXPECT_EQ(api::CacheText(page, "GET", "/api/article/find"), "method=GET&page=2&path=/api/article/find");
  EXPECT_EQ(api::CacheKey(page, "GET", "/api/article/find"),
            "page:" + utils::Hash.Sha256(std::string("method=GET&page=2&path=/api/article/find")));
  EXPECT_EQ(api::CacheText({}, "GET", "/api/article/find"), "method=GET&path=/api/article/find");
  // numbers in shortest form, booleans as words, empty values left out
  utils::Map mixed{{"a", 2.5}, {"b", true}, {"c", ""}, {"d", nullptr}, {"e", utils::List{}}, {"f", utils::Map{}}};
  // c, d, e and f are empty in one way or another and leave no trace, so sending an empty
  // parameter gives the same key as not sending it.
  EXPECT_EQ(api::CacheText(mixed, "GET", "/p"), "a=2.5&b=true&method=GET&path=/p");
}

TEST(Meta, CacheKeyIgnoresOrderAndKeepsParametersNamedMethodAndPath) {
  utils::Map a{{"page", "1"}, {"limit", "10"}, {"title", "x"}};
  utils::Map b{{"title", "x"}, {"limit", "10"}, {"page", "1"}};
  EXPECT_EQ(api::CacheKey(a, "GET", "/api/a/find"), api::CacheKey(b, "GET", "/api/a/find"));
  // parameters named method and path are parameters (auth-rules filters by method): they
  // neither replace the request's own nor vanish, and stay in the request's map
  utils::Map c = a;
  c["method"] = "POST";
  c["path"] = "/elsewhere";
  EXPECT_NE(api::CacheKey(c, "GET", "/api/a/find"), api::CacheKey(a, "GET", "/api/a/find"));
  // Building the key must not alter the caller's map, as the handler still reads these parameters.
  EXPECT_EQ(c.at("method"), "POST");
  EXPECT_EQ(c.at("path"), "/elsewhere");
  // A parameter that collides with the request's own method gets the prefix "param:" and is sorted
  // under that longer name, so both values stay in the text.
  EXPECT_EQ(api::CacheText(utils::Map{{"method", "PUT"}}, "GET", "/p"), "method=GET&param:method=PUT&path=/p");
  EXPECT_NE(api::CacheKey(utils::Map{{"method", "PUT"}}, "GET", "/p"), api::CacheKey(utils::Map{{"method", "GET"}}, "GET", "/p"));
  // no other name reaches their place
  EXPECT_NE(api::CacheText(utils::Map{{"param:method", "PUT"}}, "GET", "/p"),
            api::CacheText(utils::Map{{"method", "PUT"}}, "GET", "/p"));
  // another path or method is another key
  EXPECT_NE(api::CacheKey(a, "GET", "/api/b/find"), api::CacheKey(a, "GET", "/api/a/find"));
  EXPECT_NE(api::CacheKey(a, "POST", "/api/a/find"), api::CacheKey(a, "GET", "/api/a/find"));
}

TEST(Meta, CacheKeyTellsListsAndMapsApart) {
  auto key = [](utils::Map m) { return api::CacheKey(m, "GET", "/api/a/find"); };
  utils::Map ids1{{"ids", utils::List{"1", "2"}}};
  utils::Map ids2{{"ids", utils::List{"3"}}};
  EXPECT_NE(key(ids1), key(ids2));
  EXPECT_NE(key(ids1), key({}));
  // Order counts within a list, unlike among the members of a map.
  EXPECT_NE(key(utils::Map{{"ids", utils::List{"1", "2"}}}), key(utils::Map{{"ids", utils::List{"2", "1"}}}));
  // maps compare by content, whatever order their members came in
  utils::Map m1{{"where", utils::Map{{"a", "1"}, {"b", utils::Map{{"x", 1}, {"y", 2}}}}}};
  utils::Map m2{{"where", utils::Map{{"b", utils::Map{{"y", 2}, {"x", 1}}}, {"a", "1"}}}};
  utils::Map m3{{"where", utils::Map{{"a", "2"}}}};
  EXPECT_EQ(key(m1), key(m2));
  EXPECT_NE(key(m1), key(m3));
  // A nested map is written as JSON with its members sorted at each level. There the text "1"
  // keeps its quotes and the number 1 has none, whereas plain top-level values are written without
  // quotes.
  EXPECT_EQ(api::CacheText(m1, "GET", "/p"), R"(method=GET&path=/p&where={"a":"1","b":{"x":1,"y":2}})");
}

TEST(Meta, AsksForCache) {
  // Only true and 1, as value or as text, ask for the cache. Other non-empty text such as "yes"
  // does not.
  struct Case {
    utils::Value v;
    bool want;
  } cases[] = {{true, true}, {"true", true}, {1, true}, {"1", true}, {false, false},
               {"false", false}, {0, false}, {"yes", false}, {nullptr, false}, {utils::List{}, false}};
  for (const auto& c : cases) EXPECT_EQ(api::AsksForCache(utils::Map{{"cache", c.v}}), c.want) << c.v;
  // Without the parameter the answer is no, so caching has to be asked for.
  EXPECT_FALSE(api::AsksForCache({}));
}

}  // namespace
