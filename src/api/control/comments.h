#pragma once
// What the article and post comment controllers share: the list records, the route table, the
// completion of listed comments (author cards, computed results), the steps their writes add to
// their policy and the reply listing under it, once for both comment tables.
//
// Threads: `leader` holds a comment's ancestors as "|0|5|9|". It is written in the background
// after create from the stored parent (never from the request), so a missing or trashed parent
// leaves it empty; the descendants of n are the rows whose path holds "|n|".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/authors.h"
#include "api/base.h"
#include "api/standard.h"
#include "cache/comment.h"
#include "cache/users.h"
#include "core/comm.h"
#include "model/comment.h"
#include "utils/background.h"

namespace control {

namespace comments {
// The order of every comment list when the request names none: the newest first.
inline constexpr std::string_view kOrder = "id desc";
}  // namespace comments

namespace params {

// Query of find and rows of both controllers.
struct CommentFind {
  API_LIST_HEAD_MEMBERS;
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
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of reply: every comment below comment `id`.
struct CommentReply {
  int64_t Id = 0;
  API_LIST_HEAD_MEMBERS;
  std::string Content;
  utils::Value Scene;
  std::string Ip;
  utils::Value Uid;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// The content of a new comment that carries no images: it must have text.
struct CommentContent {
  std::string Content;
  static const utils::Record& Describe();
};

}  // namespace params

namespace comments {

// What refuses a new comment before it is stored: no text and no images (the validator's
// required text), or an article or post that does not exist or is in the trash ("数据不存在！").
[[nodiscard]] api::Refusal CreateRefusal(const db::DB& d, const model::ArticleComment& row);
[[nodiscard]] api::Refusal CreateRefusal(const db::DB& d, const model::PostComment& row);

// Which columns the writes copy from the request.
struct Writes {
  std::vector<std::string> create;  // on create
  std::vector<std::string> update;  // on update, by the author
  std::vector<std::string> manage;  // on update, by a manager in addition
};

// The columns that locate a comment's writer: managers read them, the writer in his own take,
// everyone else blank.
inline const std::vector<std::string> kWriterColumns = {"ip", "agent"};

// The computed part of one comment for the viewer (0: nobody); the replies it shows carry their
// writers' columns for a manager only.
[[nodiscard]] utils::Error FillResult(const db::DB& d, int64_t viewer, bool manage, model::ArticleComment& row);
[[nodiscard]] utils::Error FillResult(const db::DB& d, int64_t viewer, bool manage, model::PostComment& row);

// Completion steps of the reads: author cards alone, or cards and computed results.
template <class T>
utils::Error Authors(server::Context&, const db::DB&, std::vector<T>& rows) {
  api::AuthorCards(rows);
  return {};
}
template <class T>
utils::Error AuthorsAndResults(server::Context& ctx, const db::DB& d, std::vector<T>& rows) {
  int64_t viewer = api::User(ctx).Id;
  const bool manage = api::Manage(ctx);
  api::AuthorCards(rows);
  // one comment after the other, on the caller's thread and the read's handle
  for (auto& r : rows)
    if (auto e = FillResult(d, viewer, manage, r); !e.ok()) return e;
  return {};
}

// The steps the writes of both comment tables add to the standard verbs.
//
// create: a comment of the signed-in user from the `create` fields, with the client's address
// and browser, on a live article or post (CreateRefusal); the thread path follows after the reply.
// update: the `update` fields (and a manager's `manage` fields) present in the request, on
// comment `id`, trashed or not (it stays where it is), by its author or a manager, without
// validation. A field sent empty or 0 keeps its stored value; the thread path is left as it is.
template <db::Model T, utils::Described W>
api::Policy<T> WritePolicy(api::Policy<T> p, const Writes& w) {
  p.writes = api::Writes::kSignedIn;
  p.fields = w.create;
  for (const auto* more : {&w.update, &w.manage})
    for (const auto& f : *more)
      if (std::find(p.fields.begin(), p.fields.end(), f) == p.fields.end()) p.fields.push_back(f);
  p.verify_update = false;
  p.before_write = [w](server::Context& ctx, const db::DB& d, api::Change<T>& c) -> api::Refusal {
    const db::Schema& s = db::SchemaOf<T>();
    if (c.verb == api::Verb::kUpdate) {
      std::vector<std::string> allowed = w.update;
      if (api::Manage(ctx)) allowed.insert(allowed.end(), w.manage.begin(), w.manage.end());
      std::erase_if(c.columns, [&](const std::string& col) {
        return std::find(allowed.begin(), allowed.end(), col) == allowed.end() || s.Find(col)->field->ops.is_zero(&c.row);
      });
      return {};
    }
    server::CoreRequest req(ctx);
    W rec;
    std::ignore = core::Params.Smart(req, &rec);  // create bound and checked it already
    T row;
    row.Uid = c.row.Uid;
    row.Ip = core::Comm.ClientIP(req);
    row.Agent = std::string(ctx.Header("User-Agent"));
    api::resource::SetValues(s, c.params, w.create, &row);
    row.Images = rec.Images;
    if constexpr (requires { row.Scene; })
      if (row.Scene.empty()) row.Scene = "markdown";
    if (auto refused = CreateRefusal(d, row)) return refused;
    c.row = std::move(row);
    return {};
  };
  p.after_write = [](server::Context&, const db::DB& d, const api::Written& written) {
    if (written.verb != api::Verb::kCreate) return;
    utils::Background.Go([d, id = written.ids.front()] {
      T row;
      if (auto e = db::Query<T>(d).Unscoped().Eq("id", utils::Value(id)).First(row); !e.ok()) {
        if (!db::IsNotFound(e)) model::LogIfFailed("comment thread path not written", e);
        return;
      }
      model::LogIfFailed("comment thread path not written", T::SetLeader(d, id, row.Pid));
    });
  };
  return p;
}

// reply: a page of every comment below comment `id` (children, grandchildren, ...), as find
// answers it under the policy, filtered by the `in` columns given in place of the policy's,
// completed as find completes.
template <db::Model T>
api::Answer Reply(server::Context& ctx, const api::Policy<T>& policy, const std::vector<std::string>& in,
                  const db::DB& d) {
  server::CoreRequest req(ctx);
  params::CommentReply rec;
  // a request that does not bind leaves the id at 0, which the validation refuses
  std::ignore = core::Params.Smart(req, &rec);
  if (auto bad = api::Verify(rec)) return *bad;
  // the id alone is held: the condition needs no allocation of its own
  const api::Within below{in, [id = rec.Id](db::Statement& st) {
                            st.Where(st.Column("leader") + " LIKE ?", {utils::Value(model::LikeId(id))});
                          }};
  return api::Find<T, params::CommentReply>(ctx, policy, d, &below);
}

// The route table of a comment controller: the standard one over its policy (no sort, every
// write open to any signed-in user, who may change which row is decided by the verbs).
template <db::Model T, utils::Described W>
api::Routes Table(const api::Policy<T>& policy, std::string title) {
  api::Routes r = api::Standard<T, W, params::CommentFind>(policy, std::move(title));
  api::DropEntry(r, "PUT", "sort");
  return r;
}

// The row of the reply listing over the controller's policy (which outlives the table: a
// static of the controller), placed by the controller among its own GET rows.
template <db::Model T>
api::Entry ReplyEntry(const api::Policy<T>& policy, std::vector<std::string> in) {
  return {.verb = "GET", .key = "reply", .name = "评论回复列表", .access = api::kCommon,
          .handler = api::Serve([p = &policy, in = std::move(in)](server::Context& c, const db::DB& d) {
            return Reply<T>(c, *p, in, d);
          })};
}

}  // namespace comments

}  // namespace control
