#pragma once
// The replies of the API: the envelope {msg, code, data} with its message translated for the
// request, the refusals of the middlewares (each family writes its keys in its own order), and
// the answer for an empty list.
#include <string_view>

#include "core/comm.h"
#include "server/core_request.h"
#include "server/engine.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace api {

// HTTP 200 with {"msg", "code", "data"}; msg translated for the request.
void Json(server::Context& ctx, const utils::Value& data, std::string_view msg, int code);
// The same with any encodable payload (described records, lists of them).
template <class T>
  requires(!std::is_convertible_v<const T&, utils::Value>)
void Json(server::Context& ctx, const T& data, std::string_view msg, int code) {
  server::CoreRequest req(ctx);
  core::Comm.Json(req, data, utils::Value(msg), utils::Value(code));
}

// The key orders of the refusals.
enum class Keys {
  kAlphabetical,  // code, data, msg: rate limits, permission check, installation gate
  kCodeFirst,     // code, msg, data: IP list
  kMsgFirst,      // msg, code, data: signature, sign-in and API-key checks
};

// HTTP 200 with {code, msg, data: null} in the given key order, then stops the chain.
void Refuse(server::Context& ctx, Keys order, int code, std::string_view msg, bool translate);

// A read of the database failed where the chain needed it: the error is logged and the request
// refused with 500 "数据读取失败！", so that a failure never reads as "no rights" or "not found".
void RefuseReadFailure(server::Context& ctx, Keys order, const utils::Error& e);

// Controllers answer an empty list with 204 "无数据！" and no data.
void NoData(server::Context& ctx);

}  // namespace api
