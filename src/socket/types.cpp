/*
 * Ties the frame structs to their JSON form through field records, each built once on first use.
 * Frame encodes replies; DecodeRequest reads client text and reports no error, so callers judge a
 * frame by what was filled in.
 */
#include "socket/types.h"
#include <tuple>

namespace ws::types {

const utils::Record& Request::Describe() {
  static const auto r = utils::Record::Make<Request>("Request",
      UTILS_FIELD(Request, Type),
      UTILS_FIELD(Request, Data));
  return r;
}

const utils::Record& Response::Describe() {
  static const auto r = utils::Record::Make<Response>("Response",
      UTILS_FIELD(Response, Code),
      UTILS_FIELD(Response, Msg),
      UTILS_FIELD(Response, Data),
      UTILS_FIELD(Response, Type));
  return r;
}

const utils::Record& PrivateData::Describe() {
  static const auto r = utils::Record::Make<PrivateData>("PrivateData",
      UTILS_FIELD(PrivateData, Text),
      UTILS_FIELD(PrivateData, ToUid));
  return r;
}

std::string Frame(int64_t code, std::string msg, utils::Value data, std::string type) {
  return utils::Json.Encode(Response{code, std::move(msg), std::move(data), std::move(type)});
}

Request DecodeRequest(std::string_view text) {
  Request out;
  utils::Value v;
  // Valid JSON that is not an object, such as [1], also gives the empty frame, whose empty type
  // the endpoints ignore.
  if (!utils::Json.Parse(text, v).ok() || !v.is_object()) return out;
  // member by member (keys matched as the record's decoder matches them), so that one that does
  // not decode leaves the others set
  const auto& r = Request::Describe();
  // For {"type":5,"data":"hi"} the type stays empty while the data is still set; unknown keys are
  // skipped.
  for (const auto& kv : v.get_object())
    if (const utils::Field* f = r.FindJson(kv.key())) std::ignore = f->ops.assign(&out, kv.value());
  return out;
}

}  // namespace ws::types
