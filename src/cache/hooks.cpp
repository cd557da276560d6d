/*
 * Connects the model and db layers to the cache by handing them callbacks. The callbacks that use
 * the driver ask for it on each call, so installing them before the service starts works: until
 * then reads miss and writes do nothing.
 */
#include "cache/hooks.h"

#include "cache/lookups.h"
#include "core/env.h"
#include "db/dbconf.h"
#include "db/prefix.h"
#include "model/base.h"

namespace cache {

void InstallHooks() {
  model::CacheHooks hooks;
  hooks.get = [](const std::string& key, utils::Value& out) {
    auto c = Driver();
    if (!c || key.empty()) return false;
    out = c->Get(key);
    // A null value counts as a miss, so a cached null can't be told from an absent entry.
    return !out.is_null();
  };
  hooks.set = [](const std::string& key, const utils::Value& v, const std::vector<std::string>& tags, bool expire,
                 uint64_t since) {
    auto c = Driver();
    if (!c) return;
    auto chain = c->Tags(tags);
    // Without expiry the lifetime is set to 0, which has to be on the chain before it stores.
    if (!expire) chain.Expired(0);
    chain.SetFresh(key, v, since);
  };
  // Gives the removal count that a caller takes before its read and passes back to `set` as
  // `since`, so a result dropped meanwhile is not stored.
  hooks.mark = [] { return Removals(); };
  hooks.drop = [](const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    if (auto c = Driver()) c->Tags(tags).Delete();
  };
  hooks.api_on = [] { return core::Env.Read([](const auto& c) { return c.Cache.Api; }); };
  model::SetCacheHooks(std::move(hooks));

  db::SetCachedDomainSource([] {
    auto c = Driver();
    return c ? c->Get("domain") : utils::Value();
  });
  model::SetDomainHooks({
      // Most texts hold no placeholder; they skip building the map.
      [](std::string_view text) {
        if (text.find("{{") == std::string_view::npos) return std::string(text);
        return db::ApplyDomainMap(text, db::DomainTemp1());
      },
      [](std::string_view text) { return db::ApplyDomainMap(text, db::DomainTemp2()); },
  });
  model::SetServeSideHook([] { return db::ServiceSide(); });
}

}  // namespace cache
