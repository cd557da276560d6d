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

std::string TablePrefix() {
  auto h = db::DBToml.load();
  if (!h) return std::string(kDefaultPrefix);
  std::string p = utils::cast::String(h->Get("mysql.prefix", utils::Value(kDefaultPrefix)));
  if (p.empty() || !db::ValidPrefix(p)) return std::string(kDefaultPrefix);
  return p;
}

utils::Map DomainTemp1() { return db::DomainTemp1(); }
utils::Map DomainTemp2() { return db::DomainTemp2(); }

#define DESCRIBE(T, ...)                                             \
  const utils::Record& T::Describe() {                               \
    static const auto r = utils::Record::Make<T>(#T, __VA_ARGS__);   \
    return r;                                                        \
  }
#define ID(T) UTILS_FIELD(T, Id).Json("id").Db("primaryKey;autoIncrement").Comment("主键")
#define CREATE(T) UTILS_FIELD(T, CreateTime).Json("createTime").Db("autoCreateTime").Comment("创建时间")
#define UPDATE(T) UTILS_FIELD(T, UpdateTime).Json("updateTime").Db("autoUpdateTime").Comment("更新时间")
#define DELETE(T) UTILS_FIELD(T, DeleteTime).Json("deleteTime").Db("softDelete;default:0").Comment("删除时间")

DESCRIBE(TempConfigCard, UTILS_FIELD(TempConfigCard, Type).Json("type"), UTILS_FIELD(TempConfigCard, Span).Json("span"))
DESCRIBE(TempConfigComment, UTILS_FIELD(TempConfigComment, Allow).Json("allow"),
         UTILS_FIELD(TempConfigComment, Show).Json("show"))
DESCRIBE(TempConfig, UTILS_FIELD(TempConfig, Card).Json("card"), UTILS_FIELD(TempConfig, Comment).Json("comment"),
         UTILS_FIELD(TempConfig, Editor).Json("editor"))

DESCRIBE(Temp, ID(Temp), UTILS_FIELD(Temp, No).Json("no").Db("size:256;unique").Comment("编号"),
         UTILS_FIELD(Temp, Attr).Json("attr").Db("size:32;default:front").Comment("属性（admin = 后台，front = 前台）"),
         UTILS_FIELD(Temp, Title).Json("title").Db("size:256").Comment("标题"),
         UTILS_FIELD(Temp, Abstract).Json("abstract").Db("size:1024").Comment("摘要"),
         UTILS_FIELD(Temp, Content).Json("content").Db("type:text").Comment("内容"),
         UTILS_FIELD(Temp, Covers).Json("covers").Db("type:text").Comment("封面"),
         UTILS_FIELD(Temp, Top).Json("top").Db("size:32").Comment("置顶"),
         UTILS_FIELD(Temp, Visit).Json("visit").Db("size:32").Comment("浏览量"),
         UTILS_FIELD(Temp, Audit).Json("audit").Db("size:32").Comment("审核"),
         UTILS_FIELD(Temp, Serial).Json("serial").Db("size:32").Comment("排序"),
         UTILS_FIELD(Temp, Config_).Json("config").Db("column:config;type:text;serializer:json").Comment("配置"),
         UTILS_FIELD(Temp, Uid).Json("uid").Comment("用户ID"),
         UTILS_FIELD(Temp, Remark).Json("remark").Db("size:1024").Comment("备注"), CREATE(Temp), UPDATE(Temp),
         UTILS_FIELD(Temp, LastUpdate).Json("lastUpdate").Comment("最后更新时间"), DELETE(Temp),
         UTILS_FIELD(Temp, Group).Json("group").Db("-"))

DESCRIBE(TempGroup, ID(TempGroup), UTILS_FIELD(TempGroup, Pid).Json("pid").Db("default:0").Comment("父级ID"),
         UTILS_FIELD(TempGroup, No).Json("no").Db("size:256;unique").Comment("编号"),
         UTILS_FIELD(TempGroup, Name).Json("name").Db("size:32").Comment("名称"),
         UTILS_FIELD(TempGroup, Describe_).Json("describe").Db("column:describe").Comment("描述"),
         UTILS_FIELD(TempGroup, Avatar).Json("avatar").Db("size:256").Comment("头像"),
         UTILS_FIELD(TempGroup, Serial).Json("serial").Db("size:32;default:0").Comment("排序"),
         UTILS_FIELD(TempGroup, Leader).Json("leader").Db("type:text").Comment("上级UID列表"),
         UTILS_FIELD(TempGroup, Uid).Json("uid").Db("default:0").Comment("用户ID"),
         UTILS_FIELD(TempGroup, Remark).Json("remark").Comment("备注"),
         UTILS_FIELD(TempGroup, Json).Json("json").Db("type:text").Comment("用于存储JSON数据"),
         UTILS_FIELD(TempGroup, Text).Json("text").Db("type:text").Comment("用于存储文本数据"), CREATE(TempGroup),
         UPDATE(TempGroup), DELETE(TempGroup), UTILS_FIELD(TempGroup, Result).Json("result").Db("-"))

DESCRIBE(TempJoinGroup, ID(TempJoinGroup),
         UTILS_FIELD(TempJoinGroup, TempId).Json("tempId").Db("index;not null").Comment("模板ID"),
         UTILS_FIELD(TempJoinGroup, GroupId).Json("groupId").Db("index;not null").Comment("分组ID"), CREATE(TempJoinGroup),
         UPDATE(TempJoinGroup))
DESCRIBE(TempJoinTags, ID(TempJoinTags),
         UTILS_FIELD(TempJoinTags, TempId).Json("tempId").Db("index;not null").Comment("模板ID"),
         UTILS_FIELD(TempJoinTags, TagId).Json("tagId").Db("index;not null").Comment("标签ID"), CREATE(TempJoinTags),
         UPDATE(TempJoinTags))

DESCRIBE(TempVersion, ID(TempVersion), UTILS_FIELD(TempVersion, BindId).Json("bindId").Comment("绑定ID"),
         UTILS_FIELD(TempVersion, BindType).Json("bindType").Db("size:32;default:temp").Comment("绑定类型"),
         UTILS_FIELD(TempVersion, Title).Json("title").Db("size:256").Comment("标题"),
         UTILS_FIELD(TempVersion, Content).Json("content").Db("type:text").Comment("内容"),
         UTILS_FIELD(TempVersion, Number).Json("number").Db("size:32").Comment("版本号"),
         UTILS_FIELD(TempVersion, Libs).Json("libs").Db("size:1024").Comment("依赖库"),
         UTILS_FIELD(TempVersion, LibWay).Json("libWay").Db("size:32;default:gte").Comment("依赖库方式"),
         UTILS_FIELD(TempVersion, Branch).Json("branch").Db("size:32;default:prod").Comment("分支"),
         UTILS_FIELD(TempVersion, Url).Json("url").Db("size:512").Comment("更新地址"),
         UTILS_FIELD(TempVersion, Uid).Json("uid").Comment("用户ID"),
         UTILS_FIELD(TempVersion, Remark).Json("remark").Comment("备注"),
         UTILS_FIELD(TempVersion, Result).Json("result").Db("-"), CREATE(TempVersion), UPDATE(TempVersion),
         DELETE(TempVersion))

DESCRIBE(LatestItemResp, UTILS_FIELD(LatestItemResp, IsExist).Json("isExist"),
         UTILS_FIELD(LatestItemResp, IsUpdate).Json("isUpdate"), UTILS_FIELD(LatestItemResp, Info).Json("info"))
DESCRIBE(LatestResp, UTILS_FIELD(LatestResp, Temp).Json("temp"), UTILS_FIELD(LatestResp, Admin).Json("admin"),
         UTILS_FIELD(LatestResp, System).Json("system"))

#undef DESCRIBE
#undef ID
#undef CREATE
#undef UPDATE
#undef DELETE

// ---- hooks ----

Error TempGroup::BeforeSave(const db::DB& tx) {
  return model::CheckUnique<TempGroup>(tx, "no", Value(No), Id, "no 已存在");
}

void Temp::ConfigDefaults() {
  if (Config_.Card.Type.empty()) Config_.Card.Type = "default";
  if (Config_.Card.Span == 0) Config_.Card.Span = 24;
  if (Config_.Editor.empty()) Config_.Editor = "rich-text";
  if (Config_.Comment.Allow.empty()) Config_.Comment.Allow = "yes";
  if (Config_.Comment.Show.empty()) Config_.Comment.Show = "yes";
}

Error Temp::BeforeSave(const db::DB& tx) { return model::CheckUnique<Temp>(tx, "no", Value(No), Id, "no 已存在"); }

Error Temp::BeforeCreate(const db::DB&) {
  ConfigDefaults();
  return {};
}

Error Temp::AfterFind(const db::DB&) {
  ConfigDefaults();
  Content = ReadAddresses(Content);
  Covers = ReadAddresses(Covers);
  return {};
}

Error Temp::AfterSave(const db::DB& tx) {
  if (Id == 0) return {};
  // Inside the save's own transaction, so the rewrite can neither run before the row exists
  // nor be overtaken by a later save of the same row. Its outcome is not the save's.
  std::string stored = db::ApplyDomainMap(Content, DomainTemp2());
  if (stored != Content)
    model::LogIfFailed("placeholder form not stored",
                db::Query<Temp>(tx).Unscoped().Eq("id", Value(Id)).Update("content", Value(stored)));
  return {};
}

// ---- migration ----

db::ModelList Tables() { return db::MakeModels<Temp, TempGroup, TempJoinGroup, TempJoinTags, TempVersion>(); }

void InitTable() {
  if (!db::ServiceSide() || !db::ExtraDB.Client()) return;
  for (auto& m : Tables()) Model.Send(std::move(m));
}

void AutoTask(const db::AutoTaskHooks& hooks) {
  std::error_code ec;
  if (std::filesystem::exists(hooks.lock_file, ec)) return;
  if (hooks.remove_self) hooks.remove_self();
  if (hooks.watch_db) hooks.watch_db();
  if (hooks.spawn) hooks.spawn(InitTable);
  else utils::Background.Go(InitTable);
}

}  // namespace extra
