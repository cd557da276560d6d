/*
 * Manages permission groups and who belongs to them, guarding the locked groups along the way.
 * Standard writes pass through the hooks of the Policy, which turn lists into stored text, refuse
 * to empty a locked group and drop the cached groups before the reply. The uids handler changes
 * memberships outside those hooks, so it makes its own check through Keepers and drops the cache
 * itself. Both checks count members with LiveMembers. The presets are computed from a table of
 * routes and touch no stored group.
 */
#include "api/control/auth_group.h"

#include <algorithm>
#include <string_view>

#include "core/comm.h"
#include "model/base.h"
#include "model/users.h"
#include "server/core_request.h"
#include "utils/text.h"

namespace control {

const utils::Record& AuthGroupWrite::Describe() {
  static const auto r = utils::Record::Make<AuthGroupWrite>(
      "AuthGroup", UTILS_FIELD(AuthGroupWrite, Id), UTILS_FIELD(AuthGroupWrite, Name),
      UTILS_FIELD(AuthGroupWrite, No), UTILS_FIELD(AuthGroupWrite, Manage),
      UTILS_FIELD(AuthGroupWrite, Key), UTILS_FIELD(AuthGroupWrite, Rules),
      UTILS_FIELD(AuthGroupWrite, Uids), UTILS_FIELD(AuthGroupWrite, All),
      UTILS_FIELD(AuthGroupWrite, Root), UTILS_FIELD(AuthGroupWrite, Serial),
      UTILS_FIELD(AuthGroupWrite, Remark),
      UTILS_FIELD(AuthGroupWrite, Json).Default("Null"),
      UTILS_FIELD(AuthGroupWrite, Text).Default("Null"));
  return r;
}

// Takes its order from the Policy, which is therefore built first if it does not exist yet; the
// Policy must not call this function during its own construction.
const utils::Record& AuthGroupFind::Describe() {
  static const auto r = utils::Record::Make<AuthGroupFind>(
      "AuthGroupFind", API_LIST_HEAD(AuthGroupFind, AuthGroupClass::Policy().order),
      UTILS_FIELD(AuthGroupFind, Uid), UTILS_FIELD(AuthGroupFind, Name),
      UTILS_FIELD(AuthGroupFind, No), UTILS_FIELD(AuthGroupFind, Key),
      UTILS_FIELD(AuthGroupFind, All), UTILS_FIELD(AuthGroupFind, Root),
      UTILS_FIELD(AuthGroupFind, Remark), UTILS_FIELD(AuthGroupFind, CreateTime),
      UTILS_FIELD(AuthGroupFind, UpdateTime), API_LIST_TAIL(AuthGroupFind));
  return r;
}

const utils::Record& AuthGroupUids::Describe() {
  static const auto r = utils::Record::Make<AuthGroupUids>("AuthGroupUids", UTILS_FIELD(AuthGroupUids, Uid),
                                                           UTILS_FIELD(AuthGroupUids, Ids));
  return r;
}

namespace {

// The ids among `ids` of live accounts, in their order.
utils::Error LiveMembers(const db::DB& db, const std::vector<int64_t>& ids, std::vector<int64_t>& out) {
  // Cleared first, so a caller may pass a used vector and never sees older ids, not even after an
  // error.
  out.clear();
  // No ids means no members, and no query with an empty list is sent.
  if (ids.empty()) return {};
  std::vector<model::Users> rows;
  std::vector<utils::Value> list(ids.begin(), ids.end());
  // Not Unscoped, unlike the query in spare: that is what leaves deleted accounts out.
  if (auto e = db::Query<model::Users>(db).In("id", list).Find(rows); !e.ok()) return e;
  // Walks the ids and not the rows, because the rows come in whatever order the database gives.
  // Keepers takes the first live member, so this order decides who is kept. With 3 and 7 live, the
  // ids 7, 9, 3 give 7, 3.
  for (auto id : ids)
    if (std::any_of(rows.begin(), rows.end(), [&](const model::Users& u) { return u.Id == id; })) out.push_back(id);
  return {};
}

// Rights change on the next request of either token kind: every request is judged by the
// rights the stored groups give now, so only the cached groups go, before the answer. Nobody
// is signed out (a ban, a password change or a deletion does that).
void DropRights() { model::CacheDropTags({"auth-group"}); }

// One block of a preset: the entries of one path prefix as "METHOD segment" items.
struct PresetBlock {
  // Ends in a slash, since AppendBlock joins it to the segment with nothing between. An empty
  // prefix marks the place of kStrayHash, and the entries beside it are not read.
  std::string_view prefix;
  std::string_view entries;
};

// The hash of no route of the system, kept in the templates as they stand.
constexpr int64_t kStrayHash = 4047345440;

// HashList picks blocks by their position, counted from 1, so a block inserted or moved here
// changes the presets without any error. Block 1 is comment, 3 tags, 8 article, 9 the stray hash
// and 13 article-group. New blocks belong at the end, with their number added to the lists in
// Presets.
const PresetBlock kBlocks[] = {
    {"/api/comment/", "GET count, DELETE clear, GET all, DELETE remove, POST save, PUT restore, PUT update, GET one, DELETE delete, POST create, GET column, GET rand, GET sum, GET min, GET max, GET flat, GET like"},
    {"/api/links-group/", "PUT update, GET column, GET count, POST create, POST save, DELETE clear, GET one, PUT restore, GET all, DELETE remove, DELETE delete, GET rand, GET sum, GET max, GET min, GET flat"},
    {"/api/tags/", "DELETE delete, PUT update, GET all, PUT restore, POST save, DELETE clear, GET one, POST create, GET count, DELETE remove, GET column, GET rand, GET min, GET max, GET sum"},
    {"/api/level/", "DELETE clear, PUT restore, GET all, GET one, GET count, POST create, DELETE remove, POST save, DELETE delete, PUT update, GET column, GET rand, GET min, GET sum, GET max"},
    {"/api/banner/", "GET one, DELETE clear, PUT update, PUT restore, POST save, GET all, GET count, DELETE remove, GET column, DELETE delete, POST create, GET rand, GET sum, GET max, GET min"},
    {"/api/pages/", "DELETE delete, GET count, DELETE clear, PUT restore, POST save, DELETE remove, PUT update, GET column, GET all, GET one, POST create, GET rand, GET min, GET max, GET sum"},
    {"/api/users/", "PUT phone, GET one, GET all, DELETE delete, POST save, PUT update, PUT restore, DELETE clear, POST create, GET count, PUT email, DELETE remove, GET column, GET rand, GET sum, GET max, GET min, DELETE destroy, GET flat"},
    {"/api/article/", "DELETE delete, PUT update, PUT restore, DELETE remove, GET all, GET count, GET column, POST save, GET one, DELETE clear, POST create, GET rand, GET min, GET max, GET sum, GET flat"},
    {"", ""},  // the stray hash
    {"/api/exp/", "POST create, PUT restore, DELETE clear, POST check-in, PUT update, POST like, GET all, GET count, POST save, DELETE delete, POST share, GET column, GET one, POST collect, DELETE remove, GET rand, GET min, GET max, GET sum, GET active"},
    {"/api/links/", "POST save, PUT update, GET one, GET all, GET count, POST create, PUT restore, DELETE clear, DELETE delete, GET column, DELETE remove, GET rand, GET sum, GET min, GET max"},
    {"/api/placard/", "GET count, POST save, DELETE clear, GET all, PUT restore, GET one, DELETE delete, PUT update, POST create, DELETE remove, GET column, GET rand, GET sum, GET min, GET max"},
    {"/api/article-group/", "POST save, GET column, GET all, GET one, DELETE remove, PUT restore, DELETE delete, PUT update, GET count, POST create, DELETE clear, GET rand, GET max, GET sum, GET min, GET tree"},
    {"/api/album/", "GET count, GET sum, GET all, GET column, GET one, GET min, POST save, GET max, DELETE delete, DELETE clear, POST create, PUT update, PUT restore, DELETE remove, GET rand"},
    {"/api/album-group/", "PUT restore, GET min, GET one, DELETE clear, GET sum, GET all, DELETE delete, GET rand, GET column, PUT update, DELETE remove, POST save, GET count, GET max, POST create"},
    {"/api/badge/", "PUT restore, GET rand, GET one, GET column, POST create, POST save, GET min, DELETE clear, DELETE remove, GET sum, PUT update, DELETE delete, GET max, GET count, GET all"},
};

// Cuts the entries at the commas and hashes each as method and full path. From "GET count, DELETE
// clear" under /api/comment/ the first item is "GET count", which is hashed as GET with
// /api/comment/count; the rest then starts with a blank, " DELETE clear", and is cut the same way.
void AppendBlock(const PresetBlock& b, std::vector<int64_t>& out) {
  if (b.prefix.empty()) {
    out.push_back(kStrayHash);
    return;
  }
  std::string_view rest = b.entries;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // The trim matters for every item after the first: with its leading blank left on, the search
    // for a space would stop at 0 and give an empty method.
    std::string item = utils::TrimSpace(rest.substr(0, comma));
    auto space = item.find(' ');
    out.push_back(model::AuthRules::GenHash(item.substr(0, space), std::string(b.prefix) + item.substr(space + 1)));
    // The last item has no comma after it. Without this break, npos + 1 would wrap round to 0,
    // nothing would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Writes the hashes of the given blocks with a bar before each and one at the end: 5 and 7 become
// "|5|7|", and no blocks at all give "|". The numbers are not checked and must lie between 1 and
// 16, the length of kBlocks.
std::string HashList(std::initializer_list<int> blocks) {
  std::vector<int64_t> hashes;
  for (int b : blocks) AppendBlock(kBlocks[b - 1], hashes);
  std::string out;
  for (auto h : hashes) out.append("|").append(std::to_string(h));
  return out + "|";
}

// Sets five members only; the others, the id and the lock among them, keep the defaults of the
// model.
model::AuthGroup Preset(std::string no, std::string name, int64_t manage, std::string remark, std::string rules) {
  model::AuthGroup g;
  g.No = std::move(no);
  g.Name = std::move(name);
  g.Manage = manage;
  g.Remark = std::move(remark);
  g.Rules = std::move(rules);
  return g;
}

}  // namespace

std::vector<model::AuthGroup> AuthGroupClass::Presets() {
  // Computed once, at the first call; callers get a copy and may change it freely.
  static const std::vector<model::AuthGroup> presets = [] {
    std::string test;
    for (const char* m : {"PUT", "GET", "DELETE", "POST"})
      test.append("|").append(std::to_string(model::AuthRules::GenHash(m, "/api/test/request")));
    // The fifth and last hash of the test group. The closing bar is added here, so the text has
    // the same shape as that of HashList.
    test.append("|").append(std::to_string(model::AuthRules::GenHash("GET", "/api/test"))).append("|");
    return std::vector<model::AuthGroup>{
        Preset("test", "测试", 0, "分配给测试人员用的权限", test),
        Preset("OD", "运营", 1, "分配给运营人员用的权限", HashList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})),
        Preset("creator", "创作者", 0, "分配给创作者用的权限", HashList({1, 3, 8, 9, 13})),
    };
  }();
  return presets;
}

