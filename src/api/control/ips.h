#pragma once
// IP black and white lists: the standard resource routes over ips, `client` (the caller's own
// address as the chain sees it) and `config`, the managers' switch of the site-wide IP mode
// (setting row "IPS"), which first keeps the caller himself reachable under the new mode.
#include <cstdint>
#include <string>

#include "api/base.h"
#include "api/standard.h"
#include "model/ips.h"

namespace control {

// Body of create and update.
struct IpsWrite {
  int64_t Id = 0;
  std::string Ip;
  std::string Agent;
  std::string Cause;
  std::string BindType;
  int64_t EndTime = 0;
  int64_t StartTime = 0;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// Query of find and rows.
struct IpsFind {
  API_LIST_HEAD_MEMBERS;
  utils::Value Uid;
  std::string Ip;
  std::string Agent;
  std::string Cause;
  utils::Value BindType;
  std::string Remark;
  utils::Value EndTime;
  utils::Value StartTime;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Body of config.
struct IpsConfig {
  std::string Value;
  static const utils::Record& Describe();
};

class IpsClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  static const api::Policy<model::Ips>& Policy();

  // GET client: {"ip"}.
  api::Answer client(server::Context& ctx, const db::DB& db) const;
  // PUT config: managers only; the caller's own entry changes before the mode is written, and
  // a failure of either answers 400 with nothing further changed.
  api::Answer config(server::Context& ctx, const db::DB& db) const;
};
inline const IpsClass Ips;

}  // namespace control
