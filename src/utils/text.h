#pragma once
#include <chrono>
// Text helpers: case conversion, canonical key=value text, masking, account classification,
// versions, durations in words, placeholder replacement and the caller's position.
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/loose.h"

namespace utils {

// Unicode-aware basics over UTF-8 (simple case mapping; invalid bytes are kept as they are).
bool IsSpace(char32_t r);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// ASCII letters only, byte by byte: for names and texts that are matched, not shown.
std::string AsciiLower(std::string_view s);
std::string ToUpper(std::string_view s);

// A loose value in the default print format: text as is, floats in shortest form with an
// exponent from 1e+06 and below 1e-04, nothing as "<nil>", lists as [a b], maps as map[k:v].
std::string FormatV(const Value& v);

// A duration as "1.5ms", "2m3.25s" or "0s": the shortest form with the largest fitting unit.
std::string DurationText(std::chrono::nanoseconds d);
// The same text, appended to `out`.
void AppendDurationText(std::string& out, std::chrono::nanoseconds d);

struct CasesParams {
  bool IsUpper = false;
};

class CasesClass {
 public:
  CasesParams Params;

  // userName -> user_name (column names from field names).
  std::string Snake(const Value& name) const;
  // zhCn -> zh-cn.
  std::string Kebab(const Value& name) const;
  // user_name -> userName (field keys from parameter names).
  std::string Camel(const Value& name) const;

 private:
  std::string Split(const Value& name, std::string_view sep) const;
  std::string CamelSplit(const std::string& s) const;
};
inline const CasesClass Cases{};

class AsciiClass {
 public:
  // Keys sorted by byte order, "key=value" joined by "&"; values are loose texts, not escaped.
  std::string ToString(const Map& params, bool omitempty) const;
};
inline constexpr AsciiClass Ascii{};

class MaskClass {
 public:
  // 13812345678 -> 138****5678.
  std::string Phone(std::string_view phone) const;
  // abcdef@x.com -> abc****f@x.com; a text that is no address comes back unchanged.
  std::string Email(std::string_view email) const;
};
inline constexpr MaskClass Mask{};

struct IdentifyResult {
  std::string mode;  // "email" or "phone"; empty on failure
  Error err;
};

class IdentifyClass {
 public:
  IdentifyResult EmailOrPhone(std::string_view input) const;
};
inline constexpr IdentifyClass Identify{};

class VersionClass {
 public:
  // 1 when v1 is older than v2, -1 when newer, 0 when equal (digit groups compared in order).
  int Compare(const Value& v1, const Value& v2) const;
};
inline constexpr VersionClass Version{};

class DateClass {
 public:
  // 3605 -> 1小时05秒.
  std::string FormatSeconds(const Value& seconds) const;
};
inline constexpr DateClass Date{};

// The text of `value` with every key of `params` replaced by the text of its value.
std::string Replace(const Value& value, const Map& params);

struct Caller {
  std::string funcName;
  std::string fileName;
  int line = 0;
};

// The position of a call. A function that reports its caller's position takes
// `std::source_location where = std::source_location::current()` as its last parameter and
// passes it here; the compiler fills it at the call site, so no stack walk is needed.
Caller GetCaller(const std::source_location& where = std::source_location::current());

}  // namespace utils
