/*
 * Pins down how loosely typed values are classified and converted. TypeOf names a kind and says
 * whether the value is empty, and the Is.Empty and Default checks cover the same idea of
 * emptiness. The cast functions turn a Value into a number, text, list or map, and give zero or an
 * empty result instead of an error when the input does not fit. The Unity tests cover pulling ids,
 * numbers and keys out of text or lists, and joining them again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/loose.h"

using utils::List;
using utils::Map;
using utils::Value;
namespace cast = utils::cast;

namespace {

// Stands for a type with no special handling: it is reported as struct and not empty, although X
// is 0.
struct Point {
  int X = 0;
};

List L(std::initializer_list<Value> v) {
  List l;
  for (const auto& x : v) l.push_back(x);
  return l;
}

}  // namespace

TEST(LooseKind, TypeOfTable) {
  struct Case {
    utils::KindInfo got;
    std::string_view kind;
    bool empty;
  };
  std::vector<int> none;
  std::map<std::string, int> emptyMap;
  int* nullRef = nullptr;
  Point p;
  Point* ref = &p;
  // With two arguments, a null leaves the kind to the other one and the pair counts as empty.
  // Kinds follow the C++ type and not its width: 0L is int but 0LL is int64. Some zeros do not
  // count as empty, namely those of unsigned char and seconds. A pointer is judged by being null,
  // not by what it points to.
  const Case cases[] = {
      {utils::TypeOf(nullptr), "string", true},
      {utils::TypeOf(nullptr, 5), "int", true},
      {utils::TypeOf(5, nullptr), "int", true},
      {utils::TypeOf(0L), "int", true},
      {utils::TypeOf(0LL), "int64", true},
      {utils::TypeOf(7LL), "int64", false},
      {utils::TypeOf(-0.0), "float", true},
      {utils::TypeOf(std::numeric_limits<double>::quiet_NaN()), "float", false},
      {utils::TypeOf(std::string()), "string", true},
      {utils::TypeOf("x"), "string", false},
      {utils::TypeOf(false), "bool", true},
      {utils::TypeOf(static_cast<unsigned char>(0)), "bool", false},
      {utils::TypeOf(none), "slice", true},
      {utils::TypeOf(emptyMap), "map", true},
      {utils::TypeOf(nullRef), "ptr", true},
      {utils::TypeOf(ref), "ptr", false},
      {utils::TypeOf(p), "struct", false},
      {utils::TypeOf(std::chrono::seconds(0)), "int64", false},
      {utils::TypeOf(Value()), "string", true},
      {utils::TypeOf(Value(L({1, Map{{"a", 1}}}))), "2d slice", false},
      {utils::TypeOf(Value(List())), "slice", true},
      {utils::TypeOf(Value(Map())), "map", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got.kind, cases[i].kind) << "case " << i;
    EXPECT_EQ(cases[i].got.empty, cases[i].empty) << "case " << i;
  }
}

TEST(LooseKind, OtherKindsAreEmptyAndReported) {
  // Capturing has to start before the calls, since each kind that is not recognised prints one
  // line; three calls make three lines.
  testing::internal::CaptureStdout();
  auto a = utils::TypeOf(static_cast<short>(3));
  auto b = utils::TypeOf(static_cast<uint16_t>(3));
  auto c = utils::TypeOf(1.5f);
  std::string out = testing::internal::GetCapturedStdout();
  for (auto k : {a, b, c}) {
    EXPECT_EQ(k.kind, "other");
    EXPECT_TRUE(k.empty);
  }
  EXPECT_EQ(out, "奇怪的数据类型\n奇怪的数据类型\n奇怪的数据类型\n");
}

TEST(LooseKind, EmptyAndDefault) {
  // One non-empty argument is enough for false, and a call without arguments counts as empty.
  EXPECT_FALSE(utils::Is.Empty(std::string("a"), std::string()));
  EXPECT_TRUE(utils::Is.Empty(std::string(), 0));
  EXPECT_TRUE(utils::Is.Empty());
  EXPECT_EQ(utils::Default<int64_t>(0, 604800), 604800);
  EXPECT_EQ(utils::Default<int64_t>(5, 604800), 5);
  // An explicit false counts as empty and gives way to the fallback, so Default cannot express a
  // deliberate false, 0 or empty string.
  EXPECT_TRUE(utils::Default(false, true));
  EXPECT_EQ(utils::Default(std::string()), "");
  EXPECT_EQ(utils::Default(std::string(), std::string("zh-CN")), "zh-CN");
  EXPECT_EQ(utils::Ternary(true, 1, 2), 1);
  EXPECT_EQ(utils::Get.Type(Value(Map{{"a", 1}})), "map");
}

TEST(LooseCast, ToInt64) {
  // Text must be a number as a whole, so "12abc" gives 0, and a fraction is cut towards zero. A
  // leading 0 means octal: "017" is 8 + 7 = 15, while "09" is no octal number and gives 0. An
  // underscore may stand singly between digits or after a prefix. Text that is out of range gives
  // 0, but a double that is too large stops at INT64_MAX.
  const std::pair<Value, int64_t> cases[] = {
      {Value(), 0},
      {Value(""), 0},
      {Value("12"), 12},
      {Value("12.7"), 12},
      {Value(".5"), 0},
      {Value("-3.9"), -3},
      {Value("0x1F"), 31},
      {Value("0o17"), 15},
      {Value("017"), 15},
      {Value("0b101"), 5},
      {Value("1_000"), 1000},
      {Value("0x_1F"), 31},
      {Value("1__0"), 0},
      {Value("_1"), 0},
      {Value("09"), 0},
      {Value("abc"), 0},
      {Value("12abc"), 0},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("9223372036854775808"), 0},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value(std::string(5000, '9')), 0},
      {Value("+"), 0},
      {Value("-"), 0},
      {Value(true), 1},
      {Value(7.9), 7},
      {Value(-7.9), -7},
      {Value(1e300), INT64_MAX},
      {Value(std::numeric_limits<double>::quiet_NaN()), 0},
      {Value(Map{{"a", 1}}), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cast::Int64(in), want) << utils::cast::String(in);
}

TEST(LooseCast, ToTextFloatBool) {
  // Large numbers are written in full, without an exponent; Sprintf's %v would give 1e+21.
  EXPECT_EQ(cast::String(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(cast::String(Value(0.5)), "0.5");
  EXPECT_EQ(cast::String(Value(3.0)), "3");
  EXPECT_EQ(cast::String(Value(true)), "true");
  EXPECT_EQ(cast::String(Value(-12)), "-12");
  EXPECT_EQ(cast::String(Value(L({1}))), "");
  EXPECT_EQ(cast::String(Value(Map())), "");

  EXPECT_DOUBLE_EQ(cast::Float(Value("1.5")), 1.5);
  EXPECT_DOUBLE_EQ(cast::Float(Value("+2e3")), 2000);
  // Text beyond the range of a double gives 0, not infinity.
  EXPECT_DOUBLE_EQ(cast::Float(Value("1e999")), 0);
  EXPECT_DOUBLE_EQ(cast::Float(Value("x")), 0);
  EXPECT_DOUBLE_EQ(cast::Float(Value(false)), 0);

  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(cast::Bool(Value(t))) << t;
  // Words outside the accepted spellings, such as yes, are false and not an error.
  for (auto f : {"0", "f", "F", "FALSE", "false", "False", "yes", ""}) EXPECT_FALSE(cast::Bool(Value(f))) << f;
  EXPECT_TRUE(cast::Bool(Value(-2)));
  EXPECT_FALSE(cast::Bool(Value(0.0)));
}

TEST(LooseCast, ListsAndMaps) {
  EXPECT_EQ(cast::Strings(Value(" a  b\tc ")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cast::Strings(Value(L({1, "x", true}))), (std::vector<std::string>{"1", "x", "true"}));
  // One element that cannot become text empties the whole result, so the 1 is lost too.
  EXPECT_TRUE(cast::Strings(Value(L({1, Map()}))).empty());
  EXPECT_EQ(cast::Strings(Value(42)), (std::vector<std::string>{"42"}));
  EXPECT_TRUE(cast::Strings(Value(Map{{"a", 1}})).empty());
  EXPECT_EQ(cast::Slice(Value(L({1, 2}))).size(), 2u);
  // Slice does not split text; Strings does, at white space.
  EXPECT_TRUE(cast::Slice(Value("1,2")).empty());
  EXPECT_EQ(cast::ToMap(Value(R"({"a":1})")).at("a"), Value(1));
  EXPECT_TRUE(cast::ToMap(Value("[1]")).empty());
  EXPECT_TRUE(cast::ToMap(Value("{")).empty());
}

TEST(LoosePatterns, EmailPhoneMac) {
  EXPECT_TRUE(utils::Is.Phone(Value("13800138000")));
  EXPECT_TRUE(utils::Is.Phone(Value(13800138000LL)));
  // The second digit matters: 12 at the start is refused where 13 is accepted.
  EXPECT_FALSE(utils::Is.Phone(Value("12800138000")));
  EXPECT_FALSE(utils::Is.Phone(Value("138001380001")));
  EXPECT_FALSE(utils::Is.Phone(Value()));
  // An address is searched for anywhere in the text, while a phone number must fill it: one digit
  // too many fails.
  EXPECT_TRUE(utils::Is.Email(Value("write to me: ab.c+d@mail.example.com please")));
  EXPECT_FALSE(utils::Is.Email(Value("a@b.example.c")));
  EXPECT_FALSE(utils::Is.Email(Value("a@x.com")));  // one-character label before the last dot
  EXPECT_TRUE(utils::Is.MacAddr(Value("aa:BB:cc:00:11:22")));
  EXPECT_FALSE(utils::Is.MacAddr(Value("aa-bb-cc-00-11-22")));
  EXPECT_TRUE(utils::Is.Map(Value(Map())));
  EXPECT_TRUE(utils::Is.Map(std::map<int, int>()));
  EXPECT_FALSE(utils::Is.Map(Value(L({}))));
}

TEST(LooseUnity, IdsKeysNumbers) {
  // Ids are the runs of digits in a text, without zeros and repeats, so x3 yields 3.
  EXPECT_EQ(utils::Unity.Ids(Value("1,2,2,0,x3")), L({1, 2, 3}));
  EXPECT_EQ(utils::Unity.Ids(Value("010")), L({8}));
  EXPECT_EQ(utils::Unity.Ids(Value(L({"5", "a"}))), L({5}));
  // The minus sign is not part of a run of digits, so -5 comes out as 5.
  EXPECT_EQ(utils::Unity.Ids(Value(-5)), L({5}));
  EXPECT_EQ(utils::Unity.Ids(Value("3.25")), L({3, 25}));
  EXPECT_EQ(utils::Unity.Ids(Value(L({Map{{"a", 1}}}))), List());
  // Repeats are dropped across all the values given. A list element is converted as a whole, so
  // "7.9" gives 7, while a plain text such as "3.25" above splits into 3 and 25.
  EXPECT_EQ(utils::Unity.Ids({Value("1|2"), Value(L({"2", "7.9"})), Value(true)}), L({1, 2, 7}));

  // Unlike Ids, Int keeps zero and the sign; the dot still separates, so 1.5 becomes 1 and 5.
  EXPECT_EQ(utils::Unity.Int(Value("0,-1,1.5")), (std::vector<int64_t>{0, -1, 1, 5}));
  EXPECT_EQ(utils::Unity.Float(Value("1.5,2")), (std::vector<double>{1.5, 2}));
  EXPECT_EQ(utils::Unity.Float(Value("2,2,-0.5")), (std::vector<double>{2, -0.5}));

  EXPECT_EQ(utils::Unity.Keys(Value("a, b,,a")), L({"a", "b"}));
  // Repeats are compared before the spaces are trimmed: " a" and "a" differ, so both stay and look
  // alike afterwards.
  EXPECT_EQ(utils::Unity.Keys(Value(" a,a")), L({"a", "a"}));
  // The pattern describes the pieces to keep, not the separator between them.
  EXPECT_EQ(utils::Unity.Keys(Value("x|y"), "[^|]+"), L({"x", "y"}));
  EXPECT_EQ(utils::Unity.Keys(Value(12)), List());
  EXPECT_EQ(utils::Unity.Keys(Value(L({"p", "q", "p"}))), L({"p", "q"}));
}

TEST(LooseUnity, Join) {
  Value v(L({"a", "", "a", "b"}));
  // The separator also stands at both ends. The flag drops empty and repeated items; without it
  // the empty item shows up as two separators in a row.
  EXPECT_EQ(utils::Unity.Join(v, true, "|"), "|a|b|");
  EXPECT_EQ(utils::Unity.Join(v, false, "|"), "|a||a|b|");
  // An empty list gives an empty text and not a pair of bare separators.
  EXPECT_EQ(utils::Unity.Join(Value(List()), true, "|"), "");
  EXPECT_EQ(utils::Unity.Join(Value(L({1, 2})), true, "|"), "|1|2|");
  // Text is split at white space first, and the separator is a comma when none is given.
  EXPECT_EQ(utils::Unity.Join(Value("x y"), true), ",x,y,");
}
