/*
 * Pins the exact output of the text helpers: case conversion, masking, version order, durations,
 * value formatting and caller lookup. Most tests run a table of inputs through one helper and
 * compare the result with literal text, so a change of format shows up as a failing row. The
 * checks in those loops use EXPECT and print the input, so one bad row does not hide the next.
 * Several tables hold their input as Value because the helpers take numbers as well as strings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>

#include "utils/mime.h"
#include "utils/text.h"

using utils::Map;
using utils::Value;

TEST(Text, Cases) {
  struct Case {
    Value in;
    std::string snake, kebab, camel;
  };
  // Snake and kebab split where a lower-case ASCII letter meets a capital: "userID" gives
  // "user_id", while "IOError" has no such place and becomes "ioerror". Spaces turn into the
  // separator one for one, and kebab leaves an existing underscore alone. Camel keeps the "ID" of
  // "userID" but turns "user_ID" into "userId".
  const Case cases[] = {
      {"userName", "user_name", "user-name", "userName"},
      {"userID", "user_id", "user-id", "userID"},
      {"IOError", "ioerror", "ioerror", "iOError"},
      {"aBcD", "a_bc_d", "a-bc-d", "aBcD"},
      {"user name", "user_name", "user-name", "userName"},
      {"  ", "__", "--", ""},
      {"zhCn", "zh_cn", "zh-cn", "zhCn"},
      {"user_name", "user_name", "user_name", "userName"},
      {"user_ID", "user_id", "user_id", "userId"},
      {"_user", "_user", "_user", "user"},
      {"UserName_first", "user_name_first", "user-name_first", "userNameFirst"},
      {"a1B", "a1b", "a1b", "a1B"},            // a digit is no boundary
      {"ÉtéÀ_ñandú", "étéà_ñandú", "étéà_ñandú", "étéÀÑandú"},  // Unicode case rules
      {"", "", "", ""},
      {12, "12", "12", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::Cases.Snake(c.in), c.snake) << c.in;
    EXPECT_EQ(utils::Cases.Kebab(c.in), c.kebab) << c.in;
    EXPECT_EQ(utils::Cases.Camel(c.in), c.camel) << c.in;
    // The repeat catches an answer that depends on an earlier call with the same input.
    EXPECT_EQ(utils::Cases.Camel(c.in), c.camel) << c.in << " (asked again)";
  }
  // A separate instance, because setting the flag on the shared utils::Cases would change the
  // results of other callers in the process.
  utils::CasesClass upper;
  upper.Params.IsUpper = true;
  EXPECT_EQ(upper.Camel("user_name"), "UserName");
  EXPECT_EQ(upper.Camel("uSER name_ID"), "UserNameId");
  EXPECT_EQ(upper.Snake("userName x"), "USER_NAME_X");
  EXPECT_EQ(upper.Kebab("zhCn"), "ZH-CN");
}

TEST(Text, AsciiToString) {
  // Keys come out sorted although "b" is written first. Passing true leaves out "c" and also "e",
  // since a nested object has empty text here; false keeps both as "c=" and "e=".
  Map m = boost::json::parse(R"({"b":2,"a":1,"c":"","d":true,"e":{"x":1},"f":1.5})").as_object();
  EXPECT_EQ(utils::Ascii.ToString(m, true), "a=1&b=2&d=true&f=1.5");
  EXPECT_EQ(utils::Ascii.ToString(m, false), "a=1&b=2&c=&d=true&e=&f=1.5");
  // An empty key is dropped even when empty values are kept.
  EXPECT_EQ(utils::Ascii.ToString(Map{{"", 1}}, false), "");
  EXPECT_EQ(utils::Ascii.ToString(Map{}, false), "");
}

TEST(Text, Mask) {
  struct Case {
    std::string in, want;
  };
  // The first three digits stay. With eight or more the last four stay too, but the rows of five
  // and seven keep just the last one; four or fewer are unchanged. The masked text is as long as
  // the input.
  const Case phones[] = {
      {"13812345678", "138****5678"}, {"12345678", "123*5678"}, {"1234567", "123***7"},
      {"12345", "123*5"},             {"1234", "1234"},         {"123", "123"},
      {"", ""},
  };
  for (const auto& c : phones) EXPECT_EQ(utils::Mask.Phone(c.in), c.want) << c.in;
  // Four stars are written whatever the length of the name, so "abcd" grows to "abc****d". Names
  // of up to three characters and texts with two "@" come back unchanged.
  const Case emails[] = {
      {"abcdef@example.com", "abc****f@example.com"},
      {"abcd@example.com", "abc****d@example.com"},
      {"abc@example.com", "abc@example.com"},
      {"a.b-c@mail.example.cn", "a.b****c@mail.example.cn"},
      {"a@b@example.com", "a@b@example.com"},
      {"abcdef@localhost", "abcdef@localhost"},  // no dot in the domain: no address
      {"", ""},
  };
  for (const auto& c : emails) EXPECT_EQ(utils::Mask.Email(c.in), c.want) << c.in;
}

TEST(Text, IdentifyEmailOrPhone) {
  struct Case {
    std::string in, mode, err;
  };
  // Spaces around an address are ignored, but one inside it is an error, and the ideographic space
  // U+3000 counts as a space. An "@" selects the email message over the phone one. Eleven digits
  // are not enough for a phone: "128..." is refused.
  const Case cases[] = {
      {"13812345678", "phone", ""},
      {"138 1234 5678", "", "手机号不能包含空格"},
      {"1381234\u30005678", "", "手机号不能包含空格"},
      {"user@example.com", "email", ""},
      {" user@example.com ", "email", ""},
      {"user @example.com", "", "邮箱不能在 @ 符号前后包含空格"},
      {"user@ example.com", "", "邮箱不能在 @ 符号前后包含空格"},
      {"user\u3000@example.com", "", "邮箱不能在 @ 符号前后包含空格"},
      {"hello", "", "既不是有效的邮箱也不是手机号"},
      {"12812345678", "", "既不是有效的邮箱也不是手机号"},
      {"", "", "既不是有效的邮箱也不是手机号"},
  };
  for (const auto& c : cases) {
    auto r = utils::Identify.EmailOrPhone(c.in);
    EXPECT_EQ(r.mode, c.mode) << c.in;
    EXPECT_EQ(r.err.message(), c.err) << c.in;
  }
}

TEST(Text, VersionCompare) {
  struct Case {
    Value v1, v2;
    int want;
  };
  // The result is 1 when the second version is newer and -1 when the first is. Groups compare as
  // numbers, so 10 beats 2, and absent groups count as zero. The 23-digit group is capped at
  // 9223372036854775807: equal to that number, yet still above the one ending in 806.
  const Case cases[] = {
      {"1.2", "1.10", 1},
      {"2.0", "1.9.9", -1},
      {"1.0", "1.0.0", 0},
      {"", "0.0", 0},
      {"v1.2.3", "1-2-3", 0},
      {"1.2.3", "1.2.4", 1},
      {"1.2.3.1", "1.2.3", -1},
      {"99999999999999999999999", "9223372036854775807", 0},  // oversized groups saturate
      {"99999999999999999999999", "9223372036854775806", -1},
      {1, "1.0", 0},
      {2.5, "2.4", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::Version.Compare(c.v1, c.v2), c.want) << c.v1 << " vs " << c.v2;
}

TEST(Text, FormatSeconds) {
  struct Case {
    Value in;
    std::string want;
  };
  // Units that are zero are left out, and seconds get two digits only after a larger unit. For
  // example 90061 = 86400 + 3600 + 60 + 1 gives "1天1小时1分钟01秒". Text that is not a number counts as
  // 0.
  const Case cases[] = {
      {0, "0秒"},           {59, "59秒"},        {-5, "-5秒"},
      {60, "1分钟"},        {65, "1分钟05秒"},   {70, "1分钟10秒"},
      {3599, "59分钟59秒"}, {3600, "1小时"},     {3605, "1小时05秒"},
      {3660, "1小时1分钟"}, {86399, "23小时59分钟59秒"},
      {86400, "1天"},       {90061, "1天1小时1分钟01秒"},
      {86460, "1天1分钟"},  {"120", "2分钟"},    {"abc", "0秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Date.FormatSeconds(c.in), c.want) << c.in;
}

TEST(Text, MimeType) {
  struct Case {
    Value in;
    std::string want;
  };
  // One leading dot is accepted and case is ignored; "..png" still has a dot after that and finds
  // nothing.
  const Case cases[] = {
      {".PNG", "image/png"}, {"png", "image/png"}, {"webp", ""},      {"", ""},
      {"..png", ""},         {"JPEG", "image/jpeg"}, {"md", "text/markdown"},
      {7, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Mime.Type(c.in), c.want) << c.in;
  // Adding or removing a table entry means changing this count as well.
  EXPECT_EQ(utils::MimeMap.size(), 29u);
  for (const auto& [ext, type] : utils::MimeMap) {
    EXPECT_EQ(utils::ToLower(ext), ext);
    EXPECT_FALSE(type.empty());
  }
}

TEST(Text, Replace) {
  // The empty key must be skipped, as an empty text matches at every position. The number 5 is
  // inserted as its text.
  Map params{{"{{localhost}}", "http://a.test"}, {"{{oss}}", 5}, {"", "x"}};
  EXPECT_EQ(utils::Replace("{{localhost}}/a.png {{localhost}} {{oss}}", params),
            "http://a.test/a.png http://a.test 5");
  EXPECT_EQ(utils::Replace("plain", params), "plain");
  EXPECT_EQ(utils::Replace(nullptr, params), "");
  EXPECT_EQ(utils::Replace(12, Map{{"1", "one"}}), "one2");
}

TEST(Text, FormatV) {
  struct Case {
    std::string json, want;
  };
  // Doubles switch to an exponent from 1e6 up and below 0.0001. Object keys are sorted, and the
  // largest unsigned 64-bit integer keeps all its digits, which a double could not hold.
  const Case cases[] = {
      {"1000000.0", "1e+06"}, {"100000.0", "100000"}, {"0.00001", "1e-05"}, {"0.0001", "0.0001"},
      {"123456789.0", "1.23456789e+08"}, {"-2.5", "-2.5"}, {"0.0", "0"}, {"1e300", "1e+300"},
      {"null", "<nil>"}, {"[1,\"a b\",null]", "[1 a b <nil>]"}, {R"({"b":1,"a":[true]})", "map[a:[true] b:1]"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::FormatV(boost::json::parse(c.json)), c.want) << c.json;
  // Built directly, because JSON has no way to write infinity.
  EXPECT_EQ(utils::FormatV(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(utils::TrimSpace("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(utils::TrimSpace("   "), "");
  EXPECT_EQ(utils::TrimSpace("\xff a \xfe"), "\xff a \xfe");  // invalid bytes are content
  EXPECT_EQ(utils::ToLower("ÀB\xffÇ"), "àb\xffç");
  // "ß" has no single-character capital in the simple Unicode case mapping, so it stays.
  EXPECT_EQ(utils::ToUpper("straße ω"), "STRAßE Ω");
}

namespace {

// A helper that reports where it was called from, the way the error logs do.
utils::Caller WhereCalled(std::source_location where = std::source_location::current()) {
  // Pass `where` on: without it GetCaller would fall back to its own default and report this line.
  return utils::GetCaller(where);
}

}  // namespace

TEST(Text, GetCaller) {
  // The call must stay on the very next line, or the expected number is wrong.
  int line = __LINE__ + 1;
  auto c = WhereCalled();
  EXPECT_EQ(c.line, line);
  EXPECT_NE(c.fileName.find("text_test.cpp"), std::string::npos);
  // The test macro builds a class name from suite and test name, and that name appears in the
  // function's signature.
  EXPECT_NE(c.funcName.find("Text_GetCaller"), std::string::npos) << c.funcName;

  auto self = utils::GetCaller();
  EXPECT_EQ(self.line, __LINE__ - 1);
}

TEST(DurationText, GoForms) {
  // Below one second a single unit is used and trailing zeros of the fraction go: 12300 ns is
  // "12.3µs". From one second on, units below the largest are written even when zero, as in
  // "1h0m0s". The minimum int64_t has no positive counterpart in that type, so its sign cannot be
  // removed by plain negation.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1001, "1.001µs"},
      {12300, "12.3µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1000000001, "1.000000001s"},
      {60000000000, "1m0s"},
      {61500000000, "1m1.5s"},
      {3600000000000, "1h0m0s"},
      {3723004005006, "1h2m3.004005006s"},
      {-3723004005006, "-1h2m3.004005006s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(utils::DurationText(std::chrono::nanoseconds(ns)), want) << ns;
}
