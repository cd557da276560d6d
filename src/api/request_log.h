#pragma once
// The one-line-per-request log.
#include <chrono>

#include "core/log.h"
#include "server/context.h"
#include "utils/loose.h"

namespace api {

// Runs the rest of the chain, then writes one info record "middleware" for the request, unless
// the log is switched off, the path is "/" or holds a ".". Never blocks: the record is kept in
// memory and reaches the file within about 100 ms.
server::Handler Logger();

// The record fields of one finished request; false when nothing is to be written for it.
// Parameters of credential paths are left out and secret-looking values masked.
bool RequestLogFields(const server::Context& ctx, std::chrono::nanoseconds cost, core::RecordFields& out);

}  // namespace api
