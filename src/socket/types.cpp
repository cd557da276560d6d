#include "socket/types.h"
#include <tuple>

namespace ws::types {

const utils::Record& Request::Describe() {
  static const auto r = utils::Record::Make<Request>("Request",
      UTILS_FIELD(Request, Type).Json("type"),
      UTILS_FIELD(Request, Data).Json("data"));
  return r;
}

const utils::Record& Response::Describe() {
  static const auto r = utils::Record::Make<Response>("Response",
      UTILS_FIELD(Response, Code).Json("code"),
      UTILS_FIELD(Response, Msg).Json("msg"),
      UTILS_FIELD(Response, Data).Json("data"),
      UTILS_FIELD(Response, Type).Json("type"));
  return r;
}

const utils::Record& PrivateData::Describe() {
  static const auto r = utils::Record::Make<PrivateData>("PrivateData",
      UTILS_FIELD(PrivateData, Text).Json("text"),
      UTILS_FIELD(PrivateData, ToUid).Json("toUid"));
  return r;
}

std::string Frame(int64_t code, std::string msg, utils::Value data, std::string type) {
  return utils::Json.Encode(Response{code, std::move(msg), std::move(data), std::move(type)});
}

Request DecodeRequest(std::string_view text) {
  Request out;
  utils::Value v;
  if (!utils::Json.Parse(text, v).ok() || !v.is_object()) return out;
  // member by member (keys matched as the record's decoder matches them), so that one that does
  // not decode leaves the others set
  const auto& r = Request::Describe();
  for (const auto& kv : v.get_object())
    if (const utils::Field* f = r.FindJson(kv.key())) std::ignore = f->ops.assign(&out, kv.value());
  return out;
}

}  // namespace ws::types
