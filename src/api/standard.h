#pragma once
// The standard route table of a resource controller: the eleven verbs of api/resource.h mounted
// as take, find, rows (open to everyone), sort, update, restore, save, create, remove, delete and
// clear (granted through permission rules), with the cache invalidation of the controller's reads
// after every write. A controller builds its table from this one and changes only what differs:
//
//   api::Routes r = api::Standard<model::ArticleTags, Tags, TagsFind>(Policy(), "文章标签 API");
//   api::AddEntry(r, {.verb = "GET", .key = "joins", .name = "关联标签的文章", .access = api::kCommon,
//                     .handler = joins});
#include <memory>
#include <string>
#include <utility>

#include "api/entry.h"
#include "api/guard.h"
#include "api/resource.h"

namespace api {

// The one check of the main database handle for the routes: `work` runs on the handle, or the
// request gets resource::NoDatabase and `work` does not run. The handlers below take the handle
// here, so neither they nor the verbs ever see an empty one; a handler that needs the database
// only after steps of its own takes it here at that step. `pinned`: the statements of `work`
// share one connection.
template <class Work>
void WithDatabase(server::Context& ctx, Work&& work, bool pinned = false) {
  auto d = db::MainDB.Client();
  if (!d) return Send(ctx, resource::NoDatabase(ctx));
  if (pinned) work(d.Pinned());
  else work(d);
}

// A handler that answers a verb on the main database; its statements share one connection.
template <class Verb>
server::Handler Serve(Verb verb) {
  return [verb = std::move(verb)](server::Context& ctx) {
    WithDatabase(ctx, [&](const db::DB& d) { Send(ctx, verb(ctx, d)); }, true);
  };
}

// The handler of a member of a controller: one that answers on the main database, one that
// replies itself on the main database, or one that replies itself.
template <class C>
server::Handler On(const C* self, Answer (C::*verb)(server::Context&, const db::DB&) const) {
  return Serve([self, verb](server::Context& c, const db::DB& d) { return (self->*verb)(c, d); });
}
template <class C>
server::Handler On(const C* self, void (C::*handler)(server::Context&, const db::DB&) const) {
  return [self, handler](server::Context& c) {
    WithDatabase(c, [&](const db::DB& d) { (self->*handler)(c, d); }, true);
  };
}
template <class C>
server::Handler On(const C* self, void (C::*handler)(server::Context&) const) {
  return [self, handler](server::Context& c) { (self->*handler)(c); };
}

// A handler that answers a write of the policy's table, then runs the policy's work after the
// write (with the ids written) once the reply is out.
template <db::Model T, class Write>
server::Handler ServeWrite(std::shared_ptr<const Policy<T>> p, api::Verb kind, Write write) {
  return [p = std::move(p), kind, write = std::move(write)](server::Context& ctx) {
    WithDatabase(ctx, [&](const db::DB& d) {
      Answer a = write(ctx, d);
      if (a.code == 200 && p->before_reply) p->before_reply(ctx, d, Written{kind, a.ids});
      Send(ctx, a);
      if (a.code == 200 && p->after_write && !a.ids.empty()) p->after_write(ctx, d, Written{kind, std::move(a.ids)});
    });
  };
}

// take on a policy of its own: the answer, then the policy's work after a row was shown.
template <db::Model T>
server::Handler TakeOf(std::shared_ptr<const Policy<T>> p) {
  return [p = std::move(p)](server::Context& ctx) {
    WithDatabase(ctx, [&](const db::DB& d) {
      T row;
      Answer a = Take<T>(ctx, *p, d, p->viewed ? &row : nullptr);
      Send(ctx, a);
      if (a.code == 200 && p->viewed) p->viewed(ctx, row);
    }, true);
  };
}

// save: `updates` tells whether a request goes to the table's update or its create (without
// it: an id that reads as a non-zero number updates). The router gives a save row without a
// handler this one, over the table's final rows.
server::Handler SaveOf(server::Handler create, server::Handler update,
                       std::function<std::optional<bool>(server::Context&)> updates = {});

namespace resource {

// save by `no`: an update when a live row holds the request's `no`, else a create.
template <db::Model T>
std::optional<bool> SavesByNo(server::Context& ctx) {
  server::CoreRequest req(ctx);
  NoIn in;
  Answer refused;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) refused = {400, b.Error.message()};
  else if (in.No.empty()) refused = {400, "no 不能为空！"};
  if (refused.code != 0) {
    Send(ctx, refused);
    return std::nullopt;
  }
  std::optional<bool> updates;
  WithDatabase(ctx, [&](const db::DB& d) {
    int64_t n = 0;
    if (auto e = db::Query<T>(d).Eq("no", utils::Value(in.No)).Count(n); !e.ok()) return Send(ctx, {400, e.message()});
    updates = n > 0;
  });
  return updates;
}

}  // namespace resource

