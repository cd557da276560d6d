/*
 * Builds the policy under which Serve lists the articles linked to a tag or a group: visibility
 * narrows the query, groups and tags are preloaded, and the fetched rows are completed for the
 * reader.
 */
#include "api/control/article_joins.h"

#include "api/control/article.h"

namespace control::joins {

api::Policy<model::Article> Articles(std::string route) {
  return {
      .route = std::move(route),
      // an article write changes which articles a reader may see
      .also_tagged = {"article"},
      .in = {"uid"},
      .like = {"title", "abstract", "remark", "content"},
      .between = {"create_time", "update_time"},
      .order = std::string(kOrder),
      .complete =
          [](server::Context& ctx, const db::DB& d, std::vector<model::Article>& rows) -> utils::Error {
        // Emptied for managers as well, who may filter by the content but do not get it back.
        for (auto& a : rows) a.Content.clear();
        return ArticleClass::CompleteListed(d, api::User(ctx).Id, rows);
      },
      .scopes = [](server::Context& ctx, db::Scopes& scopes) { ArticleClass::VisibleTo(api::User(ctx).Id, scopes); },
      .prepare =
          [](db::Query<model::Article>& q) {
            q.Preload(&model::Article::Groups);
            q.Preload(&model::Article::Tags);
          },
      .manage_filters = {"content"},
  };
}

}  // namespace control::joins
