/*
 * Writes the API's JSON envelopes. Json leaves translation and encoding to core::Comm, while
 * Refuse builds its body by hand, because the key order differs by caller, and then aborts the
 * chain. NoData and RefuseReadFailure are fixed uses of these two.
 */
#include "api/reply.h"

#include <string>

#include "utils/log_hook.h"
#include "utils/record.h"

namespace api {

void Json(server::Context& ctx, const utils::Value& data, std::string_view msg, int code) {
  server::CoreRequest req(ctx);
  core::Comm.Json(req, data, utils::Value(msg), utils::Value(code));
}

void Refuse(server::Context& ctx, Keys order, int code, std::string_view msg, bool translate) {
  std::string text;
  if (translate) {
    server::CoreRequest req(ctx);
    text = core::Lang(req, msg);
  } else {
    text = msg;
  }
  // `m` receives the message as a complete JSON string, quotes included, so the bodies below add
  // none.
  std::string m;
  utils::jsonw::String(m, text);
  std::string c = std::to_string(code);
  std::string body;
  switch (order) {
    case Keys::kAlphabetical: body = "{\"code\":" + c + ",\"data\":null,\"msg\":" + m + "}"; break;
    case Keys::kCodeFirst: body = "{\"code\":" + c + ",\"msg\":" + m + ",\"data\":null}"; break;
    case Keys::kMsgFirst: body = "{\"msg\":" + m + ",\"code\":" + c + ",\"data\":null}"; break;
  }
  ctx.Data(200, "application/json; charset=utf-8", std::move(body));
  ctx.Abort();
}

void NoData(server::Context& ctx) { Json(ctx, utils::Value(nullptr), "无数据！", 204); }

void RefuseReadFailure(server::Context& ctx, Keys order, const utils::Error& e) {
  // The error's own text goes only to the log; the client gets the fixed message.
  utils::LogError("数据读取失败！", utils::Map{{"error", e.message()}, {"path", ctx.Path()}});
  Refuse(ctx, order, 500, "数据读取失败！", true);
}

}  // namespace api
