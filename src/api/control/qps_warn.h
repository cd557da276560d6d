#pragma once
// Request-rate warnings: the rows the rate limits write when they refuse a request, read and
// edited through the standard resource routes, every one of them behind a granted rule.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/qps_warn.h"

namespace control {

// Body of create and update. The table has no remark column: `remark` is bound and ignored.
struct QpsWarnWrite {
  int64_t Id = 0;
  std::string Ip;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct QpsWarnFind {
  API_LIST_HEAD_MEMBERS;
  std::string Ip;
  std::string Agent;
  std::string Path;
  utils::Value Method;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

class QpsWarnClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::QpsWarn>& Policy();
};
inline const QpsWarnClass QpsWarn;

}  // namespace control
