/*
 * Exposes the stored rate-limit warnings through the standard table routes, then adjusts the
 * generated set before handing it out. The writable columns come from the body record, and the
 * find record takes its default order from the policy.
 */
#include "api/control/qps_warn.h"

namespace control {

const utils::Record& QpsWarnWrite::Describe() {
  static const auto r = utils::Record::Make<QpsWarnWrite>(
      "QpsWarn", UTILS_FIELD(QpsWarnWrite, Id), UTILS_FIELD(QpsWarnWrite, Ip).Validate("required,ip"),
      UTILS_FIELD(QpsWarnWrite, Remark), UTILS_FIELD(QpsWarnWrite, Json).Default("Null"),
      UTILS_FIELD(QpsWarnWrite, Text).Default("Null"));
  return r;
}

const utils::Record& QpsWarnFind::Describe() {
  static const auto r = utils::Record::Make<QpsWarnFind>(
      "QpsWarnFind", API_LIST_HEAD(QpsWarnFind, QpsWarnClass::Policy().order), UTILS_FIELD(QpsWarnFind, Ip),
      UTILS_FIELD(QpsWarnFind, Agent), UTILS_FIELD(QpsWarnFind, Path),
      UTILS_FIELD(QpsWarnFind, Method), UTILS_FIELD(QpsWarnFind, Remark),
      UTILS_FIELD(QpsWarnFind, CreateTime), UTILS_FIELD(QpsWarnFind, UpdateTime),
      API_LIST_TAIL(QpsWarnFind));
  return r;
}

const api::Policy<model::QpsWarn>& QpsWarnClass::Policy() {
  // WriteColumns matches the body's fields with the model's columns, so a new body field becomes
  // writable once the table has its column.
  static const api::Policy<model::QpsWarn> p{
      .route = "qps-warn",
      .in = {"method"},
      .like = {"ip", "agent", "path"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<QpsWarnWrite, model::QpsWarn>(),
      .order = "id desc",
  };
  return p;
}

api::Routes QpsWarnClass::GenRoute() const {
  auto r = api::Standard<model::QpsWarn, QpsWarnWrite, QpsWarnFind>(Policy(), "QPS预警 API");
  api::DropEntry(r, "PUT", "sort");
  // These reads get the granted access in place of whatever Standard assigned them; a read route
  // added later needs the same treatment.
  for (const char* key : {"take", "find", "rows"}) api::SetAccess(r, "GET", key, api::kGranted);
  return r;
}

}  // namespace control
