/*
 * Times a request from its context's start until the later handlers return, then formats the
 * outcome as a single log line.
 */
#include "api/access_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "utils/text.h"

namespace api {

server::Handler AccessLog() {
  return [](server::Context& ctx) {
    // Must come first: the status and cost read below are final only once the chain has run.
    ctx.Next();
    auto cost = std::chrono::steady_clock::now() - ctx.start();
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string line = std::string("[QUEN] ") + when + " | " + std::to_string(ctx.response().status) + " | " +
                       utils::DurationText(cost) + " | " + (ctx.ip.empty() ? ctx.request().remote_ip : ctx.ip) +
                       " | " + ctx.Method() + " \"" + ctx.Path() + "\"\n";
    // One write per line, so lines of concurrent requests do not mix.
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
}

}  // namespace api
