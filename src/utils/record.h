#pragma once
// Described records: each record type lists its fields once (member pointer, JSON tag, default
// text, binding rule, validation, database tag, API marks). That one description drives
// defaults, JSON encoding and decoding, parameter binding, validation, database rows and the
// generic API code.
//
//   struct Page {
//     int64_t Page = 0;
//     std::vector<std::string> Keys;
//     static const utils::Record& Describe();
//   };
//   const utils::Record& Page::Describe() {
//     static const auto r = utils::Record::Make<Page>("Page",
//         UTILS_FIELD(Page, Page).Default("1"),
//         UTILS_FIELD(Page, Keys).Json("words,omitempty").Rule("[^, ]+"));
//     return r;
//   }
//
// A member's JSON key is its name in lower camel case ("page"), worked out by the build from the
// name; `.Json` is written only where the key or its options differ.
//
// Members and description live apart, and the build proves they agree: Record::Make fails to
// compile unless every data member of the record is described exactly once (a member kept out
// of the description on purpose is listed with UTILS_NOT_FIELD). A record is therefore a plain
// aggregate; it may extend one such aggregate that holds all its data (as the table templates
// of the model layer are extended by their models).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/pfr/tuple_size.hpp>

#include "utils/error.h"
#include "utils/loose.h"

