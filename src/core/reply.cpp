/*
 * Builds the JSON replies of the site and translates their message into the language of the
 * request. Json turns the data into text and hands it to JsonText, which gets the message from
 * Lang, and Lang asks RequestLanguage which language to use.
 */
#include "core/comm.h"
#include "utils/lang.h"
#include "utils/text.h"

namespace core {

// Later sources overwrite earlier ones: the locale query parameter beats the cookie, which beats
// Accept-Language. An empty source leaves the earlier choice standing.
std::string RequestLanguage(const Request& ctx) {
  std::string best;
  auto accept = utils::Lang.AcceptLanguage(utils::Value(ctx.Header("Accept-Language")));
  if (accept.Error.ok()) best = accept.Best;
  if (auto c = ctx.Cookie("locale"); !c.empty()) best = c;
  if (auto q = ctx.Query("locale"); !q.empty()) best = q;
  return utils::Cases.Kebab(utils::Value(best));
}

std::string Lang(const Request& ctx, std::string_view key, const utils::List& args) {
  utils::LangClass rec;
  rec.Directory = "config/i18n/";
  rec.Lang = RequestLanguage(ctx);
  utils::Lang.New(rec);
  utils::Value text = rec.Value(utils::Value(key), args);
  // Nothing comes back only when the language has no readable message file: a language the
  // site does not ship speaks the default one rather than an empty message.
  if (text.is_null() && utils::LangClass::SafeCode(rec.Lang) != utils::LangClass::kDefaultLang) {
    rec.Lang = utils::LangClass::kDefaultLang;
    text = rec.Value(utils::Value(key), args);
  }
  return utils::cast::String(text);
}

void CommClass::Json(Request& ctx, const utils::Value& data, const utils::Value& msg, const utils::Value& code) const {
  std::string payload;
  // The assignment also drops whatever a failed write left in payload, so the body stays valid
  // JSON.
  if (!utils::jsonw::Write(payload, data)) payload = "null";
  JsonText(ctx, payload, msg, code);
}

void CommClass::JsonText(Request& ctx, const std::string& data_json, const utils::Value& msg,
                         const utils::Value& code) const {
  std::string text = Lang(ctx, utils::cast::String(msg));
  int64_t n = utils::cast::Int64(code);
  std::string body = "{\"msg\":";
  utils::jsonw::String(body, text);
  // data_json is inserted unescaped and so must already be JSON. The code travels in the body; the
  // HTTP status is 200 either way.
  body += ",\"code\":" + std::to_string(n) + ",\"data\":" + data_json + "}";
  ctx.Reply(200, "application/json; charset=utf-8", std::move(body));
}

}  // namespace core
