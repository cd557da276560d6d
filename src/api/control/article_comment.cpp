#include "api/control/article_comment.h"

#include "api/control/article.h"
#include "api/reply.h"

namespace control {

namespace params {

const utils::Record& ArticleComment::Describe() {
  static const auto r = utils::Record::Make<ArticleComment>(
      "ArticleComment", UTILS_FIELD(ArticleComment, Id), UTILS_FIELD(ArticleComment, Pid),
      // the column holds 1,024 characters on every engine
      UTILS_FIELD(ArticleComment, Content).Validate("max=1024"),
      UTILS_FIELD(ArticleComment, ArticleId).Validate("required,numeric"),
      UTILS_FIELD(ArticleComment, Scene).Validate("enum=comment-scene"),
      UTILS_FIELD(ArticleComment, Tags), UTILS_FIELD(ArticleComment, Remark),
      UTILS_FIELD(ArticleComment, Images), UTILS_FIELD(ArticleComment, Json),
      UTILS_FIELD(ArticleComment, Text));
  return r;
}

}  // namespace params

namespace {

using Row = model::ArticleComment;

// The free key of a request whose named articles passed their take check.
const std::string kArticlesChecked = "article-comment.articles-checked";

// The comment lists of an article answer what its take would answer this reader: a comment of
// an article he may not read is no more his to read than the article.
server::Handler AsTheArticle(server::Handler list) {
  return [list = std::move(list)](server::Context& ctx) {
    api::WithDatabase(ctx, [&](const db::DB& d) {
      ArticleClass::Refusal refusal;
      std::string visible;
      if (auto e = ArticleClass::ArticlesRefusal(ctx, d, refusal, visible); !e.ok())
        return api::Send(ctx, api::resource::ReadFailure(e));
      if (refusal.code != 0) return api::Json(ctx, utils::Value(utils::Map{{"visible", visible}}), refusal.msg, refusal.code);
      if (ArticleCommentClass::NamesArticles(ctx)) ctx.Set(kArticlesChecked, true);
      list(ctx);
    });
  };
}

// The reads over any articles' comments: the take check of each article is made in the query.
// Take and reply filter by no article: one the request names checks nothing for them.
void Listed(server::Context& ctx, db::Scopes& scopes) {
  if (!ArticleCommentClass::NamedArticlesChecked(ctx)) ArticleCommentClass::OfArticlesTakenBy(api::User(ctx).Id, scopes);
}

// Rows are listed plain, but what rows shows depends on who asks (the articles he may take), so
// a completion of nothing keeps its stored answers per reader.
utils::Error PerReader(server::Context&, const db::DB&, std::vector<Row>&) { return {}; }

const api::Policy<Row>& Policy() {
  static const auto p = comments::WritePolicy<Row, params::ArticleComment>(
      {
          .route = "article-comment",
          // which comments a reader sees follows the articles he may take
          .also_tagged = {"article"},
          .in = {"uid", "pid", "article_id", "scene"},
          .like = {"ip", "content", "remark"},
          .between = {"create_time", "update_time"},
          .order = std::string(comments::kOrder),
          .complete = comments::AuthorsAndResults<Row>,
          .complete_rows = PerReader,
          .scopes = Listed,
          .manage_filters = {"ip"},
          .manage_columns = comments::kWriterColumns,
      },
      {
          .create = {"pid", "content", "article_id", "scene", "remark", "json", "text"},
          .update = {"content", "scene", "remark", "json", "text"},
          .manage = {"pid", "article_id", "wonderful"},
      });
  return p;
}

}  // namespace

bool ArticleCommentClass::NamedArticlesChecked(const server::Context& ctx) {
  const bool* checked = ctx.GetAs<bool>(kArticlesChecked);
  return checked && *checked;
}

bool ArticleCommentClass::NamesArticles(const server::Context& ctx) {
  const auto* named = ArticleClass::NamedArticles(ctx);
  return named && !utils::Unity.Ids(*named).empty();
}

void ArticleCommentClass::OfArticlesTakenBy(int64_t viewer, db::Scopes& scopes) {
  scopes.push_back([viewer](db::Statement& st) {
    const auto& dl = st.db().dialect();
    std::vector<utils::Value> args{utils::Value("myself"), utils::Value("password")};
    if (viewer == 0) args.emplace_back("login");
    std::string marks = viewer == 0 ? "?, ?, ?" : "?, ?";
    args.emplace_back(viewer);
    // trashed articles too, as take's check reads them
    st.Where(st.Column("article_id") + " NOT IN (SELECT " + dl.Quote("id") + " FROM " +
                 dl.Quote(model::Article{}.TableName()) + " WHERE " + dl.Quote("visible") + " IN (" + marks +
                 ") AND " + dl.Quote("uid") + " <> ?)",
             std::move(args));
  });
}

api::Routes ArticleCommentClass::GenRoute() const {
  auto r = comments::Table<Row, params::ArticleComment>(Policy(), "文章评论 API");
  api::AddEntry(r, {.verb = "GET", .key = "hot", .name = "热门评论", .access = api::kCommon,
                    .handler = api::On(this, &ArticleCommentClass::hot)});
  // the replies of one thread: by neither parent nor article
  api::AddEntry(r, comments::ReplyEntry(Policy(), {"uid", "scene"}));
  api::AddEntry(r, {.verb = "GET", .key = "wonderful", .name = "精选评论", .access = api::kCommon,
                    .handler = api::On(this, &ArticleCommentClass::wonderful)});
  for (auto& e : r.entries)
    if (e.verb == "GET" && (e.key == "find" || e.key == "rows" || e.key == "wonderful")) e.handler = AsTheArticle(e.handler);
  return r;
}

}  // namespace control
