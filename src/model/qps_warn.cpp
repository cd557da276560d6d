/*
 * Builds the field description of QpsWarn on the first call and returns that same object by
 * reference on later calls, naming each column's comment and size where needed.
 */
#include "model/qps_warn.h"

namespace model {

const utils::Record& QpsWarn::Describe() {
  static const auto r = utils::Record::Make<QpsWarn>("QpsWarn",
      MODEL_ID(QpsWarn),
      UTILS_FIELD(QpsWarn, Ip).Comment("IP"),
      UTILS_FIELD(QpsWarn, Agent).Db("size:512").Comment("浏览器信息"),
      UTILS_FIELD(QpsWarn, Path).Comment("请求路径"),
      UTILS_FIELD(QpsWarn, Method).Db("size:32").Comment("请求方法"),
      MODEL_JSON(QpsWarn),
      MODEL_TEXT(QpsWarn),
      MODEL_RESULT(QpsWarn),
      MODEL_TIMES(QpsWarn));
  return r;
}

}  // namespace model
