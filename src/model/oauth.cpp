/*
 * Maps outside-account bindings and the applications using them to their tables, with one shared
 * record per type built on first use.
 */
#include "model/oauth.h"

namespace model {

// MODEL_JSON goes with the Json member, which OauthApply lacks; a field macro and its struct
// member have to be added or removed together.
const utils::Record& Oauth::Describe() {
  static const auto r = utils::Record::Make<Oauth>("Oauth",
      MODEL_ID(Oauth),
      UTILS_FIELD(Oauth, Avatar).Comment("头像"),
      UTILS_FIELD(Oauth, Nickname).Db("size:64").Comment("昵称"),
      UTILS_FIELD(Oauth, Gender).Comment("性别"),
      UTILS_FIELD(Oauth, Province).Comment("省份"),
      UTILS_FIELD(Oauth, City).Comment("城市"),
      UTILS_FIELD(Oauth, Openid).Comment("用户唯一标识"),
      UTILS_FIELD(Oauth, Unionid).Comment("用户统一标识"),
      UTILS_FIELD(Oauth, Scope).Db("default:qq").Comment("场景"),
      MODEL_UID(Oauth),
      MODEL_JSON(Oauth),
      MODEL_RESULT(Oauth),
      MODEL_TIMES(Oauth));
  return r;
}

// Apps is a single string column, so a list has to be encoded as text before it is stored here.
const utils::Record& OauthApply::Describe() {
  static const auto r = utils::Record::Make<OauthApply>("OauthApply",
      MODEL_ID(OauthApply),
      UTILS_FIELD(OauthApply, Title).Db("size:32").Comment("标题"),
      UTILS_FIELD(OauthApply, No).Db("size:64").Comment("编号"),
      UTILS_FIELD(OauthApply, Callback).Comment("回调地址"),
      UTILS_FIELD(OauthApply, Open).Comment("是否开启"),
      UTILS_FIELD(OauthApply, Apps).Comment("应用列表"),
      MODEL_UID(OauthApply),
      MODEL_RJT(OauthApply),
      MODEL_RESULT(OauthApply),
      MODEL_TIMES(OauthApply));
  return r;
}

}  // namespace model
