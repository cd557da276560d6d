/*
 * Maps Exp to its columns, building the record on the first call and handing out the same one
 * afterwards. Value_ is stored in the column "value", Uid is marked as the owner, and State has a
 * column default of 1 although the struct starts it at 0.
 */
#include "model/exp.h"

namespace model {

const utils::Record& Exp::Describe() {
  static const auto r = utils::Record::Make<Exp>("Exp",
      MODEL_ID(Exp),
      UTILS_FIELD(Exp, Value_).Db("column:value").Comment("经验值"),
      UTILS_FIELD(Exp, Scene).Comment("场景"),
      UTILS_FIELD(Exp, BindType).Comment("绑定类型"),
      UTILS_FIELD(Exp, BindId).Db("size:64").Comment("绑定ID"),
      UTILS_FIELD(Exp, State).Db("size:32;default:1").Comment("状态"),
      UTILS_FIELD(Exp, Content).Comment("内容"),
      UTILS_FIELD(Exp, Ip).Comment("IP"),
      UTILS_FIELD(Exp, Agent).Db("size:512").Comment("浏览器信息"),
      // every award counts the user's awards of the day
      UTILS_FIELD(Exp, Uid).Db("size:64;index").Comment("用户ID").Owner(),
      MODEL_JSON(Exp),
      MODEL_TEXT(Exp),
      MODEL_TIMES(Exp),
      MODEL_RESULT(Exp),
      MODEL_USER(Exp));
  return r;
}

}  // namespace model