namespace utils {

class Record;
template <class T, auto MP>
struct FieldOf;
template <class T, auto MP>
struct NotField;

template <class T>
concept Described = requires {
  { T::Describe() } -> std::same_as<const Record&>;
};

// What a field holds, as the binding, the validator and the database layer see it.
enum class Kind { Bool, Int, Uint, Float, String, Duration, Any, List, Map, Record, Optional, Other };

namespace jsonw {
// Where JSON text is written: straight into the string's own storage, which is grown ahead
// (the room past the text is zero-filled) and cut back to the text when the sink goes. A reply
// is thousands of short pieces; each is then a copy into room already there, not a call into
// std::string. The room grows with what this sink wrote, not with the string: a short text
// added to a large buffer fills little. While a sink is open on a string, write to that string
// only through the sink.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), at_(s.size()), start_(at_), base_(s.data()), cap_(at_) {}
  ~Sink() { s_.resize(at_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // k writable bytes at the end of the text; Advance keeps the first n of them.
  char* Room(std::size_t k) {
    if (k > cap_ - at_) Grow(k);
    return base_ + at_;
  }
  void Advance(std::size_t n) { at_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Put(std::string_view t) {
    std::memcpy(Room(t.size()), t.data(), t.size());
    at_ += t.size();
  }
  // Room for about k more bytes, as a hint; past kMaxExpect it is left to doubling.
  void Expect(std::size_t k) { Room(std::min(k, kMaxExpect)); }
  static constexpr std::size_t kMaxExpect = std::size_t{1} << 20;
  std::size_t size() const { return at_; }
  char* at(std::size_t pos) { return base_ + pos; }

 private:
  void Grow(std::size_t k);
  std::string& s_;
  std::size_t at_;
  std::size_t start_;  // where this sink began
  char* base_;
  std::size_t cap_;
};
}  // namespace jsonw

// Type-erased access to one field of a record object (the void* is the record).
struct FieldOps {
  bool (*write)(std::string& out, const void* obj) = nullptr;     // JSON text; false: no JSON form
  bool (*put)(jsonw::Sink& out, const void* obj) = nullptr;       // the same, into an open sink
  Value (*get)(const void* obj) = nullptr;                        // as a loose value
  Error (*assign)(void* obj, const Value& v) = nullptr;           // strict JSON decoding
  bool (*is_zero)(const void* obj) = nullptr;
  Error (*set_default)(void* obj, std::string_view text) = nullptr;
  void (*set_loose)(void* obj, const Value& v) = nullptr;         // Struct.Set rules
  void (*reset)(void* obj) = nullptr;                             // back to the zero value
  // Text members only: takes the text as it is, as `assign` does a JSON string.
  void (*set_text)(void* obj, std::string_view text) = nullptr;
  void* (*nested)(void* obj) = nullptr;  // the record a record field (or a set optional) holds
  const void* (*nested_const)(const void* obj) = nullptr;
};

struct Field {
  std::string name;      // declared name ("PageSize")
  std::string json;      // JSON tag text ("pageSize,omitempty"); the default key when not given
  std::string key;       // JSON key: the tag's name, else the default key; "-" leaves JSON
  std::string quoted;    // "key": ready to write
  bool omitempty = false;
  std::string def;       // default text
  std::string rule;      // pattern for list-of-text binding
  std::string validate;  // validation rules
  std::string comment;
  std::string db;        // database tag, read by the database layer
  std::vector<std::pair<std::string, std::string>> tags;  // any further named tags

  // Marks for the generic API code.
  bool hidden = false;     // never written into JSON for API replies (password hashes)
  bool owner = false;      // the column naming the user who owns the row
  bool sort = false;       // a column requests may order by
  bool read_only = false;  // set by the server, never bound from request input

  Kind kind = Kind::Other;
  Kind elem = Kind::Other;      // element kind of lists, maps and optionals
  int bits = 0;                 // integer width
  std::string_view type_name;   // for messages ("int64", "string", "[]string", ...)
  const Record* (*record)() = nullptr;       // record of a record field, or of its elements
  FieldOps ops;

  bool skip() const { return key == "-"; }
  std::string_view Tag(std::string_view tag) const;

  Field& Json(std::string_view tag);
  Field& Default(std::string_view text) { def = text; return *this; }
  Field& Rule(std::string_view text) { rule = text; return *this; }
  Field& Validate(std::string_view text) { validate = text; return *this; }
  Field& Comment(std::string_view text) { comment = text; return *this; }
  Field& Db(std::string_view text) { db = text; return *this; }
  Field& WithTag(std::string_view tag, std::string_view text) {
    tags.emplace_back(tag, text);
    return *this;
  }
  Field& Hidden() { hidden = true; return *this; }
  Field& Owner() { owner = true; return *this; }
  Field& Sort() { sort = true; return *this; }
  Field& ReadOnly() { read_only = true; return *this; }
};

namespace detail {
bool PutRecord(jsonw::Sink& out, const Record& r, const void* obj);
}  // namespace detail

class Record {
 public:
  std::string name;
  const std::type_info* type = nullptr;
  std::vector<Field> fields;

  // The description of T from one entry per data member (UTILS_FIELD or UTILS_NOT_FIELD), in
  // the order JSON and tables show them. Does not compile unless the entries cover every data
  // member of T exactly once.
  template <class T, class... Entries>
  static Record Make(std::string_view name, Entries&&... entries);

  // The field an object key fills: exact JSON name first, else ignoring ASCII case.
  const Field* FindJson(std::string_view key) const;
  const Field* FindName(std::string_view name) const;
  // The member marked as the owner column; nullptr when the record has none.
  const Field* OwnerField() const;
  // JSON keys of the members that API replies never show.
  std::vector<std::string> HiddenKeys() const;

 private:
  template <class T, auto MP>
  void Add(const FieldOf<T, MP>& f) {
    fields.push_back(static_cast<const Field&>(f));
  }
  template <class T, auto MP>
  void Add(const NotField<T, MP>&) {}  // a member kept out of the description
  void Prepare();

  // What WriteRecord walks: per output form (plain JSON, API reply) the members it writes, in
  // order, each with its `,"key":` text, so that writing a record tests no names or marks.
  struct Member {
    bool (*put)(jsonw::Sink& out, const void* obj);
    bool (*is_zero)(const void* obj);  // set for omitempty members only
    uint32_t key_at, key_len;          // the key's text in keys_
  };
  std::vector<Member> members_[2];
  std::string keys_;  // ends with kKeyPad spare bytes, so each key can be copied as one block
  static constexpr std::size_t kKeyPad = 32;
  friend bool detail::PutRecord(jsonw::Sink& out, const Record& r, const void* obj);
};

// ---- generic algorithms over a description and an object ----
bool WriteRecord(std::string& out, const Record& r, const void* obj);
Value RecordToValue(const Record& r, const void* obj);
Error AssignRecord(const Record& r, void* obj, const Value& v);
Error DefaultsOf(const Record& r, void* obj);

namespace detail {
// Above zero while JSON for an API reply is written (see ApiJson): the record writers then
// leave out hidden members at every depth. A counter on the thread rather than a parameter
// because the codecs of lists, maps and optionals stand between one record and the next.
inline thread_local int api_output = 0;
struct ApiOutputScope {
  ApiOutputScope() { ++api_output; }
  ~ApiOutputScope() { --api_output; }
  ApiOutputScope(const ApiOutputScope&) = delete;
  ApiOutputScope& operator=(const ApiOutputScope&) = delete;
};
}  // namespace detail

namespace jsonw {
void String(std::string& out, std::string_view s);  // quoted, escaped, HTML-safe, UTF-8 repaired
bool Double(std::string& out, double d);            // false for NaN and infinities
bool Write(std::string& out, const Value& v);
void String(Sink& out, std::string_view s);
void Int(Sink& out, int64_t v);
void Uint(Sink& out, uint64_t v);
bool Double(Sink& out, double d);
bool Write(Sink& out, const Value& v);
bool Write(Sink& out, const Map& v);
bool Write(Sink& out, const List& v);
}  // namespace jsonw

namespace detail {
Error TypeError(std::string_view got, std::string_view type_name);
std::string_view JsonKindName(const Value& v);
Error ParseDurationText(std::string_view text, int64_t& ns);
Error ParseIntText(std::string_view text, int64_t& out);
Error ParseUintText(std::string_view text, uint64_t& out);
Error ParseFloatText(std::string_view text, double& out);
Error ParseBoolText(std::string_view text, bool& out);
bool IntFromValue(const Value& v, int64_t& out);
bool UintFromValue(const Value& v, uint64_t& out);
// Sorted key=value text of a map (Ascii.ToString).
std::string AsciiText(const Map& params, bool omitempty);
}  // namespace detail

// ---- codecs: how one C++ type is written, read, tested and defaulted ----
template <class M, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static constexpr Kind kind = Kind::Bool;
  static constexpr std::string_view type_name = "bool";
  static bool put(jsonw::Sink& out, bool v) {
    out.Put(v ? std::string_view("true") : std::string_view("false"));
    return true;
  }
  static Value to_value(bool v) { return Value(v); }
  static Error from_value(const Value& v, bool& m) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return detail::TypeError(detail::JsonKindName(v), type_name);
    m = v.get_bool();
    return {};
  }
  static bool is_zero(bool v) { return !v; }
  static Error set_default(bool& m, std::string_view t) {
    bool b = false;
    if (auto e = detail::ParseBoolText(t, b); !e.ok()) return Error::Wrap("解析布尔值失败: %w", e);
    m = b;
    return {};
  }
  static void set_loose(bool& m, const Value& v) { m = cast::Bool(v); }
};

template <class M>
struct Codec<M, std::enable_if_t<std::is_integral_v<M> && std::is_signed_v<M>>> {
  static constexpr Kind kind = Kind::Int;
  static constexpr std::string_view type_name =
      sizeof(M) == 1 ? "int8" : sizeof(M) == 2 ? "int16" : sizeof(M) == 4 ? "int32" : "int64";
  static bool put(jsonw::Sink& out, M v) {
    jsonw::Int(out, v);
    return true;
  }
  static Value to_value(M v) { return Value(static_cast<int64_t>(v)); }
  static Error from_value(const Value& v, M& m) {
    if (v.is_null()) return {};
    int64_t i = 0;
    if (!detail::IntFromValue(v, i) || i < std::numeric_limits<M>::min() ||
        i > std::numeric_limits<M>::max())
      return detail::TypeError(v.is_number() ? "number" : detail::JsonKindName(v), type_name);
    m = static_cast<M>(i);
    return {};
  }
  static bool is_zero(M v) { return v == 0; }
  static Error set_default(M& m, std::string_view t) {
    int64_t i = 0;
    if (auto e = detail::ParseIntText(t, i); !e.ok()) return Error::Wrap("解析整数失败: %w", e);
    m = static_cast<M>(i);
    return {};
  }
  static void set_loose(M& m, const Value& v) { m = static_cast<M>(cast::Int64(v)); }
};

template <class M>
struct Codec<M, std::enable_if_t<std::is_integral_v<M> && std::is_unsigned_v<M> &&
                                 !std::is_same_v<M, bool>>> {
  static constexpr Kind kind = Kind::Uint;
  static constexpr std::string_view type_name =
      sizeof(M) == 1 ? "uint8" : sizeof(M) == 2 ? "uint16" : sizeof(M) == 4 ? "uint32" : "uint64";
  static bool put(jsonw::Sink& out, M v) {
    jsonw::Uint(out, v);
    return true;
  }
  static Value to_value(M v) { return Value(static_cast<uint64_t>(v)); }
  static Error from_value(const Value& v, M& m) {
    if (v.is_null()) return {};
    uint64_t u = 0;
    if (!detail::UintFromValue(v, u) || u > std::numeric_limits<M>::max())
      return detail::TypeError(v.is_number() ? "number" : detail::JsonKindName(v), type_name);
    m = static_cast<M>(u);
    return {};
  }
  static bool is_zero(M v) { return v == 0; }
  static Error set_default(M& m, std::string_view t) {
    uint64_t u = 0;
    if (auto e = detail::ParseUintText(t, u); !e.ok()) return Error::Wrap("解析无符号整数失败: %w", e);
    m = static_cast<M>(u);
    return {};
  }
  // Unsigned fields take only a value of their own type.
  static void set_loose(M& m, const Value& v) {
    if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<M>::max()) m = static_cast<M>(v.get_uint64());
  }
};

