/*
 * Describes the settings table and the typed payloads kept in its Json column, seeds missing
 * default rows, and reads single settings through the model cache. Seeding starts in Config::Init,
 * which hands SeedConfig to the background; that compares the stored keys with SeedRows and
 * inserts the difference in one transaction. Reading goes cache first, then database, and the row
 * found is cached under the "config" tag until that tag is dropped.
 */
#include "model/config.h"

#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace model {

// The JSON key is spelled out per field because payloads are stored as JSON: rows already written
// carry these keys, so renaming one here separates the field from its stored value.
#define CFG_FIELD(T, M, key) UTILS_FIELD(T, M).Json(key)

const utils::Record& Config::Describe() {
  static const auto r = utils::Record::Make<Config>("Config",
      MODEL_ID(Config),
      UTILS_FIELD(Config, No).Db("size:32").Comment("编号"),
      UTILS_FIELD(Config, Value_).Db("column:value;type:text").Comment("值"),
      UTILS_FIELD(Config, Uid).Db("size:32").Comment("用户ID").Owner(),
      MODEL_RJT(Config),
      MODEL_RESULT(Config),
      MODEL_TIMES(Config));
  return r;
}

const utils::Record& ConfigPagingItem::Describe() {
  static const auto r = utils::Record::Make<ConfigPagingItem>("ConfigPagingItem",
      CFG_FIELD(ConfigPagingItem, Enable, "enable"), CFG_FIELD(ConfigPagingItem, Limit, "limit"));
  return r;
}
const utils::Record& ConfigQpsLimitItem::Describe() {
  static const auto r = utils::Record::Make<ConfigQpsLimitItem>("ConfigQpsLimitItem",
      CFG_FIELD(ConfigQpsLimitItem, Enable, "enable"), CFG_FIELD(ConfigQpsLimitItem, Point, "point"),
      CFG_FIELD(ConfigQpsLimitItem, Global, "global"));
  return r;
}
const utils::Record& ConfigQpsBlockItem::Describe() {
  static const auto r = utils::Record::Make<ConfigQpsBlockItem>("ConfigQpsBlockItem",
      CFG_FIELD(ConfigQpsBlockItem, Enable, "enable"), CFG_FIELD(ConfigQpsBlockItem, Count, "count"),
      CFG_FIELD(ConfigQpsBlockItem, Second, "second"));
  return r;
}
const utils::Record& ConfigQpsItem::Describe() {
  static const auto r = utils::Record::Make<ConfigQpsItem>("ConfigQpsItem",
      CFG_FIELD(ConfigQpsItem, Limit, "limit"), CFG_FIELD(ConfigQpsItem, Block, "block"));
  return r;
}
const utils::Record& ConfigSystemSafetyApiJson::Describe() {
  static const auto r = utils::Record::Make<ConfigSystemSafetyApiJson>("ConfigSystemSafetyApiJson",
      CFG_FIELD(ConfigSystemSafetyApiJson, Sign, "sign"), CFG_FIELD(ConfigSystemSafetyApiJson, Key, "key"),
      CFG_FIELD(ConfigSystemSafetyApiJson, Paging, "paging"), CFG_FIELD(ConfigSystemSafetyApiJson, Qps, "qps"));
  return r;
}
const utils::Record& SafetySmsRule::Describe() {
  static const auto r = utils::Record::Make<SafetySmsRule>("SafetySmsRule",
      CFG_FIELD(SafetySmsRule, Count, "count"), CFG_FIELD(SafetySmsRule, Second, "second"),
      CFG_FIELD(SafetySmsRule, Strategy, "strategy"));
  return r;
}
const utils::Record& SafetySmsPlan::Describe() {
  static const auto r = utils::Record::Make<SafetySmsPlan>("SafetySmsPlan",
      CFG_FIELD(SafetySmsPlan, Second, "second"), CFG_FIELD(SafetySmsPlan, Mode, "mode"));
  return r;
}
const utils::Record& ConfigSafetySMSItem::Describe() {
  static const auto r = utils::Record::Make<ConfigSafetySMSItem>("ConfigSafetySMSItem",
      CFG_FIELD(ConfigSafetySMSItem, Enable, "enable"), CFG_FIELD(ConfigSafetySMSItem, Rule, "rule"),
      CFG_FIELD(ConfigSafetySMSItem, Plan, "plan"));
  return r;
}
// Both members use the same item type, so a field added to ConfigSafetySMSItem appears under
// "brush" and "burst" alike.
const utils::Record& ConfigSafetySMSJson::Describe() {
  static const auto r = utils::Record::Make<ConfigSafetySMSJson>("ConfigSafetySMSJson",
      CFG_FIELD(ConfigSafetySMSJson, Brush, "brush"), CFG_FIELD(ConfigSafetySMSJson, Burst, "burst"));
  return r;
}
const utils::Record& ConfigSignIn::Describe() {
  static const auto r = utils::Record::Make<ConfigSignIn>("ConfigSignIn", CFG_FIELD(ConfigSignIn, Unique, "unique"));
  return r;
}
const utils::Record& ConfigInvite::Describe() {
  static const auto r = utils::Record::Make<ConfigInvite>("ConfigInvite",
      CFG_FIELD(ConfigInvite, Mode, "mode"), CFG_FIELD(ConfigInvite, Length, "length"),
      CFG_FIELD(ConfigInvite, Format, "format"));
  return r;
}
const utils::Record& ConfigSignUp::Describe() {
  static const auto r = utils::Record::Make<ConfigSignUp>("ConfigSignUp",
      CFG_FIELD(ConfigSignUp, Allow, "allow"), CFG_FIELD(ConfigSignUp, Strategy, "strategy"),
      CFG_FIELD(ConfigSignUp, Invite, "invite"), CFG_FIELD(ConfigSignUp, AuthGroupIds, "auth_group_ids"));
  return r;
}
const utils::Record& ConfigSignInUpJson::Describe() {
  static const auto r = utils::Record::Make<ConfigSignInUpJson>("ConfigSignInUpJson",
      CFG_FIELD(ConfigSignInUpJson, SignIn, "sign_in"), CFG_FIELD(ConfigSignInUpJson, SignUp, "sign_up"));
  return r;
}
const utils::Record& ConfigFileUploadJson::Describe() {
  static const auto r = utils::Record::Make<ConfigFileUploadJson>("ConfigFileUploadJson",
      CFG_FIELD(ConfigFileUploadJson, Enable, "enable"), CFG_FIELD(ConfigFileUploadJson, Engine, "engine"),
      CFG_FIELD(ConfigFileUploadJson, Dir, "dir"), CFG_FIELD(ConfigFileUploadJson, Size, "size"),
      CFG_FIELD(ConfigFileUploadJson, Type, "type"));
  return r;
}
const utils::Record& ConfigCommentItem::Describe() {
  static const auto r = utils::Record::Make<ConfigCommentItem>("ConfigCommentItem",
      CFG_FIELD(ConfigCommentItem, Allow, "allow"), CFG_FIELD(ConfigCommentItem, Show, "show"));
  return r;
}
const utils::Record& ConfigArticleJson::Describe() {
  static const auto r = utils::Record::Make<ConfigArticleJson>("ConfigArticleJson",
      CFG_FIELD(ConfigArticleJson, Audit, "audit"), CFG_FIELD(ConfigArticleJson, Comment, "comment"));
  return r;
}
const utils::Record& ConfigPageJson::Describe() {
  static const auto r = utils::Record::Make<ConfigPageJson>("ConfigPageJson",
      CFG_FIELD(ConfigPageJson, Audit, "audit"), CFG_FIELD(ConfigPageJson, Comment, "comment"));
  return r;
}
const utils::Record& ConfigQuenItem::Describe() {
  static const auto r = utils::Record::Make<ConfigQuenItem>("ConfigQuenItem",
      CFG_FIELD(ConfigQuenItem, No, "no"), CFG_FIELD(ConfigQuenItem, Version, "version"));
  return r;
}
const utils::Record& ConfigQuenJson::Describe() {
  static const auto r = utils::Record::Make<ConfigQuenJson>("ConfigQuenJson",
      CFG_FIELD(ConfigQuenJson, Admin, "admin"), CFG_FIELD(ConfigQuenJson, Temp, "temp"));
  return r;
}
// The member URL maps to the lower-case key "url"; the keys follow the stored JSON, not the C++
// spelling.
const utils::Record& ICP::Describe() {
  static const auto r = utils::Record::Make<ICP>("ICP",
      CFG_FIELD(ICP, Name, "name"), CFG_FIELD(ICP, Number, "number"), CFG_FIELD(ICP, URL, "url"));
  return r;
}
const utils::Record& SiteConfig::Describe() {
  static const auto r = utils::Record::Make<SiteConfig>("SiteConfig",
      CFG_FIELD(SiteConfig, Name, "name"),
      CFG_FIELD(SiteConfig, Describe_, "describe"),
      CFG_FIELD(SiteConfig, Keys, "keys"),
      CFG_FIELD(SiteConfig, Logo, "logo"),
      CFG_FIELD(SiteConfig, Favicon, "favicon"),
      CFG_FIELD(SiteConfig, Lang, "lang").Default("zh-CN"),
      CFG_FIELD(SiteConfig, StartTimeStamp, "startTimeStamp"),
      CFG_FIELD(SiteConfig, ICP, "icp"));
  return r;
}
const utils::Record& ConfigIpsJson::Describe() {
  static const auto r = utils::Record::Make<ConfigIpsJson>("ConfigIpsJson", CFG_FIELD(ConfigIpsJson, Mode, "mode"));
  return r;
}
#undef CFG_FIELD

