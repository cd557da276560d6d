/*
 * Lets managers keep the IP lists and switch the site-wide mode, while stopping a caller from
 * shutting himself out through either. Entry changes run through the standard routes: the policy's
 * hooks rebuild the caller's own entries as they would stand afterwards, and KeepsCaller turns
 * that picture into a refusal or lets the change pass. The mode switch works the other way round:
 * config has KeepCaller adjust the caller's entries first and only then writes the setting row.
 * Both paths drop the "ips" cache tag once something is stored.
 */
#include "api/control/ips.h"

#include <algorithm>

#include "api/control/setting_row.h"
#include "api/limits.h"
#include "cache/lookups.h"
#include "core/comm.h"
#include "model/base.h"
#include "server/core_request.h"

namespace control {

// An empty BindType passes its rule because of omitempty; on create, before_write then turns it
// into "black".
const utils::Record& IpsWrite::Describe() {
  static const auto r = utils::Record::Make<IpsWrite>(
      "Ips", UTILS_FIELD(IpsWrite, Id), UTILS_FIELD(IpsWrite, Ip).Validate("required,ip"),
      UTILS_FIELD(IpsWrite, Agent), UTILS_FIELD(IpsWrite, Cause),
      UTILS_FIELD(IpsWrite, BindType).Validate("omitempty,enum=ips-bind-type"),
      UTILS_FIELD(IpsWrite, EndTime), UTILS_FIELD(IpsWrite, StartTime),
      UTILS_FIELD(IpsWrite, Remark), UTILS_FIELD(IpsWrite, Json).Default("Null"),
      UTILS_FIELD(IpsWrite, Text).Default("Null"));
  return r;
}

// Building this record calls IpsClass::Policy(), so the policy must never call this Describe in
// turn: entering a static again while it is being initialised is undefined behaviour.
const utils::Record& IpsFind::Describe() {
  static const auto r = utils::Record::Make<IpsFind>(
      "IpsFind", API_LIST_HEAD(IpsFind, IpsClass::Policy().order), UTILS_FIELD(IpsFind, Uid),
      UTILS_FIELD(IpsFind, Ip), UTILS_FIELD(IpsFind, Agent),
      UTILS_FIELD(IpsFind, Cause), UTILS_FIELD(IpsFind, BindType),
      UTILS_FIELD(IpsFind, Remark), UTILS_FIELD(IpsFind, EndTime),
      UTILS_FIELD(IpsFind, StartTime), UTILS_FIELD(IpsFind, CreateTime),
      UTILS_FIELD(IpsFind, UpdateTime), API_LIST_TAIL(IpsFind));
  return r;
}

// Only Value binds here. The mode travels in the json parameter, which config reads from the raw
// parameters itself.
const utils::Record& IpsConfig::Describe() {
  static const auto r = utils::Record::Make<IpsConfig>("IpsConfig", UTILS_FIELD(IpsConfig, Value));
  return r;
}

namespace {

constexpr const char* kIpsNo = "IPS";

// The caller's own entries under the new mode: black mode trashes his "black" entries (their
// cause kept), white mode adds a "white" one when he has none. Whether anything changed is
// left in `changed`.
utils::Error KeepCaller(const db::DB& db, const std::string& mode, const std::string& ip, const std::string& agent,
                        int64_t uid, bool& changed) {
  // Cleared first, so that each early return and each error reports no change.
  changed = false;
  // Other modes, such as "close", ask for no entry of the caller.
  if (mode != "black" && mode != "white") return {};
  std::vector<model::Ips> rows;
  if (auto e = db::Query<model::Ips>(db).Eq("ip", utils::Value(ip)).Eq("bind_type", utils::Value(mode)).Order("id").Find(rows);
      !e.ok())
    return e;
  if (mode == "white") {
    // One white entry is enough, so switching to white mode again adds no duplicate.
    if (!rows.empty()) return {};
    model::Ips row;
    row.Uid = uid;
    row.Ip = ip;
    row.Agent = agent;
    row.Cause = "自动添加";
    row.BindType = "white";
    row.Remark = "开启IP访问控制白名单时，当前IP并不在白名单中，系统自动添加！";
    if (auto e = db::Create(db, row); !e.ok()) return e;
    changed = true;
    return {};
  }
  if (rows.empty()) return {};
  std::vector<utils::Value> ids;
  for (const auto& r : rows) ids.emplace_back(r.Id);
  // Both steps share one transaction, so no entry keeps the automatic text without being trashed.
  // The text goes on first because this query sees live rows only and would find nothing after the
  // delete.
  auto e = db.Transaction([&](const db::DB& tx) -> utils::Error {
    if (auto e = db::Query<model::Ips>(tx).In("id", ids).Updates(
            {{"cause", utils::Value("自动删除")},
             {"remark", utils::Value("开启IP访问控制黑名单时，当前IP在黑名单中，系统自动删除！")}});
        !e.ok())
      return e;
    return db::Query<model::Ips>(tx).In("id", ids).Delete();
  });
  if (!e.ok()) return e;
  changed = true;
  return {};
}

// The refusal of a write after which the IP list would refuse the caller's own address (as
// ips/config keeps him in): `entries` are the live entries naming it as the write leaves them,
// in id order (a new one last). The answer is the reason the request chain would give.
api::Refusal KeepsCaller(const std::string& ip, const std::vector<model::Ips>& entries, std::string data) {
  // This is the mode in force, from the cached setting. The type that counts as a listing follows
  // it: with mode "white", entries of types black and white give listed = true through the second
  // one.
  const std::string mode = cache::Config.GetIps().first;
  const model::Ips* force = nullptr;
  bool listed = false;
  for (const auto& e : entries) {
    // The lowest id wins among several force-black entries, which is why callers must pass the
    // entries in id order. The pointer leads into `entries` and is good only while that vector
    // stays unchanged.
    if (!force && e.BindType == "force-black") force = &e;
    if (e.BindType == mode) listed = true;
  }
  auto why = api::IpRefusal(ip, force, mode, listed);
  // An empty reason means that the caller still gets in, so the write may go on.
  if (why.empty()) return {};
  return {400, std::move(why), std::move(data)};
}

// The live entries naming `ip`, in id order.
utils::Error Naming(const db::DB& db, const std::string& ip, std::vector<model::Ips>& out) {
  return db::Query<model::Ips>(db).Eq("ip", utils::Value(ip)).Order("id").Find(out);
}

}  // namespace

// One policy object serves every request. Its hooks capture nothing and work from their arguments
// alone, so requests running at the same time share no state through them.
const api::Policy<model::Ips>& IpsClass::Policy() {
  static const api::Policy<model::Ips> p{
      .route = "ips",
      .in = {"uid", "bind_type"},
      .like = {"ip", "agent", "cause", "remark"},
      .between = {"start_time", "end_time", "create_time", "update_time"},
      .fields = api::WriteColumns<IpsWrite, model::Ips>(),
      .order = "id desc",
      // an entry created without a bind type is a black one
      .before_write = [](server::Context& ctx, const db::DB& db, api::Change<model::Ips>& c) -> api::Refusal {
        // The default is set before the check, so that the check judges the row with the type it
        // will be stored with.
        if (c.verb == api::Verb::kCreate && c.row.BindType.empty()) c.row.BindType = "black";
        const std::string ip = api::ClientIp(ctx);
        std::vector<model::Ips> entries;
        if (auto e = Naming(db, ip, entries); !e.ok()) return {400, e.message(), api::resource::IdData(0)};
        // The table still holds the row as it was before an update, so that version leaves the
        // picture. A create has id 0 and removes nothing.
        std::erase_if(entries, [&](const model::Ips& r) { return c.row.Id != 0 && r.Id == c.row.Id; });
        // The new version counts only if it is live and names the caller's address. An update that
        // moves an entry to another address therefore just takes it away from him.
        if (c.row.Ip == ip && c.row.DeleteTime == 0) {
          // Finds the place that keeps id order: with live ids 3 and 9, row 5 goes between them. A
          // new row with id 0 matches nothing and goes to the end, where its future id belongs.
          auto at = std::find_if(entries.begin(), entries.end(), [&](const model::Ips& r) { return c.row.Id != 0 && r.Id > c.row.Id; });
          entries.insert(at, c.row);
        }
        return KeepsCaller(ip, entries, api::resource::IdData(0));
      },
      .before_removal = [](server::Context& ctx, const db::DB& db, api::Verb verb, std::vector<int64_t>& ids) -> api::Refusal {
        if (verb == api::Verb::kClear) return {};  // the trash applies nothing
        const std::string ip = api::ClientIp(ctx);
        std::vector<model::Ips> entries;
        if (auto e = Naming(db, ip, entries); !e.ok()) return {400, e.message(), api::resource::kNoIds};
        if (verb == api::Verb::kRestore) {
          const std::vector<utils::Value> list(ids.begin(), ids.end());
          std::vector<model::Ips> back;
          // Only trashed rows are fetched, so an id in the request that is already live is not
          // counted twice.
          if (auto e = db::Query<model::Ips>(db).OnlyTrashed().Eq("ip", utils::Value(ip)).In("id", list).Find(back); !e.ok())
            return {400, e.message(), api::resource::kNoIds};
          entries.insert(entries.end(), back.begin(), back.end());
          // A restored row can be older than the live ones: live 7 and restored 4 must be judged
          // as 4, 7.
          std::sort(entries.begin(), entries.end(), [](const model::Ips& a, const model::Ips& b) { return a.Id < b.Id; });
        } else {
          // The remaining verbs take rows away. If the caller's only white entry is 5 and the ids
          // hold 5, nothing is left and he counts as unlisted; ids of other addresses match
          // nothing here.
          std::erase_if(entries, [&](const model::Ips& r) { return std::find(ids.begin(), ids.end(), r.Id) != ids.end(); });
        }
        return KeepsCaller(ip, entries, api::resource::kNoIds);
      },
      // the IP check reads the lists through the cache: a changed entry applies at once
      .before_reply = [](server::Context&, const db::DB&, const api::Written&) { model::CacheDropTags({"ips"}); },
  };
  return p;
}

api::Routes IpsClass::GenRoute() const {
  auto r = api::Standard<model::Ips, IpsWrite, IpsFind>(Policy(), "IP访问控制 API");
  // Entries are listed by id and IpsWrite has no serial field, so there is no order for this route
  // to set.
  api::DropEntry(r, "PUT", "sort");
  api::AddEntry(r, {.verb = "GET", .key = "client", .name = "客户端IP信息", .access = api::kLogin,
                    .handler = api::On(this, &IpsClass::client)});
  api::AddEntry(r, {.verb = "PUT", .key = "config", .name = "修改配置", .access = api::kGranted,
                    .handler = api::On(this, &IpsClass::config)});
  return r;
}

// Uses the same api::ClientIp as the hooks and config, so the caller sees the very address that
// his writes are checked against.
api::Answer IpsClass::client(server::Context& ctx, const db::DB&) const {
  return {200, "查询成功！", utils::Json.Encode(utils::Value(utils::Map{{"ip", api::ClientIp(ctx)}}))};
}

api::Answer IpsClass::config(server::Context& ctx, const db::DB& db) const {
  IpsConfig in;
  if (auto bad = api::Bind(ctx, in, nullptr, false)) return std::move(*bad);
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return {401, "请先登录！"};
  // the mode is site-wide: the request chain applies it to everyone
  if (!api::Manage(ctx)) return {403, "无权限！"};
  // The json parameter may be a string holding JSON or a value already decoded; absent or null
  // leaves this empty object. Anything else that is not an object ends in 400 below, for example
  // the string "[]".
  utils::Value sent = utils::Map{};
  if (const auto* v = ctx.params.if_contains("json")) {
    if (v->is_string()) {
      if (auto e = utils::Json.Parse(v->get_string(), sent); !e.ok()) return {400, "JSON 字段解析失败！"};
    } else if (!v->is_null()) {
      sent = *v;
    }
  }
  model::ConfigIpsJson payload;
  payload.Mode = "close";
  if (!sent.is_object() || !utils::Codec<model::ConfigIpsJson>::from_value(sent, payload).ok())
    return {400, "JSON 字段解析失败！"};
  if (payload.Mode.empty()) payload.Mode = "close";
  std::string ip = api::ClientIp(ctx);
  bool changed = false;
  // the caller's own entry first: a mode that would shut him out is never written alone
  if (auto e = KeepCaller(db, payload.Mode, ip, std::string(ctx.Header("User-Agent")), uid, changed); !e.ok())
    return {400, e.message()};
  // A failed setting write returns before the later drop, so the changed entry needs its own drop
  // here.
  if (changed) model::CacheDropTags({"ips"});
  model::Config row;
  // An empty value is passed as nullopt, so it is not handed on as an empty text.
  if (auto e = setting::Write(db, kIpsNo, "IP 访问限制", uid, utils::Value(utils::Map{{"mode", payload.Mode}}),
                              in.Value.empty() ? std::nullopt : std::optional<std::string>(in.Value), row);
      !e.ok())
    return {400, e.message()};
  model::CacheDropTags({"ips"});
  std::string data = utils::Json.Encode(utils::Value(utils::Map{{"id", row.Id}, {"no", kIpsNo}}));
  if (!changed) return {200, "更新成功！", std::move(data)};
  server::CoreRequest req(ctx);
  // KeepCaller reports a change only in black or white mode, so whatever is not black here is
  // white. The 201 tells the client that an entry changed along with the mode.
  const char* text = payload.Mode == "black" ? "更新成功！但是当前IP：%s 在黑名单中，已为您自动删除该IP！"
                                             : "更新成功！但是当前IP：%s 不在白名单内，已为您自动添加该IP！";
  return {201, core::Lang(req, text, {utils::Value(ip)}), std::move(data)};
}

}  // namespace control
