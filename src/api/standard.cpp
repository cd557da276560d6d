#include "api/standard.h"

#include <algorithm>

namespace api {

void AddEntry(Routes& routes, Entry entry) {
  auto& e = routes.entries;
  auto last = std::find_if(e.rbegin(), e.rend(), [&](const Entry& x) { return x.verb == entry.verb; });
  e.insert(last == e.rend() ? e.end() : last.base(), std::move(entry));
}

void DropEntry(Routes& routes, std::string_view verb, std::string_view key) {
  std::erase_if(routes.entries, [&](const Entry& x) { return x.verb == verb && x.key == key; });
}

}  // namespace api