template <class M>
struct Codec<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static constexpr Kind kind = Kind::Float;
  static constexpr std::string_view type_name = sizeof(M) == 4 ? "float32" : "float64";
  static bool put(jsonw::Sink& out, M v) { return jsonw::Double(out, static_cast<double>(v)); }
  static Value to_value(M v) { return Value(static_cast<double>(v)); }
  static Error from_value(const Value& v, M& m) {
    if (v.is_null()) return {};
    if (!v.is_number()) return detail::TypeError(detail::JsonKindName(v), type_name);
    m = static_cast<M>(v.to_number<double>());
    return {};
  }
  static bool is_zero(M v) { return v == 0; }
  static Error set_default(M& m, std::string_view t) {
    double d = 0;
    if (auto e = detail::ParseFloatText(t, d); !e.ok()) return Error::Wrap("解析浮点数失败: %w", e);
    m = static_cast<M>(d);
    return {};
  }
  static void set_loose(M& m, const Value& v) { m = static_cast<M>(cast::Float(v)); }
};

template <>
struct Codec<std::string> {
  static constexpr Kind kind = Kind::String;
  static constexpr std::string_view type_name = "string";
  static bool put(jsonw::Sink& out, const std::string& v) {
    jsonw::String(out, v);
    return true;
  }
  static Value to_value(const std::string& v) { return Value(v); }
  static Error from_value(const Value& v, std::string& m) {
    if (v.is_null()) return {};
    if (!v.is_string()) return detail::TypeError(detail::JsonKindName(v), type_name);
    m.assign(v.get_string().data(), v.get_string().size());
    return {};
  }
  static bool is_zero(const std::string& v) { return v.empty(); }
  static Error set_default(std::string& m, std::string_view t) {
    m = t;
    return {};
  }
  static void set_loose(std::string& m, const Value& v) { m = cast::String(v); }
};

