/*
 * Describes pages, banners and notices and adjusts their content around database access. Pages and
 * Banner turn stored domain placeholders into real domains after a read, and turn them back after
 * a save. Pages does this for Content and also changes the object in memory, whereas Banner does
 * it for Image and leaves the object as it was. A failed rewrite does not fail the save in either
 * case.
 */
#include "model/site.h"

namespace model {

const utils::Record& Pages::Describe() {
  static const auto r = utils::Record::Make<Pages>("Pages",
      MODEL_ID(Pages),
      UTILS_FIELD(Pages, No).Db("size:256").Comment("编号"),
      UTILS_FIELD(Pages, Title).Db("size:256").Comment("标题"),
      UTILS_FIELD(Pages, Content).Db("type:text;size:20480").Comment("内容"),
      UTILS_FIELD(Pages, Editor).Db("default:rich-text").Comment("编辑器"),
      UTILS_FIELD(Pages, LastUpdate).Comment("最后更新时间"),
      UTILS_FIELD(Pages, Serial).Db("size:32").Comment("排序").Sort(),
      MODEL_UID(Pages),
      MODEL_RJT(Pages),
      MODEL_TIMES(Pages),
      MODEL_USER(Pages));
  return r;
}

// An error returned here reports that the page number is taken. The row's own Id goes along so the
// check can tell this page from another one with the same number.
Error Pages::BeforeSave(const db::DB& tx) { return CheckUnique<Pages>(tx, "no", Value(No), Id, "no 已存在"); }

Error Pages::AfterFind(const db::DB&) {
  Content = ReplaceDomainRead(Content);
  return {};
}

// The save has already written Content as the caller gave it, so a second update puts the
// placeholder form into the row. Afterwards the object holds that form too; pass it through
// ReplaceDomainRead before showing it.
Error Pages::AfterSave(const db::DB& tx) {
  Content = ReplaceDomainStore(Content);
  // Without an id there is no row to address, so only the copy in memory is changed.
  if (Id == 0) return {};
  // The update runs on the same tx as the save, and its failure is only logged.
  LogIfFailed("placeholder form not stored",
              db::Query<Pages>(tx).Unscoped().Eq("id", Value(Id)).Update("content", Value(Content)));
  return {};
}

// Uses no member of the page: the settings come from the shared Configs under the key PAGE. Both
// values start out default-built and are returned as copies, and no error reaches the caller.
std::pair<ConfigPageJson, Config> Pages::GetConfig() const {
  ConfigPageJson payload;
  Config row;
  Configs.GetConfig("PAGE", payload, row);
  return {payload, row};
}

// Expands to two fields joined by a comma and without one at the end, so it stands as two
// arguments inside Make.
#define SLIDE_LINK(T)                                                 \
  UTILS_FIELD(T, BindType).Db("size:32;default:url").Comment("类型"), \
      UTILS_FIELD(T, Url).Db("size:256").Comment("链接")
#define SLIDE_TARGET(T) UTILS_FIELD(T, Target).Db("size:32;default:_blank").Comment("打开方式")
#define SLIDE_IMAGE(T) UTILS_FIELD(T, Image).Db("size:256").Comment("图片")
#define SLIDE_SERIAL(T) UTILS_FIELD(T, Serial).Db("size:32").Comment("排序").Sort()
#define SLIDE_TITLE(T) UTILS_FIELD(T, Title).Db("size:32").Comment("标题")

// Scene has the column default all, whereas a Placard has window.
const utils::Record& Banner::Describe() {
  static const auto r = utils::Record::Make<Banner>("Banner",
      MODEL_ID(Banner),
      SLIDE_TITLE(Banner),
      UTILS_FIELD(Banner, Content).Comment("内容"),
      UTILS_FIELD(Banner, BindId).Db("size:64").Comment("绑定ID"),
      SLIDE_LINK(Banner),
      SLIDE_IMAGE(Banner),
      SLIDE_TARGET(Banner),
      UTILS_FIELD(Banner, StartTime).Db("size:32").Comment("开始时间"),
      UTILS_FIELD(Banner, EndTime).Db("size:32").Comment("结束时间"),
      SLIDE_SERIAL(Banner),
      UTILS_FIELD(Banner, Scene).Db("size:64;default:all").Comment("场景"),
      MODEL_UID(Banner),
      MODEL_RJT(Banner),
      MODEL_RESULT(Banner),
      MODEL_TIMES(Banner));
  return r;
}

Error Banner::AfterFind(const db::DB&) {
  Image = ReplaceDomainRead(Image);
  return {};
}

// The converted text is passed straight on, so Image in this object keeps the domain form and can
// be shown right after the save.
Error Banner::AfterSave(const db::DB& tx) {
  StoreColumnLater<Banner>(tx, Id, "image", ReplaceDomainStore(Image));
  return {};
}

// Reuses the SLIDE_ macros of Banner, so a change to one of them alters the columns of both
// tables.
const utils::Record& Placard::Describe() {
  static const auto r = utils::Record::Make<Placard>("Placard",
      MODEL_ID(Placard),
      SLIDE_TITLE(Placard),
      UTILS_FIELD(Placard, Content).Db("size:512").Comment("内容"),
      UTILS_FIELD(Placard, Scene).Db("size:64;default:window").Comment("场景"),
      UTILS_FIELD(Placard, Code).Db("size:32").Comment("自定义场景码"),
      UTILS_FIELD(Placard, BindId).Db("size:32").Comment("绑定ID"),
      SLIDE_LINK(Placard),
      SLIDE_TARGET(Placard),
      SLIDE_IMAGE(Placard),
      SLIDE_SERIAL(Placard),
      MODEL_UID(Placard),
      MODEL_RJT(Placard),
      MODEL_RESULT(Placard),
      MODEL_TIMES(Placard));
  return r;
}

}  // namespace model
