/*
 * Maps the template catalogue to its tables and keeps current addresses out of the stored template
 * content. A Temp being saved is first checked for a duplicate key, then AfterSave swaps the
 * addresses in its content for placeholders; AfterFind swaps them back on reading, so the two
 * domain maps have to stay inverse to each other. The tables come from a chain that AutoTask
 * starts once the installation lock is gone: databases first, then InitTable, which queues the
 * models. Table names build on the prefix in the loaded configuration.
 */
#include "model/extra.h"

#include <filesystem>

#include "db/dbconf.h"
#include "db/dialect.h"
#include "db/prefix.h"
#include "utils/background.h"

namespace extra {

namespace {
constexpr std::string_view kDefaultPrefix = "quen_";

// Most texts hold no placeholder; they skip building the map (which reads settings and cache).
std::string ReadAddresses(const std::string& text) {
  if (text.find("{{") == std::string::npos) return text;
  return db::ApplyDomainMap(text, DomainTemp1());
}
}  // namespace

// The prefix is looked up again on each call, so a changed setting shows in the next table name
// built. With the valid prefix "app_" Temp lives in "app_temp"; while no configuration is loaded
// it is "quen_temp".
std::string TablePrefix() {
  auto h = db::DBToml.load();
  if (!h) return std::string(kDefaultPrefix);
  std::string p = utils::cast::String(h->Get("mysql.prefix", utils::Value(kDefaultPrefix)));
  if (p.empty() || !db::ValidPrefix(p)) return std::string(kDefaultPrefix);
  return p;
}

utils::Map DomainTemp1() { return db::DomainTemp1(); }
utils::Map DomainTemp2() { return db::DomainTemp2(); }

// #T turns the type's name into the record's name, and the remaining arguments are its fields. The
// local static is built once, even if several threads make the first call together. This macro and
// the short helpers below are undefined after the last record, since names as common as ID and
// DELETE must not leak into later code.
#define DESCRIBE(T, ...)                                             \
  const utils::Record& T::Describe() {                               \
    static const auto r = utils::Record::Make<T>(#T, __VA_ARGS__);   \
    return r;                                                        \
  }
#define ID(T) UTILS_FIELD(T, Id).Db("primaryKey;autoIncrement").Comment("主键")
#define CREATE(T) UTILS_FIELD(T, CreateTime).Db("autoCreateTime").Comment("创建时间")
#define UPDATE(T) UTILS_FIELD(T, UpdateTime).Db("autoUpdateTime").Comment("更新时间")
// A delete time of 0 stands for a live row, hence the explicit column default.
#define DELETE(T) UTILS_FIELD(T, DeleteTime).Db("softDelete;default:0").Comment("删除时间")

DESCRIBE(TempConfigCard, UTILS_FIELD(TempConfigCard, Type), UTILS_FIELD(TempConfigCard, Span))
DESCRIBE(TempConfigComment, UTILS_FIELD(TempConfigComment, Allow),
         UTILS_FIELD(TempConfigComment, Show))
DESCRIBE(TempConfig, UTILS_FIELD(TempConfig, Card), UTILS_FIELD(TempConfig, Comment),
         UTILS_FIELD(TempConfig, Editor))

DESCRIBE(Temp, ID(Temp), UTILS_FIELD(Temp, No).Db("size:256;unique").Comment("编号"),
         UTILS_FIELD(Temp, Attr).Db("size:32;default:front").Comment("属性（admin = 后台，front = 前台）"),
         UTILS_FIELD(Temp, Title).Db("size:256").Comment("标题"),
         UTILS_FIELD(Temp, Abstract).Db("size:1024").Comment("摘要"),
         UTILS_FIELD(Temp, Content).Db("type:text").Comment("内容"),
         UTILS_FIELD(Temp, Covers).Db("type:text").Comment("封面"),
         UTILS_FIELD(Temp, Top).Db("size:32").Comment("置顶"),
         UTILS_FIELD(Temp, Visit).Db("size:32").Comment("浏览量"),
         UTILS_FIELD(Temp, Audit).Db("size:32").Comment("审核"),
         UTILS_FIELD(Temp, Serial).Db("size:32").Comment("排序"),
         UTILS_FIELD(Temp, Config_).Db("column:config;type:text;serializer:json").Comment("配置"),
         UTILS_FIELD(Temp, Uid).Comment("用户ID"),
         UTILS_FIELD(Temp, Remark).Db("size:1024").Comment("备注"), CREATE(Temp), UPDATE(Temp),
         UTILS_FIELD(Temp, LastUpdate).Comment("最后更新时间"), DELETE(Temp),
         UTILS_FIELD(Temp, Group).Db("-"))

DESCRIBE(TempGroup, ID(TempGroup), UTILS_FIELD(TempGroup, Pid).Db("default:0").Comment("父级ID"),
         UTILS_FIELD(TempGroup, No).Db("size:256;unique").Comment("编号"),
         UTILS_FIELD(TempGroup, Name).Db("size:32").Comment("名称"),
         UTILS_FIELD(TempGroup, Describe_).Db("column:describe").Comment("描述"),
         UTILS_FIELD(TempGroup, Avatar).Db("size:256").Comment("头像"),
         UTILS_FIELD(TempGroup, Serial).Db("size:32;default:0").Comment("排序"),
         UTILS_FIELD(TempGroup, Leader).Db("type:text").Comment("上级UID列表"),
         UTILS_FIELD(TempGroup, Uid).Db("default:0").Comment("用户ID"),
         UTILS_FIELD(TempGroup, Remark).Comment("备注"),
         UTILS_FIELD(TempGroup, Json).Db("type:text").Comment("用于存储JSON数据"),
         UTILS_FIELD(TempGroup, Text).Db("type:text").Comment("用于存储文本数据"), CREATE(TempGroup),
         UPDATE(TempGroup), DELETE(TempGroup), UTILS_FIELD(TempGroup, Result).Db("-"))

DESCRIBE(TempJoinGroup, ID(TempJoinGroup),
         UTILS_FIELD(TempJoinGroup, TempId).Db("index;not null").Comment("模板ID"),
         UTILS_FIELD(TempJoinGroup, GroupId).Db("index;not null").Comment("分组ID"), CREATE(TempJoinGroup),
         UPDATE(TempJoinGroup))
DESCRIBE(TempJoinTags, ID(TempJoinTags),
         UTILS_FIELD(TempJoinTags, TempId).Db("index;not null").Comment("模板ID"),
         UTILS_FIELD(TempJoinTags, TagId).Db("index;not null").Comment("标签ID"), CREATE(TempJoinTags),
         UPDATE(TempJoinTags))

DESCRIBE(TempVersion, ID(TempVersion), UTILS_FIELD(TempVersion, BindId).Comment("绑定ID"),
         UTILS_FIELD(TempVersion, BindType).Db("size:32;default:temp").Comment("绑定类型"),
         UTILS_FIELD(TempVersion, Title).Db("size:256").Comment("标题"),
         UTILS_FIELD(TempVersion, Content).Db("type:text").Comment("内容"),
         UTILS_FIELD(TempVersion, Number).Db("size:32").Comment("版本号"),
         UTILS_FIELD(TempVersion, Libs).Db("size:1024").Comment("依赖库"),
         UTILS_FIELD(TempVersion, LibWay).Db("size:32;default:gte").Comment("依赖库方式"),
         UTILS_FIELD(TempVersion, Branch).Db("size:32;default:prod").Comment("分支"),
         UTILS_FIELD(TempVersion, Url).Db("size:512").Comment("更新地址"),
         UTILS_FIELD(TempVersion, Uid).Comment("用户ID"),
         UTILS_FIELD(TempVersion, Remark).Comment("备注"),
         UTILS_FIELD(TempVersion, Result).Db("-"), CREATE(TempVersion), UPDATE(TempVersion),
         DELETE(TempVersion))

DESCRIBE(LatestItemResp, UTILS_FIELD(LatestItemResp, IsExist),
         UTILS_FIELD(LatestItemResp, IsUpdate), UTILS_FIELD(LatestItemResp, Info))
DESCRIBE(LatestResp, UTILS_FIELD(LatestResp, Temp), UTILS_FIELD(LatestResp, Admin),
         UTILS_FIELD(LatestResp, System))

#undef DESCRIBE
#undef ID
#undef CREATE
#undef UPDATE
#undef DELETE

// ---- hooks ----

Error TempGroup::BeforeSave(const db::DB& tx) {
  // Id goes along so that a row saved again under its own `no` can be told from another row
  // holding it; a row not yet inserted still has Id 0.
  return model::CheckUnique<TempGroup>(tx, "no", Value(No), Id, "no 已存在");
}

// Touches only empty strings and a zero span, so a second run changes nothing and an explicit "no"
// survives. A card with an empty type and span 12 becomes "default" and 12; a span of 0 cannot be
// kept, as it reads as unset and turns into 24.
void Temp::ConfigDefaults() {
  if (Config_.Card.Type.empty()) Config_.Card.Type = "default";
  if (Config_.Card.Span == 0) Config_.Card.Span = 24;
  if (Config_.Editor.empty()) Config_.Editor = "rich-text";
  if (Config_.Comment.Allow.empty()) Config_.Comment.Allow = "yes";
  if (Config_.Comment.Show.empty()) Config_.Comment.Show = "yes";
}

Error Temp::BeforeSave(const db::DB& tx) { return model::CheckUnique<Temp>(tx, "no", Value(No), Id, "no 已存在"); }

// Puts the defaults into the stored `config` of a new row. Updates do not pass here; settings they
// leave empty are filled by AfterFind at the next read.
Error Temp::BeforeCreate(const db::DB&) {
  ConfigDefaults();
  return {};
}

// Changes the loaded object, not the row. Saving that object again writes real addresses at first,
// which AfterSave then turns back into placeholders.
Error Temp::AfterFind(const db::DB&) {
  ConfigDefaults();
  Content = ReadAddresses(Content);
  Covers = ReadAddresses(Covers);
  return {};
}

Error Temp::AfterSave(const db::DB& tx) {
  // Without an id the update below has no row to address.
  if (Id == 0) return {};
  // Inside the save's own transaction, so the rewrite can neither run before the row exists
  // nor be overtaken by a later save of the same row. Its outcome is not the save's.
  std::string stored = db::ApplyDomainMap(Content, DomainTemp2());
  // The second write is skipped when the text holds nothing to replace. Unscoped lifts the
  // soft-delete filter, so a trashed row is rewritten too. The result stays in `stored`: the
  // caller's object keeps its real addresses after the save.
  if (stored != Content)
    model::LogIfFailed("placeholder form not stored",
                db::Query<Temp>(tx).Unscoped().Eq("id", Value(Id)).Update("content", Value(stored)));
  return {};
}

// ---- migration ----

db::ModelList Tables() { return db::MakeModels<Temp, TempGroup, TempJoinGroup, TempJoinTags, TempVersion>(); }

void InitTable() {
  // The client is tested here as well because the second database may be unconfigured or not yet
  // connected.
  if (!db::ServiceSide() || !db::ExtraDB.Client()) return;
  for (auto& m : Tables()) Model.Send(std::move(m));
}

void AutoTask(const db::AutoTaskHooks& hooks) {
  std::error_code ec;
  // The error_code overload does not throw; if the path cannot be examined it returns false, and
  // the job carries on as if there were no lock.
  if (std::filesystem::exists(hooks.lock_file, ec)) return;
  // The order matters: removing the job first keeps the next tick from repeating the work, and the
  // databases must be connected before InitTable looks for its client.
  if (hooks.remove_self) hooks.remove_self();
  if (hooks.watch_db) hooks.watch_db();
  // A caller-supplied spawn takes precedence over the shared background runner. An empty hook is
  // skipped, so a caller may set just the ones it needs.
  if (hooks.spawn) hooks.spawn(InitTable);
  else utils::Background.Go(InitTable);
}

}  // namespace extra