template <class R, class P>
struct Codec<std::chrono::duration<R, P>> {
  using D = std::chrono::duration<R, P>;
  static constexpr Kind kind = Kind::Duration;
  static constexpr std::string_view type_name = "Duration";
  static int64_t ns(const D& d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  static bool put(jsonw::Sink& out, const D& v) {
    jsonw::Int(out, ns(v));
    return true;
  }
  static Value to_value(const D& v) { return Value(ns(v)); }
  static Error from_value(const Value& v, D& m) {
    if (v.is_null()) return {};
    int64_t i = 0;
    if (!detail::IntFromValue(v, i))
      return detail::TypeError(v.is_number() ? "number" : detail::JsonKindName(v), type_name);
    m = std::chrono::duration_cast<D>(std::chrono::nanoseconds(i));
    return {};
  }
  static bool is_zero(const D& v) { return v.count() == 0; }
  static Error set_default(D& m, std::string_view t) {
    int64_t n = 0;
    if (auto e = detail::ParseDurationText(t, n); !e.ok()) return Error::Wrap("解析时间间隔失败: %w", e);
    m = std::chrono::duration_cast<D>(std::chrono::nanoseconds(n));
    return {};
  }
  static void set_loose(D& m, const Value& v) {
    m = std::chrono::duration_cast<D>(std::chrono::nanoseconds(cast::Int64(v)));
  }
};

// Any JSON value ("any" fields and free JSON slots).
template <>
struct Codec<Value> {
  static constexpr Kind kind = Kind::Any;
  static constexpr std::string_view type_name = "interface";
  static bool put(jsonw::Sink& out, const Value& v) { return jsonw::Write(out, v); }
  static Value to_value(const Value& v) { return v; }
  static Error from_value(const Value& v, Value& m) {
    m = v;
    return {};
  }
  static bool is_zero(const Value& v) { return v.is_null(); }
  static Error set_default(Value&, std::string_view) { return Error("不支持的字段类型: interface"); }
  static void set_loose(Value& m, const Value& v) {
    if (!v.is_null()) m = v;
  }
};

template <>
struct Codec<Map> {
  static constexpr Kind kind = Kind::Map;
  static constexpr std::string_view type_name = "map";
  static bool put(jsonw::Sink& out, const Map& v) { return jsonw::Write(out, v); }
  static Value to_value(const Map& v) { return Value(v); }
  static Error from_value(const Value& v, Map& m) {
    if (v.is_null()) {
      m.clear();
      return {};
    }
    if (!v.is_object()) return detail::TypeError(detail::JsonKindName(v), type_name);
    for (const auto& kv : v.get_object()) m[kv.key()] = kv.value();
    return {};
  }
  static bool is_zero(const Map& v) { return v.empty(); }
  static Error set_default(Map&, std::string_view) { return Error("不支持的字段类型: map"); }
  static void set_loose(Map& m, const Value& v) {
    if (v.is_object()) m = v.get_object();
  }
};

template <>
struct Codec<List> {
  static constexpr Kind kind = Kind::List;
  static constexpr std::string_view type_name = "[]interface";
  static bool put(jsonw::Sink& out, const List& v) { return jsonw::Write(out, v); }
  static Value to_value(const List& v) { return Value(v); }
  static Error from_value(const Value& v, List& m) {
    if (v.is_null()) {
      m.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeError(detail::JsonKindName(v), type_name);
    m = v.get_array();
    return {};
  }
  static bool is_zero(const List& v) { return v.empty(); }
  static Error set_default(List&, std::string_view) {
    return Error("不支持设置 interface 类型的切片默认值");
  }
  static void set_loose(List& m, const Value& v) {
    if (v.is_array()) m = v.get_array();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<Described<T>>> {
  static constexpr Kind kind = Kind::Record;
  static constexpr std::string_view type_name = "struct";
  static bool put(jsonw::Sink& out, const T& v) { return detail::PutRecord(out, T::Describe(), &v); }
  static Value to_value(const T& v) { return RecordToValue(T::Describe(), &v); }
  static Error from_value(const Value& v, T& m) { return AssignRecord(T::Describe(), &m, v); }
  static bool is_zero(const T&) { return false; }
  static Error set_default(T&, std::string_view) { return Error("结构体类型需要递归处理"); }
  static void set_loose(T& m, const Value& v) {
    T copy = m;
    if (v.is_object() && from_value(v, copy).ok()) m = std::move(copy);
  }
};

template <class E, class A>
struct Codec<std::vector<E, A>> {
  using V = std::vector<E, A>;
  static constexpr Kind kind = Kind::List;
  static constexpr std::string_view type_name = "slice";
  static bool put(jsonw::Sink& out, const V& v) {
    out.Put('[');
    std::size_t start = out.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.Put(',');
      if (!Codec<E>::put(out, v[i])) return false;
      // room for the rest at the first one's length and an eighth, grown once instead of
      // doubling many times
      if (i == 0 && v.size() > 2) {
        std::size_t one = out.size() - start + 1;
        out.Expect((v.size() - 1) * (one + one / 8));
      }
    }
    out.Put(']');
    return true;
  }
  static Value to_value(const V& v) {
    List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(Codec<E>::to_value(e));
    return Value(std::move(l));
  }
  static Error from_value(const Value& v, V& m) {
    if (v.is_null()) {
      m.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeError(detail::JsonKindName(v), type_name);
    V out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      E item{};
      if (auto err = Codec<E>::from_value(e, item); !err.ok()) return err;
      out.push_back(std::move(item));
    }
    m = std::move(out);
    return {};
  }
  static bool is_zero(const V& v) { return v.empty(); }
  static Error set_default(V& m, std::string_view t) {
    if constexpr (std::is_same_v<E, std::string>) {
      m = V{std::string(t)};
      return {};
    } else {
      return Error("不支持设置 " + std::string(ElemName()) + " 类型的切片默认值");
    }
  }
  static void set_loose(V& m, const Value& v) {
    V copy;
    if (v.is_array() && from_value(v, copy).ok()) m = std::move(copy);
  }
  static std::string_view ElemName() {
    if constexpr (std::is_same_v<E, int> || std::is_same_v<E, long> || std::is_same_v<E, long long>)
      return "int";
    else if constexpr (std::is_same_v<E, double>) return "float64";
    else if constexpr (std::is_same_v<E, bool>) return "bool";
    else if constexpr (std::is_same_v<E, Map>) return "map";
    else if constexpr (Described<E>) return "struct";
    else return Codec<E>::type_name;
  }
};

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  using M = std::map<std::string, V, C, A>;
  static constexpr Kind kind = Kind::Map;
  static constexpr std::string_view type_name = "map";
  static bool put(jsonw::Sink& out, const M& m) {
    out.Put('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.Put(',');
      first = false;
      jsonw::String(out, k);
      out.Put(':');
      if (!Codec<V>::put(out, v)) return false;
    }
    out.Put('}');
    return true;
  }
  static Value to_value(const M& m) {
    Map o;
    for (const auto& [k, v] : m) o[k] = Codec<V>::to_value(v);
    return Value(std::move(o));
  }
  static Error from_value(const Value& v, M& m) {
    if (v.is_null()) {
      m.clear();
      return {};
    }
    if (!v.is_object()) return detail::TypeError(detail::JsonKindName(v), type_name);
    for (const auto& kv : v.get_object()) {
      V item{};
      if (auto err = Codec<V>::from_value(kv.value(), item); !err.ok()) return err;
      m[std::string(kv.key())] = std::move(item);
    }
    return {};
  }
  static bool is_zero(const M& m) { return m.empty(); }
  static Error set_default(M&, std::string_view) { return Error("不支持的字段类型: map"); }
  static void set_loose(M& m, const Value& v) {
    M copy;
    if (v.is_object() && from_value(v, copy).ok()) m = std::move(copy);
  }
};

// A reference that may be null.
template <class E>
struct Codec<std::optional<E>> {
  using O = std::optional<E>;
  static constexpr Kind kind = Kind::Optional;
  static constexpr std::string_view type_name = Codec<E>::type_name;
  static bool put(jsonw::Sink& out, const O& v) {
    if (!v) {
      out.Put(std::string_view("null"));
      return true;
    }
    return Codec<E>::put(out, *v);
  }
  static Value to_value(const O& v) { return v ? Codec<E>::to_value(*v) : Value(); }
  static Error from_value(const Value& v, O& m) {
    if (v.is_null()) {
      m.reset();
      return {};
    }
    E item = m ? *m : E{};
    if (auto err = Codec<E>::from_value(v, item); !err.ok()) return err;
    m = std::move(item);
    return {};
  }
  static bool is_zero(const O& v) { return !v.has_value(); }
  static Error set_default(O& m, std::string_view t) {
    E item{};
    if (auto err = Codec<E>::set_default(item, t); !err.ok()) return err;
    m = std::move(item);
    return {};
  }
  static void set_loose(O& m, const Value& v) {
    if (v.is_null()) return;
    O copy;
    if (from_value(v, copy).ok()) m = std::move(copy);
  }
};

namespace detail {
template <class T>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};
template <class M> struct ElemOf { using type = void; };
template <class E, class A> struct ElemOf<std::vector<E, A>> { using type = E; };
template <class E> struct ElemOf<std::optional<E>> { using type = E; };
template <class V, class C, class A> struct ElemOf<std::map<std::string, V, C, A>> { using type = V; };

// A list of records that may be null (a relation read only where it is asked for).
template <class M>
concept NullableList = Codec<M>::kind == Kind::Optional && Codec<typename ElemOf<M>::type>::kind == Kind::List &&
                       Described<typename ElemOf<typename ElemOf<M>::type>::type>;

template <class E>
constexpr Kind KindOfElem() {
  if constexpr (std::is_void_v<E>) return Kind::Other;
  else return Codec<E>::kind;
}
template <class M>
const Record* RecordOf() {
  using E = typename ElemOf<M>::type;
  if constexpr (Described<M>) return &M::Describe();
  else if constexpr (!std::is_void_v<E> && Described<E>) return &E::Describe();
  else if constexpr (NullableList<M>) return &ElemOf<E>::type::Describe();
  else return nullptr;
}

// A short text held by value, so that the build can work one out from a string literal.
template <std::size_t N>
struct FixedText {
  char text[N] = {};
  std::size_t size = 0;
  constexpr operator std::string_view() const { return {text, size}; }
  friend constexpr bool operator==(const FixedText& a, std::string_view b) {
    return std::string_view(a) == b;
  }
};

// The default JSON key of a member: its name in lower camel case, without the trailing
// underscore that keeps a member apart from a method or type of that name ("Describe_" ->
// "describe"). A leading run of capitals is one word ("URL" -> "url", "URLPath" -> "urlPath");
// capitals further in stay ("CreatorIP" -> "creatorIP").
template <std::size_t N>
consteval FixedText<N> LowerCamel(const char (&name)[N]) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::size_t n = N - 1;
  if (n > 0 && name[n - 1] == '_') --n;
  std::size_t run = 0;
  while (run < n && upper(name[run])) ++run;
  if (run > 1 && run < n && lower(name[run])) --run;  // that capital begins the next word
  FixedText<N> out;
  for (std::size_t i = 0; i < n; ++i)
    out.text[i] = i < run ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
  out.size = n;
  return out;
}

// The constant V in static storage: a key the build worked out outlives every description.
template <auto V>
inline constexpr auto kConstant = V;
}  // namespace detail

