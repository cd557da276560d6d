/*
 * Works out what later steps of an API request ask about it: the user and rights, safety settings,
 * page size, and whether and under which key its answer is cached. Results worth keeping sit in a
 * Meta held by the request's context, created by the first call that needs to write one and filled
 * field by field on demand. Calls that take a const context only read it and fall back to empty
 * objects. Cache keys are built from a canonical text of the parameters, method and path.
 */
#include "api/meta.h"

#include <algorithm>
#include <vector>

#include "cache/cache.h"
#include "cache/held.h"
#include "cache/lookups.h"
#include "core/comm.h"
#include "core/env.h"
#include "server/core_request.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"

namespace api {

namespace {

const model::Users& NoUser() {
  static const model::Users none;
  return none;
}
const model::UsersAuth& NoRights() {
  static const model::UsersAuth none;
  return none;
}

cache::HeldSetting<model::ConfigSystemSafetyApiJson>& HeldSafety() {
  static cache::HeldSetting<model::ConfigSystemSafetyApiJson> h("SYSTEM_SAFETY_API");
  return h;
}

// JSON with the members of every object in byte order, so that equal values give equal texts.
void Canonical(std::string& out, const utils::Value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    std::vector<std::string_view> keys;
    keys.reserve(o.size());
    for (const auto& kv : o) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    out += '{';
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ',';
      utils::jsonw::String(out, keys[i]);
      out += ':';
      Canonical(out, o.at(keys[i]));
    }
    out += '}';
  } else if (v.is_array()) {
    // Items keep their order, since position carries meaning in an array; [1,2] and [2,1]
    // therefore give different texts.
    out += '[';
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first) out += ',';
      first = false;
      Canonical(out, item);
    }
    out += ']';
  } else if (!utils::jsonw::Write(out, v)) {
    out += "null";
  }
}

}  // namespace

// In the context's slot for this layer: every API request asks for it a few times.
Meta& MetaOf(server::Context& ctx) {
  // The cast gives null both for an empty slot and for one holding another type, and in either
  // case emplace replaces the content. Anything else stored in ctx.layer would destroy the Meta
  // and leave references to it dangling.
  if (auto* m = std::any_cast<Meta>(&ctx.layer)) return *m;
  return ctx.layer.emplace<Meta>();
}

const Meta* FindMeta(const server::Context& ctx) { return std::any_cast<Meta>(&ctx.layer); }

const model::Users& User(const server::Context& ctx) {
  const Meta* m = FindMeta(ctx);
  return m && m->user ? *m->user : NoUser();
}

const model::UsersAuth& Auth(const server::Context& ctx) {
  const Meta* m = FindMeta(ctx);
  return m && m->rights ? *m->rights : NoRights();
}

std::string ClientIp(server::Context& ctx) {
  if (!ctx.ip.empty()) return ctx.ip;
  server::CoreRequest req(ctx);
  return core::Comm.ClientIP(req);
}

bool Manage(const server::Context& ctx) {
  const Meta* m = FindMeta(ctx);
  return m && m->manage;
}

const model::ConfigSystemSafetyApiJson& Safety(server::Context& ctx) {
  Meta& m = MetaOf(ctx);
  if (!m.safety) {
    std::shared_ptr<const cache::HeldSetting<model::ConfigSystemSafetyApiJson>::Value> held;
    if (auto e = HeldSafety().Get(held); e.ok()) {
      // Points at the payload but shares ownership of the whole held value, so the settings stay
      // alive and unchanged for this request even if the held copy is replaced meanwhile.
      m.safety = std::shared_ptr<const model::ConfigSystemSafetyApiJson>(held, &held->payload);
    } else {
      // the defaults stand in for a row that cannot be read; the next request reads again
      utils::LogError("setting row not read", utils::Map{{"no", "SYSTEM_SAFETY_API"}, {"error", e.message()}});
      static const auto defaults = std::make_shared<const model::ConfigSystemSafetyApiJson>();
      m.safety = defaults;
    }
  }
  return *m.safety;
}

int64_t Limit(server::Context& ctx) {
  Meta& m = MetaOf(ctx);
  // Computed once per request: a change to the parameters after the first call no longer affects
  // the page size. The cache flag and cache name below are fixed in the same way.
  if (!m.limit) m.limit = PageSize(&ctx.params, Safety(ctx));
  return *m.limit;
}

bool CacheEnable(server::Context& ctx) {
  Meta& m = MetaOf(ctx);
  if (!m.cache) m.cache = core::Env.Read([](const auto& c) { return c.Cache.Api; }) || AsksForCache(ctx.params);
  return *m.cache;
}

