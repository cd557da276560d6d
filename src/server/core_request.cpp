/*
 * Maps the string keys of the core services onto the typed members of one Context. Get and Set
 * test the same six names before they turn to the context's own key map, so a new typed key has to
 * be added to both. An unset ip, domain or port reads as null, which Snapshot relies on to leave
 * it out. The object holds only a reference, so the Context must outlive it.
 */
#include "server/core_request.h"

namespace server {

std::string_view CoreRequest::Header(std::string_view name) const {
  std::string_view v = ctx_.Header(name);
  if (v.empty() && name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
      (name[3] | 0x20) == 't')
    return ctx_.request().host;
  return v;
}

utils::Value CoreRequest::Get(std::string_view key) const {
  if (key == "params") return utils::Value(ctx_.params);
  if (key == "ip") return ctx_.ip.empty() ? utils::Value() : utils::Value(ctx_.ip);
  if (key == "domain") return ctx_.domain.empty() ? utils::Value() : utils::Value(ctx_.domain);
  if (key == "port") return ctx_.port == 0 ? utils::Value() : utils::Value(ctx_.port);
  if (key == "user") {
    // The source is asked at the first read and its answer is stored in the context; a null answer
    // is not remembered, so the next read asks again.
    if (ctx_.user.is_null() && ctx_.user_source) ctx_.user = ctx_.user_source();
    return ctx_.user;
  }
  if (key == "auth") return ctx_.auth;
  if (auto* v = ctx_.GetAs<utils::Value>(std::string(key))) return *v;
  return nullptr;
}

void CoreRequest::Set(std::string_view key, utils::Value value) {
  if (key == "params") {
    ctx_.params = value.is_object() ? std::move(value.get_object()) : utils::Map{};
  } else if (key == "ip") {
    ctx_.ip = utils::cast::String(value);
  } else if (key == "domain") {
    ctx_.domain = utils::cast::String(value);
  } else if (key == "port") {
    ctx_.port = static_cast<int>(utils::cast::Int64(value));
  } else if (key == "user") {
    ctx_.user = std::move(value);
    // Without this, setting the user to null would make the next Get call the source and bring a
    // user back.
    ctx_.user_source = nullptr;
  } else if (key == "auth") {
    ctx_.auth = std::move(value);
  } else {
    ctx_.Set(std::string(key), std::move(value));
  }
}

core::MapRequest CoreRequest::Snapshot() const {
  core::MapRequest out;
  const auto& req = ctx_.request();
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.headers.entries()) out.headers.emplace(k, v);
  if (!req.host.empty() && !req.headers.Has("Host")) out.headers.emplace("Host", req.host);
  for (const auto& [k, v] : ctx_.QueryPairs()) out.query.emplace(k, v);
  for (auto v : req.headers.Values("Cookie"))
    for (auto& [k, c] : ParseCookies(v)) out.cookies.emplace(k, c);
  out.peer = req.remote_addr;
  // Values under other keys are not carried into the copy. Reading "user" here may call
  // user_source.
  for (const char* key : {"params", "ip", "domain", "port", "user", "auth"}) {
    auto v = Get(key);
    if (!v.is_null()) out.Set(key, std::move(v));
  }
  return out;
}

}  // namespace server
