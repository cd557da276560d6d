/*
 * Pins what a record description drives: a struct lists its members in a static Describe(), and
 * the Record built there serves default filling, setting by tag, JSON in both directions and the
 * API form that leaves hidden members out. The small structs are fixtures that each bring out some
 * of these paths, and the tests compare exact output and error texts. The string writer is also
 * held against a plain byte-by-byte version of its rules, at many lengths and positions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

using utils::Map;
using utils::Value;

namespace {

// Serves as a nested record, both as a direct member and inside an optional. Only Count has a
// default, so filling an Inner leaves Bad empty.
struct Inner {
  int64_t Count = 0;
  std::string Bad;
  static const utils::Record& Describe() {
    // Built on the first call and then shared, so pointers to its fields stay valid for later
    // callers.
    static const auto r = utils::Record::Make<Inner>("Inner",
        UTILS_FIELD(Inner, Count).Default("60"),
        UTILS_FIELD(Inner, Bad));
    return r;
  }
};

// Mixes the member kinds that defaults and JSON must handle: numbers, a duration, a list,
// optionals, nested records and a free Value. The key "-" keeps the member Hidden out of JSON
// altogether, unlike the Hidden() mark, which matters only for API output.
struct Settings {
  int64_t Port = 0;
  bool On = false;
  double Rate = 0;
  std::string Name;
  std::chrono::nanoseconds Wait{0};
  std::vector<std::string> Keys;
  std::optional<int64_t> Limit;
  uint32_t Flags = 0;
  Inner Child;
  std::optional<Inner> Extra;
  Value Any;
  std::string Hidden;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Settings>("Settings",
        UTILS_FIELD(Settings, Port).Default("2000"),
        UTILS_FIELD(Settings, On).Default("true"),
        UTILS_FIELD(Settings, Rate).Json("rate,omitempty").Default("0.5"),
        UTILS_FIELD(Settings, Name).Json("name,omitempty"),
        UTILS_FIELD(Settings, Wait).Default("1h30m"),
        UTILS_FIELD(Settings, Keys).Default("a,b"),
        UTILS_FIELD(Settings, Limit).Default("7"),
        UTILS_FIELD(Settings, Flags).Default("3"),
        UTILS_FIELD(Settings, Child),
        UTILS_FIELD(Settings, Extra),
        UTILS_FIELD(Settings, Any),
        UTILS_FIELD(Settings, Hidden).Json("-"));
    return r;
  }
};

struct BadDefault {
  Inner Child;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<BadDefault>("BadDefault",
        UTILS_FIELD(BadDefault, Child));
    return r;
  }
};

// The default "x1" is no integer, so filling it fails. Outer2 and Outer1 wrap this record twice to
// show how the error grows at each level.
struct Broken {
  int64_t N = 0;
  static const utils::Record& Describe() {
    static const auto r =
        utils::Record::Make<Broken>("Broken", UTILS_FIELD(Broken, N).Default("x1"));
    return r;
  }
};
struct Outer2 {
  Broken B;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Outer2>("Outer2", UTILS_FIELD(Outer2, B));
    return r;
  }
};
struct Outer1 {
  Outer2 A;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Outer1>("Outer1", UTILS_FIELD(Outer1, A));
    return r;
  }
};

// A record with a single member V of a chosen type, whose default text a test can pick at run
// time. Describe() reads Def() once, when it builds the record for that T, so the text has to be
// assigned before the first use.
template <class T>
struct One {
  T V{};
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<One>("One", UTILS_FIELD(One, V).Default(Def()));
    return r;
  }
  // Returns a reference so that a test can assign through it; each T has a pointer of its own.
  static const char*& Def() {
    static const char* d = "";
    return d;
  }
};

// A record that leaves its keys to the default, but for one key and one option.
struct Plain {
  int64_t Id = 0;
  std::string LastUpdate;
  std::string Describe_;
  std::string URL;
  std::string CreatorIP;
  int64_t Count = 0;
  std::string Note;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Plain>("Plain",
        UTILS_FIELD(Plain, Id), UTILS_FIELD(Plain, LastUpdate), UTILS_FIELD(Plain, Describe_),
        UTILS_FIELD(Plain, URL), UTILS_FIELD(Plain, CreatorIP), UTILS_FIELD(Plain, Count).Json("total"),
        UTILS_FIELD(Plain, Note).Json(",omitempty"));
    return r;
  }
};

// The default key, as the build works it out from the member's name.
static_assert(utils::detail::LowerCamel("LastUpdate") == "lastUpdate");
static_assert(utils::detail::LowerCamel("Title") == "title");
static_assert(utils::detail::LowerCamel("Describe_") == "describe");
static_assert(utils::detail::LowerCamel("Id") == "id");
static_assert(utils::detail::LowerCamel("IsTop") == "isTop");
static_assert(utils::detail::LowerCamel("Uid") == "uid");
static_assert(utils::detail::LowerCamel("URL") == "url");
// A leading run of capitals is lowered, except for its last letter when a lowercase letter
// follows, since that one starts the next word. Here the run is URLP, so URL is lowered and P
// stays.
static_assert(utils::detail::LowerCamel("URLPath") == "urlPath");
static_assert(utils::detail::LowerCamel("CPU") == "cpu");
// The run is OA with "u" after it, so only the O is lowered.
static_assert(utils::detail::LowerCamel("OAuth") == "oAuth");
// Only the run at the start changes; capitals later in the name stay.
static_assert(utils::detail::LowerCamel("CreatorIP") == "creatorIP");
// A digit starts no new word, so the whole run IP is lowered.
static_assert(utils::detail::LowerCamel("IP6") == "ip6");
static_assert(utils::detail::LowerCamel("V") == "v");
static_assert(utils::detail::LowerCamel("x") == "x");
// Only the underscore at the end is dropped; the inner one stays, with the capital after it
// unchanged.
static_assert(utils::detail::LowerCamel("A_B_") == "a_B");
// A name of just an underscore leaves an empty key.
static_assert(utils::detail::LowerCamel("_") == "");

}  // namespace

TEST(RecordKeys, DefaultIsTheMembersLowerCamelName) {
  const auto& r = Plain::Describe();
  const std::pair<std::string, std::string> keys[] = {
      {"Id", "id"}, {"LastUpdate", "lastUpdate"}, {"Describe_", "describe"}, {"URL", "url"},
      {"CreatorIP", "creatorIP"}, {"Count", "total"}, {"Note", "note"}};
  for (const auto& [name, key] : keys) {
    const utils::Field* f = r.FindName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->key, key) << name;
    // Compares addresses: both lookups must lead to the same Field, not to two that look alike.
    EXPECT_EQ(r.FindJson(key), f) << name;
  }

  // Of these members only Note has omitempty, so it is missing while empty, whereas URL and
  // CreatorIP are written as "". The order is that of the description.
  Plain p;
  p.Id = 3;
  p.LastUpdate = "now";
  p.Describe_ = "d";
  p.Count = 2;
  EXPECT_EQ(utils::Json.Encode(p),
            R"({"id":3,"lastUpdate":"now","describe":"d","url":"","creatorIP":"","total":2})");
  p.Note = "n";
  EXPECT_EQ(utils::Json.Encode(p),
            R"({"id":3,"lastUpdate":"now","describe":"d","url":"","creatorIP":"","total":2,"note":"n"})");

  Plain q;
  // Decoding matches the worked-out keys as well as the written one, "total".
  ASSERT_TRUE(utils::Json.Unmarshal(Value(Map{{"lastUpdate", "then"}, {"url", "/u"}, {"total", 5}}), q).ok());
  EXPECT_EQ(q.LastUpdate, "then");
  EXPECT_EQ(q.URL, "/u");
  EXPECT_EQ(q.Count, 5);
  // a default key is the tag text too, as a written one would be
  utils::Struct.Set(&q, "describe", Value("set"));
  EXPECT_EQ(q.Describe_, "set");
  utils::Struct.Set(&q, "note", Value("no"));  // the tag is ",omitempty"
  EXPECT_EQ(q.Note, "");
}

// Zero counts as unset. Port holds 5 and keeps it, while On is false and becomes true, so a false
// or 0 stored on purpose is replaced too when the member has a default.
TEST(RecordDefaults, FillsZeroFieldsOnly) {
  Settings s;
  s.Port = 5;
  ASSERT_TRUE(utils::Struct.Defaults(&s).ok());
  EXPECT_EQ(s.Port, 5);
  EXPECT_TRUE(s.On);
  EXPECT_DOUBLE_EQ(s.Rate, 0.5);
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(s.Wait, std::chrono::seconds(5400));
  // The default is not split at the comma; the whole text becomes one element.
  EXPECT_EQ(s.Keys, std::vector<std::string>{"a,b"});
  ASSERT_TRUE(s.Limit.has_value());
  EXPECT_EQ(*s.Limit, 7);
  EXPECT_EQ(s.Flags, 3u);
  EXPECT_EQ(s.Child.Count, 60);
  // An empty optional of a plain type, like Limit, is filled, but an empty optional record is not
  // created. Once it holds a record, as t.Extra does below, that record's own defaults apply.
  EXPECT_FALSE(s.Extra.has_value());

  Settings t;
  t.Extra = Inner{};
  ASSERT_TRUE(utils::Struct.Defaults(&t).ok());
  EXPECT_EQ(t.Extra->Count, 60);

  Settings* none = nullptr;
  // A null pointer is reported as an error and not followed.
  EXPECT_EQ(utils::Struct.Defaults(none).message(), "object is nil");
}

TEST(RecordDefaults, ErrorsNestAndKeepCause) {
  Outer1 o;
  auto e = utils::Struct.Defaults(&o);
  ASSERT_FALSE(e.ok());
  // The message reads from the outside in: member A, member B, field N with its default text, then
  // the parse failure itself.
  EXPECT_EQ(e.message(),
            "处理嵌套结构体 A 时出错: 处理嵌套结构体 B 时出错: 设置字段 N 默认值 'x1' 时出错: "
            "解析整数失败: strconv.ParseInt: parsing \"x1\": invalid syntax");
  // The innermost cause must still be found by its own text under the three layers put around it.
  EXPECT_TRUE(e.Is("解析整数失败: strconv.ParseInt: parsing \"x1\": invalid syntax"));

  struct Case {
    utils::Error err;
    std::string want;
  };
  // Each text is assigned before Defaults makes the first call to Describe() for that type. A
  // second case with the same T would still run with the first text, so each case takes a type of
  // its own.
  One<bool>::Def() = "maybe";
  One<bool> b;
  One<std::chrono::nanoseconds>::Def() = "5 parsecs";
  One<std::chrono::nanoseconds> d;
  One<uint16_t>::Def() = "-1";
  One<uint16_t> u;
  One<double>::Def() = "1.2.3";
  One<double> f;
  // "1" would parse as an integer; what is refused is the element type, since a list default is
  // supported here for strings only.
  One<std::vector<int64_t>>::Def() = "1";
  One<std::vector<int64_t>> li;
  One<Map>::Def() = "{}";
  One<Map> m;
  const Case cases[] = {
      {utils::Struct.Defaults(&b), "设置字段 V 默认值 'maybe' 时出错: 解析布尔值失败: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {utils::Struct.Defaults(&d), "设置字段 V 默认值 '5 parsecs' 时出错: 解析时间间隔失败: time: unknown unit \" parsecs\" in duration \"5 parsecs\""},
      {utils::Struct.Defaults(&u), "设置字段 V 默认值 '-1' 时出错: 解析无符号整数失败: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {utils::Struct.Defaults(&f), "设置字段 V 默认值 '1.2.3' 时出错: 解析浮点数失败: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {utils::Struct.Defaults(&li), "设置字段 V 默认值 '1' 时出错: 不支持设置 int 类型的切片默认值"},
      {utils::Struct.Defaults(&m), "设置字段 V 默认值 '{}' 时出错: 不支持的字段类型: map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
}

TEST(RecordSet, ByExactJsonTag) {
  Settings s;
  // Set converts between kinds: the text "12" becomes the integer 12, and further down the number
  // 3 becomes the text "3".
  utils::Struct.Set(&s, "port", Value("12"));
  EXPECT_EQ(s.Port, 12);
  utils::Struct.Set(&s, "name", Value("x"));  // the tag is "name,omitempty"
  EXPECT_EQ(s.Name, "");
  utils::Struct.Set(&s, "name,omitempty", Value(3));
  EXPECT_EQ(s.Name, "3");
  utils::Struct.Set(&s, "on", Value("true"));
  EXPECT_TRUE(s.On);
  utils::Struct.Set(&s, "flags", Value("9"));  // unsigned fields take only their own type
  EXPECT_EQ(s.Flags, 0u);
  utils::Struct.Set(&s, "keys", Value(utils::List{"p", "q"}));
  EXPECT_EQ(s.Keys, (std::vector<std::string>{"p", "q"}));
  utils::Struct.Set(&s, "keys", Value());
  // A null Value leaves the member as it was instead of clearing the list.
  EXPECT_EQ(s.Keys.size(), 2u);
}

TEST(RecordJson, EncodeRecordsAndValues) {
  Settings s;
  s.Port = 80;
  s.Keys = {"<b>"};
  // Covers the number forms: a whole double is written without a fraction, very large and very
  // small ones with an exponent, and negative zero keeps its sign.
  s.Any = Value(utils::List{1.0, 2.5, 1e21, 1e-7, -0.0});
  s.Hidden = "secret";
  // The members rate and name are zero and have omitempty, so they are missing, while the empty
  // limit and extra lack that option and appear as null.
  EXPECT_EQ(utils::Json.Encode(s),
            R"({"port":80,"on":false,"wait":0,"keys":["\u003cb\u003e"],"limit":null,"flags":0,)"
            R"("child":{"count":0,"bad":""},"extra":null,"any":[1,2.5,1e+21,1e-7,-0]})");
  // Besides what JSON demands, & and the line separator U+2028 are escaped, as < and > are above.
  EXPECT_EQ(utils::Json.Encode(std::string("a\"\\\n\x01 & \xe2\x80\xa8")),
            "\"a\\\"\\\\\\n\\u0001 \\u0026 \\u2028\"");
  // invalid UTF-8 is replaced, never thrown
  EXPECT_EQ(utils::Json.Encode(std::string("ok\xff\xc3(")), "\"ok\\ufffd\\ufffd(\"");
  // runs of valid multi-byte text are copied whole: what breaks a run is still written alike
  const std::pair<std::string, std::string> texts[] = {
      {"\xe6\x95\xb0\xe6\x8d\xae\xe8\xaf\xb7\xe6\xb1\x82", "\"\xe6\x95\xb0\xe6\x8d\xae\xe8\xaf\xb7\xe6\xb1\x82\""},
      {"a\xc3\xa9\xe2\x80\xa9" "b\xf0\x9f\x98\x80<", "\"a\xc3\xa9\\u2029b\xf0\x9f\x98\x80\\u003c\""},
      {"\xe4\xb8\xad\xe4\xb8", "\"\xe4\xb8\xad\\ufffd\\ufffd\""},          // cut at the end
      {"\xc0\xaf\xe4\xb8\xad", "\"\\ufffd\\ufffd\xe4\xb8\xad\""},          // overlong
      {"x\xed\xa0\x80y", "\"x\\ufffd\\ufffd\\ufffdy\""},                     // a surrogate
      {"\xf4\x90\x80\x80\xc3\xa9\"", "\"\\ufffd\\ufffd\\ufffd\\ufffd\xc3\xa9\\\"\""},  // past U+10FFFF
      {"\xc3\xa9\n\xc3", "\"\xc3\xa9\\n\\ufffd\""},
  };
  // There is one mark for each bad byte, not for each bad sequence: the surrogate ED A0 80 gives
  // three, and reading resumes at the very next byte.
  for (const auto& [in, want] : texts) EXPECT_EQ(utils::Json.Encode(in), want) << in;
  // long plain runs are scanned a word at a time: any byte at any place of one is written as
  // it is written alone
  const std::string plain = "abcdefghijklmnopqrs";
  for (int c = 0; c < 256; ++c) {
    std::string alone = utils::Json.Encode(std::string(1, static_cast<char>(c)));
    // Drops the surrounding quotes, leaving only what this byte turns into.
    alone = alone.substr(1, alone.size() - 2);
    // The neighbours are plain ASCII, so a byte of 0x80 or above can never complete a sequence and
    // must give the same mark at each position as it does alone.
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string in = plain;
      in[at] = static_cast<char>(c);
      ASSERT_EQ(utils::Json.Encode(in), "\"" + plain.substr(0, at) + alone + plain.substr(at + 1) + "\"")
          << "byte " << c << " at " << at;
    }
  }
  // JSON has no form for NaN or infinity, so the result is empty. One such number deep inside a
  // value empties the whole output, as the next check shows.
  EXPECT_EQ(utils::Json.Encode(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(utils::Json.Encode(Value(Map{{"a", std::numeric_limits<double>::infinity()}})), "");
  EXPECT_EQ(utils::Json.Encode(std::vector<int64_t>{1, -2}), "[1,-2]");
}

TEST(RecordJson, DecodeGetAndErrors) {
  EXPECT_EQ(utils::Json.Decode(Value(R"({"a":[1,2]})")).at("a").as_array().size(), 2u);
  // Decode has no error to return, so text that fails to parse shows up as null; Parse and Get
  // report the reason.
  EXPECT_TRUE(utils::Json.Decode(Value("{nope")).is_null());

  auto [v, err] = utils::Json.Get(Value(R"({"a":{"b":1}})"), Value("a.b"));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(utils::cast::Int64(v), 1);
  // A key missing from an object is "key not found". A step into something that is not an object
  // is "invalid key", and this includes arrays, so "a.0" does not pick an element.
  EXPECT_EQ(utils::Json.Get(Value(R"({"a":{"b":1}})"), Value("a.c")).second.message(), "key not found: c");
  EXPECT_EQ(utils::Json.Get(Value(R"({"a":{"b":1}})"), Value("a.b.c")).second.message(), "invalid key: c");
  EXPECT_EQ(utils::Json.Get(Value(R"({"a":[{"b":1}]})"), Value("a.0")).second.message(), "invalid key: 0");
  auto bad = utils::Json.Get(Value("not json"), Value("a"));
  EXPECT_TRUE(bad.first.is_null());
  EXPECT_FALSE(bad.second.ok());

  Value out;
  EXPECT_EQ(utils::Json.Parse("", out).message(), "unexpected end of JSON input");
  // Nesting depth is limited, so 100000 open brackets end in an error about nesting, while 100
  // levels must still parse.
  EXPECT_TRUE(utils::Json.Parse(std::string(100000, '['), out).message().find("nesting") !=
              std::string::npos);
  EXPECT_TRUE(utils::Json.Parse(std::string(100, '[') + std::string(100, ']'), out).ok());
}

TEST(RecordJson, UnmarshalIntoRecords) {
  Settings s;
  // Keys that match no member, such as "unknown", are skipped without an error.
  ASSERT_TRUE(utils::Json.Unmarshal(
      Value(Map{{"PORT", 9}, {"keys", utils::List{"x"}}, {"child", Map{{"count", 4.0}}},
                {"extra", Map{{"bad", "y"}}}, {"unknown", 1}, {"limit", nullptr}, {"any", "z"}}),
      s).ok());
  EXPECT_EQ(s.Port, 9);  // case-insensitive key match
  EXPECT_EQ(s.Keys, std::vector<std::string>{"x"});
  // 4.0 has no fraction, so an integer member accepts it; 1.5 is refused further down.
  EXPECT_EQ(s.Child.Count, 4);
  ASSERT_TRUE(s.Extra.has_value());
  EXPECT_EQ(s.Extra->Bad, "y");
  EXPECT_EQ(s.Any, Value("z"));

  Settings t;
  // Unlike Struct.Set, which turned the text "12" into a number for this same member, Unmarshal
  // refuses a string where a number belongs.
  auto e = utils::Json.Unmarshal(Value(Map{{"port", "80"}}), t);
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into field Settings.port of type int64");
  e = utils::Json.Unmarshal(Value(Map{{"port", 1.5}}), t);
  EXPECT_EQ(e.message(), "json: cannot unmarshal number into field Settings.port of type int64");
  // A negative number cannot go into an unsigned member and must not wrap round to a large one.
  e = utils::Json.Unmarshal(Value(Map{{"flags", -1}}), t);
  EXPECT_FALSE(e.ok());
  // a text encodes as a JSON string, which is no object
  e = utils::Json.Unmarshal(std::string(R"({"port":1})"), t);
  EXPECT_EQ(e.message(), "json: cannot unmarshal string into value of type Settings");
}

TEST(RecordJson, ToStringMapAndAscii) {
  Settings s;
  s.Port = 3;
  s.Name = "n";
  auto m = utils::Struct.ToStringMap(s);
  EXPECT_EQ(utils::cast::Int64(m.at("port")), 3);
  EXPECT_FALSE(m.contains("Hidden"));
  // Rate is still 0 and has omitempty, so it is left out of the map just as it is left out of the
  // JSON.
  EXPECT_FALSE(m.contains("rate"));
  // The pairs are sorted by key, not kept in the order of the description. The nested child, the
  // empty list and the null members do not appear.
  EXPECT_EQ(utils::Struct.ToAsciiString(s), "flags=0&name=n&on=false&port=3&wait=0");
}

namespace {

// Hash is the member that API output must drop. The other marks, Sort and ReadOnly, sit on Id and
// are read back through the lookups.
struct Login {
  int64_t Id = 0;
  std::string Name;
  std::string Hash;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Login>("Login",
        UTILS_FIELD(Login, Id).Sort().ReadOnly(),
        UTILS_FIELD(Login, Name),
        UTILS_FIELD(Login, Hash).Hidden());
    return r;
  }
};
// Holds a Login directly, in an optional, in a list and in a map, because the hiding has to reach
// nested records through all four.
struct Team {
  int64_t Uid = 0;
  Login Lead;
  std::optional<Login> Deputy;
  std::vector<Login> Members;
  std::map<std::string, Login> ByRole;
  std::string Hash;  // same key, not hidden here: the mark belongs to the member, not the key
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Team>("Team",
        UTILS_FIELD(Team, Uid).Owner(),
        UTILS_FIELD(Team, Lead),
        UTILS_FIELD(Team, Deputy),
        UTILS_FIELD(Team, Members),
        UTILS_FIELD(Team, ByRole),
        UTILS_FIELD(Team, Hash));
    return r;
  }
};

}  // namespace

TEST(RecordMarks, LookupsOfTheDescription) {
  const auto& r = Login::Describe();
  EXPECT_EQ(r.HiddenKeys(), std::vector<std::string>{"hash"});
  // With no member marked as owner the lookup gives a null pointer, so callers have to test it
  // before use.
  EXPECT_EQ(r.OwnerField(), nullptr);
  ASSERT_NE(Team::Describe().OwnerField(), nullptr);
  EXPECT_EQ(Team::Describe().OwnerField()->key, "uid");
  EXPECT_TRUE(Team::Describe().HiddenKeys().empty());
  const auto* id = r.FindJson("id");
  const auto* name = r.FindJson("name");
  ASSERT_TRUE(id && name);
  EXPECT_TRUE(id->sort && id->read_only && !id->hidden);
  EXPECT_TRUE(!name->sort && !name->read_only);
}

TEST(RecordMarks, HiddenMembersNeverReachApiJson) {
  Login a{1, "ann", "$2a$04$secret-a"};
  Login b{2, "bob", "$2a$04$secret-b"};
  // The team's own hash has a different text, so the checks can tell it from the hashes of the
  // logins.
  Team t{7, a, b, {a, b}, {{"chief", a}}, "team-hash"};
  // Ordinary JSON (cache entries, stored JSON columns) keeps every member.
  std::string plain = utils::Json.Encode(t);
  EXPECT_NE(plain.find("secret-a"), std::string::npos);
  EXPECT_NE(plain.find("secret-b"), std::string::npos);

  std::string api = utils::ApiJson.Encode(t);
  EXPECT_EQ(api,
            R"({"uid":7,"lead":{"id":1,"name":"ann"},"deputy":{"id":2,"name":"bob"},)"
            R"("members":[{"id":1,"name":"ann"},{"id":2,"name":"bob"}],"byRole":{"chief":{"id":1,"name":"ann"}},)"
            R"("hash":"team-hash"})");
  EXPECT_EQ(utils::ApiJson.Encode(std::vector<Login>{a}), R"([{"id":1,"name":"ann"}])");

  // Once the record is a plain Value it carries no marks, so the hidden members must already be
  // gone from the tree; the ordinary writer is then used on it and must find nothing secret.
  utils::Value v = utils::ApiJson.ToValue(t);
  std::string from_value;
  ASSERT_TRUE(utils::jsonw::Write(from_value, v));
  EXPECT_EQ(from_value.find("secret"), std::string::npos) << from_value;
  EXPECT_TRUE(v.at("members").at(1).as_object().if_contains("name"));
  EXPECT_FALSE(v.at("members").at(1).as_object().if_contains("hash"));

  // The API form is scoped to its own call.
  EXPECT_EQ(utils::Json.Encode(t), plain);
  // The switch behind the API form has to be back at 0 after each call, or later ordinary JSON
  // could lose its hidden members.
  EXPECT_EQ(utils::detail::api_output, 0);
}

namespace {
// The string rules written out byte by byte, to hold the block-wise writer to.
std::string QuotedByRule(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Writes four hex digits from the highest down: 0x2028 is shifted by 12, 8, 4 and 0 and gives 2,
  // 0, 2, 8. Four are enough, as only ASCII and the two line separators are passed in.
  auto u = [](unsigned cp) {
    std::string e = "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) e += hex[(cp >> sh) & 0xF];
    return e;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // The byte 0x7F is not below 0x20, so it is written as it stands.
        default: out += (c < 0x20 || c == '<' || c == '>' || c == '&') ? u(c) : std::string(1, char(c));
      }
      ++i;
      continue;
    }
    // The length comes from the first byte. C0 and C1 could only start overlong forms and F5
    // upward would pass U+10FFFF, so these get 0, as stray continuation bytes do.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Keeps the payload bits of the first byte: 5, 4 or 3 of them for lengths 2, 3 and 4.
    unsigned cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // A sequence running past the end is refused here, before the loop could read beyond the text.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      unsigned cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800,
    // and is therefore overlong.
    unsigned min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
      // Moves on by one byte only, so the rest of a broken sequence is judged afresh: E4 B8 at the
      // end gives two marks.
      ++i;
    } else {
      out += (cp == 0x2028 || cp == 0x2029) ? u(cp) : std::string(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}
}  // namespace

// Strings are scanned in blocks of 16 and 8 bytes, the last partial block as the block that
// ends with the text: whatever breaks a plain run, wherever it falls in or across a block, the
// text is the one the rules give, by every route a string is written.
TEST(RecordJson, StringsFollowTheRulesAtEveryPlace) {
  const std::string pieces[] = {
      "\"", "\\", "\x01", "\x1f", " ", "\x7f", "<", ">", "&", "\n", "\t",
      "\xc3\xa9",          // two bytes
      "\xe4\xb8\xad",      // three bytes
      "\xf0\x9f\x98\x80",  // four bytes
      "\xe2\x80\xa8", "\xe2\x80\xa9",  // the line separators
      "\xff", "\x80", "\xc3", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
  };
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Sends the text down four routes: as a string, as a Value, as an object key and as a record
  // member. An ASSERT in here leaves only the lambda, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  auto check = [](const std::string& in) {
    std::string want = QuotedByRule(in);
    ASSERT_EQ(utils::Json.Encode(in), want);
    ASSERT_EQ(utils::Json.Encode(Value(in)), want);
    ASSERT_EQ(utils::Json.Encode(Value(Map{{in, 1}})), "{" + want + ":1}");
    One<std::string> rec{in};
    ASSERT_EQ(utils::Json.Encode(rec), "{\"v\":" + want + "}");
  };
  // Lengths up to 40 take in two blocks of 16 and one of 8, with the partial blocks in between.
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string plain = filler.substr(0, len);
    SCOPED_TRACE("length " + std::to_string(len));
    ASSERT_NO_FATAL_FAILURE(check(plain));
    for (const auto& p : pieces)
      for (std::size_t at = 0; at <= len; ++at) {
        SCOPED_TRACE("at " + std::to_string(at));
        ASSERT_NO_FATAL_FAILURE(check(plain.substr(0, at) + p + plain.substr(at)));
      }
  }
  // two breaks in one block or in neighbouring ones, and text made only of breaks
  for (const auto& p : pieces)
    for (const auto& q : pieces)
      for (std::size_t at = 0; at <= 20; ++at) {
        std::string in = filler.substr(0, 33);
        // The later piece goes in first, so that adding p in front of it leaves exactly five
        // filler characters between the two.
        in.insert(at + 5, q);
        in.insert(at, p);
        ASSERT_NO_FATAL_FAILURE(check(in));
        ASSERT_NO_FATAL_FAILURE(check(p + q + p + q + p + q + p + q + p));
      }
}

// Writers add to what the string holds, whatever its length and spare room.
TEST(RecordJson, WritersAppend) {
  // The lowest int64_t is written as a subtraction because 9223372036854775808 by itself does not
  // fit the signed type.
  Login l{-9223372036854775807 - 1, "a<b", "h"};
  // Starting lengths from 0 to 70 vary the spare room in the string, so the writers meet both room
  // to write in place and the need to grow.
  for (std::size_t before = 0; before <= 70; ++before) {
    std::string head(before, 'x');
    std::string out = head;
    utils::jsonw::String(out, "q\"");
    ASSERT_EQ(out, head + R"("q\"")");
    out = head;
    ASSERT_TRUE(utils::WriteRecord(out, Login::Describe(), &l));
    ASSERT_EQ(out, head + R"({"id":-9223372036854775808,"name":"a\u003cb","hash":"h"})");
    out = head;
    ASSERT_TRUE(utils::jsonw::Write(out, Value(utils::List{1, "x", nullptr})));
    ASSERT_EQ(out, head + R"([1,"x",null])");
    out = head;
    // The writer of a single field takes a pointer to the whole record and adds only the value,
    // without key or comma.
    ASSERT_TRUE(Login::Describe().FindJson("name")->ops.write(out, &l));
    ASSERT_EQ(out, head + R"("a\u003cb")");
  }
  std::string self = "a<b";  // a text read from the string it is written into
  // Growing the string may move its buffer while the text to be written still lies in it; the
  // result must be as if that text had been copied first.
  utils::jsonw::String(self, self);
  EXPECT_EQ(self, R"(a<b"a\u003cb")");
  std::string big(100000, 'y');
  EXPECT_EQ(utils::Json.Encode(std::vector<std::string>{big, big}), "[\"" + big + "\",\"" + big + "\"]");
}

namespace {
// All members have omitempty, so any of them can be missing, the first included, and the comma
// must depend on what was really written. The last key is 42 bytes long, to cover keys beyond 32.
struct Sparse {
  std::string First;
  int64_t Second = 0;
  std::string Secret;
  std::string Long;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Sparse>("Sparse",
        UTILS_FIELD(Sparse, First).Json("first,omitempty"),
        UTILS_FIELD(Sparse, Second).Json("second,omitempty"),
        UTILS_FIELD(Sparse, Secret).Json("secret,omitempty").Hidden(),
        UTILS_FIELD(Sparse, Long).Json("a_key_longer_than_thirty_two_bytes_of_text,omitempty"));
    return r;
  }
};
}  // namespace

// Which members a record writes, and its braces, do not depend on which one comes first.
TEST(RecordJson, MembersLeftOutAtAnyPlace) {
  const std::string kLong = "a_key_longer_than_thirty_two_bytes_of_text";
  struct Case {
    Sparse in;
    std::string plain, api;
  } cases[] = {
      {{}, "{}", "{}"},
      {{"", 0, "s", ""}, R"({"secret":"s"})", "{}"},
      {{"", 2, "s", ""}, R"({"second":2,"secret":"s"})", R"({"second":2})"},
      {{"", 0, "s", "l"}, R"({"secret":"s",")" + kLong + R"(":"l"})", R"({")" + kLong + R"(":"l"})"},
      {{"f", 0, "", "l"}, R"({"first":"f",")" + kLong + R"(":"l"})", R"({"first":"f",")" + kLong + R"(":"l"})"},
      {{"f", -1, "s", ""}, R"({"first":"f","second":-1,"secret":"s"})", R"({"first":"f","second":-1})"},
  };
  const utils::Record copy = Sparse::Describe();  // a copied description writes alike
  for (const auto& c : cases) {
    EXPECT_EQ(utils::Json.Encode(c.in), c.plain);
    EXPECT_EQ(utils::ApiJson.Encode(c.in), c.api);
    // Two records in a row show that the second starts afresh, with no comma carried over from the
    // first.
    EXPECT_EQ(utils::ApiJson.Encode(std::vector<Sparse>{c.in, c.in}), "[" + c.api + "," + c.api + "]");
    std::string out;
    ASSERT_TRUE(utils::WriteRecord(out, copy, &c.in));
    EXPECT_EQ(out, c.plain);
  }
}

TEST(RecordJson, NumbersAtTheirLimits) {
  EXPECT_EQ(utils::Json.Encode(One<int64_t>{std::numeric_limits<int64_t>::min()}), R"({"v":-9223372036854775808})");
  EXPECT_EQ(utils::Json.Encode(One<int64_t>{std::numeric_limits<int64_t>::max()}), R"({"v":9223372036854775807})");
  // This value is above the int64_t maximum, so passing it through a signed type would print -1.
  EXPECT_EQ(utils::Json.Encode(One<uint64_t>{std::numeric_limits<uint64_t>::max()}), R"({"v":18446744073709551615})");
  // int8_t and uint8_t are character types in C++, yet they have to be written as numbers and not
  // as characters.
  EXPECT_EQ(utils::Json.Encode(One<int8_t>{-128}), R"({"v":-128})");
  EXPECT_EQ(utils::Json.Encode(One<uint8_t>{255}), R"({"v":255})");
  EXPECT_EQ(utils::Json.Encode(One<int>{0}), R"({"v":0})");
  // Durations are written in nanoseconds whatever their own unit: -3 ms becomes -3000000.
  EXPECT_EQ(utils::Json.Encode(One<std::chrono::milliseconds>{std::chrono::milliseconds(-3)}), R"({"v":-3000000})");
  EXPECT_EQ(utils::Json.Encode(Value(utils::List{std::numeric_limits<int64_t>::min(),
                                                 std::numeric_limits<uint64_t>::max(), true, false})),
            "[-9223372036854775808,18446744073709551615,true,false]");
  EXPECT_EQ(utils::Json.Encode(std::map<std::string, bool>{{"a", true}, {"b", false}}), R"({"a":true,"b":false})");
  EXPECT_EQ(utils::Json.Encode(std::optional<int64_t>{}), "null");
}
