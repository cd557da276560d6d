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

  // Rating, replies and quote of comment `id` as the viewer `uid` (0: anonymous) sees them, read
  // one after the other on the caller's thread and `tx`'s handle.
  [[nodiscard]] utils::Error GenResult(const db::DB& tx, int64_t id, int64_t uid, model::ArticleCommentResult& out) const;
  // Direct and indirect reply counts over the whole table, and the two oldest direct replies.
  [[nodiscard]] utils::Error GenReply(const db::DB& tx, int64_t id, model::ArticleCommentReply& out) const;
  // The parent comment's id, its author and the author's (masked-contact) nickname.
  [[nodiscard]] utils::Error GetQuoteById(const db::DB& tx, int64_t id, model::ArticleCommentQuote& out) const;
};
inline const ArticleCommentClass ArticleComment;

class PostCommentClass {
 public:
  const std::vector<std::string> Tags{"post-comment"};

  [[nodiscard]] utils::Error GenResult(const db::DB& tx, int64_t id, int64_t uid, model::PostCommentResult& out) const;
  [[nodiscard]] utils::Error GenReply(const db::DB& tx, int64_t id, model::PostCommentReply& out) const;
  [[nodiscard]] utils::Error GetQuoteById(const db::DB& tx, int64_t id, model::PostCommentQuote& out) const;
};
inline const PostCommentClass PostComment;

}  // namespace cache