std::string CacheName(server::Context& ctx) {
  Meta& m = MetaOf(ctx);
  if (!m.cache_name) m.cache_name = CacheKey(ctx.params, ctx.Method(), ctx.Path());
  return *m.cache_name;
}

// Names in `keys` must be in the form Cases.Camel produces, because each parameter name is
// converted before it is compared. Parameters outside the list don't influence the key, and when
// two names convert to the same one, the later value wins. The result is not kept in Meta, as it
// depends on `keys`.
std::string CacheNameOf(const server::Context& ctx, const std::vector<std::string>& keys) {
  utils::Map kept;
  for (const auto& kv : ctx.params) {
    std::string key = utils::Cases.Camel(utils::Value(kv.key()));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) kept[key] = kv.value();
  }
  return CacheKey(kept, ctx.Method(), ctx.Path());
}

// Uses the hash index only when it has as many entries as there are rules; otherwise it scans the
// rules, so rights without a built index still work. The index must be sorted by hash for the
// binary search. The returned pointer refers into rights.Apis and is valid only as long as that
// list is left alone.
const model::AuthApis* FindRule(const model::UsersAuth& rights, std::string_view method, std::string_view path) {
  if (rights.ByRoute.size() != rights.Apis.size()) {
    // the length first: most routes differ in it, and the test is a single compare
    for (const auto& r : rights.Apis)
      if (r.Route.size() == path.size() && r.Route == path && r.Method == method) return &r;
    return nullptr;
  }
  const uint64_t hash = model::UsersAuth::RouteHash(path, method);
  auto it = std::lower_bound(rights.ByRoute.begin(), rights.ByRoute.end(), hash,
                             [](const model::UsersAuth::RouteKey& k, uint64_t h) { return k.hash < h; });
  // Different routes can share a hash, so each entry with this hash is checked against the real
  // path and method before it counts as a match.
  for (; it != rights.ByRoute.end() && it->hash == hash; ++it) {
    const auto& r = rights.Apis[it->at];
    if (r.Route == path && r.Method == method) return &r;
  }
  return nullptr;
}

// With paging enabled and a cap of 50, a requested limit of 200 becomes 50 and one of 20 stays 20.
// A missing, zero or negative limit gives 10.
int64_t PageSize(const utils::Map* params, const model::ConfigSystemSafetyApiJson& safety) {
  if (!params) return 10;
  int64_t limit = 0;
  if (const auto* v = params->if_contains("limit")) limit = utils::cast::Int64(*v);
  if (safety.Paging.Enable && limit > safety.Paging.Limit) limit = safety.Paging.Limit;
  return limit <= 0 ? 10 : limit;
}

bool AsksForCache(const utils::Map& params) { return ParamFlag(params, "cache"); }

// A missing key, a null, an array, an object or a string that ParseBool rejects counts as false; a
// number counts as true unless it is zero.
bool ParamFlag(const utils::Map& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_string()) {
    bool b = false;
    return utils::cast::ParseBool(std::string_view(v->get_string()), b) && b;
  }
  return false;
}

std::string CacheText(const utils::Map& params, std::string_view method, std::string_view path) {
  utils::Map copy;
  copy.reserve(params.size() + 2);
  for (const auto& kv : params) {
    const auto& v = kv.value();
    // parameters named like the request's own method and path (auth-rules filters by method)
    // keep a place of their own; the prefix is doubled on names that have it, so no two
    // parameter sets share a text
    std::string_view key = kv.key();
    std::string renamed;
    // For example, "method" is stored as "param:method", and a parameter really called
    // "param:method" as "param:param:method". `renamed` is declared outside this branch because
    // `key` becomes a view of it and is still used below.
    if (key == "method" || key == "path" || key.starts_with("param:")) key = renamed.append("param:").append(key);
    if ((v.is_array() && !v.get_array().empty()) || (v.is_object() && !v.get_object().empty())) {
      std::string text;
      Canonical(text, v);
      copy[key] = std::move(text);
    } else {
      copy[key] = v;
    }
  }
  // The loop has left these two names free, so neither assignment overwrites a parameter.
  copy["method"] = method;
  copy["path"] = path;
  return utils::Ascii.ToString(copy, true);
}

std::string CacheKey(const utils::Map& params, std::string_view method, std::string_view path) {
  return cache::PageKey(CacheText(params, method, path));
}

}  // namespace api
