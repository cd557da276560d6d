/*
 * Checks the fields of a described record against the rules in their validate text and collects at
 * most one message per field. The constructor fills a table of rules by tag, each a check and a
 * message writer. Verify compiles a record's rule text into a Plan on first use and caches it by
 * the record's address; Walk then runs the plan over an object, descending into nested records.
 * Plans point into the rule table, so rules have to be registered before the first Verify.
 */
#include "api/validator.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cmath>
#include <set>

namespace api::validator {

namespace {

using utils::Kind;

std::string Label(const utils::Field& f) { return f.key.empty() || f.key == "-" ? f.name : f.key; }

// Replaces the marks in two passes, {0} first, each search resuming after the inserted value so
// that a value holding its own mark cannot loop. An omitted `one` turns {1} into nothing.
std::string Fill(std::string text, std::string_view zero, std::string_view one = {}) {
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"{0}", zero}, {"{1}", one}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

utils::Value ValueOf(const FieldView& v) { return v.field.ops.get ? v.field.ops.get(v.obj) : utils::Value(); }

bool IsText(const FieldView& v) { return v.field.kind == Kind::String; }
bool IsInt(const FieldView& v) { return v.field.kind == Kind::Int || v.field.kind == Kind::Uint; }
bool IsNumber(const FieldView& v) { return IsInt(v) || v.field.kind == Kind::Float; }

std::string TextOf(const FieldView& v) {
  utils::Value x = ValueOf(v);
  return x.is_string() ? std::string(x.get_string()) : std::string();
}
bool IntOf(const FieldView& v, int64_t& out) { return utils::detail::IntFromValue(ValueOf(v), out); }
double NumberOf(const FieldView& v) {
  utils::Value x = ValueOf(v);
  if (x.is_int64()) return double(x.get_int64());
  if (x.is_uint64()) return double(x.get_uint64());
  if (x.is_double()) return x.get_double();
  return 0;
}

// Characters, not bytes, are what a length rule counts.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted: "中a" is four bytes and gives
  // 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The size a min/max rule compares, and the kind of message it writes.
enum class Measure { kText, kNumber, kItems, kNone };
Measure MeasureOf(const FieldView& v) {
  if (IsText(v)) return Measure::kText;
  if (IsNumber(v)) return Measure::kNumber;
  if (v.field.kind == Kind::List || v.field.kind == Kind::Map) return Measure::kItems;
  return Measure::kNone;
}
// Both limits are inclusive: a text of six characters passes min=6 and max=6 alike. A parameter
// that is missing or does not start with a number reads as 0 through strtod. A kind without a
// size, such as Bool, fails both rules.
bool Bound(const FieldView& v, bool lower) {
  double limit = std::strtod(v.param.c_str(), nullptr);
  double n = 0;
  switch (MeasureOf(v)) {
    case Measure::kText: n = double(CodePoints(TextOf(v))); break;
    case Measure::kNumber: n = NumberOf(v); break;
    case Measure::kItems: {
      utils::Value x = ValueOf(v);
      n = x.is_array() ? double(x.get_array().size()) : x.is_object() ? double(x.get_object().size()) : 0;
      break;
    }
    case Measure::kNone: return false;
  }
  return lower ? n >= limit : n <= limit;
}

bool MatchWhole(const RE2& re, const FieldView& v) { return IsText(v) && RE2::FullMatch(TextOf(v), re); }

const RE2& NumericPattern() {
  static const RE2 re("[-+]?[0-9]+(?:\\.[0-9]+)?");
  return re;
}
const RE2& NumberPattern() {
  static const RE2 re("[0-9]+");
  return re;
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool BoolText(const std::string& s) {
  static const std::set<std::string> ok = {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
  return ok.contains(s);
}

// The enumeration a bare `enum` looks up: the declared name in lower camel case.
std::string EnumName(const FieldView& v) {
  if (!v.param.empty()) return v.param;
  std::string n = v.field.name;
  if (!n.empty()) n[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(n[0])));
  return n;
}

std::string EnumValues(const std::string& name) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const auto& o : validator::Enum.GetInt(name))
    if (seen.insert(std::to_string(o.Value)).second) values.push_back(std::to_string(o.Value));
  for (const auto& o : validator::Enum.GetString(name))
    if (seen.insert(o.Value).second) values.push_back(o.Value);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  return out;
}

// Splits "required,min=6" into its rules and parameters.
std::vector<std::pair<std::string, std::string>> Split(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    // Only the first '=' separates, so a parameter may hold '=' but not a comma, which ends the
    // rule.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(std::string(part), "");
    else out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  return out;
}

}  // namespace

