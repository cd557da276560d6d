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

void SetHandler(Routes& routes, std::string_view verb, std::string_view key, server::Handler handler) {
  for (auto& x : routes.entries)
    if (x.verb == verb && x.key == key) x.handler = std::move(handler);
}

void KeepFields(Answer& a, const std::vector<std::string>& fields) {
  if (a.code != 200 || fields.empty()) return;
  utils::Value rows;
  if (!utils::Json.Parse(a.data, rows).ok() || !rows.is_array()) return;  // not a list: left as it is
  a.data = utils::Json.Encode(utils::Value(Func.KeepRowsFields(rows, fields)));
}

}  // namespace api
