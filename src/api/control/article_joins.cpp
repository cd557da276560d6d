#include "api/control/article_joins.h"

#include "api/control/article.h"

namespace control::joins {

api::Policy<model::Article> Articles(std::string route, std::vector<utils::Value> ids, bool manage) {
  api::Policy<model::Article> p{
      .route = std::move(route),
      .in = {"uid"},
      .like = {"title", "abstract", "remark"},
      .between = {"create_time", "update_time"},
      .order = std::string(kOrder),
      .complete =
          [](server::Context& ctx, const db::DB& d, std::vector<model::Article>& rows) -> utils::Error {
        for (auto& a : rows) a.Content.clear();
        return ArticleClass::CompleteListed(d, api::User(ctx).Id, rows);
      },
      .scopes =
          [ids = std::move(ids)](server::Context& ctx, db::Scopes& scopes) {
            db::DbFunc.In("id", utils::Value(utils::List(ids.begin(), ids.end())), scopes);
            ArticleClass::VisibleTo(api::User(ctx).Id, scopes);
          },
      .prepare =
          [](db::Query<model::Article>& q) {
            q.Preload(&model::Article::Groups);
            q.Preload(&model::Article::Tags);
          },
  };
  if (manage) p.like.push_back("content");
  return p;
}

}  // namespace control::joins