// The rules of one record type, parsed once so that later checks need not split the text again. It
// holds pointers to the record's fields and to entries of rules_, so both must stay in place as
// long as the plan is cached.
struct InstanceClass::Plan {
  struct Step {
    const RuleDef* def;
    std::string tag, param;
  };
  struct Item {
    const utils::Field* field;
    std::string label;
    bool omitempty = false;
    std::vector<Step> steps;
    std::shared_ptr<const Plan> nested;  // a record member's own fields
  };
  std::vector<Item> items;
};

InstanceClass::InstanceClass() {
  RegisterTrans("zh");
  TimeStamp("timestamp");
  Enum("enum");
  const char* han = "\u4e00-\u9fa5";
  auto with_han = [&](const std::string& rest) { return "^[" + std::string(han) + rest + "]+$"; };
  Regexp("alpha", "^[a-zA-Z]+$", "字母");
  Regexp("alphaNum", "^[a-zA-Z0-9]+$", "字母和数字");
  Regexp("alphaDash", "^[a-zA-Z0-9_-]+$", "字母、数字、下划线和破折号");
  Regexp("chs", with_han(""), "中文");
  Regexp("chsAlpha", with_han("a-zA-Z"), "中文和字母");
  Regexp("chsAlphaNum", with_han("a-zA-Z0-9"), "中文、字母和数字");
  Regexp("chsDash", with_han("a-zA-Z0-9_-"), "中文、字母、数字、下划线和破折号");
  Regexp("noSpace", "^\\S+$", "不允许包含空格");
  // every printable ASCII character but the space
  Regexp("password", "^[!-~]{6,}$", "6位以上，仅允许大小写字母、数字和特殊字符");
  Regexp("host",
         "^((25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]\\d|\\d)\\.){3}(25[0-5]|2[0-4]\\d|1\\d{2}|[1-9]\\d|\\d)$|^localhost$|"
         "^[\\w-]+(\\.[\\w-]+)+$",
         "IP、域名、localhost");
  Regexp("url", "^http(s)?:\\/\\/([\\w-]+\\.)+[\\w-]+(\\/[\\w- .\\/?%&=]*)?$", "URL");
  Regexp("phone", "^1[3-9]\\d{9}$", "手机号");
  Regexp("email", "^\\w+([-+.]\\w+)*@\\w+([-.]\\w+)*\\.\\w+([-.]\\w+)*$", "邮箱");
  Regexp("version", "^\\d+(?:\\.\\d+)*$", "版本号");
}

