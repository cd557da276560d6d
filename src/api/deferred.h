#pragma once
// Replies chosen after the handler has returned, so that a request waiting on an outbound call
// or a shared sample holds no handler thread; and the bounds on how many such requests may
// wait at once.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/context.h"
#include "utils/curl.h"
#include "utils/loose.h"
#include "utils/mutex.h"

namespace api {

// Places for waiting requests, per key (a user, a client address) and in the process.
class WaitSlots {
 public:
  WaitSlots(int per_key, int total) : per_key_(per_key), total_(total) {}
  // False when the key or the process has no place left.
  bool Take(const std::string& key);
  void Give(const std::string& key);

 private:
  const int per_key_, total_;
  utils::Mutex mu_;
  int taken_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int> per_key_taken_ GUARDED_BY(mu_);
};

// The reply of a deferred request, chosen from any thread; only the first answer counts. The
// envelope and its translation follow the original request (a copy of its line and headers is
// kept; its body is not).
class Deferred {
 public:
  explicit Deferred(server::Context& ctx);
  // The reply `write` chooses on a context of the request's copy.
  void Answer(const std::function<void(server::Context&)>& write) const;
  void Json(const utils::Value& data, std::string_view msg, int code) const;
  void Data(int status, std::string content_type, std::string body) const;

 private:
  std::shared_ptr<server::Later> later_;
  std::shared_ptr<const server::Request> req_;
};

// Sends `rq` on the process's event loop (utils::CurlLoop) with the reply of `ctx` deferred,
// holding a place of `slots` under `key` until the answer is in. Without a place the answer is
// 429 "请求过于频繁！" at once and nothing is sent. `done` runs on the loop's thread: it must not
// block (work that computes goes elsewhere).
void DeferFetch(server::Context& ctx, WaitSlots& slots, std::string key, utils::CurlRequest rq,
                std::function<void(const Deferred&, utils::CurlResponse)> done);

}  // namespace api
