#pragma once
// Engine-wide middlewares and the parameter middleware of the route groups.
#include <atomic>
#include <chrono>
#include <string>

#include "server/engine.h"

namespace api {

// When on, the recovery reply carries the stack lines as well as the error text.
inline std::atomic<bool> RecoveryDebug{false};

// CORS headers on every reply; a pre-flight OPTIONS is answered 204 with no body.
server::Handler Cors();
// Turns a failure in the rest of the chain into the 500 reply and logs it with the request.
server::Handler Recovery();

// The engine's own request line on standard output, installed only in debug mode.
server::Handler AccessLog();
// Installation gate: while the lock file exists only the installer and the pages pass; once
// it is gone the installer's routes are closed.
server::Handler Install();
// One info line per request, written after the reply in the background.
server::Handler Logger();
// Merges body, form and query into ctx.params and records the site address, client IP and port
// on the request. With allowed hosts configured, a request for another host is answered 400 and
// an allowed one's address is stored for the whole process.
server::Handler Params();

// Stores a site address process-wide (cache entry "domain", shared map, local storage domain),
// in the background.
void StoreSiteAddress(const std::string& address);
// Whether the host of a site address is one of the allowed hosts (a host without port allows
// every port of it).
bool HostAllowed(std::string_view address);

// The merged parameters of a request (what Params stores).
utils::Map MergeParams(const server::Context& ctx);
// The log record of one finished request; null when nothing is to be written for it.
utils::Value RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost);

// True for a parameter name that looks like it holds a secret (password, token, key, code...).
bool SecretKey(std::string_view key);

// Request line (secret query values masked) and headers, with credentials and signature headers masked.
std::string DumpRequest(const server::Request& req);

}  // namespace api
