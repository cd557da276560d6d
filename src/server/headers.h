#pragma once
// Header lists of requests and replies, and the case-blind comparisons HTTP names need.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated header value `list` holds `token` (ignoring case and blanks),
// as in HasToken("keep-alive, Upgrade", "upgrade").
bool HasToken(std::string_view list, std::string_view token);

// Header fields in arrival order. Names compare without ASCII case; a name may repeat.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every earlier value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  // Adds a value after the others.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return list_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<Entry> list_;
};

}  // namespace server
