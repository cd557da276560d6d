#include "model/interact.h"

namespace model {

const utils::Record& Interact::Describe() {
  static const auto r = utils::Record::Make<Interact>("Interact",
      MODEL_ID(Interact),
      UTILS_FIELD(Interact, Scene).Json("scene").Comment("场景"),
      UTILS_FIELD(Interact, BindType).Json("bindType").Comment("绑定类型"),
      UTILS_FIELD(Interact, BindId).Json("bindId").Db("size:64").Comment("绑定ID"),
      UTILS_FIELD(Interact, State).Json("state").Db("size:32;default:1").Comment("状态"),
      // every interaction request looks its row up by user
      UTILS_FIELD(Interact, Uid).Json("uid").Db("size:64;default:0;index").Comment("用户ID").Owner(),
      MODEL_TIMES(Interact));
  return r;
}

}  // namespace model
