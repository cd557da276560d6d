/*
 * Deep comparison of loose values, filtering of text lists, reshaping of maps and flattening of a
 * map into query text. No state is kept between calls, and ArrayRemove alone changes its input.
 * SameValue calls itself for nested lists and maps and turns to SameNumber when the stored kinds
 * differ. ArrayMapWithField reads the field names once, then passes each row through MapWithField.
 */
#include "utils/array.h"
#include "utils/url.h"

#include <algorithm>
#include <map>

#include "utils/text.h"

namespace utils {

namespace {

// Reached only when the kinds differ. A negative int64 is ruled out before the cast, since -1
// would otherwise turn into the largest uint64 and could match it.
bool SameNumber(const Value& a, const Value& b) {
  // int64 and uint64 are one integer kind that Boost.JSON stores two ways.
  if (a.is_int64() && b.is_uint64()) return a.get_int64() >= 0 && uint64_t(a.get_int64()) == b.get_uint64();
  // Swapping the arguments lands in the branch above, so the recursion is one step deep.
  if (a.is_uint64() && b.is_int64()) return SameNumber(b, a);
  return false;
}

}  // namespace

bool SameValue(const Value& a, const Value& b) {
  // A double beside an integer also goes this way and comes back false, so 1.0 and 1 differ.
  if (a.kind() != b.kind()) return SameNumber(a, b);
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::int64:
      return a.get_int64() == b.get_int64();
    case json::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case json::kind::double_:
      return a.get_double() == b.get_double();
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!SameValue(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Keys are unique within an object, so equal sizes plus every key of x found in y prove
      // equality. The order of entries doesn't matter.
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !SameValue(kv.value(), it->value())) return false;
      }
      return true;
    }
  }
  return false;
}

std::vector<std::string> ArrayFilter(const std::vector<std::string>& array) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (array[i].empty()) continue;
    // The comparison looks at the input, not at `out`: {"a","a","","a"} gives {"a","a"}, because
    // the element before the last "a" is the empty text.
    if (i > 0 && array[i] == array[i - 1]) continue;
    out.push_back(array[i]);
  }
  return out;
}

std::vector<std::string>& ArrayRemove(std::vector<std::string>& array,
                                      const std::vector<std::string>& args) {
  for (const auto& a : args)
    std::erase_if(array, [&a](const std::string& s) { return TrimSpace(s) == a; });
  return array;
}

List ArrayMapWithField(const List& array, const Value& field) {
  std::vector<std::string> keys;
  for (const auto& k : Unity.Keys(field)) keys.push_back(cast::String(k));
  if (keys.empty()) return array;
  List out;
  out.reserve(array.size());
  for (const auto& row : array) out.emplace_back(MapWithField(cast::ToMap(row), keys));
  return out;
}

Map MapWithField(const Map& data, const std::vector<std::string>& field) {
  Map out;
  for (const auto& k : field) {
    auto it = data.find(k);
    // An absent key is stored as null, so every result has the same set of keys. A name repeated
    // in `field` just writes the same entry again.
    out[k] = it == data.end() ? Value() : it->value();
  }
  return out;
}

Map MapWithoutField(const Map& data, const std::vector<std::string>& field) {
  Map out;
  for (const auto& kv : data)
    if (std::find(field.begin(), field.end(), std::string_view(kv.key())) == field.end())
      out.emplace(kv.key(), kv.value());
  return out;
}

Map MapTrim(const Map& data) {
  Map out;
  for (const auto& kv : data)
    if (!KindOf(kv.value()).empty) out.emplace(kv.key(), kv.value());
  return out;
}

std::vector<std::string> MapKeys(const Map& data) {
  std::vector<std::string> out;
  out.reserve(data.size());
  for (const auto& kv : data) out.emplace_back(kv.key());
  return out;
}

List MapValues(const Map& data) {
  List out;
  out.reserve(data.size());
  for (const auto& kv : data) out.push_back(kv.value());
  return out;
}

namespace {


}  // namespace

std::string MapToURL(const Map& params) {
  // Ordered by name; a later "set" of the same name replaces what was added before.
  std::map<std::string, std::vector<std::string>> q;
  // Sorting fixes which entry wins when two produce the same name. With {"a[x]":2,"a":{"x":1}},
  // "a" is handled first and "a[x]" then replaces its value, whatever the order in the map.
  std::vector<std::string_view> keys;
  for (const auto& kv : params) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (auto k : keys) {
    const Value& v = params.at(k);
    std::string name(k);
    if (v.is_object()) {
      for (const auto& sub : v.get_object())
        q[name + "[" + std::string(sub.key()) + "]"] = {FormatV(sub.value())};
    } else if (v.is_array()) {
      // A list appends to the slot instead of replacing it. An empty list leaves a slot without
      // values, which prints nothing.
      auto& slot = q[name];
      for (const auto& e : v.get_array()) slot.push_back(FormatV(e));
    } else {
      q[name] = {FormatV(v)};
    }
  }
  std::string out;
  for (const auto& [name, values] : q) {
    for (const auto& value : values) {
      // Each pair writes at least "=", so `out` is empty only before the first pair, even if name
      // and value are both empty.
      if (!out.empty()) out += '&';
      QueryEscape(out, name);
      out += '=';
      QueryEscape(out, value);
    }
  }
  return out;
}

}  // namespace utils
