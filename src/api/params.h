#pragma once
// The parameter middleware of the /api/, /dev/ and /socket/ groups.
#include <string>
#include <string_view>

#include "server/context.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace api {

// Merges body, form and query into ctx.params (the query wins per top-level key; file parts are
// left out) and records the site address, client IP and port in the context. The site address
// is also stored process-wide (cache entry "domain", the shared map, the local storage domain)
// in the background. With allowed hosts configured, a request for another host is answered 400
// and only an allowed one's address is stored. Parameters past the bounds are answered 400
// "参数错误！" before any of them is converted, a typed JSON body that is no object 400
// "JSON 字段解析失败！"; an `ids` list of more than kMaxIds ids is
// answered 400 "ids 不能超过 1000 个！".
server::Handler Params();
inline constexpr std::size_t kMaxIds = 1000;

// Stores a site address process-wide (cache entry "domain", shared map, local storage domain),
// in the background.
void StoreSiteAddress(const std::string& address);
// Whether the host of a site address is one of the allowed hosts (a host without port allows
// every port of it).
bool HostAllowed(std::string_view address);

// JSON text with each comma that stands right before a closing bracket (white space between
// them allowed) dropped; commas inside string values are content and stay.
std::string DropTrailingCommas(std::string_view json);

// The refusals of MergeParams, which Params answers (400, data null).
inline constexpr std::string_view kTooManyParams = "参数错误！";
inline constexpr std::string_view kBadJsonBody = "JSON 字段解析失败！";

// The merged parameters of a request (what Params stores). A body whose Content-Type names
// application/json and that is no JSON object after DropTrailingCommas is the error
// kBadJsonBody; other malformed bodies (a body without a type, a broken form) contribute nothing.
// A query or form past the parameter bounds of `utils::ParseClass::Bounded` (also counted
// together) is the error kTooManyParams, found before any value is built. After an error `out`
// is empty.
utils::Error MergeParams(const server::Context& ctx, utils::Map& out);

}  // namespace api