const api::Policy<model::AuthGroup>& AuthGroupClass::Policy() {
  static const api::Policy<model::AuthGroup> p{
      .route = "auth-group",
      .in = {"uid"},
      .like = {"name", "no", "remark"},
      .equal = {"all"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<AuthGroupWrite, model::AuthGroup>(),
      .order = "serial desc, id desc",
      // lists arrive as lists and are stored as id lists; the switches as 0 or 1
      .before_write = [](server::Context&, const db::DB& db, api::Change<model::AuthGroup>& c) -> api::Refusal {
        // A list is stored only if the request carries its key; without it the row keeps what it
        // had. An empty list is a value too and clears the column.
        if (const auto* v = c.params.if_contains("rules")) c.row.Rules = model::JoinIds(model::IdsOf(*v));
        if (const auto* v = c.params.if_contains("uids")) c.row.Uids = model::JoinIds(model::IdsOf(*v));
        // The same rule for the two switches: an absent "manage" leaves a 1 standing, while one
        // sent as false stores 0.
        for (auto [key, member] : {std::pair{"all", &model::AuthGroup::All}, std::pair{"manage", &model::AuthGroup::Manage}})
          if (c.params.contains(key)) c.row.*member = api::ParamFlag(c.params, key) ? 1 : 0;
        // a locked group keeps a live member
        if (c.row.Lock == 1 && c.params.contains("uids")) {
          // Reads the members back from the row, where the conversion above has just put them, so
          // this check must stay after it and judges exactly what would be stored.
          std::vector<int64_t> live;
          if (auto e = LiveMembers(db, model::IdsOf(utils::Value(c.row.Uids)), live); !e.ok())
            return {400, e.message(), api::resource::IdData(0)};
          // Refuses an empty list as well as one that names only deleted accounts. A write to a
          // locked group that does not mention uids is not checked, since it changes no member.
          if (live.empty()) return {403, "无权限！", api::resource::IdData(0)};
        }
        return {};
      },
      // without a locked group (the super managers) nobody could grant rights again
      .spare = [](const db::DB& db, const std::vector<int64_t>& ids, std::vector<int64_t>& kept) -> utils::Error {
        std::vector<model::AuthGroup> groups;
        std::vector<utils::Value> list(ids.begin(), ids.end());
        // Unscoped, so that a locked group already in the trash is found and spared too.
        if (auto e = db::Query<model::AuthGroup>(db).Unscoped().In("id", list).Find(groups); !e.ok()) return e;
        for (const auto& g : groups)
          if (g.Lock == 1) kept.push_back(g.Id);
        return {};
      },
      .before_reply = [](server::Context&, const db::DB&, const api::Written&) { DropRights(); },
  };
  return p;
}

api::Routes AuthGroupClass::GenRoute() const {
  // The uids route is an addition of its own and does not run the hooks of the Policy; whatever
  // they guard has to be repeated in its handler.
  auto r = api::Standard<model::AuthGroup, AuthGroupWrite, AuthGroupFind>(Policy(), "权限分组 API");
  api::AddEntry(r, {.verb = "GET", .key = "preset", .name = "预设", .access = api::kGranted,
                    .handler = api::On(this, &AuthGroupClass::preset)});
  api::AddEntry(r, {.verb = "PUT", .key = "uids", .name = "更改用户权限", .access = api::kGranted,
                    .handler = api::On(this, &AuthGroupClass::uids)});
  return r;
}

api::Answer AuthGroupClass::uids(server::Context& ctx, const db::DB& db) const {
  AuthGroupUids in;
  if (auto bad = api::Bind(ctx, in, nullptr, false)) return std::move(*bad);
  // 0 is also what a body without uid leaves in the field, so both cases are answered here, before
  // any group is read.
  if (in.Uid == 0) {
    server::CoreRequest req(ctx);
    return {400, core::Lang(req, "%s 不能为空！", {utils::Value("uid")})};
  }
  std::vector<int64_t> kept;
  // The user counts as leaving every locked group except those in the new list. If user 5 is the
  // only live member of locked group 1, the list {2} puts 5 into kept and is refused with 403,
  // while {1, 2} passes.
  if (auto e = Keepers(db, {in.Uid}, kept, in.Ids); !e.ok()) return {400, e.message()};
  if (!kept.empty()) return {403, "无权限！"};
  if (auto e = model::AuthGroup::SetMembership(db, in.Uid, in.Ids); !e.ok()) return {400, e.message()};
  // Comes after the change has succeeded: dropped earlier, the cache could be filled again with
  // the old membership by a request in between.
  DropRights();
  return {200, "更新成功！"};
}

utils::Error AuthGroupClass::Keepers(const db::DB& db, const std::vector<int64_t>& leaving, std::vector<int64_t>& kept,
                                     const std::vector<int64_t>& staying_in) {
  std::vector<model::AuthGroup> groups;
  // Only locked groups that are not deleted are looked at. The order by id makes the result the
  // same from call to call.
  if (auto e = db::Query<model::AuthGroup>(db).Eq("lock", utils::Value(1)).Order("id").Find(groups); !e.ok()) return e;
  auto has = [](const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); };
  for (const auto& g : groups) {
    if (has(staying_in, g.Id)) continue;
    std::vector<int64_t> live;
    if (auto e = LiveMembers(db, model::IdsOf(utils::Value(g.Uids)), live); !e.ok()) return e;
    // A group without live members has nobody to keep. The test for empty must come first, because
    // all_of is true for an empty list and front() on one is undefined.
    if (live.empty() || !std::all_of(live.begin(), live.end(), [&](int64_t id) { return has(leaving, id); })) continue;
    // Ids are added to what the caller passed in, each once. Take locked groups with live members
    // {3, 4} and {3}: if 3 and 4 leave, both groups ask for 3 and kept holds it once; if only 3
    // leaves, the first group still has 4 and the second one keeps 3.
    if (!has(kept, live.front())) kept.push_back(live.front());
  }
  return {};
}

api::Answer AuthGroupClass::preset(server::Context&, const db::DB&) const {
  return {200, "预设数据！", utils::ApiJson.Encode(Presets())};
}

}  // namespace control
