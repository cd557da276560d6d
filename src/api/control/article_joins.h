#pragma once
// The articles linked to one tag or one group through a join table, answered as a page of find:
// the joins routes of the article tags and the article groups.
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.h"
#include "api/resource.h"
#include "model/article.h"

namespace control::joins {

// The order of the articles when the request names none.
inline constexpr std::string_view kOrder = "serial desc, id desc";

// The listing of the articles of a join: without their content or password, each with its
// groups, tags, result and author card, as the reader may see them. Stored under `route` and
// "article", so a write of that controller or of an article drops the lists. The content is a
// filter for managers only: anyone else could probe the text of an article they may not read.
api::Policy<model::Article> Articles(std::string route);

// GET joins: binds and validates `In`, takes the articles of the `Link` rows whose `column`
// equals the bound `key` and answers a page of them under `policy` (of Articles); 204 when
// there are none.
template <utils::Described In, db::Model Link>
void Serve(server::Context& ctx, const db::DB& d, const api::Policy<model::Article>& policy, int64_t In::*key,
           std::string_view column) {
  In in;
  if (auto bad = api::Bind(ctx, in)) return api::Send(ctx, *bad);
  std::vector<Link> links;
  if (auto e = db::Query<Link>(d).Eq(column, utils::Value(in.*key)).Find(links); !e.ok())
    return api::Send(ctx, api::resource::ReadFailure(e));
  if (links.empty()) return api::NoData(ctx);
  utils::List ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.emplace_back(l.FromId);
  db::Scopes of_links;  // one condition: there is at least one id
  db::DbFunc.In("id", utils::Value(std::move(ids)), of_links);
  const api::Within linked{policy.in, std::move(of_links.front())};
  api::Send(ctx, api::Find<model::Article, In>(ctx, policy, d, &linked));
}

}  // namespace control::joins
