/*
 * Pins down how the list and map helpers compare, filter, page and encode loosely typed JSON
 * values. Inputs are written as JSON text and parsed by J, JL or JM, and S turns results back into
 * text, so one string comparison covers a whole structure with its order and number kinds. Typed
 * vectors go through free functions such as ArrayUnique, loose lists through objects such as
 * Array. Helpers that edit in place return their argument, which is checked by address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "utils/array.h"

using utils::List;
using utils::Map;
using utils::Value;
using Strings = std::vector<std::string>;

namespace {

Value J(std::string_view text) { return boost::json::parse(text); }
// Throws if the text is not an array, so a mistyped case fails its test instead of passing as an
// empty list.
List JL(std::string_view text) { return J(text).as_array(); }
Map JM(std::string_view text) { return J(text).as_object(); }
// Boost.JSON writes doubles with an exponent, 0.5 as 5E-1 and 1.0 as 1E0, so expected texts can
// tell 1.0 from the integer 1.
std::string S(const Value& v) { return boost::json::serialize(v); }

}  // namespace

TEST(Collections, InArrayComparesKindsAndValues) {
  struct Case {
    Value value;
    std::string list;
    bool want;
  };
  // Nested values are compared in depth and array order counts. A list is found only as a whole
  // element, so [1] is not in [[1,2]].
  const Case cases[] = {
      {"a", "[]", false},
      {"a", R"(["b","a","a"])", true},
      {1, R"(["1"])", false},          // text is not a number
      {1, "[1.0]", false},             // float is not an integer
      {1.5, "[1, 1.5]", true},
      {nullptr, "[0, null]", true},
      {J(R"({"a":[1,2]})"), R"([{"a":[1,2]}])", true},
      {J(R"({"a":[1,2]})"), R"([{"a":[2,1]}])", false},
      {J("[1]"), "[[1,2]]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::In.Array(c.value, JL(c.list)), c.want) << S(c.value) << " in " << c.list;

  // Typed lists compare by their own type.
  EXPECT_TRUE(utils::InArray("x", Strings{"a", "x"}));
  EXPECT_FALSE(utils::InArray(std::string("x"), Strings{}));
  EXPECT_TRUE(utils::InArray(int64_t{7}, std::vector<int64_t>{1, 7}));
  // Boost.JSON stores large integers as uint64; they are still the same integer.
  EXPECT_TRUE(utils::SameValue(Value(uint64_t{5}), Value(int64_t{5})));
  // Both sides hold the same 64 bits, but the unsigned one is 2^64 - 1, so comparing bits alone
  // would be wrong.
  EXPECT_FALSE(utils::SameValue(Value(int64_t{-1}), Value(uint64_t(-1))));
}

TEST(Collections, ListFamily) {
  struct Case {
    const char* name;
    List got;
    std::string want;
  };
  // Kind is part of identity: 1, "1" and 1.0 are three different values to Unique and Diff. Diff
  // and Intersect follow the order of the first list and keep its repeats.
  const Case cases[] = {
      {"empty drops empties", utils::Array.Empty(JL(R"([0, "", "a", null, false, [], {}, 1, 0.5])")),
       R"(["a",1,5E-1])"},
      {"unique keeps first", utils::Array.Unique(JL(R"([1, "1", 1, 1.0, "a", "a", true, 1.0])")),
       R"([1,"1",1E0,"a",true])"},
      {"diff keeps repeats", utils::Array.Diff(JL("[1,2,2,3,4]"), JL("[3,1]")), "[2,2,4]"},
      {"intersect keeps order", utils::Array.Intersect(JL("[4,3,3,1]"), JL("[1,3]")), "[3,3,1]"},
      {"diff by kind", utils::Array.Diff(JL(R"([1,"1"])"), JL(R"(["1"])")), "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.got), c.want) << c.name;

  EXPECT_EQ(utils::ArrayEmpty(Strings{"", "a", "", "b"}), (Strings{"a", "b"}));
  EXPECT_EQ(utils::ArrayUnique(std::vector<int64_t>{3, 1, 3, 2, 1}), (std::vector<int64_t>{3, 1, 2}));
}

TEST(Collections, ReverseWorksInPlace) {
  for (std::string in : {"[]", "[1]", "[1,2]", "[1,2,3]"}) {
    List l = JL(in);
    // Taken before the call, because Reverse changes l itself.
    List want(l.rbegin(), l.rend());
    List& out = utils::Array.Reverse(l);
    EXPECT_EQ(&out, &l);
    EXPECT_EQ(S(l), S(want)) << in;
  }
}

TEST(Collections, FilterAndRemove) {
  struct FilterCase {
    Strings in, want;
  };
  // Empty texts are dropped, and so is a text equal to the input just before it. That is not full
  // deduplication: in the first row the last "a" follows "b" and stays.
  const FilterCase filters[] = {
      {{"a", "a", "", "b", "a"}, {"a", "b", "a"}},
      {{"a", "", "a"}, {"a", "a"}},  // compared with the previous input, the empty text included
      {{}, {}},
      {{"", ""}, {}},
  };
  for (const auto& c : filters) EXPECT_EQ(utils::Array.Filter(c.in), c.want);

  struct RemoveCase {
    Strings in, args, want;
  };
  // Each element is trimmed for the comparison only, so " x " matches "x". An argument such as "
  // x" can match nothing, since no trimmed element starts with a space.
  const RemoveCase removes[] = {
      {{"a", "x", "x", "b", " x "}, {"x"}, {"a", "b"}},
      {{"a", "x", "x", "b", " x "}, {"x", "y"}, {"a", "b"}},
      {{" a", "b"}, {"c"}, {" a", "b"}},  // kept elements stay untrimmed
      {{"x"}, {" x"}, {"x"}},             // the value itself is not trimmed
      {{"\u3000x\t"}, {"x"}, {}},         // Unicode white space is trimmed too
  };
  for (const auto& c : removes) {
    Strings list = c.in;
    Strings& out = utils::Array.Remove(list, c.args);
    EXPECT_EQ(&out, &list);
    EXPECT_EQ(list, c.want);
  }
}

TEST(Collections, Paging) {
  List rows;
  for (int i = 1; i <= 25; ++i) rows.emplace_back(i);
  struct Case {
    int64_t page, limit, code, count;
    std::string data;
  };
  // code is the number of pages, rounded up: 25 rows at 10 per page give 3. A page below 1 means
  // the first, a page past the end is empty, and a limit of 0 or less gives no pages. With
  // INT64_MAX, a plain (page - 1) * limit or count + limit - 1 would overflow.
  const Case cases[] = {
      {1, 10, 3, 25, "[1,2,3,4,5,6,7,8,9,10]"},
      {3, 10, 3, 25, "[21,22,23,24,25]"},
      {4, 10, 3, 25, "[]"},
      {0, 10, 3, 25, "[1,2,3,4,5,6,7,8,9,10]"},
      {-7, 10, 3, 25, "[1,2,3,4,5,6,7,8,9,10]"},
      {1, 0, 0, 25, "[]"},
      {1, -1, 0, 25, "[]"},
      {5, 5, 5, 25, "[21,22,23,24,25]"},
      {1, 100, 1, 25, ""},  // whole list
      {INT64_MAX, INT64_MAX, 1, 25, "[]"},
      {1, INT64_MAX, 1, 25, ""},
  };
  for (const auto& c : cases) {
    auto r = utils::Array.Paging(rows, c.page, c.limit);
    EXPECT_EQ(r.code, c.code) << c.page << "/" << c.limit;
    EXPECT_EQ(r.count, c.count);
    // An empty data text in a row stands for the whole list; an empty page is spelled "[]".
    EXPECT_EQ(S(r.data), c.data.empty() ? S(rows) : c.data) << c.page << "/" << c.limit;
  }
  auto none = utils::Array.Paging(List{}, 1, 10);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.data.empty());

  struct Chain {
    int Level = 0;
  };
  // Chain has no comparison and no JSON form, so this also shows that paging needs neither. Page 2
  // of three items holds just the third.
  std::vector<Chain> chain(3);
  auto typed = utils::ArrayPaging(chain, 2, 2);
  EXPECT_EQ(typed.code, 2);
  EXPECT_EQ(typed.data.size(), 1u);
}

TEST(Collections, MapFields) {
  Map data = JM(R"({"a":1,"b":"x","c":""})");
  // A requested key that is missing comes back as null, while WithoutField ignores keys it cannot
  // find.
  EXPECT_EQ(S(utils::Maps.WithField(data, {"a", "d"})), R"({"a":1,"d":null})");
  EXPECT_EQ(S(utils::Maps.WithField(data, {})), "{}");
  EXPECT_EQ(S(utils::Maps.WithoutField(data, {"a", "zz"})), R"({"b":"x","c":""})");
  // Only the top level is trimmed: [0] stays because the list itself is not empty.
  EXPECT_EQ(S(utils::Maps.Trim(JM(R"({"a":0,"b":"x","c":"","d":null,"e":[],"f":false,"g":[0]})"))),
            R"({"b":"x","g":[0]})");
  EXPECT_EQ(S(data), R"({"a":1,"b":"x","c":""})");  // arguments unchanged

  auto keys = utils::Maps.Keys(data);
  // Sorted first so that the test does not depend on the order Keys returns.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"a", "b", "c"}));
  EXPECT_EQ(utils::Maps.Values(data).size(), 3u);

  List rows = JL(R"([{"id":1,"name":"a","x":2},{"id":2}])");
  // The names are split at commas and trimmed, blanks are skipped and a repeated name counts once,
  // leaving id and name.
  EXPECT_EQ(S(utils::Array.MapWithField(rows, " id , name,,id")),
            R"([{"id":1,"name":"a"},{"id":2,"name":null}])");
  EXPECT_EQ(S(utils::Array.MapWithField(rows, "")), S(rows));
  EXPECT_EQ(S(utils::Array.MapWithField(rows, 5)), S(rows));  // a number names no field
}

TEST(Collections, MapToURL) {
  struct Case {
    std::string in, want;
  };
  // Keys come out sorted and a list repeats its key. A map inside the map becomes c[d]=2 with the
  // brackets escaped, but anything deeper is printed as one text, map[e:[1 2]]. Empty lists and
  // maps add no pair, null is written as <nil>, and doubles switch to an exponent at 1000000 but
  // not at 100000.
  const Case cases[] = {
      {R"({"b":1,"a":["x","y"],"c":{"d":2}})", "a=x&a=y&b=1&c%5Bd%5D=2"},
      {"{}", ""},
      {R"({"q":"a b&c=d/é"})", "q=a+b%26c%3Dd%2F%C3%A9"},
      {R"({"f":1000000.0,"g":100000.0,"h":0.00001,"i":0.5,"t":true,"n":null})",
       "f=1e%2B06&g=100000&h=1e-05&i=0.5&n=%3Cnil%3E&t=true"},
      {R"({"l":[],"m":{}})", ""},
      {R"({"c":{"d":{"e":[1,2]}}})", "c%5Bd%5D=map%5Be%3A%5B1+2%5D%5D"},
      {R"({"k":[1,[2,3],"~-_."]})", "k=1&k=%5B2+3%5D&k=~-_."},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Maps.ToURL(JM(c.in)), c.want) << c.in;
}
