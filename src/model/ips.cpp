/*
 * Maps Ips to its columns, building the record once on the first call. The column default of
 * BindType is "black", while the struct itself starts with an empty string.
 */
#include "model/ips.h"

namespace model {

const utils::Record& Ips::Describe() {
  static const auto r = utils::Record::Make<Ips>("Ips",
      MODEL_ID(Ips),
      UTILS_FIELD(Ips, Ip).Comment("IP"),
      UTILS_FIELD(Ips, Agent).Db("size:512").Comment("浏览器信息"),
      UTILS_FIELD(Ips, Cause).Comment("原因"),
      UTILS_FIELD(Ips, BindType).Db("default:black").Comment("绑定类型"),
      UTILS_FIELD(Ips, EndTime).Comment("结束时间"),
      UTILS_FIELD(Ips, StartTime).Comment("开始时间"),
      MODEL_UID(Ips),
      MODEL_RJT(Ips),
      MODEL_RESULT(Ips),
      MODEL_TIMES(Ips));
  return r;
}

}  // namespace model