// Built once, on first use, and shared by reference; C++ guarantees that concurrent first calls
// wait for the one initialisation. Brush and burst start out with equal values. SeedRows stores
// the same object as the SAFETY_SMS row.
const ConfigSafetySMSJson& DefSafetySMS() {
  static const ConfigSafetySMSJson v = [] {
    ConfigSafetySMSItem item{true, {10, 600, "moderate"}, {1800, "intercept"}};
    return ConfigSafetySMSJson{item, item};
  }();
  return v;
}

// Tells whether a key belongs to the built-in settings, ignoring case and trailing blanks: "site
// \t" is trimmed and raised to "SITE" and matches, while " site" does not, because leading blanks
// stay. The prefix "SYSTEM_" reserves every key that begins with it, so SYSTEM_SAFETY_API needs no
// entry in the list.
bool ReservedConfigNo(std::string_view no) {
  while (!no.empty() && (no.back() == ' ' || no.back() == '\t')) no.remove_suffix(1);
  std::string key(no);
  // The cast to unsigned char is required: toupper is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kReserved[] = {"IPS",  "SITE",    "SAFETY_SMS", "SIGN_IN_UP",
                                                   "FILE_UPLOAD", "QUEN", "ARTICLE", "PAGE"};
  if (key.starts_with("SYSTEM_")) return true;
  for (auto r : kReserved)
    if (key == r) return true;
  return false;
}

