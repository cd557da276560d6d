#pragma once
// The comments under posts, threaded like article comments: the standard reads and the delete
// family over post_comment, own create and update, and the reply listing.
#include <cstdint>
#include <string>
#include <vector>

#include "api/base.h"
#include "api/control/comments.h"
#include "model/comment.h"

namespace control {

namespace params {

// Body of create and update. The table has no scene column: the scene is checked against its
// enumeration and otherwise ignored.
struct PostComment {
  int64_t Id = 0;
  int64_t Pid = 0;
  std::string Content;
  int64_t PostId = 0;
  std::string Scene;
  std::vector<model::ElPlusFile> Images;
  static const utils::Record& Describe();
};

}  // namespace params

class PostCommentClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
};
inline const PostCommentClass PostComment;

}  // namespace control