void InstanceClass::RegisterTrans(std::string_view) {
  auto text = [](std::string format) {
    return [format](const FieldView& v) { return Fill(format, Label(v.field), v.param); };
  };
  rules_["required"] = {[](const FieldView& v) { return !v.field.ops.is_zero(v.obj); }, text("{0}为必填字段")};
  // For text, numeric takes a sign and decimals while number takes digits only: "-1.5" passes the
  // first and fails the second. Number fields pass both whatever they hold, and empty text fails
  // both.
  rules_["numeric"] = {[](const FieldView& v) { return IsNumber(v) || MatchWhole(NumericPattern(), v); },
                       text("{0}必须是一个有效的数值")};
  rules_["number"] = {[](const FieldView& v) { return IsNumber(v) || MatchWhole(NumberPattern(), v); },
                      text("{0}必须是一个有效的数字")};
  rules_["ip"] = {[](const FieldView& v) { return IsText(v) && IsIp(TextOf(v)); }, text("{0}必须是一个有效的IP地址")};
  // The limit gets its unit first and then fills {1}: min=6 on a text field labelled name makes
  // "6个字符", then "name长度必须至少为6个字符". Numbers take the limit bare.
  auto bound_message = [](const char* t, const char* n, const char* items) {
    return [=](const FieldView& v) {
      switch (MeasureOf(v)) {
        case Measure::kText: return Fill(t, Label(v.field), Fill("{0}个字符", v.param));
        case Measure::kItems: return Fill(items, Label(v.field), Fill("{0}项", v.param));
        default: return Fill(n, Label(v.field), v.param);
      }
    };
  };
  rules_["min"] = {[](const FieldView& v) { return Bound(v, true); },
                   bound_message("{0}长度必须至少为{1}", "{0}最小只能为{1}", "{0}必须至少包含{1}")};
  rules_["max"] = {[](const FieldView& v) { return Bound(v, false); },
                   bound_message("{0}长度不能超过{1}", "{0}必须小于或等于{1}", "{0}最多只能包含{1}")};
  // no Chinese message: the engine's own text
  rules_["boolean"] = {[](const FieldView& v) { return v.field.kind == Kind::Bool || (IsText(v) && BoolText(TextOf(v))); },
                       nullptr};
}

// 0 passes as not set; another value needs ten characters in decimal, so 1700000000 passes and the
// millisecond form 1700000000000 fails.
void InstanceClass::TimeStamp(const std::string& tag) {
  rules_[tag] = {[](const FieldView& v) {
                   int64_t n = 0;
                   if (!IsInt(v) || !IntOf(v, n)) return false;
                   return n == 0 || std::to_string(n).size() == 10;
                 },
                 [](const FieldView& v) {
                   return Fill("【{0}】格式不正确（期望得到：0或长度为10的秒时间戳格式）", Label(v.field));
                 }};
}

void InstanceClass::Enum(const std::string& tag) {
  rules_[tag] = {[](const FieldView& v) {
                   std::string name = EnumName(v);
                   if (v.field.kind == Kind::Int) {
                     int64_t n = 0;
                     if (!IntOf(v, n)) return false;
                     // The namespace qualifier is needed: inside this class a plain Enum names
                     // this method, not the table of enumerations.
                     for (const auto& o : validator::Enum.GetInt(name))
                       if (o.Value == n) return true;
                     return false;
                   }
                   if (v.field.kind == Kind::String) {
                     std::string s = TextOf(v);
                     // Empty text passes, so a mandatory field also needs `required`; the integer
                     // branch has no such exception, and 0 must be listed to pass.
                     if (s.empty()) return true;
                     for (const auto& o : validator::Enum.GetString(name))
                       if (o.Value == s) return true;
                     return false;
                   }
                   return false;
                 },
                 [](const FieldView& v) {
                   return Fill("字段 {0} 不在枚举范围内，期望得到：[{1}]", v.path, EnumValues(EnumName(v)));
                 }};
}

void InstanceClass::Regexp(const std::string& tag, const std::string& pattern, const std::string& description) {
  // Compiled once, here; RE2 is safe for concurrent matching.
  auto re = std::make_shared<const RE2>(pattern);
  std::string message = "【{0}】格式不正确（期望得到：" + description + "）";
  rules_[tag] = {[re](const FieldView& v) {
                   if (!IsText(v)) return false;
                   std::string s = TextOf(v);
                   // Empty text passes whatever the pattern, so `password` alone accepts an empty
                   // field and `required` has to demand one. A pattern that failed to compile
                   // refuses all other text.
                   return s.empty() || (re->ok() && RE2::FullMatch(s, *re));
                 },
                 [message](const FieldView& v) { return Fill(message, Label(v.field)); }};
}

