/*
 * Serves one DELETE route that empties the current cache driver and answers 200, or 400 when no
 * driver is loaded or its Clear fails.
 */
#include "api/control/cache.h"

#include "cache/cache.h"

namespace control {

api::Routes CacheClass::GenRoute() const {
  return {"cache",
          "缓存 API",
          {{.verb = "DELETE", .key = "clear", .name = "清理缓存", .access = api::kGranted,
            .handler = [this](server::Context& ctx) { clear(ctx); }}},
          {}};
}

void CacheClass::clear(server::Context& ctx) const {
  auto driver = cache::Cache.TryLoad();
  if (driver && driver->Clear()) return json(ctx, nullptr, "清空缓存成功！", 200);
  json(ctx, nullptr, "清空缓存失败！", 400);
}

}  // namespace control