// `key` is the member's default JSON key (also its tag text until `Json` sets one).
template <class T, auto MP>
Field MakeField(std::string_view name, std::string_view key) {
  using M = typename detail::MemberPointer<decltype(MP)>::Member;
  using C = Codec<M>;
  Field f;
  f.name = name;
  f.json = key;
  f.key = key;
  f.kind = C::kind;
  f.elem = detail::KindOfElem<typename detail::ElemOf<M>::type>();
  if constexpr (std::is_integral_v<M>) f.bits = int(sizeof(M) * 8);
  f.type_name = C::type_name;
  if constexpr (Described<M> || Described<typename detail::ElemOf<M>::type> || detail::NullableList<M>) {
    f.record = []() { return detail::RecordOf<M>(); };
  }
  auto self = [](void* o) -> M& { return static_cast<T*>(o)->*MP; };
  auto cself = [](const void* o) -> const M& { return static_cast<const T*>(o)->*MP; };
  (void)self;
  (void)cself;
  f.ops.write = [](std::string& out, const void* o) {
    jsonw::Sink sink(out);
    return C::put(sink, static_cast<const T*>(o)->*MP);
  };
  f.ops.put = [](jsonw::Sink& out, const void* o) { return C::put(out, static_cast<const T*>(o)->*MP); };
  f.ops.get = [](const void* o) { return C::to_value(static_cast<const T*>(o)->*MP); };
  f.ops.assign = [](void* o, const Value& v) { return C::from_value(v, static_cast<T*>(o)->*MP); };
  f.ops.is_zero = [](const void* o) { return C::is_zero(static_cast<const T*>(o)->*MP); };
  f.ops.set_default = [](void* o, std::string_view t) {
    return C::set_default(static_cast<T*>(o)->*MP, t);
  };
  f.ops.set_loose = [](void* o, const Value& v) { C::set_loose(static_cast<T*>(o)->*MP, v); };
  f.ops.reset = [](void* o) { static_cast<T*>(o)->*MP = M{}; };
  if constexpr (std::is_same_v<M, std::string>)
    f.ops.set_text = [](void* o, std::string_view t) { (static_cast<T*>(o)->*MP).assign(t); };
  if constexpr (Described<M>) {
    f.ops.nested = [](void* o) -> void* { return &(static_cast<T*>(o)->*MP); };
    f.ops.nested_const = [](const void* o) -> const void* { return &(static_cast<const T*>(o)->*MP); };
  } else if constexpr (C::kind == Kind::Optional && Described<typename detail::ElemOf<M>::type>) {
    f.ops.nested = [](void* o) -> void* {
      auto& m = static_cast<T*>(o)->*MP;
      return m ? &*m : nullptr;
    };
    f.ops.nested_const = [](const void* o) -> const void* {
      auto& m = static_cast<const T*>(o)->*MP;
      return m ? &*m : nullptr;
    };
  }
  return f;
}

