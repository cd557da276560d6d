#pragma once
// The facts about the current request that the API's rules depend on: who is signed in, what
// rights they hold, whether they hold the manager right for the route being served, how many
// rows a page may hold, and whether and under which name a read may be answered from the
// response cache. The /api/ chain fills the user, the rights and the manager flag; the page
// size and the cache facts are worked out on first use from the parameters as they are then.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/auth.h"
#include "model/config.h"
#include "model/users.h"
#include "server/engine.h"
#include "utils/loose.h"

namespace api {

struct Meta {
  // The signed-in user whose token check passed and whose status is "normal"; null: nobody.
  std::shared_ptr<const model::Users> user;
  // The caller's rights; the anonymous rights when nobody is signed in. Null before the
  // sign-in check ran.
  std::shared_ptr<const model::UsersAuth> rights;
  // The manager right of the first granted rule for this method and path.
  bool manage = false;
  // The "SYSTEM_SAFETY_API" settings the request is checked under, taken once per request.
  std::shared_ptr<const model::ConfigSystemSafetyApiJson> safety;

  std::optional<int64_t> limit;           // page size
  std::optional<bool> cache;              // the response cache applies
  std::optional<std::string> cache_name;  // response-cache key
};

// The request's meta, made empty when the request has none yet.
Meta& MetaOf(server::Context& ctx);
// The request's meta; null when none was made.
const Meta* FindMeta(const server::Context& ctx);

// The signed-in user; an empty record (id 0) when nobody is.
const model::Users& User(const server::Context& ctx);
// The caller's rights; empty when the sign-in check did not run.
const model::UsersAuth& Auth(const server::Context& ctx);
// The manager right for this request.
bool Manage(const server::Context& ctx);
// The client's address: the one the chain placed in the context, else read from the request.
std::string ClientIp(server::Context& ctx);
// The page size, at least 1.
int64_t Limit(server::Context& ctx);
// Whether the response cache applies to this request.
bool CacheEnable(server::Context& ctx);
// The response-cache key of this request.
std::string CacheName(server::Context& ctx);
// The response-cache key of this request over the parameters named in `keys` (camel case;
// a parameter sent in another case counts under its camel-case name): parameters the read
// never looks at make no entries of their own.
std::string CacheNameOf(const server::Context& ctx, const std::vector<std::string>& keys);

// The "SYSTEM_SAFETY_API" settings of this request (read through the cache on first use).
const model::ConfigSystemSafetyApiJson& Safety(server::Context& ctx);

// ---- the rules themselves, on plain values ----

// The first rule of `rights` whose method and route equal these exactly; null when none.
const model::AuthApis* FindRule(const model::UsersAuth& rights, std::string_view method, std::string_view path);
// The request's `limit` (absent or no number: 0) capped by the paging settings when they are
// enabled; 10 when the result is 0 or less. Without a parameter map: 10.
int64_t PageSize(const utils::Map* params, const model::ConfigSystemSafetyApiJson& safety);
// Whether a request with these parameters asks for the response cache (`cache` true, "true", 1).
bool AsksForCache(const utils::Map& params);
// Whether the parameter reads as true: true, a non-zero number, or a text that reads as true.
bool ParamFlag(const utils::Map& params, std::string_view key);
// The parameters with `method` and `path` set (parameters of those names, and names that begin
// with "param:", are kept under "param:" + their name), as sorted key=value text: texts as they are,
// numbers in shortest form, booleans as true or false, lists and maps in a canonical JSON form
// (object keys sorted), empty values left out.
std::string CacheText(const utils::Map& params, std::string_view method, std::string_view path);
// The page key of CacheText (cache::PageKey): a digest no other request's text reaches.
std::string CacheKey(const utils::Map& params, std::string_view method, std::string_view path);

}  // namespace api