// Turns each field's rule text into steps, keeping the field order. An unknown tag does not stop
// the work; only the first one is kept in err, which nested records share, so the caller must drop
// the plan when err is set.
std::shared_ptr<const InstanceClass::Plan> InstanceClass::Compile(const utils::Record& r, utils::Error& err) const {
  auto plan = std::make_shared<Plan>();
  for (const auto& f : r.fields) {
    Plan::Item item{&f, Label(f), false, {}, nullptr};
    for (auto& [tag, param] : Split(f.validate)) {
      if (tag == "omitempty") {
        item.omitempty = true;
        continue;
      }
      auto it = rules_.find(tag);
      if (it == rules_.end()) {
        if (err.ok()) err = utils::Error("validation rule \"" + tag + "\" of " + r.name + "." + f.name + " is not registered");
        continue;
      }
      item.steps.push_back({&it->second, tag, param});
    }
    // Only a record member, or an optional that gives access to its record, is followed; rules
    // inside the elements of a list or map are not run.
    if ((f.kind == Kind::Record || (f.kind == Kind::Optional && f.ops.nested_const)) && f.record && f.record())
      item.nested = Compile(*f.record(), err);
    if (!item.steps.empty() || item.omitempty || item.nested) plan->items.push_back(std::move(item));
  }
  return plan;
}

// `prefix` collects the labels for view.path, and `ns` does the same behind the record's name for
// the default message. For city in addr of a record User, the path is addr.city and the key
// User.addr.city.
void InstanceClass::Walk(const Plan& plan, const void* obj, const std::string& prefix, const std::string& ns,
                         std::vector<std::string>& out) const {
  for (const auto& item : plan.items) {
    const utils::Field& f = *item.field;
    // omitempty skips the nested record as well as the field's own rules, wherever it stands in
    // the rule text.
    if (item.omitempty && f.ops.is_zero(obj)) continue;
    FieldView view{f, obj, "", prefix + item.label};
    for (const auto& step : item.steps) {
      view.param = step.param;
      if (step.def->check(view)) continue;
      if (step.def->message) {
        out.push_back(step.def->message(view));
      } else {
        out.push_back("Key: '" + ns + item.label + "' Error:Field validation for '" + item.label + "' failed on the '" +
                      step.tag + "' tag");
      }
      // The first failing rule ends this field's list, so a later rule can count on the earlier
      // ones having passed. The nested record is still walked.
      break;
    }
    if (item.nested && f.ops.nested_const) {
      if (const void* inner = f.ops.nested_const(obj))
        Walk(*item.nested, inner, view.path + ".", ns + item.label + ".", out);
    }
  }
}

std::pair<std::vector<std::string>, utils::Error> InstanceClass::Verify(const utils::Record& r, const void* obj) const {
  std::shared_ptr<const Plan> plan;
  {
    // The lock covers the lookup only, and compiling runs without it. Two threads may compile the
    // same record at once; emplace keeps the plan stored first, and each thread goes on with its
    // own equal copy.
    std::lock_guard lk(mu_);
    auto it = plans_.find(&r);
    if (it != plans_.end()) plan = it->second;
  }
  if (!plan) {
    utils::Error err;
    plan = Compile(r, err);
    if (!err.ok()) return {{err.message()}, err};
    std::lock_guard lk(mu_);
    plans_.emplace(&r, plan);
  }
  std::vector<std::string> out;
  // A null obj skips the walk, but the rules were compiled by then, so an unregistered tag is
  // still reported.
  if (obj) Walk(*plan, obj, "", r.name + ".", out);
  if (out.empty()) return {{}, {}};
  utils::Error err(Joined(out));
  return {std::move(out), err};
}

// The static is built on the first call, once even with several threads, and handed out as const,
// so callers cannot register rules while others verify.
const InstanceClass& Instance() {
  static const InstanceClass instance;
  return instance;
}

std::string Joined(const std::vector<std::string>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) out += (i ? " | " : "") + messages[i];
  return out;
}

}  // namespace api::validator
