#include "api/control/post.h"

#include <unordered_map>

#include "api/authors.h"
#include "api/control/comments.h"
#include "api/control/post_group.h"
#include "core/comm.h"
#include "model/users.h"
#include "model/visits.h"
#include "utils/parse.h"

namespace control {

const utils::Record& PostBody::Describe() {
  static const auto r = utils::Record::Make<PostBody>(
      "Post", UTILS_FIELD(PostBody, Id).Validate("numeric"), UTILS_FIELD(PostBody, Title),
      UTILS_FIELD(PostBody, Content), UTILS_FIELD(PostBody, Images),
      UTILS_FIELD(PostBody, Video), UTILS_FIELD(PostBody, Music),
      UTILS_FIELD(PostBody, GroupId).Validate("numeric"),
      UTILS_FIELD(PostBody, Scene).Default("trend").Validate("enum=post-scene"),
      UTILS_FIELD(PostBody, Visible).Default("everyone").Validate("enum=post-visible"),
      UTILS_FIELD(PostBody, Location),
      UTILS_FIELD(PostBody, CreateTime).Validate("timestamp"));
  return r;
}

namespace {
const api::Policy<model::Post>& Policy();
}  // namespace

const utils::Record& PostFind::Describe() {
  static const auto r = utils::Record::Make<PostFind>(
      "PostFind", API_LIST_HEAD(PostFind, Policy().order),
      UTILS_FIELD(PostFind, Uid), UTILS_FIELD(PostFind, GroupId),
      UTILS_FIELD(PostFind, Title), UTILS_FIELD(PostFind, Content),
      UTILS_FIELD(PostFind, Scene), UTILS_FIELD(PostFind, CreateTime),
      UTILS_FIELD(PostFind, UpdateTime), UTILS_FIELD(PostFind, Fields),
      API_LIST_TAIL(PostFind));
  return r;
}

const utils::Record& PostLikeBody::Describe() {
  static const auto r = utils::Record::Make<PostLikeBody>(
      "PostLike", UTILS_FIELD(PostLikeBody, PostId).Validate("required,numeric"),
      UTILS_FIELD(PostLikeBody, BindId).Validate("required,numeric"),
      UTILS_FIELD(PostLikeBody, BindType).Default("post").Validate("enum=post-scene-like"),
      UTILS_FIELD(PostLikeBody, Status).Default("like").Validate("enum=like-status"));
  return r;
}

namespace {

using utils::Value;

// Characters (code points) of UTF-8 text.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The text lists send instead of the HTML: whole for a short update, cut for anything else.
std::string ListText(const model::Post& p) {
  return utils::Parse.HtmlToText(p.Content, p.Scene == "trend" ? 0 : PostClass::kExcerpt, true);
}

// The top-level comments of the posts, newest first, in one query for the whole page.
utils::Error LoadComments(const db::DB& db, std::vector<model::Post>& posts) {
  std::vector<Value> ids;
  for (const auto& p : posts) ids.emplace_back(p.Id);
  std::vector<model::PostComment> list;
  db::Query<model::PostComment> q(db);
  q.In("post_id", ids).Eq("pid", Value(0)).Order("create_time", true).Order("id", true);
  if (auto e = q.Find(list); !e.ok()) return e;
  std::unordered_map<int64_t, std::vector<model::PostComment>> by_post;
  for (auto& c : list) by_post[c.PostId].push_back(std::move(c));
  for (auto& p : posts) {
    auto it = by_post.find(p.Id);
    p.Comments = it == by_post.end() ? std::vector<model::PostComment>{} : std::move(it->second);
  }
  return {};
}

// The likes ("like" rows) that carry the posts' ids, each with the liker's nickname, in one
// query for the whole page.
utils::Error LoadLikes(const db::DB& db, std::vector<model::Post>& posts) {
  const auto& d = db.dialect();
  auto col = [&](const char* alias, const char* name) { return std::string(alias) + "." + d.Quote(name); };
  std::string sql = "SELECT " + col("l", "id") + ", " + col("l", "uid") + ", " + col("l", "status") + ", " +
                    col("l", "post_id") + ", " + col("u", "nickname") + " FROM " + d.Quote(model::PostLike{}.TableName()) +
                    " l LEFT JOIN " + d.Quote(model::Users{}.TableName()) + " u ON " + col("u", "id") + " = " +
                    col("l", "uid") + " WHERE " + col("l", "status") + " = ? AND " + col("l", "post_id") + " IN (";
  std::vector<Value> args{Value("like")};
  for (std::size_t i = 0; i < posts.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.emplace_back(posts[i].Id);
  }
  sql += ") ORDER BY " + col("l", "id") + " ASC";
  db::Rows rows;
  if (auto e = db.Query(sql, args, rows); !e.ok()) return e;
  std::unordered_map<int64_t, std::vector<model::PostLike>> by_post;
  for (const auto& r : rows.data) {
    if (r.size() < 5) continue;
    model::PostLike l;
    l.Id = utils::cast::Int64(r[0]);
    l.Uid = utils::cast::Int64(r[1]);
    l.Status = utils::cast::String(r[2]);
    l.PostId = utils::cast::Int64(r[3]);
    l.UserName = r[4].is_null() ? "" : utils::cast::String(r[4]);
    by_post[l.PostId].push_back(std::move(l));
  }
  for (auto& p : posts) {
    auto it = by_post.find(p.Id);
    p.Likes = it == by_post.end() ? std::vector<model::PostLike>{} : std::move(it->second);
  }
  return {};
}

// What a list shows of a post's relations: the first comments (as text with their images, each
// with its author's card) and the first likes.
void Shown(model::Post& r) {
  if (r.Comments) {
    if (r.Comments->size() > PostClass::kShown) r.Comments->resize(PostClass::kShown);
    api::AuthorCards(*r.Comments);
    for (auto& c : *r.Comments) c.Content = utils::Parse.HtmlToTextRetainImg(c.Content, 0, false);
  }
  if (r.Likes && r.Likes->size() > PostClass::kShown) r.Likes->resize(PostClass::kShown);
}

// One post with its group and author for take; lists with their completions below.
utils::Error Cards(server::Context&, const db::DB&, std::vector<model::Post>& rows) {
  api::AuthorCards(rows);
  return {};
}

// find: per post the author, the viewer's like state, the comment count, the first comments
// and likes, and the text instead of the HTML.
utils::Error FindCompletion(server::Context& ctx, const db::DB& d, std::vector<model::Post>& rows) {
  if (auto e = LoadComments(d, rows); !e.ok()) return e;
  if (auto e = LoadLikes(d, rows); !e.ok()) return e;
  int64_t viewer = api::User(ctx).Id;
  const bool manage = api::Manage(ctx);
  api::AuthorCards(rows);
  for (auto& r : rows) {
    model::PostResult result;
    if (auto e = r.GenResult(d, viewer, result); !e.ok()) return e;
    r.Result = utils::ApiJson.ToValue(result);
    Shown(r);
    // only the comments shown are blanked
    if (!manage && r.Comments) api::resource::Blank(comments::kWriterColumns, *r.Comments);
    r.Content = ListText(r);
  }
  return {};
}

// rows: the author and the text instead of the HTML.
utils::Error RowsCompletion(server::Context&, const db::DB&, std::vector<model::Post>& rows) {
  api::AuthorCards(rows);
  for (auto& r : rows) r.Content = ListText(r);
  return {};
}

// Both writes: the text within its scene's length (the scene of the request, a short update
// when it names none, whatever the stored one); create: at most 20 images.
api::Refusal VerifyWrite(server::Context&, api::Verb verb, const utils::Map&, api::BoundRecord sent) {
  const auto& in = sent.As<PostBody>();
  if (auto msg = PostClass::TooLong(in.Scene, in.Content); !msg.empty()) return {400, msg};
  if (verb == api::Verb::kCreate && in.Images.size() > 20) return {400, "图片数量不能超过 20 张！"};
  return {};
}

// create: the group (one the author may post into), the files and the author's address.
api::Refusal BeforeCreate(server::Context& ctx, const db::DB& db, api::Change<model::Post>& c) {
  if (c.verb != api::Verb::kCreate) return {};
  const auto& in = c.record.As<PostBody>();
  if (in.GroupId != 0) {
    model::PostGroup g;
    if (auto e = db::Query<model::PostGroup>(db).Eq("id", Value(in.GroupId)).First(g); !e.ok())
      return {400, db::IsNotFound(e) ? "分组不存在！" : e.message()};
    auto right = PostGroupClass::Right(g, c.row.Uid, api::Manage(ctx));
    if (right.Disabled) return {403, right.Remark};
    c.row.GroupId = in.GroupId;
  }
  c.row.Images = in.Images;
  c.row.Video = in.Video;
  c.row.Music = in.Music;
  server::CoreRequest req(ctx);
  c.row.Ip = core::Comm.ClientIP(req);
  return {};
}

const api::Policy<model::Post>& Policy() {
  static const api::Policy<model::Post> p{
      .route = "post",
      .in = {"uid", "group_id"},
      .like = {"title", "content"},
      .between = {"create_time", "update_time"},
      .fields = {"title", "content", "location"},
      .order = "id desc",
      // the rows carry the viewer's own like state: stored pages are kept per viewer
      .complete = FindCompletion,
      .complete_take = Cards,
      .complete_rows = RowsCompletion,
      .prepare = [](db::Query<model::Post>& q) { q.Preload(&model::Post::Group); },
      .writes = api::Writes::kSignedIn,
      .create_fields = {"scene", "create_time"},
      .manage_columns = {"ip"},
      .take_failure = 400,
      // counted after the reply, which shows the visits from before; the visits timer writes it
      .viewed = [](server::Context&, const model::Post& row) { model::Visits.Posts.Add(row.Id); },
      .verify_create = false,
      .verify_write = VerifyWrite,
      .update_refusals_null = true,
      .create_caught = "创建失败！",
      .before_write = BeforeCreate,
  };
  return p;
}

// Sets the status of an existing like row: "cancel" deletes it.
api::Answer ApplyLike(const db::DB& db, model::PostLike& row, const std::string& status) {
  utils::Error e;
  if (status == "cancel") {
    e = db::Query<model::PostLike>(db).Eq("id", Value(row.Id)).Delete();
  } else {
    row.Status = status;
    e = db::Update(db, row, {"status"});
  }
  if (!e.ok()) return {400, e.message()};
  return {200, "OK！"};
}

}  // namespace

std::string PostClass::TooLong(std::string_view scene, std::string_view html) {
  std::size_t n = CodePoints(utils::Parse.HtmlToText(html, 0, false));
  if (scene == "trend" && n > 2000) return "内容字数不能超过 2000 字！";
  if (scene == "article" && n > 20000) return "内容字数不能超过 20000 字！";
  return "";
}

api::Routes PostClass::GenRoute() const {
  auto r = api::Standard<model::Post, PostBody, PostFind>(Policy(), "帖子 API");
  api::DropEntry(r, "PUT", "sort");
  api::SetAccess(r, "DELETE", "clear", api::kGranted);
  api::AddEntry(r, {.verb = "POST", .key = "like", .name = "点赞/点踩/取消", .access = api::kLogin,
                    .handler = api::On(this, &PostClass::like)});
  return r;
}

api::Answer PostClass::like(server::Context& ctx, const db::DB& db) const {
  PostLikeBody in;
  if (auto bad = api::Bind(ctx, in)) return *bad;
  int64_t uid = api::User(ctx).Id;
  auto mine = [&] {
    db::Query<model::PostLike> q(db);
    q.Eq("uid", Value(uid)).Eq("bind_id", Value(in.BindId)).Eq("bind_type", Value(in.BindType));
    return q;
  };
  model::PostLike row;
  auto found = mine().First(row);
  if (found.ok()) return ApplyLike(db, row, in.Status);
  if (!db::IsNotFound(found)) return {400, found.message()};
  int64_t targets = 0;
  auto counted = in.BindType == "comment" ? db::Query<model::PostComment>(db).Eq("id", Value(in.BindId)).Count(targets)
                                          : db::Query<model::Post>(db).Eq("id", Value(in.BindId)).Count(targets);
  if (!counted.ok()) return {400, counted.message()};
  if (targets == 0) return {400, "点赞失败，数据不存在！"};
  model::PostLike like;
  like.Uid = uid;
  like.PostId = in.PostId;
  like.BindId = in.BindId;
  like.BindType = in.BindType;
  like.Status = in.Status;
  auto inserted = db::Create(db, like);
  if (inserted.ok()) return {200, "OK！"};
  // the same user's concurrent first like stored the row first (one row per user and target):
  // this one applies to it
  if (mine().First(row).ok()) return ApplyLike(db, row, in.Status);
  return {400, inserted.message()};
}

}  // namespace control
