/*
 * Describes the columns, JSON keys and comments of the plain records to the record layer. Each
 * Describe builds its description once, in a function-local static that C++ initialises a single
 * time even when threads race, and returns a reference that stays valid until the program ends.
 * The short F_ macros cover field shapes that recur, while fields with special options are spelled
 * out. A new struct member must also be added to its Describe to become part of the description.
 */
#include "model/records.h"

namespace model {

// Sets only the JSON key and the comment, with no column options. It is not limited to strings:
// the bool Open of OauthApply and the int64_t times of Ips go through it too.
#define F_TEXT(T, M, key, comment) UTILS_FIELD(T, M).Json(key).Comment(comment)
#define F_AGENT(T) UTILS_FIELD(T, Agent).Json("agent").Db("size:512").Comment("浏览器信息")
// For the 64-bit id members that point at another row, such as SendId and BindId; unlike F_TEXT it
// states a size. Add an index by writing the field out, as MessagePush does for BindId.
#define F_ID64(T, M, key, comment) UTILS_FIELD(T, M).Json(key).Db("size:64").Comment(comment)
// The column default is 1, while the State member of a freshly built struct starts at 0.
#define F_STATE(T) UTILS_FIELD(T, State).Json("state").Db("size:32;default:1").Comment("状态")

// Scope and Scene have column defaults, broadcast and other. SendId 0 stands for the system as
// sender, so 0 must not be treated as a missing sender.
const utils::Record& MessagePush::Describe() {
  static const auto r = utils::Record::Make<MessagePush>("MessagePush",
      MODEL_ID(MessagePush),
      UTILS_FIELD(MessagePush, Title).Json("title").Db("size:256").Comment("标题"),
      UTILS_FIELD(MessagePush, Content).Json("content").Db("type:text").Comment("内容"),
      F_ID64(MessagePush, SendId, "sendId", "发送者ID（0表示系统）"),
      UTILS_FIELD(MessagePush, Scope).Json("scope").Db("size:64;default:broadcast")
          .Comment("消息范围（broadcast=广播，multicast=组播，unicast=单播）"),
      UTILS_FIELD(MessagePush, Scene).Json("scene").Db("size:64;default:other")
          .Comment("场景（like=点赞，favorite=收藏，follow=关注，comment=评论，other=其它）"),
      UTILS_FIELD(MessagePush, BindId).Json("bindId").Db("size:64;index").Comment("外键ID"),
      F_TEXT(MessagePush, BindType, "bindType", "绑定类型"),
      MODEL_TIMES(MessagePush));
  return r;
}

// Scope names the sign-in source here and has the column default qq, unlike the Scope of
// MessagePush, which says how wide a message goes.
const utils::Record& Oauth::Describe() {
  static const auto r = utils::Record::Make<Oauth>("Oauth",
      MODEL_ID(Oauth),
      F_TEXT(Oauth, Avatar, "avatar", "头像"),
      UTILS_FIELD(Oauth, Nickname).Json("nickname").Db("size:64").Comment("昵称"),
      F_TEXT(Oauth, Gender, "gender", "性别"),
      F_TEXT(Oauth, Province, "province", "省份"),
      F_TEXT(Oauth, City, "city", "城市"),
      F_TEXT(Oauth, Openid, "openid", "用户唯一标识"),
      F_TEXT(Oauth, Unionid, "unionid", "用户统一标识"),
      UTILS_FIELD(Oauth, Scope).Json("scope").Db("default:qq").Comment("场景"),
      MODEL_UID(Oauth),
      MODEL_JSON(Oauth),
      MODEL_RESULT(Oauth),
      MODEL_TIMES(Oauth));
  return r;
}

// The stored flag Open is a bool in the struct, and Apps is one string column that holds the whole
// list of applications.
const utils::Record& OauthApply::Describe() {
  static const auto r = utils::Record::Make<OauthApply>("OauthApply",
      MODEL_ID(OauthApply),
      UTILS_FIELD(OauthApply, Title).Json("title").Db("size:32").Comment("标题"),
      UTILS_FIELD(OauthApply, No).Json("no").Db("size:64").Comment("编号"),
      F_TEXT(OauthApply, Callback, "callback", "回调地址"),
      F_TEXT(OauthApply, Open, "open", "是否开启"),
      F_TEXT(OauthApply, Apps, "apps", "应用列表"),
      MODEL_UID(OauthApply),
      MODEL_RJT(OauthApply),
      MODEL_RESULT(OauthApply),
      MODEL_TIMES(OauthApply));
  return r;
}

// BindType decides what kind of entry the address is and has the column default black. Both time
// fields are int64_t members.
const utils::Record& Ips::Describe() {
  static const auto r = utils::Record::Make<Ips>("Ips",
      MODEL_ID(Ips),
      F_TEXT(Ips, Ip, "ip", "IP"),
      F_AGENT(Ips),
      F_TEXT(Ips, Cause, "cause", "原因"),
      UTILS_FIELD(Ips, BindType).Json("bindType").Db("default:black").Comment("绑定类型"),
      F_TEXT(Ips, EndTime, "endTime", "结束时间"),
      F_TEXT(Ips, StartTime, "startTime", "开始时间"),
      MODEL_UID(Ips),
      MODEL_RJT(Ips),
      MODEL_RESULT(Ips),
      MODEL_TIMES(Ips));
  return r;
}

// The member is Value_, so the column name is given explicitly as value. The unique option asks
// the database to refuse a second row with the same key.
const utils::Record& ApiKeys::Describe() {
  static const auto r = utils::Record::Make<ApiKeys>("ApiKeys",
      MODEL_ID(ApiKeys),
      UTILS_FIELD(ApiKeys, Value_).Json("value").Db("column:value;size:32;unique").Comment("值"),
      MODEL_UID(ApiKeys),
      MODEL_RJT(ApiKeys),
      MODEL_RESULT(ApiKeys),
      MODEL_TIMES(ApiKeys));
  return r;
}

// The uid field is written out in place of MODEL_UID because it needs its own options here: an
// index and a default of 0.
const utils::Record& Interact::Describe() {
  static const auto r = utils::Record::Make<Interact>("Interact",
      MODEL_ID(Interact),
      F_TEXT(Interact, Scene, "scene", "场景"),
      F_TEXT(Interact, BindType, "bindType", "绑定类型"),
      F_ID64(Interact, BindId, "bindId", "绑定ID"),
      F_STATE(Interact),
      // every interaction request looks its row up by user
      UTILS_FIELD(Interact, Uid).Json("uid").Db("size:64;default:0;index").Comment("用户ID").Owner().Filter(),
      MODEL_TIMES(Interact));
  return r;
}

const utils::Record& QpsWarn::Describe() {
  static const auto r = utils::Record::Make<QpsWarn>("QpsWarn",
      MODEL_ID(QpsWarn),
      F_TEXT(QpsWarn, Ip, "ip", "IP"),
      F_AGENT(QpsWarn),
      F_TEXT(QpsWarn, Path, "path", "请求路径"),
      UTILS_FIELD(QpsWarn, Method).Json("method").Db("size:32").Comment("请求方法"),
      MODEL_JSON(QpsWarn),
      MODEL_TEXT(QpsWarn),
      MODEL_RESULT(QpsWarn),
      MODEL_TIMES(QpsWarn));
  return r;
}

// Like ApiKeys, this maps the member Value_ to the column value, but the member is a double, so an
// award can have a fraction. Uid is written out to carry its index, and MODEL_USER comes last for
// the User member, which holds the author and not a number.
const utils::Record& Exp::Describe() {
  static const auto r = utils::Record::Make<Exp>("Exp",
      MODEL_ID(Exp),
      UTILS_FIELD(Exp, Value_).Json("value").Db("column:value").Comment("经验值"),
      F_TEXT(Exp, Scene, "scene", "场景"),
      F_TEXT(Exp, BindType, "bindType", "绑定类型"),
      F_ID64(Exp, BindId, "bindId", "绑定ID"),
      F_STATE(Exp),
      F_TEXT(Exp, Content, "content", "内容"),
      F_TEXT(Exp, Ip, "ip", "IP"),
      F_AGENT(Exp),
      // every award counts the user's awards of the day
      UTILS_FIELD(Exp, Uid).Json("uid").Db("size:64;index").Comment("用户ID").Owner().Filter(),
      MODEL_JSON(Exp),
      MODEL_TEXT(Exp),
      MODEL_TIMES(Exp),
      MODEL_RESULT(Exp),
      MODEL_USER(Exp));
  return r;
}

}  // namespace model
