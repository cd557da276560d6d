#pragma once
// The checks of the /api/ chain, in the order the router attaches them: IP list, the rate limit
// per client, path and method, the rate limit per client, (parameter merging,) request
// signature, sign-in, permission rule, API key, and last the bookkeeping of the site address.
// A refusal answers HTTP 200 with its own code and message and stops the chain.
#include <string>

#include "api/token.h"
#include "server/engine.h"

namespace api {

// The IP list (api/limits.cpp): a live "force-black" row of the client IP refuses it in every
// mode (406, data {cause}); the "IPS" row's mode "black" refuses the listed addresses and
// "white" every address not listed (406, data null). Envelope keys: code, msg, data.
server::Handler Ips();
// With "SYSTEM_SAFETY_API" `qps.limit.enable` on: one token bucket per client, path and method
// (capacity `qps.limit.point`, 0: 10) and one per client (`qps.limit.global`, 0: 50), 100 tokens
// a second. A request finding no token is answered 429 and recorded by QpsWarn in the
// background; one refused by the first limit takes nothing from the second.
server::Handler QpsPoint();
server::Handler QpsGlobal();

// With "SYSTEM_SAFETY_API" `sign` on: the four signature headers must pass (400 with the
// check's own text otherwise).
server::Handler Sign();
// Resolves the caller and publishes the rights (always) and the user (signed in, token check
// passed, status "normal"). A token whose check fails leaves the caller anonymous on a
// "common" route and is refused with 401 elsewhere; a banned account gets 403. Both refusals
// expire the token cookie.
server::Handler Jwt();
// Whether the sign-in of `token`, presented by `client`, still passes the check Jwt makes
// (not signed out, claims as the user is now, not banned), every record read from the shared
// cache: for what outlives its request, such as an open event stream. A failed read answers
// true: the caller asks again at its next step.
bool StillSignedIn(const PresentedToken& token, const std::string& client);
// Admits the request when a rule for its method and path is granted to the caller: 401 when
// the route needs a signed-in user and nobody is, 403 otherwise.
server::Handler Rule();
// With "SYSTEM_SAFETY_API" `key` on: X-Api-Key must be one of the stored keys (403 otherwise);
// the random-image route is exempt.
server::Handler ApiKey();
// Records the site address of a request that may set it: a signed-in manager's, when no
// allowed hosts are configured (with allowed hosts, parameter merging records it itself).
server::Handler SiteAddress();

}  // namespace api
