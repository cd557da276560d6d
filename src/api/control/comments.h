#pragma once
// What the article and post comment controllers share: the list records, the route table
// changes, the completion of listed comments (author cards, computed results), and the own
// create, update and save handlers and the reply listing, once for both comment tables.
//
// Threads: `leader` holds a comment's ancestors as "|0|5|9|". It is written in the background
// after create from the stored parent (never from the request), so a missing or trashed parent
// leaves it empty; the descendants of n are the rows whose path holds "|n|".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "cache/comment.h"
#include "cache/users.h"
#include "core/comm.h"
#include "model/comment.h"
#include "utils/background.h"

namespace control {

namespace params {

// Query of find and rows of both controllers.
struct CommentFind {
  int64_t Page = 1;
  int64_t Limit = 10;
  std::string Order;
  std::string Content;
  utils::Value BindId;
  utils::Value BindType;
  utils::Value Scene;
  std::string Ip;
  utils::Value Uid;
  utils::Value Pid;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  bool OnlyTrashed = false;
  bool WithTrashed = false;
  bool Cache = false;
  static const utils::Record& Describe();
};

// Query of reply: every comment below comment `id`.
struct CommentReply {
  int64_t Id = 0;
  int64_t Page = 1;
  int64_t Limit = 10;
  std::string Order;
  std::string Content;
  utils::Value Scene;
  std::string Ip;
  utils::Value Uid;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  bool OnlyTrashed = false;
  bool WithTrashed = false;
  bool Cache = false;
  static const utils::Record& Describe();
};

}  // namespace params

namespace comments {

// Which columns the own write handlers copy from the request.
struct Writes {
  std::vector<std::string> create;  // on create
  std::vector<std::string> update;  // on update, by the author
  std::vector<std::string> manage;  // on update, by a manager in addition
};

// The table changes both controllers make to the standard one: no sort, every write open to
// any signed-in user (who may change which row is decided by the handlers), and handlers of
// their own in place of the standard ones.
void LoginWrites(api::Routes& r);
void Replace(api::Routes& r, std::string_view verb, std::string_view key, server::Handler h);

// The computed part of one comment for the viewer (0: nobody).
[[nodiscard]] utils::Error FillResult(const db::DB& d, int64_t viewer, model::ArticleComment& row);
[[nodiscard]] utils::Error FillResult(const db::DB& d, int64_t viewer, model::PostComment& row);

// Completion steps of the reads: author cards alone, or cards and computed results.
template <class T>
utils::Error Authors(server::Context&, const db::DB&, std::vector<T>& rows) {
  for (auto& r : rows) r.User = cache::Users.GetAuthorByUid(r.Uid);
  return {};
}
template <class T>
utils::Error AuthorsAndResults(server::Context& ctx, const db::DB& d, std::vector<T>& rows) {
  int64_t viewer = api::User(ctx).Id;
  // one comment after the other, on the caller's thread and the read's handle
  for (auto& r : rows) {
    r.User = cache::Users.GetAuthorByUid(r.Uid);
    if (auto e = FillResult(d, viewer, r); !e.ok()) return e;
  }
  return {};
}

inline std::string IdData(int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }

// create: a comment of the signed-in user from the allowed fields of the write record `W`, with
// the client's address and browser; the thread path follows in the background. 200 {"id"}; 400
// binding, validation or database error; 401 without a user.
template <db::Model T, utils::Described W>
api::Answer Create(server::Context& ctx, const Writes& w, const db::DB& d) {
  W rec;
  utils::Map params;
  if (auto bad = api::resource::BindWrite(ctx, rec, params)) return *bad;
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return {401, "请先登录！"};
  server::CoreRequest req(ctx);
  T row;
  row.Uid = uid;
  row.Ip = core::Comm.ClientIP(req);
  row.Agent = std::string(ctx.Header("User-Agent"));
  api::resource::SetValues(db::SchemaOf<T>(), params, w.create, &row);
  row.Images = rec.Images;
  if constexpr (requires { row.Scene; })
    if (row.Scene.empty()) row.Scene = "markdown";
  if (!d) return {400, "no database connection"};
  if (auto e = db::Create(d, row); !e.ok()) return {400, e.message()};
  utils::Background.Go([d, id = row.Id, pid = row.Pid] {
    model::LogIfFailed("comment thread path not written", T::SetLeader(d, id, pid));
  });
  return {200, "创建成功！", IdData(row.Id)};
}

// update: the allowed fields present in the request on comment `id`, trashed or not (it stays
// where it is), by its author or a manager. A field sent empty or 0 keeps its stored value. The
// thread path is left as it is. 200 {"id"}; 400 binding error, no id, no such comment or a
// database error; 403 for anyone else.
template <db::Model T, utils::Described W>
api::Answer Update(server::Context& ctx, const Writes& w, const db::DB& d) {
  server::CoreRequest req(ctx);
  W rec;
  auto bound = core::Params.Smart(req, &rec);
  if (!bound.Error.ok()) return {400, bound.Error.message()};
  if (rec.Id == 0) return {400, "id 不能为空！"};
  if (!d) return {400, "no database connection"};
  T row;
  if (auto e = db::Query<T>(d).Unscoped().Eq("id", utils::Value(rec.Id)).First(row); !e.ok())
    return {400, db::IsNotFound(e) ? "数据不存在！" : e.message()};
  bool manage = api::Manage(ctx);
  if (!manage && row.Uid != api::User(ctx).Id) return {403, "无权限！"};
  std::vector<std::string> fields = w.update;
  if (manage) fields.insert(fields.end(), w.manage.begin(), w.manage.end());
  const db::Schema& s = db::SchemaOf<T>();
  std::vector<std::string> columns;
  for (auto& c : api::resource::SetValues(s, bound.Params, fields, &row))
    if (!s.Find(c)->field->ops.is_zero(&row)) columns.push_back(std::move(c));
  if (!columns.empty())
    if (auto e = db::UpdateUnscoped(d, row, columns); !e.ok()) return {400, e.message()};
  return {200, "更新成功！", IdData(rec.Id)};
}

// save: update when the request names a non-zero id, else create.
template <db::Model T, utils::Described W>
api::Answer Save(server::Context& ctx, const Writes& w, const db::DB& d) {
  server::CoreRequest req(ctx);
  api::IdIn in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return {400, b.Error.message()};
  return in.Id != 0 ? Update<T, W>(ctx, w, d) : Create<T, W>(ctx, w, d);
}

// reply: a page of every comment below comment `id` (children, grandchildren, ...), as find
// answers it under the policy's filters, with authors and results.
template <db::Model T>
api::Answer Reply(server::Context& ctx, const api::Policy<T>& policy, const db::DB& d) {
  server::CoreRequest req(ctx);
  params::CommentReply rec;
  // a request that does not bind leaves the id at 0, which the validation refuses
  std::ignore = core::Params.Smart(req, &rec);
  if (auto [messages, err] = api::validator::Instance().Verify(rec); !err.ok())
    return {400, messages.empty() ? err.message() : api::validator::Joined(messages)};
  api::Policy<T> p = policy;
  p.scopes = [own = policy.scopes, pattern = model::LikeId(rec.Id)](server::Context& c, db::Scopes& scopes) {
    if (own) own(c, scopes);
    scopes.push_back([pattern](db::Statement& st) { st.Where(st.Column("leader") + " LIKE ?", {utils::Value(pattern)}); });
  };
  p.complete = AuthorsAndResults<T>;
  return api::Find<T, params::CommentReply>(ctx, p, d);
}

// The route table of a comment controller: the standard one with the filters of `read` (take
// and find, completed) and `rows`, and the own writes.
template <db::Model T, utils::Described W>
api::Routes Table(const api::Policy<T>& read, const api::Policy<T>& rows, const Writes& writes, std::string title,
                  bool take_results) {
  api::Routes r = api::Standard<T, W, params::CommentFind>(rows, std::move(title));
  api::DropEntry(r, "PUT", "sort");
  LoginWrites(r);
  api::Policy<T> take = read;
  take.complete = take_results ? AuthorsAndResults<T> : Authors<T>;
  api::Policy<T> find = read;
  find.complete = AuthorsAndResults<T>;
  Replace(r, "GET", "take", api::Serve([take](server::Context& c, const db::DB& d) { return api::Take<T>(c, take, d); }));
  Replace(r, "GET", "find", api::Serve([find](server::Context& c, const db::DB& d) {
            return api::Find<T, params::CommentFind>(c, find, d);
          }));
  Replace(r, "PUT", "update", api::Serve([writes](server::Context& c, const db::DB& d) { return Update<T, W>(c, writes, d); }));
  Replace(r, "POST", "save", api::Serve([writes](server::Context& c, const db::DB& d) { return Save<T, W>(c, writes, d); }));
  Replace(r, "POST", "create", api::Serve([writes](server::Context& c, const db::DB& d) { return Create<T, W>(c, writes, d); }));
  return r;
}

// The row of the reply listing, placed by the controller among its own GET rows.
template <db::Model T>
api::Entry ReplyEntry(const api::Policy<T>& reply) {
  return {"GET", "reply", "评论回复列表", api::kCommon, 0, "",
          api::Serve([reply](server::Context& c, const db::DB& d) { return Reply<T>(c, reply, d); })};
}

}  // namespace comments

}  // namespace control
