#pragma once
// Loose values: values whose kind is known only at run time (decoded JSON, request parameters,
// setting values, row cells). A loose value is a boost::json::value; null stands for "nothing".
// Typed C++ values get the same kind names and emptiness through KindOf.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace utils {

namespace json = boost::json;
using Value = json::value;
using Map = json::object;
using List = json::array;

// Kind name and emptiness of one value; `nothing` marks an absent value.
struct KindInfo {
  std::string_view kind;
  bool empty = false;
  bool nothing = false;
};

// A value of a named type over a basic kind keeps the kind of its basis but is never empty.
// std::chrono durations are such named types; others can opt in by specialising this.
template <class T>
struct IsNamedType : std::false_type {};
template <class R, class P>
struct IsNamedType<std::chrono::duration<R, P>> : std::true_type {};

namespace detail {

KindInfo ValueKind(const Value& v);
// Writes the one-line notice for values of an unsupported kind.
void StrangeKind();

template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class E, std::size_t N> struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T> struct IsMapType : std::false_type {};
template <class K, class V, class C, class A> struct IsMapType<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapType<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <> struct IsMapType<Map> : std::true_type {};
template <class T> struct IsRef : std::false_type {};
template <class T> struct IsRef<T*> : std::true_type {};
template <class T> struct IsRef<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsRef<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsRef<std::optional<T>> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class S> struct IsFunction<std::function<S>> : std::true_type {};

template <class E>
bool HoldsMap(const E& e) {
  using D = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<D, Value>) return e.is_object();
  else if constexpr (IsMapType<D>::value) return true;
  else return false;
}

template <class C>
bool AnyHoldsMap(const C& c) {
  for (const auto& e : c)
    if (HoldsMap(e)) return true;
  return false;
}

}  // namespace detail

// Kind name and emptiness of a typed value, by the table of loose kinds:
// int and long are the word integer ("int"), long long the 64-bit integer ("int64"), double
// "float", strings "string", bool "bool", unsigned char the byte ("bool", never empty), vectors
// "slice"/"2d slice", std::array "array"/"2d array", maps "map", references and optionals "ptr",
// functions "func", records "struct"; every other arithmetic type is "other" and always empty.
template <class T>
KindInfo KindOf(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return detail::ValueKind(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return {"string", true, true};
  } else if constexpr (std::is_same_v<D, bool>) {
    return {"bool", !v};
  } else if constexpr (std::is_same_v<D, unsigned char>) {
    return {"bool", false};
  } else if constexpr (std::is_same_v<D, int> || std::is_same_v<D, long>) {
    return {"int", v == 0};
  } else if constexpr (std::is_same_v<D, long long>) {
    return {"int64", v == 0};
  } else if constexpr (std::is_same_v<D, double>) {
    return {"float", v == 0};
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                       std::is_same_v<D, json::string>) {
    return {"string", v.empty()};
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return {"string", v == nullptr || *v == '\0'};
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, const char>) {
    return {"string", v[0] == '\0'};
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>) {
    return {"string", v[0] == '\0'};
  } else if constexpr (IsNamedType<D>::value) {
    return {"int64", false};
  } else if constexpr (std::is_arithmetic_v<D>) {
    detail::StrangeKind();
    return {"other", true};
  } else if constexpr (detail::IsVector<D>::value || std::is_same_v<D, List>) {
    return {detail::AnyHoldsMap(v) ? "2d slice" : "slice", v.empty()};
  } else if constexpr (detail::IsStdArray<D>::value) {
    return {detail::AnyHoldsMap(v) ? "2d array" : "array", v.size() == 0};
  } else if constexpr (detail::IsMapType<D>::value) {
    return {"map", v.empty()};
  } else if constexpr (detail::IsRef<D>::value) {
    return {"ptr", !static_cast<bool>(v)};
  } else if constexpr (detail::IsFunction<D>::value || std::is_function_v<std::remove_pointer_t<D>>) {
    return {"func", false};
  } else if constexpr (std::is_class_v<D>) {
    return {"struct", false};
  } else {
    detail::StrangeKind();
    return {"other", true};
  }
}

