/*
 * Maps Interact to its columns in a function-local static, so the record is built on first use and
 * one reference serves every later call. Uid is marked as the owner.
 */
#include "model/interact.h"

namespace model {

const utils::Record& Interact::Describe() {
  static const auto r = utils::Record::Make<Interact>("Interact",
      MODEL_ID(Interact),
      UTILS_FIELD(Interact, Scene).Comment("场景"),
      UTILS_FIELD(Interact, BindType).Comment("绑定类型"),
      UTILS_FIELD(Interact, BindId).Db("size:64").Comment("绑定ID"),
      UTILS_FIELD(Interact, State).Db("size:32;default:1").Comment("状态"),
      // every interaction request looks its row up by user
      UTILS_FIELD(Interact, Uid).Db("size:64;default:0;index").Comment("用户ID").Owner(),
      MODEL_TIMES(Interact));
  return r;
}

}  // namespace model
