#pragma once
// What every gRPC service of this process shares: the registration interface and the one call
// wrapper, which turns a failure that unwinds a handler into an internal error for the peer.
#include <exception>
#include <string>
#include <utility>

#include "core/log.h"
#include "server/grpc.h"

namespace rpc {

// The text a peer gets for a handler failure; what went wrong stays in the log.
inline constexpr const char* kInternalError = "服务器内部错误，请稍后重试";

inline server::GrpcStatus InternalError() { return {server::grpc_code::kInternal, kInternalError}; }

// One service: registers its methods on the gRPC server.
class API {
 public:
  virtual ~API() = default;
  virtual void Route(server::GrpcServer& grpc) const = 0;
};

// "/pkg.Service/Method" of a generated service.
template <class Service>
std::string MethodName(std::string_view method) {
  return std::string("/").append(Service::service_full_name()).append("/").append(method);
}

// Registers a unary method whose handler `fn(call, in, out)` returns a status.
template <class Req, class Resp, class F>
void Unary(server::GrpcServer& grpc, std::string method, F fn) {
  grpc.RegisterUnary<Req, Resp>(
      method, [fn = std::move(fn), method](const server::GrpcCall& call, const Req& in, Resp& out) {
        try {
          return fn(call, in, out);
        } catch (const std::exception& e) {
          core::Log.Error({{"method", method}, {"error", e.what()}}, "gRPC 调用失败");
        } catch (...) {
          core::Log.Error({{"method", method}}, "gRPC 调用失败");
        }
        out.Clear();
        return InternalError();
      });
}

}  // namespace rpc
