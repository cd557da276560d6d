#pragma once
// Setting rows: one row per upper-case key `no`, with a typed payload stored as JSON text in
// `json`. One row record serves every payload; readers decode the payload into their record.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/base.h"
#include "utils/log_hook.h"

namespace model {

struct Config {
  int64_t Id = 0;
  std::string No;
  std::string Value_;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "config"; }
  static const utils::Record& Describe();
  Error BeforeSave(const db::DB& tx);
  // Seeds the missing rows in the background.
  void Init();
};

// Whether a key names a row the request chain, the site or the system reads ("IPS", "SITE",
// every "SYSTEM_*", "SAFETY_SMS", "SIGN_IN_UP", "FILE_UPLOAD", "QUEN", "ARTICLE", "PAGE"): such
// rows are written by managers only, whichever route writes them. Case and trailing blanks are
// ignored, as a case-insensitive collation of the database would ignore them.
bool ReservedConfigNo(std::string_view no);

// Inserts the seed rows whose key no row holds, trashed rows included; serialised against
// itself. `Init` runs it in the background; `added` gets the keys inserted.
Error SeedConfig(const db::DB& tx, std::vector<std::string>& added);

struct ConfigPagingItem {
  bool Enable = false;
  int64_t Limit = 0;
  static const utils::Record& Describe();
};
struct ConfigQpsLimitItem {
  bool Enable = false;
  int64_t Point = 0;
  int64_t Global = 0;
  static const utils::Record& Describe();
};
struct ConfigQpsBlockItem {
  bool Enable = false;
  int64_t Count = 0;
  int64_t Second = 0;
  static const utils::Record& Describe();
};
struct ConfigQpsItem {
  ConfigQpsLimitItem Limit;
  ConfigQpsBlockItem Block;
  static const utils::Record& Describe();
};
struct ConfigSystemSafetyApiJson {
  bool Sign = false;
  bool Key = false;
  ConfigPagingItem Paging;
  ConfigQpsItem Qps;
  static const utils::Record& Describe();
};
struct SafetySmsRule {
  int64_t Count = 0;
  int64_t Second = 0;
  std::string Strategy;
  static const utils::Record& Describe();
};
struct SafetySmsPlan {
  int64_t Second = 0;
  std::string Mode;
  static const utils::Record& Describe();
};
struct ConfigSafetySMSItem {
  bool Enable = false;
  SafetySmsRule Rule;
  SafetySmsPlan Plan;
  static const utils::Record& Describe();
};
struct ConfigSafetySMSJson {
  ConfigSafetySMSItem Brush;
  ConfigSafetySMSItem Burst;
  static const utils::Record& Describe();
};
struct ConfigSignIn {
  bool Unique = false;
  static const utils::Record& Describe();
};
struct ConfigInvite {
  std::string Mode;
  int64_t Length = 0;
  std::string Format;
  static const utils::Record& Describe();
};
struct ConfigSignUp {
  bool Allow = false;
  std::string Strategy;
  ConfigInvite Invite;
  std::optional<std::vector<int64_t>> AuthGroupIds;
  static const utils::Record& Describe();
};
struct ConfigSignInUpJson {
  ConfigSignIn SignIn;
  ConfigSignUp SignUp;
  static const utils::Record& Describe();
};
struct ConfigFileUploadJson {
  bool Enable = false;
  std::string Engine;
  std::string Dir;
  int64_t Size = 0;
  std::string Type;
  static const utils::Record& Describe();
};
struct ConfigCommentItem {
  int64_t Allow = 0;
  int64_t Show = 0;
  static const utils::Record& Describe();
};
struct ConfigArticleJson {
  int64_t Audit = 0;
  ConfigCommentItem Comment;
  static const utils::Record& Describe();
};
struct ConfigPageJson {
  int64_t Audit = 0;
  ConfigCommentItem Comment;
  static const utils::Record& Describe();
};
struct ConfigQuenItem {
  std::string No;
  std::string Version;
  static const utils::Record& Describe();
};
struct ConfigQuenJson {
  ConfigQuenItem Admin;
  ConfigQuenItem Temp;
  static const utils::Record& Describe();
};
struct ConfigIpsJson {
  std::string Mode;
  static const utils::Record& Describe();
};

// One registration record of the site.
struct ICP {
  std::string Name;
  std::string Number;
  std::string URL;
  static const utils::Record& Describe();
};
// The SITE payload: the site's public identity. Not seeded; the installer and the site
// settings write it. `Lang` declares "zh-CN" as its default (binding and DefaultsOf apply it;
// a plain record leaves it empty).
struct SiteConfig {
  std::string Name;
  std::string Describe_;
  std::vector<std::string> Keys;
  std::string Logo;
  std::string Favicon;
  std::string Lang;
  int64_t StartTimeStamp = 0;
  std::vector<model::ICP> ICP;
  static const utils::Record& Describe();
};

// The seed value of SAFETY_SMS.
const ConfigSafetySMSJson& DefSafetySMS();

// Reads setting rows through the cache. Not the cache itself (cache::Cache): it only uses it.
class CachedConfigReader {
 public:
  // The row with key `no` (soft-deleted rows excluded) as an untyped row; a missing row or a
  // read error gives an empty row. Cached under "config[<no>]".
  Config ReadConfig(const std::string& no) const;
  // Fills both targets: the row through its JSON form, the payload from the row's `json`.
  // An empty row's payload is null and leaves the payload target as it was.
  template <class P, class R>
  void GetConfig(const std::string& no, P& payload, R& row) const {
    Config c = ReadConfig(no);
    if (auto e = utils::Json.Unmarshal(c, row); !e.ok())
      utils::LogWarn("setting row unreadable", utils::Map{{"no", no}, {"error", e.message()}});
    if (c.Json.is_null()) return;
    if (auto e = utils::Json.Unmarshal(c.Json, payload); !e.ok())
      utils::LogWarn("setting payload unreadable", utils::Map{{"no", no}, {"error", e.message()}});
  }
};
inline CachedConfigReader Configs;

// The SIGN_IN_UP payload and row.
std::pair<ConfigSignInUpJson, Config> GetSignInUp();

}  // namespace model
