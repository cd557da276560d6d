#pragma once
// The standard route table of a resource controller: the eleven verbs of api/resource.h mounted
// as take, find, rows (open to everyone), sort, update, restore, save, create, remove, delete and
// clear (granted through permission rules), with the cache invalidation of the controller's reads
// after every write. A controller builds its table from this one and changes only what differs:
//
//   api::Routes r = api::Standard<model::ArticleTags, Tags, TagsFind>(Policy(), "文章标签 API");
//   api::AddEntry(r, {"GET", "joins", "关联标签的文章", api::kCommon, 0, "", joins});
#include <string>
#include <utility>

#include "api/entry.h"
#include "api/guard.h"
#include "api/resource.h"

namespace api {

// A handler that answers a verb on the main database.
template <class Verb>
server::Handler Serve(Verb verb) {
  return [verb = std::move(verb)](server::Context& ctx) { Send(ctx, verb(ctx, db::MainDB.Client())); };
}

// The standard table of a model whose rows are written through `W` and listed through `L`.
// The policy is copied into the handlers.
template <db::Model T, utils::Described W, utils::Described L>
Routes Standard(const Policy<T>& policy, std::string title) {
  auto p = std::make_shared<const Policy<T>>(policy);
  auto take = Serve([p](server::Context& c, const db::DB& d) { return Take<T>(c, *p, d); });
  auto find = Serve([p](server::Context& c, const db::DB& d) { return Find<T, L>(c, *p, d); });
  auto rows = Serve([p](server::Context& c, const db::DB& d) { return Rows<T, L>(c, *p, d); });
  auto sort = Serve([p](server::Context& c, const db::DB& d) { return Sort<T>(c, *p, d); });
  auto update = Serve([p](server::Context& c, const db::DB& d) { return Update<T, W>(c, *p, d); });
  auto create = Serve([p](server::Context& c, const db::DB& d) { return Create<T, W>(c, *p, d); });
  // save: an id that reads as a non-zero number updates that row, anything else creates one
  auto save = Serve([p](server::Context& c, const db::DB& d) {
    server::CoreRequest req(c);
    IdIn in;
    if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return Answer{400, b.Error.message()};
    return in.Id != 0 ? Update<T, W>(c, *p, d) : Create<T, W>(c, *p, d);
  });
  auto removal = [p](Removal kind) {
    return Serve([p, kind](server::Context& c, const db::DB& d) { return Remove<T>(c, *p, d, kind); });
  };
  auto clear = Serve([p](server::Context& c, const db::DB& d) { return Clear<T>(c, *p, d); });
  Routes r{p->route, std::move(title), {}, {Cache.Remove({"[GET]", p->route})}};
  r.entries = {
      {"GET", "take", "", kCommon, 0, "", take},
      {"GET", "find", "", kCommon, 0, "", find},
      {"GET", "rows", "", kCommon, 0, "", rows},
      {"PUT", "sort", "", "", 0, "", sort},
      {"PUT", "update", "", "", 0, "", update},
      {"PUT", "restore", "", "", 0, "", removal(Removal::kRestore)},
      {"POST", "save", "", "", 0, "", save},
      {"POST", "create", "", "", 0, "", create},
      {"DELETE", "remove", "", "", 0, "", removal(Removal::kTrash)},
      {"DELETE", "delete", "", "", 0, "", removal(Removal::kDelete)},
      {"DELETE", "clear", "", "", 0, "", clear},
  };
  return r;
}

// Adds a row after the last row of its verb (at the end when the verb has none yet).
void AddEntry(Routes& routes, Entry entry);
// Drops the row of a verb and key; nothing when there is none.
void DropEntry(Routes& routes, std::string_view verb, std::string_view key);
// Puts `handler` in place of the handler of the row of a verb and key; nothing when there is none.
void SetHandler(Routes& routes, std::string_view verb, std::string_view key, server::Handler handler);

// Reduces every row of a successful list answer to the keys of `fields` (rows whole when it is
// empty), for the rows readers whose request names the fields it wants.
void KeepFields(Answer& a, const std::vector<std::string>& fields);

}  // namespace api
