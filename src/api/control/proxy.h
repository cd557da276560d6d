#pragma once
// The relay: a signed-in user has the server send one HTTP request ("i-url") and gets the
// target's body back as JSON, text or Base64 bytes ("i-type"). Outbound requests speak http
// and https only, are bounded in time and size, never reach loopback, private, link-local or
// metadata addresses (checked at connect time, redirects included) unless .env
// QUEN_PROXY_PRIVATE allows it, and never carry the caller's credentials. A relay waits on the
// event loop (utils::CurlLoop), holding no handler thread.
#include <string>
#include <vector>

#include "api/base.h"

namespace control {

class ProxyClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  void INDEX(server::Context& ctx) const;

  // The URL query as nested parameters, without `drop`.
  utils::Map query(server::Context& ctx, const std::vector<std::string>& drop) const;
  // The merged parameters without the query's keys and without `drop`: the body parameters.
  utils::Map data(server::Context& ctx, const std::vector<std::string>& drop) const;
  // The incoming headers that may travel on: each name with its first value.
  static utils::Map Forwardable(const server::Context& ctx);

  // Whole call, redirects included, the connect step, and the largest answer body read.
  static constexpr int kTimeoutSeconds = 30;
  static constexpr int kConnectSeconds = 5;
  // Relays waiting at once for one user and for the process; past either: 429.
  static constexpr int kMaxRelaysPerUser = 4;
  static constexpr int kMaxRelays = 64;
  static constexpr std::size_t kMaxBodyBytes = std::size_t(8) << 20;
};
inline const ProxyClass Proxy;

}  // namespace control