// The row's own Id is left out of the count, so saving an existing row does not clash with itself.
// Trashed rows do count, so a deleted setting still occupies its key; an empty key is not checked.
Error Config::BeforeSave(const db::DB& tx) {
  return CheckUnique<Config>(tx, "no", utils::Value(No), Id, "no 已存在");
}

namespace {

// Turns a typed payload into an unsaved row. Id stays 0, so the uniqueness check on insert
// excludes no row.
template <class P>
Config Seed(std::string no, std::string remark, const P& payload) {
  Config c;
  c.No = std::move(no);
  c.Remark = std::move(remark);
  c.Json = ToValue(payload);
  return c;
}

// Builds fresh rows on each call, so the caller may move them out. The payloads are filled by
// position: reordering members of those structs would move these defaults to other fields, often
// without a compile error. Changing a default here affects only databases that lack the row, since
// stored rows are never overwritten.
std::vector<Config> SeedRows() {
  ConfigArticleJson article{1, {1, 1}};
  ConfigSystemSafetyApiJson api{false, false, {true, 200}, {{false, 15, 50}, {false, 3, 3600}}};
  ConfigSignInUpJson sign;
  sign.SignUp.Allow = true;
  sign.SignUp.Strategy = "strict";
  sign.SignUp.Invite = {"open", 6, "number"};
  ConfigFileUploadJson upload{true, "local", "", 5, "jpg,jpeg,png,gif,svg,mp4,zip,rar,txt"};
  ConfigQuenJson quen{{"def-admin", "5.0.0"}, {"def-temp", "5.0.0"}};
  std::vector<Config> rows = {
      Seed("SYSTEM_SAFETY_API", "涉及认证、授权、加密和限流，确保接口访问的安全性与数据的保密性。", api),
      Seed("PAGE", "页面配置", article),
      Seed("ARTICLE", "文章配置", article),
      Seed("SAFETY_SMS", "通过技术手段防止短信被恶意刷取或轰炸，保护用户信息安全。", DefSafetySMS()),
      Seed("SIGN_IN_UP", "唯一登录确保账户单一会话，允许注册开放用户加入，邀请码控制新用户准入。", sign),
      Seed("FILE_UPLOAD", "文件上传配置", upload),
      Seed("QUEN", "记录后台模板和前端模板相关配置信息", quen),
  };
  // Asked on each run. If the service-side hook is not yet installed, the row is left out, and a
  // later run with the flag set adds it.
  if (IsServeSide()) rows.push_back(Seed("THEME", "主题配置", article));
  return rows;
}

std::mutex g_seed_mu;

}  // namespace

