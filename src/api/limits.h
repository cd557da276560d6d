#pragma once
// The state behind the IP list and the request-rate limits of the /api/ chain (the handlers
// themselves are declared in api/checks.h), and the warning that a refused burst records.
#include <string>
#include <string_view>

#include "api/bucket.h"
#include "model/ips.h"

namespace api {

// Why the IP list refuses `ip`, as the request chain answers it; empty when it lets it pass.
// `force` is its first live force-black entry (null: none), `mode` the list's mode and `listed`
// whether a live entry of the mode's bind type names the address.
std::string IpRefusal(const std::string& ip, const model::Ips* force, std::string_view mode, bool listed);

// Buckets per client, path and method ("ip=%s&path=%s&method=%s") and per client IP. Both refill
// one token every 10 ms.
BucketMap& QoSPoint();
BucketMap& QoSGlobal();

// Records a QPS warning for a refused request, and black-lists the IP (bind type "black") once it
// has collected `qps.block.count` warnings within `qps.block.second` seconds. Runs on copies of
// the request's values; database failures never reach the client (a failed warning is logged).
void QpsWarn(const std::string& ip, const std::string& agent, const std::string& path, const std::string& method);

}  // namespace api
