#pragma once
// The engine's request context seen through the interface of the core request services
// (replies, binding, addresses, signatures), so those services never depend on the engine.
#include "core/request.h"
#include "server/context.h"

namespace server {

class CoreRequest final : public core::Request {
 public:
  explicit CoreRequest(Context& ctx) : ctx_(ctx) {}

  std::string Method() const override { return ctx_.Method(); }
  std::string Path() const override { return ctx_.Path(); }
  // HTTP/2 names the host in :authority, which the request keeps as its host.
  std::string_view Header(std::string_view name) const override;
  std::string_view Cookie(std::string_view name) const override { return ctx_.Cookie(name); }
  std::string Query(std::string_view name) const override { return ctx_.Query(name); }
  std::string_view PeerAddress() const override { return ctx_.request().remote_addr; }

  // "params", "ip", "domain", "port", "user" and "auth" are the context's typed members; any
  // other key lives in its free key map.
  utils::Value Get(std::string_view key) const override;
  void Set(std::string_view key, utils::Value value) override;
  void Reply(int status, std::string_view content_type, std::string body) override {
    ctx_.Data(status, content_type, std::move(body));
  }

  // A copy that outlives the request, for background work (headers, cookies, query, context).
  core::MapRequest Snapshot() const;

 private:
  Context& ctx_;
};

}  // namespace server
