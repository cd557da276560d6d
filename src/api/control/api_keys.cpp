/*
 * Serves the stored API keys over the standard resource routes and adds a managers' edit of the
 * setting row that switches the key check on. Creates and updates pass through the policy's
 * before_write, which generates a value for a blank key or refuses a duplicate, and WithValue then
 * reads the row back for the reply. The config handler lays the members sent over the stored
 * setting, writes the result, and calls FirstKey once the merged switch is on. Both paths take
 * generated keys from NewKey.
 */
#include "api/control/api_keys.h"

#include "api/control/setting_row.h"
#include "model/base.h"
#include "utils/hash.h"
#include "utils/rand.h"
#include "utils/text.h"

namespace control {

const utils::Record& ApiKeysWrite::Describe() {
  // `omitempty` lets a blank value through, which before_write needs in order to generate one;
  // "abc12" is refused for having five characters, under the minimum of six.
  static const auto r = utils::Record::Make<ApiKeysWrite>(
      "ApiKeys", UTILS_FIELD(ApiKeysWrite, Id),
      UTILS_FIELD(ApiKeysWrite, Value).Validate("omitempty,alphaDash,min=6,max=64"),
      UTILS_FIELD(ApiKeysWrite, Remark).Validate("max=256"),
      UTILS_FIELD(ApiKeysWrite, Json).Default("Null"),
      UTILS_FIELD(ApiKeysWrite, Text).Default("Null"));
  return r;
}

const utils::Record& ApiKeysFind::Describe() {
  // The default order is taken from Policy(), so Policy() must not refer back to this record: that
  // would re-enter a static still being initialised.
  static const auto r = utils::Record::Make<ApiKeysFind>(
      "ApiKeysFind", API_LIST_HEAD(ApiKeysFind, ApiKeysClass::Policy().order), UTILS_FIELD(ApiKeysFind, Uid),
      UTILS_FIELD(ApiKeysFind, Value), UTILS_FIELD(ApiKeysFind, Remark),
      UTILS_FIELD(ApiKeysFind, CreateTime), UTILS_FIELD(ApiKeysFind, UpdateTime),
      API_LIST_TAIL(ApiKeysFind));
  return r;
}

namespace {

constexpr const char* kSafetyNo = "SYSTEM_SAFETY_API";

// The data of a key's write: its id and value, read back as stored.
utils::Error WithValue(const db::DB& db, int64_t id, std::string& data) {
  model::ApiKeys row;
  // Unscoped, so the row is found even when it is in the trash.
  if (auto e = db::Query<model::ApiKeys>(db).Unscoped().Eq("id", utils::Value(id)).First(row); !e.ok()) return e;
  data = utils::Json.Encode(utils::Value(utils::Map{{"id", row.Id}, {"value", row.Value_}}));
  return {};
}

// When the key check is on and no live key exists, one is made, so that the switch does not
// lock every caller out at once.
void FirstKey(const db::DB& db) {
  int64_t n = 0;
  // One exit for two cases: a failed count is logged and creates nothing, and any live key is
  // enough to stop. Trashed keys are not counted, so a table holding only those still gets a new
  // one.
  if (auto e = db::Query<model::ApiKeys>(db).Count(n); !e.ok() || n > 0) return model::LogIfFailed("keys not counted", e);
  model::ApiKeys k;
  k.Value_ = ApiKeysClass::NewKey();
  k.Remark = "检测到您开启了API KEY功能，但无可用密钥，QUEN贴心的为您创建了一个密钥！不用谢，已为您自动生成五星好评！";
  model::LogIfFailed("first key not stored", db::Create(db, k));
  model::CacheDropTags({"api-keys"});
}

}  // namespace

std::string ApiKeysClass::NewKey() { return utils::ToUpper(utils::Hash.Token(utils::Gen.UUID(), 32)); }

const api::Policy<model::ApiKeys>& ApiKeysClass::Policy() {
  static const api::Policy<model::ApiKeys> p{
      .route = "api-keys",
      .in = {"uid"},
      .like = {"value", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<ApiKeysWrite, model::ApiKeys>(),
      .order = "id desc",
      .before_write = [](server::Context&, const db::DB& db, api::Change<model::ApiKeys>& c) -> api::Refusal {
        std::string value = utils::cast::String(api::resource::ParamOf(c.params, "value"));
        if (value.empty()) {
          // a blank key is generated, on update too: an edit without a value renews the key
          c.row.Value_ = NewKey();
          // The row alone is not enough, as the column list names what is written: an edit listing
          // only "remark" must become "remark", "value" for the renewed key to be stored.
          if (std::find(c.columns.begin(), c.columns.end(), "value") == c.columns.end()) c.columns.emplace_back("value");
          return {};
        }
        // the key being edited does not count against itself
        int64_t n = 0;
        // Only live rows are counted, so a trashed key's value can be used again. Saving row 7
        // with its own value counts rows with id <> 7, finds 0 and passes; creating a second key
        // with that value finds 1 and answers 400.
        db::Query<model::ApiKeys> q(db);
        q.Eq("value", utils::Value(value));
        if (c.verb == api::Verb::kUpdate) q.Where(db.dialect().Quote("id") + " <> ?", {utils::Value(c.row.Id)});
        if (auto e = q.Count(n); !e.ok()) return {400, e.message()};
        if (n > 0) return {400, "API密钥已存在！"};
        return {};
      },
      .written_data = WithValue,
  };
  return p;
}

api::Routes ApiKeysClass::GenRoute() const {
  auto r = api::Standard<model::ApiKeys, ApiKeysWrite, ApiKeysFind>(Policy(), "接口密钥 API");
  api::DropEntry(r, "PUT", "sort");
  // the rows hold the keys themselves: reading them is a granted right like writing them
  for (const char* key : {"take", "find", "rows"}) api::SetAccess(r, "GET", key, api::kGranted);
  api::AddEntry(r, {.verb = "PUT", .key = "config", .name = "修改配置", .access = api::kGranted,
                    .handler = api::On(this, &ApiKeysClass::config)});
  return r;
}

api::Answer ApiKeysClass::config(server::Context& ctx, const db::DB& db) const {
  int64_t uid = api::User(ctx).Id;
  if (uid == 0) return {401, "请先登录！"};
  // the row is site-wide: the request chain reads it for everyone
  if (!api::Manage(ctx)) return {403, "无权限！"};
  model::Config row;
  model::ConfigSystemSafetyApiJson payload;
  // A missing row is no failure: the payload keeps its defaults and the write below starts from
  // them.
  if (auto e = db::Query<model::Config>(db).Eq("no", utils::Value(kSafetyNo)).First(row); !e.ok() && !db::IsNotFound(e))
    return {400, e.message()};
  // Stored JSON that no longer decodes is replaced by the defaults, including whatever was filled
  // in before the failure, so a damaged row can still be saved over.
  if (!row.Json.is_null())
    if (auto e = utils::Codec<model::ConfigSystemSafetyApiJson>::from_value(row.Json, payload); !e.ok())
      payload = {};
  utils::Value sent = utils::Map{};
  // `json` may arrive as an object or as a string of JSON text. Absent or null leaves the empty
  // object, which overrides nothing; an array such as [1] parses but is refused by the object
  // check.
  if (const auto* v = ctx.params.if_contains("json")) {
    if (v->is_string()) {
      if (auto e = utils::Json.Parse(v->get_string(), sent); !e.ok()) return {400, "JSON 字段解析失败！"};
    } else if (!v->is_null()) {
      sent = *v;
    }
  }
  if (!sent.is_object()) return {400, "JSON 字段解析失败！"};
  model::ConfigSystemSafetyApiJson merged;
  auto value = setting::Merge(utils::Codec<model::ConfigSystemSafetyApiJson>::to_value(payload), sent);
  // Decoding into the typed payload comes before the write, so a member of the wrong type answers
  // 400 with the stored row untouched.
  if (auto e = utils::Codec<model::ConfigSystemSafetyApiJson>::from_value(value, merged); !e.ok())
    return {400, "JSON 字段解析失败！"};
  if (auto e = setting::Write(db, kSafetyNo, "API KEY验证", uid, utils::Codec<model::ConfigSystemSafetyApiJson>::to_value(merged),
                              std::nullopt, row);
      !e.ok())
    return {400, e.message()};
  // Tests the merged switch, not the one sent, so a save that leaves `key` out still ensures a key
  // exists while the check is on. FirstKey only logs its failures; the reply stays 200.
  if (merged.Key) FirstKey(db);
  return {200, "更新成功！", utils::Json.Encode(utils::Value(utils::Map{{"id", row.Id}, {"no", row.No}}))};
}

}  // namespace control