// Inserts the default rows whose key is not stored and reports their keys in `added`. With PAGE
// and QUEN stored and the service side off, five of the seven defaults are written. Running it
// again once all are present writes nothing.
Error SeedConfig(const db::DB& d, std::vector<std::string>& added) {
  // Held across both the read and the inserts, so two seeding runs in this process cannot find the
  // same key missing and both try to insert it. It does not reach other processes.
  std::lock_guard lk(g_seed_mu);
  added.clear();
  // Every key counts, trashed rows too: a trashed key would make the duplicate check refuse
  // the whole batch and stop all later seeding.
  std::vector<Config> stored;
  if (auto e = db::Query<Config>(d).Unscoped().Find(stored); !e.ok()) return e;
  std::set<std::string> have;
  for (const auto& c : stored) have.insert(c.No);
  std::vector<Config> missing;
  // Rows are moved out of the temporary list, which lives until the loop ends.
  for (auto& c : SeedRows())
    if (!have.count(c.No)) missing.push_back(std::move(c));
  if (missing.empty()) return {};
  auto err = d.Transaction([&](const db::DB& tx) -> Error {
    for (auto& c : missing)
      if (auto e = db::Create(tx, c); !e.ok()) return e;
    return {};
  });
  if (!err.ok()) return err;
  // Filled only after the transaction succeeded, so on failure `added` stays empty and never names
  // a row that was not kept.
  for (const auto& c : missing) added.push_back(c.No);
  return {};
}

// Returns at once. The task captures nothing from this object, so the object may be destroyed
// before it runs, and callers cannot assume the defaults exist when Init returns. Without a
// database connection the task does nothing.
void Config::Init() {
  utils::Background.Go([] {
    std::vector<std::string> added;
    if (auto d = Client()) LogIfFailed("settings not seeded", SeedConfig(d, added));
  });
}

// Returns the setting row for a key, such as PAGE cached under "config[PAGE]". Callers always get
// a row: a default one with Id 0 stands for a missing setting, for no connection and for a failed
// read, so the result alone does not tell these apart.
Config CachedConfigReader::ReadConfig(const std::string& no) const {
  std::string key = "config[" + no + "]";
  Config row;
  utils::Value cached;
  uint64_t since = 0;
  if (CacheGet(key, cached, since)) {
    if (auto e = utils::Json.Unmarshal(cached, row); !e.ok()) utils::LogWarn("cached setting unreadable", utils::Map{{"no", no}, {"error", e.message()}});
    return row;
  }
  auto d = Client();
  if (!d) return row;
  if (auto e = db::Query<Config>(d).Eq("no", utils::Value(no)).First(row); !e.ok()) {
    // Discards whatever the failed read may have left in the row, so that the default row is what
    // gets returned or cached.
    row = Config{};
    // Only a row that is really missing is kept; a failed read is read again next time.
    if (!db::IsNotFound(e)) {
      LogIfFailed("setting row not read", e);
      return row;
    }
  }
  // A missing setting is cached as well, as the default row, which spares the database repeated
  // look-ups. The entry does not expire, so code that adds or changes a setting must drop the
  // "config" tag for it to be seen. `since` keeps a row read before such a drop from being stored
  // after it.
  CacheSetLater(key, ToValue(row), {"config"}, false, since);
  return row;
}

// Payload and row come from a single GetConfig call and are returned by value, so the caller may
// change them freely.
std::pair<ConfigSignInUpJson, Config> GetSignInUp() {
  ConfigSignInUpJson payload;
  Config row;
  Configs.GetConfig("SIGN_IN_UP", payload, row);
  return {payload, row};
}

}  // namespace model