// One entry of a description: a field that still knows the member it describes, so that
// Record::Make can check the entries against the record's members. The builders mirror Field's.
template <class T, auto MP>
struct FieldOf : Field {
  using Type = T;
  static constexpr auto member = MP;
  explicit FieldOf(std::string_view name, std::string_view key) : Field(MakeField<T, MP>(name, key)) {}
  FieldOf& Json(std::string_view tag) { Field::Json(tag); return *this; }
  FieldOf& Default(std::string_view text) { Field::Default(text); return *this; }
  FieldOf& Rule(std::string_view text) { Field::Rule(text); return *this; }
  FieldOf& Validate(std::string_view text) { Field::Validate(text); return *this; }
  FieldOf& Comment(std::string_view text) { Field::Comment(text); return *this; }
  FieldOf& Db(std::string_view text) { Field::Db(text); return *this; }
  FieldOf& WithTag(std::string_view tag, std::string_view text) { Field::WithTag(tag, text); return *this; }
  FieldOf& Hidden() { Field::Hidden(); return *this; }
  FieldOf& Owner() { Field::Owner(); return *this; }
  FieldOf& Sort() { Field::Sort(); return *this; }
  FieldOf& ReadOnly() { Field::ReadOnly(); return *this; }
};

// A member that is deliberately not part of the description (a handler, a cache): it counts
// for the check and has no field.
template <class T, auto MP>
struct NotField {
  using Type = T;
  static constexpr auto member = MP;
};

