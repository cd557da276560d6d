#pragma once
// The comments under articles: the standard reads and the delete family over article_comment,
// own create and update (threads, the featured flag for managers), and the listings hot,
// reply and wonderful.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/control/comments.h"
#include "model/comment.h"

namespace control {

namespace params {

// Body of create and update.
struct ArticleComment {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string Content;
  int64_t ArticleId = 0;
  std::string Scene;
  std::vector<int64_t> Tags;
  std::string Remark;
  std::vector<model::ElPlusFile> Images;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of hot.
struct CommentLike {
  int64_t Page = 1;
  int64_t Limit = 10;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Query of wonderful.
struct CommentWonderful {
  int64_t Page = 1;
  int64_t Limit = 10;
  utils::Value ArticleId;
  utils::Value Scene;
  utils::Value Uid;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  bool Wonderful = true;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

}  // namespace params

class ArticleCommentClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // GET hot: a page of the comments ranked by their likes, most liked first.
  api::Answer hot(server::Context& ctx, const db::DB& d) const;
  // GET wonderful: a page of the threads holding a featured comment, each as its top-level
  // comment with the cards (with an avatar) of the people who took part.
  api::Answer wonderful(server::Context& ctx, const db::DB& d) const;
  // Leaves out the comments of articles `viewer` (0: nobody signed in) may not take: another's
  // private ("myself") or password article, and, for nobody, a "login" article. The lists that
  // name their articles answer the take's refusal instead.
  static void OfArticlesTakenBy(int64_t viewer, db::Scopes& scopes);
  // Whether the request names the articles of its comments (as `articleId`), as the take check
  // of those lists reads them.
  static bool NamesArticles(const server::Context& ctx);
  // Whether the articles the request names passed the take check of the lists that filter by
  // them (find, rows, wonderful) on this request.
  static bool NamedArticlesChecked(const server::Context& ctx);
};
inline const ArticleCommentClass ArticleComment;

}  // namespace control
