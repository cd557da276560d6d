#pragma once
// The computed part of a listed comment: ratings, reply counts and the first two direct replies
// with their authors, and who wrote the comment it quotes. Nothing here is cached.
#include <cstdint>
#include <string>
#include <vector>

#include "model/comment.h"

namespace cache {

class ArticleCommentClass {
 public:
  const std::vector<std::string> Tags{"article-comment"};

  // Rating, replies and quote of comment `id` as the viewer `uid` (0: anonymous) sees them,
  // computed side by side.
  model::ArticleCommentResult GenResult(int64_t id, int64_t uid) const;
  // Direct and indirect reply counts over the whole table, and the two oldest direct replies.
  model::ArticleCommentReply GenReply(int64_t id) const;
  // The parent comment's id, its author and the author's (masked-contact) nickname.
  model::ArticleCommentQuote GetQuoteById(int64_t id) const;
};
inline const ArticleCommentClass ArticleComment;

class PostCommentClass {
 public:
  const std::vector<std::string> Tags{"post-comment"};

  model::PostCommentResult GenResult(int64_t id, int64_t uid) const;
  model::PostCommentReply GenReply(int64_t id) const;
  model::PostCommentQuote GetQuoteById(int64_t id) const;
};
inline const PostCommentClass PostComment;

}  // namespace cache
