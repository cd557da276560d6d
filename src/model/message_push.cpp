/*
 * Describes the message table's columns, defaults and comments in a record that is built on first
 * use and then shared.
 */
#include "model/message_push.h"

namespace model {

const utils::Record& MessagePush::Describe() {
  // A function-local static is initialised once even if several threads make the first call
  // together. The fields named here have to exist in the struct under the same names.
  static const auto r = utils::Record::Make<MessagePush>("MessagePush",
      MODEL_ID(MessagePush),
      UTILS_FIELD(MessagePush, Title).Db("size:256").Comment("标题"),
      UTILS_FIELD(MessagePush, Content).Db("type:text").Comment("内容"),
      UTILS_FIELD(MessagePush, SendId).Db("size:64").Comment("发送者ID（0表示系统）"),
      UTILS_FIELD(MessagePush, Scope).Db("size:64;default:broadcast")
          .Comment("消息范围（broadcast=广播，multicast=组播，unicast=单播）"),
      UTILS_FIELD(MessagePush, Scene).Db("size:64;default:other")
          .Comment("场景（like=点赞，favorite=收藏，follow=关注，comment=评论，other=其它）"),
      UTILS_FIELD(MessagePush, BindId).Db("size:64;index").Comment("外键ID"),
      UTILS_FIELD(MessagePush, BindType).Comment("绑定类型"),
      MODEL_TIMES(MessagePush));
  return r;
}

}  // namespace model
