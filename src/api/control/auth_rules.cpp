/*
 * Serves the permission rules, mainly for reading: creation is answered with a refusal, sorting is
 * taken out, and removal spares the rules that managers depend on. Three further reads share one
 * pattern. Each makes a slot for its answer and calls CachedRead, whose lambda runs the queries
 * and encodes the rows when the cache has nothing; the tags given there tie the answer to the data
 * it was made from. The suffix of the message depends on whether the cache was hit.
 */
#include "api/control/auth_rules.h"

#include <map>
#include <set>

#include "utils/hash.h"

namespace control {

// Binds the id and the remark only, so a body has no way to bring in a new route, method or hash
// for a rule.
const utils::Record& AuthRulesWrite::Describe() {
  static const auto r = utils::Record::Make<AuthRulesWrite>("AuthRules", UTILS_FIELD(AuthRulesWrite, Id),
                                                            UTILS_FIELD(AuthRulesWrite, Remark));
  return r;
}

const utils::Record& AuthRulesFind::Describe() {
  static const auto r = utils::Record::Make<AuthRulesFind>(
      "AuthRulesFind", API_LIST_HEAD(AuthRulesFind, AuthRulesClass::Policy().order), UTILS_FIELD(AuthRulesFind, Name),
      UTILS_FIELD(AuthRulesFind, Route), UTILS_FIELD(AuthRulesFind, Method),
      UTILS_FIELD(AuthRulesFind, Type), UTILS_FIELD(AuthRulesFind, Group).Rule("[^,]+"),  // group names hold blanks
      UTILS_FIELD(AuthRulesFind, Hash), UTILS_FIELD(AuthRulesFind, Remark),
      UTILS_FIELD(AuthRulesFind, CreateTime), UTILS_FIELD(AuthRulesFind, UpdateTime),
      API_LIST_TAIL(AuthRulesFind));
  return r;
}

namespace {

using api::resource::Cached;

// The answer of a read that may come from the response cache: 204 for an empty list.
api::Answer ListAnswer(Cached& c, const std::string& suffix) {
  // Judges by n and not by the text of the rows, so every fill has to set n. The rows are moved
  // out, and the caller must not use them afterwards.
  if (c.n == 0) return {204, "无数据！" + suffix};
  return {200, "数据请求成功！" + suffix, std::move(c.rows)};
}

// What a leaf of the tree tells of its rule; the lock and the computed Result are left out.
utils::Value RuleView(const model::AuthRules& r) {
  return utils::Map{{"id", r.Id},         {"group", r.Group}, {"name", r.Name},     {"method", r.Method_},
                    {"route", r.Route},   {"type", r.Type},   {"hash", r.Hash},     {"remark", r.Remark}};
}

// Rules no removal takes: the locked ones (signing in) and those a manager needs to see and
// bring back a trashed rule. Without them nobody could get in, or undo the removal, again.
utils::Error KeptRules(const db::DB& db, const std::vector<int64_t>& ids, std::vector<int64_t>& kept) {
  // The hashes of four routes, computed once: GET on take, find and rows, and PUT on restore. A
  // rule is compared by the hash of its method and route, not by its stored hash column, so GET
  // /api/auth-rules/find is kept even with a lock of 0.
  static const std::set<int64_t> needed = [] {
    std::set<int64_t> out;
    for (const char* key : {"take", "find", "rows"}) out.insert(model::AuthRules::GenHash("GET", std::string("/api/auth-rules/") + key));
    out.insert(model::AuthRules::GenHash("PUT", "/api/auth-rules/restore"));
    return out;
  }();
  std::vector<model::AuthRules> rows;
  std::vector<utils::Value> list(ids.begin(), ids.end());
  // Unscoped, so that rules already in the trash are examined as well.
  if (auto e = db::Query<model::AuthRules>(db).Unscoped().In("id", list).Find(rows); !e.ok()) return e;
  for (const auto& r : rows)
    if (r.Lock == 1 || needed.count(model::AuthRules::GenHash(r.Method_, r.Route)) > 0) kept.push_back(r.Id);
  return {};
}

}  // namespace

const api::Policy<model::AuthRules>& AuthRulesClass::Policy() {
  static const api::Policy<model::AuthRules> p{
      .route = "auth-rules",
      .in = {"type", "method", "group"},
      .like = {"name", "route", "remark", "hash"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<AuthRulesWrite, model::AuthRules>(),
      .order = "id desc",
      .complete = [](server::Context&, const db::DB&, std::vector<model::AuthRules>& rows) -> utils::Error {
        // Replaces Result as a whole, so anything else placed there earlier is lost.
        for (auto& r : rows) r.Result = utils::Map{{"fullName", r.GenResult()}};
        return {};
      },
      .spare = KeptRules,
  };
  return p;
}

api::Routes AuthRulesClass::GenRoute() const {
  // The standard entries must exist before the next two calls, which change them: one takes sort
  // out, the other keeps the create route but gives it the handler below.
  auto r = api::Standard<model::AuthRules, AuthRulesWrite, AuthRulesFind>(Policy(), "权限规则 API");
  api::DropEntry(r, "PUT", "sort");
  api::SetHandler(r, "POST", "create", api::On(this, &AuthRulesClass::create));
  api::AddEntry(r, {.verb = "GET", .key = "mine", .name = "我的权限", .access = api::kCommon,
                    .handler = api::On(this, &AuthRulesClass::mine)});
  api::AddEntry(r, {.verb = "GET", .key = "tree", .name = "树形结构", .access = api::kGranted,
                    .handler = api::On(this, &AuthRulesClass::tree)});
  api::AddEntry(r, {.verb = "GET", .key = "group-names", .name = "分组名称列表", .access = api::kGranted,
                    .handler = api::On(this, &AuthRulesClass::groupNames)});
  return r;
}

// Uses neither the request nor the database, so nothing is written whatever the body holds.
api::Answer AuthRulesClass::create(server::Context&, const db::DB&) const { return {202, "暂时禁用改接口"}; }

api::Answer AuthRulesClass::tree(server::Context& ctx, const db::DB& db) const {
  auto slot = api::resource::Slot(ctx, {});
  Cached c;
  bool hit = false;
  // On a hit the lambda does not run. Its failures come back through failed and are returned
  // before c is read.
  auto failed = api::resource::CachedRead(slot, "auth-rules", c, hit, [&](Cached& out) -> std::optional<api::Answer> {
    std::vector<model::AuthRules> rules;
    std::vector<std::string> groups;
    if (auto e = db::Query<model::AuthRules>(db).Find(rules); !e.ok()) return api::resource::ReadFailure(e);
    if (auto e = model::AuthRules::GroupNames(db, groups); !e.ok()) return api::resource::ReadFailure(e);
    // one pass over the rules, the nodes in the order of the group names
    std::map<std::string, utils::List> leaves;
    // Collects the leaves by group name, so the rules need to be walked only once, however many
    // groups there are.
    for (const auto& r : rules)
      leaves[r.Group].push_back(utils::Map{{"value", r.Hash}, {"label", r.Name}, {"rule", RuleView(r)}});
    utils::List nodes;
    for (const auto& g : groups) {
      auto it = leaves.find(g);
      // A group name without a rule in the list gets no node instead of an empty one.
      if (it == leaves.end()) continue;
      // The node has no row of its own, so its value is a hash of the group name. The leaves are
      // moved out, which relies on each name coming up once.
      nodes.push_back(utils::Map{{"value", static_cast<int64_t>(utils::Hash.Fnv1(g))}, {"label", g},
                                 {"children", std::move(it->second)}});
    }
    // Counts the nodes, not the rules: 30 rules in 2 groups give 2. With no nodes ListAnswer turns
    // the 0 into 204.
    out.n = out.count = static_cast<int64_t>(nodes.size());
    out.rows = utils::Json.Encode(utils::Value(std::move(nodes)));
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  return ListAnswer(c, api::resource::Suffix(hit));
}

api::Answer AuthRulesClass::mine(server::Context& ctx, const db::DB&) const {
  // one caller's rights are nobody else's; they change with his groups as well as the rules
  auto slot = api::resource::Slot(ctx, {}, true, "&uid=" + std::to_string(api::User(ctx).Id));
  Cached c;
  bool hit = false;
  // The result can be ignored because this fill has no failure to report: it encodes the rights
  // already held by the request context and queries nothing.
  std::ignore = api::resource::CachedRead(slot, std::vector<std::string>{"auth-rules", "auth-group"}, c, hit,
                                          [&](Cached& out) -> std::optional<api::Answer> {
                                            out.n = out.count = 1;
                                            out.rows = utils::ApiJson.Encode(api::Auth(ctx));
                                            return std::nullopt;
                                          });
  // Answers 200 directly, without ListAnswer, since the rights are one object and not a list that
  // could be empty.
  return {200, "数据请求成功！" + api::resource::Suffix(hit), std::move(c.rows)};
}

api::Answer AuthRulesClass::groupNames(server::Context& ctx, const db::DB& db) const {
  auto slot = api::resource::Slot(ctx, {});
  Cached c;
  bool hit = false;
  // no tag: the names live out the cache's lifetime
  auto failed = api::resource::CachedRead(slot, std::vector<std::string>{}, c, hit, [&](Cached& out) -> std::optional<api::Answer> {
    std::vector<std::string> groups;
    if (auto e = model::AuthRules::GroupNames(db, groups); !e.ok()) return api::resource::ReadFailure(e);
    utils::List items;
    // Wraps each name in an object, so the names "a" and "b" are answered as two items with a
    // "group" member each.
    for (const auto& g : groups) items.push_back(utils::Map{{"group", g}});
    // Set from the list before it is moved into the encoder on the next line.
    out.n = out.count = static_cast<int64_t>(items.size());
    out.rows = utils::Json.Encode(utils::Value(std::move(items)));
    return std::nullopt;
  });
  if (failed) return std::move(*failed);
  return ListAnswer(c, api::resource::Suffix(hit));
}

}  // namespace control
