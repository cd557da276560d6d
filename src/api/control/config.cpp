#include "api/control/config.h"

#include <ctime>

#include "cache/lookups.h"
#include "core/comm.h"
#include "core/env.h"

namespace control {

const utils::Record& ConfigFind::Describe() {
  static const auto r = utils::Record::Make<ConfigFind>(
      "ConfigFind", API_LIST_HEAD(ConfigFind, ConfigClass::Policy().order), UTILS_FIELD(ConfigFind, No),
      UTILS_FIELD(ConfigFind, Remark), UTILS_FIELD(ConfigFind, CreateTime),
      UTILS_FIELD(ConfigFind, UpdateTime),
      API_LIST_TAIL(ConfigFind));
  return r;
}

const utils::Record& ConfigBody::Describe() {
  static const auto r = utils::Record::Make<ConfigBody>(
      "Config", UTILS_FIELD(ConfigBody, Id), UTILS_FIELD(ConfigBody, No),
      UTILS_FIELD(ConfigBody, Value_), UTILS_FIELD(ConfigBody, Remark),
      UTILS_FIELD(ConfigBody, Json), UTILS_FIELD(ConfigBody, Text));
  return r;
}

namespace {

constexpr const char* kSite = "SITE";

// The rows only managers see. In LIKE the underscore stands for any one character.
void HideSystem(server::Context& ctx, db::Scopes& scopes) {
  if (api::Manage(ctx)) return;
  scopes.emplace_back([](db::Statement& st) { st.Where(st.Column("no") + " NOT LIKE ?", {utils::Value("SYSTEM_%")}); });
}

std::string Encode(const utils::Value& v) { return utils::Json.Encode(v); }

std::string IdNo(int64_t id, const std::string& no) {
  return Encode(utils::Value(utils::Map{{"id", id}, {"no", no}}));
}

// 15 August 2020, 00:00:00 in the server's time zone.
int64_t SiteStart() {
  std::tm t{};
  t.tm_year = 2020 - 1900;
  t.tm_mon = 7;
  t.tm_mday = 15;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

// The live row "SITE"; `found` is false when there is none. A failed read is the error.
utils::Error ReadSite(const db::DB& db, model::Config& row, bool& found) {
  found = false;
  auto e = db::Query<model::Config>(db).Eq("no", utils::Value(kSite)).First(row);
  if (db::IsNotFound(e)) return {};
  found = e.ok();
  return e;
}

model::SiteConfig PayloadOf(const model::Config& row) {
  model::SiteConfig s;
  if (!row.Json.is_null()) (void)utils::Json.Unmarshal(row.Json, s);
  return s;
}

// The reply's own defaults for the addresses left empty; never stored.
void DefaultAddresses(server::Context& ctx, model::SiteConfig& s) {
  server::CoreRequest req(ctx);
  std::string domain = core::Comm.Domain(req);
  if (s.Logo.empty()) s.Logo = domain + "/logo.png";
  if (s.Favicon.empty()) s.Favicon = domain + "/favicon.ico";
}

// A non-manager may not write a row that the chain, the site or the system reads: one such
// row (an "IPS" in white mode) locks everybody out.
bool ReservedForManagers(server::Context& ctx, const std::vector<std::string>& nos) {
  if (api::Manage(ctx)) return false;
  for (const auto& no : nos)
    if (model::ReservedConfigNo(no)) return true;
  return false;
}

}  // namespace

const model::SiteConfig& DefaultSite() {
  static const model::SiteConfig s = [] {
    model::SiteConfig d;
    d.Name = "QUEN V5";
    d.Describe_ = "任何事情做到极致，便是艺术！";
    d.Keys = {"quen", "quen api"};
    d.Lang = "zh-CN";
    d.StartTimeStamp = SiteStart();
    return d;
  }();
  return s;
}

const api::Policy<model::Config>& ConfigClass::Policy() {
  static const api::Policy<model::Config> p{
      .route = "config",
      .in = {"uid", "no"},
      .like = {"remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<ConfigBody, model::Config>(),
      .order = "id desc",
      .scopes = HideSystem,
      .key = "no",
      .store_misses = true,
      .reserved = [](server::Context& ctx, const std::string& no) { return ReservedForManagers(ctx, {no}); },
      .before_write = [](server::Context& ctx, const db::DB&, api::Change<model::Config>& c) -> api::Refusal {
        if (ReservedForManagers(ctx, {c.row.No})) return {403, "无权限！"};
        return {};
      },
  };
  return p;
}

api::Routes ConfigClass::GenRoute() const {
  auto r = api::Standard<model::Config, ConfigBody, ConfigFind>(Policy(), "配置 API");
  api::DropEntry(r, "PUT", "sort");
  api::AddEntry(r, {.verb = "GET", .key = "site", .name = "获取站点信息", .access = api::kCommon, .lock = 1,
                    .handler = api::On(this, &ConfigClass::GetSite)});
  api::AddEntry(r, {.verb = "GET", .key = "system", .name = "获取系统配置", .access = api::kCommon, .lock = 1,
                    .handler = api::On(this, &ConfigClass::system)});
  api::AddEntry(r, {.verb = "PUT", .key = "site", .name = "设置站点信息", .access = api::kGranted, .lock = 1,
                    .handler = api::On(this, &ConfigClass::SetSite)});
  return r;
}

api::Answer ConfigClass::GetSite(server::Context& ctx, const db::DB& db) const {
  std::string msg = "OK！";
  model::SiteConfig site = DefaultSite();
  bool hit = false;
  // cached whatever the response-cache settings say (it reads no parameter), and under
  // "config" as well, so every write of the setting rows drops it
  static const std::vector<std::string> tags = {kSite, "config"};
  auto failed = api::resource::CachedRead(
      api::resource::SlotAlwaysOn(ctx, {}), tags, site, hit, [&](model::SiteConfig& out) -> std::optional<api::Answer> {
        model::Config row;
        bool found = false;
        // a failed read is no missing record: nothing is made, and the failure is the answer
        if (auto e = ReadSite(db, row, found); !e.ok()) return api::resource::ReadFailure(e);
        if (found) {
          out = PayloadOf(row);
          return std::nullopt;
        }
        msg = "站点配置初始化成功！";
        row = {};
        row.No = kSite;
        row.Uid = api::User(ctx).Id;
        row.Json = model::ToValue(out);
        // a refused insert (the row lies in the trash) still answers the defaults
        (void)db::Create(db, row).ok();
        return std::nullopt;
      });
  if (failed) return std::move(*failed);
  DefaultAddresses(ctx, site);
  return {200, api::resource::Message(msg, hit), Encode(model::ToValue(site))};
}

api::Answer ConfigClass::SetSite(server::Context& ctx, const db::DB& db) const {
  if (ReservedForManagers(ctx, {kSite})) return {403, "无权限！"};
  model::SiteConfig in;
  if (auto bad = api::Bind(ctx, in)) return *bad;
  model::Config row;
  bool found = false;
  if (auto e = ReadSite(db, row, found); !e.ok()) return {400, e.message()};
  if (found) {
    row.Json = model::ToValue(in);
    if (auto e = db::Update(db, row, {"json"}); !e.ok()) return {400, e.message()};
  } else {
    row = {};
    row.No = kSite;
    row.Uid = api::User(ctx).Id;
    row.Json = model::ToValue(in);
    if (auto e = db::Create(db, row); !e.ok()) return {400, e.message()};
  }
  // before the reply: the next read must see the new record
  if (auto c = cache::Driver()) c->Tags({kSite}).Delete();
  return {200, "设置成功！", IdNo(row.Id, kSite)};
}

api::Answer ConfigClass::system(server::Context& ctx, const db::DB& db) const {
  model::SiteConfig site;
  model::Config row;
  bool found = false;
  if (auto e = ReadSite(db, row, found); !e.ok()) return api::resource::ReadFailure(e);
  if (found) site = PayloadOf(row);
  DefaultAddresses(ctx, site);
  utils::Map data{{"site", model::ToValue(site)}, {"version", core::Env.GetVersion()}};
  return {200, "OK！", Encode(utils::Value(std::move(data)))};
}

}  // namespace control
