#pragma once
// Collections: membership, removal of empty elements and repeats, difference, intersection,
// reversal, paging, picking fields of maps and flattening a map into URL query text.
// The generic functions work on any list type (std::vector<T> or List); the tables `Array`,
// `Maps` and `In` offer the loose-value forms.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "utils/loose.h"

namespace utils {

// Deep equality of loose values, kinds included: 1, 1.0 and "1" are three different values;
// lists compare element by element, maps entry by entry.
bool SameValue(const Value& a, const Value& b);

namespace detail {

template <class T>
bool Equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Value>) return SameValue(a, b);
  else return a == b;
}

template <class T>
concept Hashable = !std::is_same_v<T, Value> && requires(const T& t) { std::hash<T>{}(t); };

}  // namespace detail

// Membership by equality of the element type. The result is that of a sequential search, which
// is also how it is computed: one comparison per element costs less than any task hand-off.
template <class C>
bool InArray(const typename C::value_type& value, const C& array) {
  for (const auto& e : array)
    if (detail::Equal(e, value)) return true;
  return false;
}

// The elements that are not empty by the loose emptiness test, in order.
template <class C>
C ArrayEmpty(const C& array) {
  C out;
  for (const auto& e : array)
    if (!KindOf(e).empty) out.push_back(e);
  return out;
}

// The first occurrence of each value, in order.
template <class C>
C ArrayUnique(const C& array) {
  using T = typename C::value_type;
  C out;
  if constexpr (detail::Hashable<T>) {
    std::unordered_set<T> seen;
    for (const auto& e : array)
      if (seen.insert(e).second) out.push_back(e);
  } else {
    for (const auto& e : array)
      if (!InArray(e, out)) out.push_back(e);
  }
  return out;
}

namespace detail {
template <class C>
C KeepByMembership(const C& array1, const C& array2, bool member) {
  C out;
  for (const auto& e : array1)
    if (InArray(e, array2) == member) out.push_back(e);
  return out;
}
}  // namespace detail

// Elements of `array1` not in `array2`; repeats within `array1` stay.
template <class C>
C ArrayDiff(const C& array1, const C& array2) {
  return detail::KeepByMembership(array1, array2, false);
}

// Elements of `array1` that are also in `array2`; repeats within `array1` stay.
template <class C>
C ArrayIntersect(const C& array1, const C& array2) {
  return detail::KeepByMembership(array1, array2, true);
}

// Reverses the given list in place and returns it.
template <class C>
C& ArrayReverse(C& array) {
  std::size_t n = array.size();
  for (std::size_t i = 0; i < n / 2; ++i) std::swap(array[i], array[n - 1 - i]);
  return array;
}

// Drops empty texts and consecutive repeats (compared with the previous input element).
std::vector<std::string> ArrayFilter(const std::vector<std::string>& array);

// Removes, for each of `args` in turn, every element whose trimmed text equals it. Works in the
// given list and returns it; kept elements stay untrimmed and in order.
std::vector<std::string>& ArrayRemove(std::vector<std::string>& array,
                                      const std::vector<std::string>& args);

// Each map reduced to the comma-separated fields in `field`; no fields: the maps unchanged.
List ArrayMapWithField(const List& array, const Value& field);

template <class C>
struct PagingResult {
  int64_t code = 0;   // number of pages
  int64_t count = 0;  // number of rows
  C data;             // rows of the page
};

// One page of rows; pages count from 1 (0 or less counts as 1); a page past the end is empty.
template <class C>
PagingResult<C> ArrayPaging(const C& rows, int64_t page, int64_t limit) {
  PagingResult<C> r;
  r.count = static_cast<int64_t>(rows.size());
  if (r.count > 0 && limit > 0) r.code = r.count / limit + (r.count % limit != 0 ? 1 : 0);
  if (page <= 0) page = 1;
  if (page > r.code) return r;
  // page <= code keeps (page - 1) * limit below count, so nothing here overflows.
  int64_t from = (page - 1) * limit;
  int64_t to = r.count - from < limit ? r.count : from + limit;
  for (int64_t i = from; i < to; ++i) r.data.push_back(rows[static_cast<std::size_t>(i)]);
  return r;
}

// A new map with exactly the keys of `field`; a key absent from `data` holds nothing.
Map MapWithField(const Map& data, const std::vector<std::string>& field);
// A new map without the keys of `field`.
Map MapWithoutField(const Map& data, const std::vector<std::string>& field);
// A new map without the entries whose value is empty.
Map MapTrim(const Map& data);
std::vector<std::string> MapKeys(const Map& data);
List MapValues(const Map& data);
// URL query text: names in byte order, a nested map opened one level as k[sub], a list as
// repeated k, values printed in the default format; no leading "?".
std::string MapToURL(const Map& params);

class ArrayClass {
 public:
  List Diff(const List& array1, const List& array2) const { return ArrayDiff(array1, array2); }
  List Intersect(const List& array1, const List& array2) const {
    return ArrayIntersect(array1, array2);
  }
  std::vector<std::string> Filter(const std::vector<std::string>& array) const {
    return ArrayFilter(array);
  }
  std::vector<std::string>& Remove(std::vector<std::string>& array,
                                   const std::vector<std::string>& args) const {
    return ArrayRemove(array, args);
  }
  List Unique(const List& array) const { return ArrayUnique(array); }
  List Empty(const List& array) const { return ArrayEmpty(array); }
  List& Reverse(List& array) const { return ArrayReverse(array); }
  List MapWithField(const List& array, const Value& field) const {
    return ArrayMapWithField(array, field);
  }
  PagingResult<List> Paging(const List& rows, int64_t page, int64_t limit) const {
    return ArrayPaging(rows, page, limit);
  }
};
inline constexpr ArrayClass Array{};

// The map table. Named `Maps` because `Map` is the loose map type itself.
class MapClass {
 public:
  Map WithField(const Map& data, const std::vector<std::string>& field) const {
    return MapWithField(data, field);
  }
  Map WithoutField(const Map& data, const std::vector<std::string>& field) const {
    return MapWithoutField(data, field);
  }
  std::string ToURL(const Map& params) const { return MapToURL(params); }
  std::vector<std::string> Keys(const Map& data) const { return MapKeys(data); }
  List Values(const Map& data) const { return MapValues(data); }
  Map Trim(const Map& data) const { return MapTrim(data); }
};
inline constexpr MapClass Maps{};

class InClass {
 public:
  bool Array(const Value& value, const List& array) const { return InArray(value, array); }
};
inline constexpr InClass In{};

}  // namespace utils
