#pragma once
// What every model of the main database shares: the table prefix, the domain placeholder hooks,
// id lists and ancestor paths, the unscoped uniqueness check and the common field groups.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/model.h"
#include "utils/background.h"
#include "utils/log_hook.h"
#include "utils/loose.h"
#include "utils/record.h"
#include <tuple>

namespace model {

using utils::Error;
using utils::Value;

// The JSON form of any encodable value as a loose value.
template <class T>
utils::Value ToValue(const T& x) {
  utils::Value v;
  std::ignore = utils::Json.Parse(utils::Json.Encode(x), v);  // our own encoding always parses
  return v;
}

// Logs a failure that the caller has no way to report (background work, hooks whose outcome is
// not the caller's); success logs nothing.
inline void LogIfFailed(std::string_view what, const Error& e) {
  if (!e.ok()) utils::LogError(what, utils::Map{{"error", e.message()}});
}

// A fresh handle on the main database (empty when it has no connection).
inline db::DB Client() { return db::MainDB.Client(); }

// The table prefix: the main database's own, else "quen_". Read at every call.
std::string TablePrefix();

// Address placeholders. Stored texts carry "{{localhost}}", "{{oss}}", "{{cos}}"; reading puts
// the current addresses back. The settings and cache layers install the real maps; until then
// both are the identity.
struct DomainHooks {
  std::function<std::string(std::string_view)> read;   // placeholders -> current addresses
  std::function<std::string(std::string_view)> store;  // current addresses -> placeholders
};
void SetDomainHooks(DomainHooks hooks);
std::string ReplaceDomainRead(std::string_view text);
std::string ReplaceDomainStore(std::string_view text);

// Whether the process runs as the service side (the settings layer installs the real flag).
void SetServeSideHook(std::function<bool()> hook);
bool IsServeSide();

// The model cache. The cache layer installs the store; without one every read goes to the
// database and nothing is kept.
struct CacheHooks {
  std::function<bool(const std::string& key, utils::Value& out)> get;
  // expire: false keeps the entry until one of its tags is dropped.
  // Stores unless the key or one of the tags was deleted after `mark` gave `since` (a read that
  // raced a write).
  std::function<void(const std::string& key, const utils::Value& v, const std::vector<std::string>& tags, bool expire,
                     uint64_t since)>
      set;
  std::function<uint64_t()> mark;  // the cache's deletion count
  std::function<void(const std::vector<std::string>& tags)> drop;
  std::function<bool()> api_on;  // the API cache setting
};
void SetCacheHooks(CacheHooks hooks);
// A hit, or false; `since` then marks the moment before the caller reads the database, for
// CacheSetLater.
bool CacheGet(const std::string& key, utils::Value& out, uint64_t& since);
// Stores in the background (the value is a copy), unless the key or one of the tags was deleted
// since `since`.
void CacheSetLater(const std::string& key, utils::Value v, std::vector<std::string> tags, bool expire,
                   uint64_t since);
void CacheDropTags(const std::vector<std::string>& tags);
bool ApiCacheOn();

// Id lists "|1|2|3|": every run of digits is an id; zeros and repeats are dropped.
std::vector<int64_t> IdsOf(const Value& v);
std::string JoinIds(const std::vector<int64_t>& ids);
// "%|N|%" for the LIKE condition of id lists and ancestor paths.
std::string LikeId(int64_t id);

// Counts rows holding `value` in `column` (soft-deleted rows included), the row `id` excluded.
template <db::Model T>
Error CheckUnique(const db::DB& tx, std::string_view column, const Value& value, int64_t id, std::string_view msg) {
  if (utils::Is.Empty(value)) return {};
  int64_t n = 0;
  auto q = db::Query<T>(tx).Unscoped().Eq(column, value);
  if (id > 0) q.Where("`id` <> ?", {Value(id)});
  if (auto e = q.Count(n); !e.ok()) return e;
  if (n > 0) return Error(std::string(msg));
  return {};
}

// Writes one column of the row with `id` in the background, through the main database, once
// the write on `tx` has been committed (before that the row may not be visible to another
// connection); nothing is written when it rolls back. Failures are dropped.
template <db::Model T>
void StoreColumnLater(const db::DB& tx, int64_t id, std::string column, std::string text) {
  if (id == 0) return;
  tx.AfterCommit([id, column = std::move(column), text = std::move(text)]() mutable {
    utils::Background.Go([id, column = std::move(column), text = std::move(text)] {
      auto d = Client();
      if (!d) return;
      LogIfFailed("placeholder form not stored", db::Query<T>(d).Unscoped().Eq("id", Value(id)).Update(column, Value(text)));
    });
  });
}

// One uploaded file of an editor's file list, stored inside JSON text columns.
struct ElPlusFile {
  std::string Name;
  std::string Url;
  int64_t Size = 0;
  std::string Text;
  static const utils::Record& Describe();
};

// The public profile of a row's owner (never stored as such).
struct UsersAuthor {
  int64_t Id = 0;
  std::string Nickname;
  std::string Avatar;
  std::string Describe_;
  std::string Gender;
  int64_t Birthday = 0;
  int64_t Exp = 0;
  std::string Covers;
  static const utils::Record& Describe();
};

}  // namespace model

// Field groups that most tables share, in their usual order, with the marks the generic API
// code reads: rows are owned by `uid` and ordered by id and write times; ids, times and computed
// members are the server's, never taken from a request.
#define MODEL_ID(T) UTILS_FIELD(T, Id).Db("primaryKey;autoIncrement").Comment("主键").Sort().ReadOnly()
#define MODEL_UID(T) UTILS_FIELD(T, Uid).Db("size:64").Comment("用户ID").Owner()
#define MODEL_REMARK(T) UTILS_FIELD(T, Remark).Comment("备注")
#define MODEL_JSON(T) UTILS_FIELD(T, Json).Db("type:text").Comment("用于存储JSON数据")
#define MODEL_TEXT(T) UTILS_FIELD(T, Text).Db("type:text").Comment("用于存储文本数据")
#define MODEL_RJT(T) MODEL_REMARK(T), MODEL_JSON(T), MODEL_TEXT(T)
#define MODEL_CREATE(T) \
  UTILS_FIELD(T, CreateTime).Db("autoCreateTime").Comment("创建时间").Sort().ReadOnly()
#define MODEL_UPDATE(T) \
  UTILS_FIELD(T, UpdateTime).Db("autoUpdateTime").Comment("更新时间").Sort().ReadOnly()
#define MODEL_DELETE(T) \
  UTILS_FIELD(T, DeleteTime).Db("softDelete;default:0").Comment("删除时间").ReadOnly()
#define MODEL_TIMES(T) MODEL_CREATE(T), MODEL_UPDATE(T), MODEL_DELETE(T)
#define MODEL_RESULT(T) UTILS_FIELD(T, Result).Db("-").ReadOnly()
#define MODEL_USER(T) UTILS_FIELD(T, User).Db("-").ReadOnly()

// Members of the same groups (the build checks each record against its description).
#define MODEL_RJT_MEMBERS \
  std::string Remark;     \
  utils::Value Json;      \
  std::string Text;
#define MODEL_TIME_MEMBERS \
  int64_t CreateTime = 0;  \
  int64_t UpdateTime = 0;  \
  int64_t DeleteTime = 0;
