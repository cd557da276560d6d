/*
 * Answers the routes of the article groups: the policy drives the standard verbs, and tree and
 * joins are added beside them. A create or update ends in the policy's after_write hook, which
 * queues a task that reads the group again and stores its ancestor path. tree turns the request
 * into scopes and an order and hands them to children, which reads the groups in one query and
 * nests them in memory. joins leaves its work to the listing shared with the article tags.
 */
#include "api/control/article_group.h"

#include <unordered_map>
#include <unordered_set>

#include "api/control/article_joins.h"
#include "model/base.h"
#include "utils/background.h"

namespace control {
namespace params {

const utils::Record& ArticleGroup::Describe() {
  static const auto r = utils::Record::Make<ArticleGroup>(
      "ArticleGroup", UTILS_FIELD(ArticleGroup, Id), UTILS_FIELD(ArticleGroup, Pid),
      UTILS_FIELD(ArticleGroup, Name), UTILS_FIELD(ArticleGroup, No),
      UTILS_FIELD(ArticleGroup, Describe_), UTILS_FIELD(ArticleGroup, Avatar),
      UTILS_FIELD(ArticleGroup, Serial), UTILS_FIELD(ArticleGroup, Remark),
      UTILS_FIELD(ArticleGroup, Json), UTILS_FIELD(ArticleGroup, Text));
  return r;
}

const utils::Record& ArticleGroupFind::Describe() {
  using F = ArticleGroupFind;
  // The default order is read from the policy, so the policy's initializer must not call back into
  // this function: that would re-enter a static still being built.
  static const auto r = utils::Record::Make<F>(
      "ArticleGroupFind", API_LIST_HEAD(F, ArticleGroupClass::Policy().order), UTILS_FIELD(F, Name),
      UTILS_FIELD(F, Describe_), UTILS_FIELD(F, Remark), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Pid), UTILS_FIELD(F, Fields),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime),
      API_LIST_TAIL(F));
  return r;
}

const utils::Record& Tree::Describe() {
  // These defaults repeat the member initializers of Tree. Change both together, because tree
  // falls back to a fresh Tree when binding fails.
  static const auto r = utils::Record::Make<Tree>(
      "Tree", UTILS_FIELD(Tree, Pid).Default("0"), UTILS_FIELD(Tree, Order).Default("id asc"),
      API_LIST_TAIL(Tree));
  return r;
}

const utils::Record& ArticleGroupJoins::Describe() {
  using J = ArticleGroupJoins;
  static const auto r = utils::Record::Make<J>(
      "ArticleGroupJoins", API_LIST_HEAD(J, joins::kOrder),
      UTILS_FIELD(J, GroupId).Validate("required,numeric"), UTILS_FIELD(J, Uid),
      UTILS_FIELD(J, Title), UTILS_FIELD(J, Abstract),
      UTILS_FIELD(J, Content), UTILS_FIELD(J, Remark),
      UTILS_FIELD(J, CreateTime), UTILS_FIELD(J, UpdateTime),
      API_LIST_TAIL(J));
  return r;
}

}  // namespace params

namespace {

// Stores the ancestor path of the group `id` below its stored parent, after the reply.
void LeaderLater(int64_t id) {
  if (id == 0) return;
  // The id is captured by value because the task can outlive this call.
  utils::Background.Go([id] {
    auto d = model::Client();
    if (!d) return;
    model::ArticleGroup g;
    // Unscoped finds a trashed group too. Reading the row again takes the parent from the table
    // rather than from the request.
    if (auto e = db::Query<model::ArticleGroup>(d).Unscoped().Eq("id", utils::Value(id)).First(g); !e.ok()) {
      // A group deleted before the task ran is no failure, so it ends without a log entry.
      if (!db::IsNotFound(e)) model::LogIfFailed("group path not stored", e);
      return;
    }
    model::LogIfFailed("group path not stored", model::ArticleGroup::SetLeader(d, id, g.Pid));
  });
}

// create and update: the written group's path follows its stored parent.
void PathAfterWrite(server::Context&, const db::DB&, const api::Written& w) {
  // Only these two verbs reach front(), which needs at least one id in w.ids.
  if (w.verb == api::Verb::kCreate || w.verb == api::Verb::kUpdate) LeaderLater(w.ids.front());
}

}  // namespace

const api::Policy<model::ArticleGroup>& ArticleGroupClass::Policy() {
  static const api::Policy<model::ArticleGroup> p{
      .route = "article-group",
      .in = {"uid", "pid"},
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::ArticleGroup, model::ArticleGroup>(),
      .order = "serial desc, id desc",
      .complete =
          [](server::Context&, const db::DB& d, std::vector<model::ArticleGroup>& rows) -> utils::Error {
        for (auto& g : rows) {
          model::ArticleGroupResult result;
          // The first failure ends the completion, leaving the later rows without a Result.
          if (auto e = g.GenResult(d, result); !e.ok()) return e;
          g.Result = utils::Codec<model::ArticleGroupResult>::to_value(result);
        }
        return {};
      },
      .after_write = PathAfterWrite,
  };
  return p;
}