// `typeof` of several values: the kind of the last one that holds a value, and whether any of
// them is empty. Nothing alone gives ("string", true).
template <class... A>
KindInfo TypeOf(const A&... args) {
  KindInfo out{"string", false};
  auto visit = [&out](const KindInfo& k) {
    if (k.nothing) {
      out.empty = true;
      return;
    }
    out.kind = k.kind;
    if (k.empty) out.empty = true;
  };
  (visit(KindOf(args)), ...);
  return out;
}

// The loose conversions: every input has a result; what cannot be converted gives the zero.
namespace cast {
std::string String(const Value& v);
int64_t Int64(const Value& v);
inline int64_t Int(const Value& v) { return Int64(v); }
double Float(const Value& v);
bool Bool(const Value& v);
std::vector<std::string> Strings(const Value& v);
List Slice(const Value& v);
Map ToMap(const Value& v);

// Text rules alone, for callers that hold text.
int64_t TextToInt64(std::string_view s);
double TextToFloat(std::string_view s);
bool TextToBool(std::string_view s);
// Strict forms used where a parse error must be reported (defaults, settings).
bool ParseBool(std::string_view s, bool& out);
// Shortest decimal text without exponent that reads back to the same double.
std::string FloatText(double d);
}  // namespace cast

class IsClass {
 public:
  // True when every value is empty; true for no values.
  template <class... A>
  bool Empty(const A&... args) const {
    return (TypeOf(args).empty && ...);
  }
  bool Email(const Value& v) const;
  bool Phone(const Value& v) const;
  bool MacAddr(const Value& v) const;
  bool Map(const Value& v) const { return v.is_object(); }
  template <class T>
  bool Map(const T&) const {
    return detail::IsMapType<std::remove_cvref_t<T>>::value;
  }
};
inline constexpr IsClass Is{};

// Results of the host facts of GetClass.
struct HostProtocolResult {
  bool isTLS = false;
  std::string host;
};
struct DayRange {
  int64_t start = 0;  // Unix seconds of 00:00:00
  int64_t end = 0;    // start + 86399
};

class GetClass {
 public:
  template <class T>
  std::string_view Type(const T& v) const {
    return TypeOf(v).kind;
  }
  // Host facts (host.cpp; utils/host.h has the interface listing behind Mac).
  std::string Mac() const;
  int64_t Pid() const;
  HostProtocolResult HostProtocol(std::string_view url) const;
  DayRange TodayTimestamp() const;
  DayRange TodayTimestamp(std::chrono::system_clock::time_point now) const;
  std::string Pwd() const;
};
inline constexpr GetClass Get{};

// `param` when it is not empty, else the first default, else the zero of T.
template <class T, class... D>
T Default(const T& param, const D&... value) {
  if (!TypeOf(param).empty) return param;
  if constexpr (sizeof...(D) > 0) {
    const T first[] = {static_cast<T>(value)...};
    return first[0];
  } else {
    return T{};
  }
}

template <class T>
T Ternary(bool IF, const T& TRUE, const T& FALSE) {
  return IF ? TRUE : FALSE;
}

class UnityClass {
 public:
  // Ids: digit runs of texts and numbers, integers of list items; zeros and repeats dropped.
  List Ids(std::initializer_list<Value> param) const;
  List Ids(const Value& param) const { return Ids({param}); }
  // Keys: matches of `reg` (default "[^,]+") in a text, or the items of a list.
  List Keys(const Value& param, std::string_view reg = "") const;
  std::vector<int64_t> Int(std::initializer_list<Value> value) const;
  std::vector<int64_t> Int(const Value& value) const { return Int({value}); }
  std::vector<int64_t> Int64(std::initializer_list<Value> value) const { return Int(value); }
  std::vector<int64_t> Int64(const Value& value) const { return Int({value}); }
  std::vector<double> Float(std::initializer_list<Value> value) const;
  std::vector<double> Float(const Value& value) const { return Float({value}); }
  // "|1|2|" form of a list; the empty list gives the empty text.
  std::string Join(const Value& elems, bool unique, std::string_view sep = ",") const;
};
inline constexpr UnityClass Unity{};

}  // namespace utils
