#pragma once
// Setting rows over the API: the standard verbs with `no` as the key column (the delete family
// names its rows by `nos`), and the site settings kept in the row "SITE". Rows whose `no` starts
// with "SYSTEM_" are for managers only: nobody else reads them, from the database or the cache.
#include <string>
#include <vector>

#include "api/base.h"
#include "api/standard.h"
#include "model/config.h"

namespace control {

// Query of find and rows.
struct ConfigFind {
  API_LIST_HEAD_MEMBERS;
  std::string No;
  std::string Remark;
  utils::Value CreateTime;
  utils::Value UpdateTime;
  API_LIST_TAIL_MEMBERS;
  static const utils::Record& Describe();
};

// Body of create and update.
struct ConfigBody {
  int64_t Id = 0;
  std::string No;
  std::string Value_;
  std::string Remark;
  utils::Value Json;
  utils::Value Text;
  static const utils::Record& Describe();
};

// The payload a new row "SITE" starts with.
const model::SiteConfig& DefaultSite();

class ConfigClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  // What the verbs know of the table.
  static const api::Policy<model::Config>& Policy();

  // The site settings: read (created with the defaults when missing, answered from the cache),
  // replaced, and shown with the program version.
  api::Answer GetSite(server::Context& ctx, const db::DB& db) const;
  api::Answer SetSite(server::Context& ctx, const db::DB& db) const;
  api::Answer system(server::Context& ctx, const db::DB& db) const;
};
inline const ConfigClass Config;

}  // namespace control