api::Routes ArticleGroupClass::GenRoute() const {
  using model::ArticleGroup;
  auto r = api::Standard<ArticleGroup, params::ArticleGroup, params::ArticleGroupFind>(Policy(), "文章分组 API");
  api::AddEntry(r, {.verb = "GET", .key = "tree", .name = "树形结构", .access = api::kCommon,
                    .handler = api::On(this, &ArticleGroupClass::tree)});
  api::AddEntry(r, {.verb = "GET", .key = "joins", .name = "关联分组的文章", .access = api::kCommon,
                    .handler = api::On(this, &ArticleGroupClass::joins)});
  return r;
}

// Files the rows by parent, then builds each node once its children are complete. With groups 1
// (pid 0), 2 (pid 1) and 3 (pid 0), parent 0 gives 1 holding 2, then 3.
utils::Error ArticleGroupClass::children(const db::DB& d, const db::Scopes& scopes,
                                         const std::vector<api::resource::OrderItem>& order, int64_t parent,
                                         utils::Value& out) const {
  out = nullptr;
  // One read of every group the scopes let through, in the asked order, which the siblings keep;
  // the walk below then needs no query per node and no stack frame per level.
  db::Query<model::ArticleGroup> q(d);
  db::ApplyScopes(q, scopes);
  for (const auto& it : order) q.Order(it.column, it.desc);
  std::vector<model::ArticleGroup> rows;
  if (auto e = q.Find(rows); !e.ok()) return e;
  std::unordered_map<int64_t, std::vector<size_t>> kids;
  // A group whose parent the scopes left out is filed under an id the walk does not reach, so its
  // whole branch is missing unless that parent is the one asked for.
  for (size_t i = 0; i < rows.size(); ++i) kids[rows[i].Pid].push_back(i);

  // Depth first with an explicit stack; a group is placed once, so a loop of parent links ends.
  struct Level {
    const std::vector<size_t>* kids;
    size_t next = 0;
    size_t group = 0;  // the row whose children these are; unused for the top level
    utils::List nodes;
  };
  static const std::vector<size_t> kNone;
  // Looks up with find, as operator[] would insert into the map while levels point at its lists.
  auto below = [&](int64_t id) {
    auto it = kids.find(id);
    return it == kids.end() ? &kNone : &it->second;
  };
  std::unordered_set<int64_t> done;
  std::vector<Level> stack;
  stack.push_back({below(parent), 0, 0, {}});
  while (true) {
    auto& top = stack.back();
    if (top.next < top.kids->size()) {
      // The position advances before the push below, which may move the stack's storage and leave
      // `top` dangling.
      size_t i = (*top.kids)[top.next++];
      // If 1 and 2 are each other's parent, a walk from 1 places 2, then 1 under it, and stops
      // there because 2 is already done.
      if (done.insert(rows[i].Id).second) stack.push_back({below(rows[i].Id), 0, i, {}});
      continue;
    }
    // A group without children gets null, not an empty list. The nodes and the row index are taken
    // out before pop_back destroys the level.
    utils::Value list = top.nodes.empty() ? utils::Value(nullptr) : utils::Value(std::move(top.nodes));
    size_t group = top.group;
    stack.pop_back();
    if (stack.empty()) {
      out = std::move(list);
      return {};
    }
    utils::Map node;
    node["value"] = rows[group].Id;
    node["label"] = rows[group].Name;
    node["children"] = std::move(list);
    // After the pop, the back of the stack is the parent's level, so the finished node joins its
    // siblings in read order.
    stack.back().nodes.emplace_back(std::move(node));
  }
}

void ArticleGroupClass::tree(server::Context& ctx, const db::DB& d) const {
  server::CoreRequest req(ctx);
  params::Tree in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) in = params::Tree{};
  utils::Value data;
  db::Scopes scopes;
  // the trash rules of the lists: the trash alone is the managers', anyone else reads live groups
  if (api::TrashScopes(ctx, in.OnlyTrashed, in.WithTrashed, scopes)) {
    const auto& s = db::SchemaOf<model::ArticleGroup>();
    auto order = api::resource::ParseOrder(utils::Value(in.Order), s, true);
    // Without a usable order the siblings would come in whatever order the database returns.
    if (order.empty()) order = {{"id", false}};
    if (auto e = children(d, scopes, order, in.Pid, data); !e.ok()) {
      model::LogIfFailed("group tree not read", e);
      data = nullptr;
    }
  }
  // Refused trash scopes end here too, with status 200 and no groups read.
  json(ctx, data, utils::Value("数据请求成功！"), utils::Value(200));
}

void ArticleGroupClass::joins(server::Context& ctx, const db::DB& d) const {
  // The name has to equal the route in Policy(), or group writes would no longer drop these stored
  // lists.
  static const auto policy = joins::Articles("article-group");
  joins::Serve<params::ArticleGroupJoins, model::ArticleJoinGroup>(ctx, d, policy, &params::ArticleGroupJoins::GroupId,
                                                                   "group_id");
}

}  // namespace control
