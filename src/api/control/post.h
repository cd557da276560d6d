#pragma once
// Short posts: short updates (scene "trend") and long texts (scene "article") with images, a
// video, music, a location and an optional group. Anyone reads them; signed-in users write
// their own, and like, dislike or un-like a post or one of its comments. Reading one post counts
// a visit after the reply; lists carry the author, the group, the viewer's like state, the
// comment count, the newest top-level comments and the first likers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/post.h"

namespace control {

// Body of create and update.
struct PostBody {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::vector<model::ElPlusFile> Images;
  model::ElPlusFile Video;
  model::ElPlusFile Music;
  int64_t GroupId = 0;
  std::string Scene;
  std::string Visible;
  std::string Location;
  int64_t CreateTime = 0;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct PostFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  utils::Value GroupId;
  std::string Title;
  std::string Content;
  std::string Scene;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  std::vector<std::string> Fields;  // rows: the keys each row keeps; empty keeps all
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Body of like.
struct PostLikeBody {
  int64_t PostId = 0;
  int64_t BindId = 0;
  std::string BindType;
  std::string Status;
  static const utils::Record& Describe();
};

class PostClass final : public api::API, public api::BaseClass {
 public:
  // Lists show at most this many comments and likes per post.
  static constexpr std::size_t kShown = 10;
  // Lists cut the text of a long post to this many characters.
  static constexpr int64_t kExcerpt = 300;

  api::Routes GenRoute() const override;

  // The refusal of a content too long for its scene, measured in characters of its text form;
  // empty when it fits. Scenes other than "trend" and "article" have no limit.
  static std::string TooLong(std::string_view scene, std::string_view html);

  // POST like: like, dislike or un-like a post or one of its comments.
  api::Answer like(server::Context& ctx, const db::DB& db) const;
};
inline const PostClass Post;

}  // namespace control
