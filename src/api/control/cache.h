#pragma once
// Cache clearing: one route that empties the whole cache of the current driver.
#include "api/base.h"

namespace control {

class CacheClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  void clear(server::Context& ctx) const;
};
inline const CacheClass Cache;

}  // namespace control