#define UTILS_FIELD(Type, Member)                \
  ::utils::FieldOf<Type, &Type::Member>(#Member, \
                                        ::utils::detail::kConstant<::utils::detail::LowerCamel(#Member)>)
#define UTILS_NOT_FIELD(Type, Member) ::utils::NotField<Type, &Type::Member>{}

namespace detail {
template <class E>
struct IsEntry : std::false_type {};
template <class T, auto MP>
struct IsEntry<FieldOf<T, MP>> : std::true_type {};
template <class T, auto MP>
struct IsEntry<NotField<T, MP>> : std::true_type {};

template <auto A, auto B>
constexpr bool SameMember() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) return A == B;
  else return false;
}
template <auto A, auto... All>
constexpr int TimesListed() {
  return (0 + ... + int(SameMember<A, All>()));
}
template <auto... All>
constexpr bool EachListedOnce() {
  return ((TimesListed<All, All...>() == 1) && ...);
}

// The aggregate that holds the described members: the class the member pointers name.
template <class T, class... E>
struct HolderOf {
  using type = T;
};
template <class T, class E, class... Rest>
struct HolderOf<T, E, Rest...> {
  using type = typename MemberPointer<std::remove_cv_t<decltype(E::member)>>::Class;
};
}  // namespace detail

template <class T, class... Entries>
Record Record::Make(std::string_view name, Entries&&... entries) {
  using H = typename detail::HolderOf<T, std::remove_cvref_t<Entries>...>::type;
  static_assert((detail::IsEntry<std::remove_cvref_t<Entries>>::value && ...),
                "each entry of a description is UTILS_FIELD or UTILS_NOT_FIELD");
  static_assert((std::is_same_v<typename std::remove_cvref_t<Entries>::Type, T> && ...),
                "each entry of a description names the described record");
  static_assert((std::is_same_v<typename detail::MemberPointer<std::remove_cv_t<decltype(
                                    std::remove_cvref_t<Entries>::member)>>::Class, H> && ...),
                "the described members belong to one aggregate");
  static_assert(std::is_same_v<H, T> || (std::is_base_of_v<H, T> && sizeof(H) == sizeof(T)),
                "a described record holds no data beyond the aggregate its members belong to");
  static_assert(std::is_aggregate_v<H>, "a described record is a plain aggregate");
  static_assert(sizeof...(Entries) == boost::pfr::tuple_size_v<H>,
                "every data member of the record is described (UTILS_FIELD) or listed as "
                "not described (UTILS_NOT_FIELD)");
  static_assert(detail::EachListedOnce<std::remove_cvref_t<Entries>::member...>(),
                "a member of the record is described more than once");
  Record r;
  r.name = name;
  r.type = &typeid(T);
  r.fields.reserve(sizeof...(Entries));
  (r.Add(std::forward<Entries>(entries)), ...);
  r.Prepare();
  return r;
}

