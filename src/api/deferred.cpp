/*
 * Lets a handler return before its reply is known and bounds how many requests wait that way.
 * DeferFetch takes a place in WaitSlots, defers the reply through Deferred and sends the outbound
 * request; its callback gives the place back and hands the response to `done`, which answers
 * through the Deferred.
 */
#include "api/deferred.h"

#include "api/reply.h"
#include "server/stream.h"

namespace api {

bool WaitSlots::Take(const std::string& key) {
  utils::MutexLock lk(mu_);
  auto it = per_key_taken_.try_emplace(key, 0).first;
  if (taken_ >= total_ || it->second >= per_key_) {
    // A key new to the map was just inserted with 0; erasing it keeps refused keys from piling up.
    if (it->second == 0) per_key_taken_.erase(it);
    return false;
  }
  ++it->second;
  ++taken_;
  return true;
}

// Call exactly once for each Take that returned true, with the same key; the process-wide count
// drops even if the key is not found.
void WaitSlots::Give(const std::string& key) {
  utils::MutexLock lk(mu_);
  --taken_;
  auto it = per_key_taken_.find(key);
  if (it != per_key_taken_.end() && --it->second <= 0) per_key_taken_.erase(it);
}

namespace {
std::shared_ptr<const server::Request> RequestCopy(const server::Context& ctx) {
  auto r = std::make_shared<server::Request>();
  const server::Request& in = ctx.request();
  r->method = in.method;
  r->target = in.target;
  r->path = in.path;
  r->raw_query = in.raw_query;
  r->version = in.version;
  r->host = in.host;
  r->scheme = in.scheme;
  r->headers = in.headers;
  r->remote_addr = in.remote_addr;
  r->remote_ip = in.remote_ip;
  return r;
}
}  // namespace

Deferred::Deferred(server::Context& ctx) : req_(RequestCopy(ctx)) { later_ = ctx.Defer(); }

// Of the reply that `write` builds, only the status, Content-Type and body are passed on; other
// headers it sets are dropped.
void Deferred::Answer(const std::function<void(server::Context&)>& write) const {
  server::Context c(*req_);
  write(c);
  auto& r = c.response();
  std::string type(r.headers.Get("Content-Type"));
  later_->Done(r.status, std::move(type), std::move(r.body));
}

void Deferred::Json(const utils::Value& data, std::string_view msg, int code) const {
  Answer([&](server::Context& c) { api::Json(c, data, msg, code); });
}

void Deferred::Data(int status, std::string content_type, std::string body) const {
  later_->Done(status, std::move(content_type), std::move(body));
}

void DeferFetch(server::Context& ctx, WaitSlots& slots, std::string key, utils::CurlRequest rq,
                std::function<void(const Deferred&, utils::CurlResponse)> done) {
  if (!slots.Take(key)) return api::Json(ctx, nullptr, "请求过于频繁！", 429);
  Deferred d(ctx);
  // `slots` is captured by reference and must outlive the outbound call.
  utils::CurlLoop::Process().Send(std::move(rq), [&slots, key = std::move(key), d, done = std::move(done)](
                                                     utils::CurlResponse rs) {
    // The place is freed before `done` runs, so `done` may start another fetch under the same key.
    slots.Give(key);
    done(d, std::move(rs));
  });
}

}  // namespace api
