#pragma once
// The validator of request records: the rules written in each field's `validate` text, checked
// against a record object through its description. Each record's rules are compiled once, on
// its first check, and kept; checks run concurrently on the one instance. Messages are Chinese
// and name a field by its JSON key.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace api::validator {

// One option of an enumeration; only the value takes part in checks and messages.
struct IntOption {
  int64_t Value = 0;
};
struct TextOption {
  std::string Value;
};

// The named enumerations.
class EnumClass {
 public:
  // The options of an integer enumeration ("top", "audit"); the name is lower-cased first.
  // Another name gives none.
  const std::vector<IntOption>& GetInt(std::string_view name) const;
  // The options of a text enumeration; the name is lower-cased first. Another name gives none.
  const std::vector<TextOption>& GetString(std::string_view name) const;
};
inline constexpr EnumClass Enum{};

// What a rule sees of one field.
struct FieldView {
  const utils::Field& field;
  const void* obj;    // the record object holding the field
  std::string param;  // the rule's parameter ("comment-scene" of enum=comment-scene)
  std::string path;   // the labels from the top record down to this field, joined by "."
};

class InstanceClass {
 public:
  using Check = std::function<bool(const FieldView&)>;

  // An instance with the built-in rules, the Chinese messages and the program's own rules
  // registered, in the order the program registers them.
  InstanceClass();

  // Every failed field's message (the first failed rule's), in declaration order, nested records
  // where they stand; the error is set when there is any message (or when the record's rules do
  // not compile: an unknown rule is a fault of the program, reported, not a pass).
  std::pair<std::vector<std::string>, utils::Error> Verify(const utils::Record& r, const void* obj) const;
  template <utils::Described T>
  std::pair<std::vector<std::string>, utils::Error> Verify(const T& record) const {
    return Verify(T::Describe(), &record);
  }
  template <utils::Described T>
  std::pair<std::vector<std::string>, utils::Error> Verify(const T* record) const {
    return Verify(T::Describe(), record);
  }

  // Registration (used while the instance is built; a later tag replaces an earlier one).
  // The Chinese messages of the built-in rules; any locale gives Chinese.
  void RegisterTrans(std::string_view locale);
  // Integer fields: 0, or a decimal text of exactly 10 characters.
  void TimeStamp(const std::string& tag);
  // A named enumeration (the parameter, else the field's name in lower camel case).
  void Enum(const std::string& tag);
  // A text matching `pattern` as a whole, or empty; the message names `description`.
  void Regexp(const std::string& tag, const std::string& pattern, const std::string& description);

 private:
  struct RuleDef {
    Check check;
    // {0} the label (the path for enum), {1} the parameter as the message writes it; empty:
    // the engine's English text.
    std::function<std::string(const FieldView&)> message;
  };
  struct Plan;
  std::shared_ptr<const Plan> Compile(const utils::Record& r, utils::Error& err) const;
  void Walk(const Plan& plan, const void* obj, const std::string& prefix, const std::string& ns,
            std::vector<std::string>& out) const;

  std::map<std::string, RuleDef, std::less<>> rules_;  // fixed once built
  mutable std::mutex mu_;
  mutable std::map<const utils::Record*, std::shared_ptr<const Plan>> plans_;  // guarded by mu_
};

// The one instance, built on first use and only read afterwards.
const InstanceClass& Instance();

// The messages of a failed check joined as the reply shows them (" | ").
std::string Joined(const std::vector<std::string>& messages);

}  // namespace api::validator