// The standard table of a model whose rows are written through `W` and listed through `L`.
// The policy is copied into the handlers.
template <db::Model T, utils::Described W, utils::Described L>
Routes Standard(const Policy<T>& policy, std::string title) {
  auto p = std::make_shared<const Policy<T>>(policy);
  auto take = TakeOf(p);
  auto find = Serve([p](server::Context& c, const db::DB& d) { return Find<T, L>(c, *p, d); });
  auto rows = Serve([p](server::Context& c, const db::DB& d) { return Rows<T, L>(c, *p, d); });
  auto sort = Serve([p](server::Context& c, const db::DB& d) { return Sort<T>(c, *p, d); });
  auto update = ServeWrite(p, Verb::kUpdate, [p](server::Context& c, const db::DB& d) { return Update<T, W>(c, *p, d); });
  auto create = ServeWrite(p, Verb::kCreate, [p](server::Context& c, const db::DB& d) { return Create<T, W>(c, *p, d); });
  auto removal = [p](Removal kind) {
    Verb verb = kind == Removal::kTrash ? Verb::kTrash : kind == Removal::kDelete ? Verb::kDelete : Verb::kRestore;
    if (p->removal_as_asked)
      return ServeWrite(p, verb, [p, kind](server::Context& c, const db::DB& d) { return RemoveAsAsked<T>(c, *p, d, kind); });
    // a table keyed by `no` names the rows of its delete family by `nos`
    if (p->key == "no")
      return ServeWrite(p, verb, [p, kind](server::Context& c, const db::DB& d) { return RemoveByNo<T>(c, *p, d, kind); });
    return ServeWrite(p, verb, [p, kind](server::Context& c, const db::DB& d) { return Remove<T>(c, *p, d, kind); });
  };
  auto clear = p->removal_as_asked
                   ? ServeWrite(p, Verb::kClear, [p](server::Context& c, const db::DB& d) { return ClearAsAsked<T>(c, *p, d); })
               : p->key == "no"
                   ? ServeWrite(p, Verb::kClear, [p](server::Context& c, const db::DB& d) { return ClearByNo<T>(c, *p, d); })
                   : ServeWrite(p, Verb::kClear, [p](server::Context& c, const db::DB& d) { return Clear<T>(c, *p, d); });
  Access writes = p->writes == Writes::kSignedIn ? kLogin : kGranted;
  Routes r{p->route, std::move(title), {}, {Cache.Remove({"[GET]", p->route})}};
  if (p->key == "no") r.save_updates = resource::SavesByNo<T>;
  r.entries = {
      {.verb = "GET", .key = "take", .access = kCommon, .handler = take},
      {.verb = "GET", .key = "find", .access = kCommon, .handler = find},
      {.verb = "GET", .key = "rows", .access = kCommon, .handler = rows},
      {.verb = "PUT", .key = "sort", .access = writes, .handler = sort},
      {.verb = "PUT", .key = "update", .access = writes, .handler = update},
      {.verb = "PUT", .key = "restore", .access = writes, .handler = removal(Removal::kRestore)},
      {.verb = "POST", .key = "save", .access = writes, .handler = nullptr},
      {.verb = "POST", .key = "create", .access = writes, .handler = create},
      {.verb = "DELETE", .key = "remove", .access = writes, .handler = removal(Removal::kTrash)},
      {.verb = "DELETE", .key = "delete", .access = writes, .handler = removal(Removal::kDelete)},
      {.verb = "DELETE", .key = "clear", .access = writes, .handler = clear},
  };
  return r;
}

// Sets the access type of the row of a verb and key.
void SetAccess(Routes& routes, std::string_view verb, std::string_view key, Access access);

// Adds a row after the last row of its verb (at the end when the verb has none yet).
void AddEntry(Routes& routes, Entry entry);
// Drops the row of a verb and key; nothing when there is none.
void DropEntry(Routes& routes, std::string_view verb, std::string_view key);
// Gives the row of a verb and key another handler, in its place; nothing when there is none.
void SetHandler(Routes& routes, std::string_view verb, std::string_view key, server::Handler handler);

}  // namespace api