// ---- the public families ----

class JsonClass {
 public:
  static constexpr int kMaxDepth = 128;

  // JSON text of any encodable value; the empty text when it has no JSON form (NaN, ...).
  template <class T>
  std::string Encode(const T& data) const {
    std::string out;
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Value>) {
      jsonw::String(out, std::string_view(data));
      return out;
    } else {
      // room for as much as the last text of this type took on this thread: a page of records
      // is then written without moving the text as it grows
      thread_local std::size_t last = 0;
      bool ok;
      {
        jsonw::Sink sink(out);
        if (last) sink.Expect(last);
        ok = Codec<std::remove_cvref_t<T>>::put(sink, data);
      }
      if (!ok) return {};
      last = out.size();
      return out;
    }
  }
  // Parses JSON text with a nesting limit; the error says what went wrong and where.
  Error Parse(std::string_view text, Value& out) const;
  // One JSON value from the text form of `data`; nothing (null) on failure.
  Value Decode(const Value& data) const;
  // The value under a dotted key.
  std::pair<Value, Error> Get(const Value& jsonString, const Value& key) const;
  // Moves any value into a typed target through its JSON form.
  template <class T, class R>
  Error Unmarshal(const T& data, R& result) const {
    Value v;
    if (auto e = Parse(Encode(data), v); !e.ok()) return e;
    return Codec<R>::from_value(v, result);
  }
};
inline constexpr JsonClass Json{};

// JSON for API replies: as Json, except that members marked hidden are left out at every depth
// (a list of users never carries a password hash, whatever fields the request asks for).
class ApiJsonClass {
 public:
  template <class T>
  std::string Encode(const T& data) const {
    detail::ApiOutputScope scope;
    return Json.Encode(data);
  }
  template <class T>
  Value ToValue(const T& data) const {
    detail::ApiOutputScope scope;
    return Codec<std::remove_cvref_t<T>>::to_value(data);
  }
};
inline constexpr ApiJsonClass ApiJson{};

class StructClass {
 public:
  template <Described T>
  Error Defaults(T* dest) const {
    if (dest == nullptr) return Error("object is nil");
    return DefaultsOf(T::Describe(), dest);
  }
  template <Described T>
  void Set(T* obj, std::string_view key, const Value& val) const {
    if (obj == nullptr) return;
    for (const auto& f : T::Describe().fields) {
      if (f.json == key) {
        f.ops.set_loose(obj, val);
        return;
      }
    }
  }
  template <class T>
  Map ToStringMap(const T& obj) const {
    return cast::ToMap(Value(Json.Encode(obj)));
  }
  template <class T>
  std::string ToAsciiString(const T& obj) const;
};
inline constexpr StructClass Struct{};

template <class T>
std::string StructClass::ToAsciiString(const T& obj) const {
  return detail::AsciiText(ToStringMap(obj), true);
}

}  // namespace utils
