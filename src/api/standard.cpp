/*
 * Edits a controller's route table in place, finding rows by verb and key with a linear search,
 * and builds the handler that sends a save request on to update or create.
 */
#include "api/standard.h"

#include <algorithm>

#include "api/token.h"

namespace api {

void AddEntry(Routes& routes, Entry entry) {
  auto& e = routes.entries;
  auto last = std::find_if(e.rbegin(), e.rend(), [&](const Entry& x) { return x.verb == entry.verb; });
  // base() of the reverse iterator points just past the row found, and insert puts the new row
  // there: a GET added to GET, GET, PUT becomes the third row.
  e.insert(last == e.rend() ? e.end() : last.base(), std::move(entry));
}

void DropEntry(Routes& routes, std::string_view verb, std::string_view key) {
  std::erase_if(routes.entries, [&](const Entry& x) { return x.verb == verb && x.key == key; });
}

void SetHandler(Routes& routes, std::string_view verb, std::string_view key, server::Handler handler) {
  for (auto& x : routes.entries)
    if (x.verb == verb && x.key == key) x.handler = std::move(handler);
}

void SetAccess(Routes& routes, std::string_view verb, std::string_view key, Access access) {
  for (auto& x : routes.entries)
    if (x.verb == verb && x.key == key) x.access = access;
}

server::Handler SaveOf(server::Handler create, server::Handler update,
                       std::function<std::optional<bool>(server::Context&)> updates) {
  if (!updates)
    updates = [](server::Context& ctx) -> std::optional<bool> {
      server::CoreRequest req(ctx);
      IdIn in;
      if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) {
        Send(ctx, {400, b.Error.message()});
        return std::nullopt;
      }
      return in.Id != 0;
    };
  return [create = std::move(create), update = std::move(update), updates = std::move(updates)](server::Context& ctx) {
    auto to_update = updates(ctx);
    // An empty optional means `updates` has already sent its reply, so neither handler may run.
    if (!to_update) return;
    const auto& to = *to_update ? update : create;
    if (to) to(ctx);
  };
}



}  // namespace api
