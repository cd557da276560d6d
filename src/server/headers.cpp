#include "server/headers.h"

#include <algorithm>
#include <tuple>

namespace server {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

std::string_view Headers::Get(std::string_view name) const {
  for (auto& [k, v] : list_)
    if (EqualFold(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& e : list_)
    if (EqualFold(e.first, name)) return true;
  return false;
}
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : list_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}
void Headers::Set(std::string_view name, std::string_view value) {
  // Del then an entry at the end, which takes over the storage of the first entry it replaces:
  // a reply's Content-Type is set more than once as a rule. As a rule too, the name is there
  // once: the entries after it move up by one and it takes the last place, texts kept where
  // they are equal already.
  size_t at = list_.size(), more = 0;
  for (size_t i = 0; i < list_.size(); ++i)
    if (EqualFold(list_[i].first, name)) {
      if (at == list_.size()) at = i;
      else ++more;
    }
  if (at < list_.size() && more == 0) {
    if (at + 1 != list_.size()) {
      Entry kept = std::move(list_[at]);
      std::move(list_.begin() + static_cast<std::ptrdiff_t>(at) + 1, list_.end(),
                list_.begin() + static_cast<std::ptrdiff_t>(at));
      list_.back() = std::move(kept);
    }
    Entry& e = list_.back();
    if (std::string_view(e.first) != name) e.first.assign(name);
    if (std::string_view(e.second) != value) e.second.assign(value);
    return;
  }
  Entry reused;
  bool found = false;
  size_t kept = 0;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (EqualFold(list_[i].first, name)) {
      if (!found) reused = std::move(list_[i]);
      found = true;
      continue;
    }
    if (kept != i) list_[kept] = std::move(list_[i]);
    ++kept;
  }
  list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(kept), list_.end());
  if (!found) {
    list_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
    return;
  }
  reused.first.assign(name);
  reused.second.assign(value);
  list_.push_back(std::move(reused));
}
void Headers::Add(std::string_view name, std::string_view value) {
  if (list_.capacity() == 0) list_.reserve(8);  // a reply's usual count, without regrowing
  // made in place: no temporary texts to move in
  list_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

}  // namespace server
