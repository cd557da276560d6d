#pragma once
// The two test services: "/TestClient.Control/Index" on every process and
// "/TestServer.Control/Index" on the service side. Each answers 200 and a greeting with the name.
#include "client/test/test.pb.h"
#include "rpc/api.h"
#include "server/test/test.pb.h"

namespace rpc {

namespace client_side {
class HelloClass final : public API {
 public:
  void Route(server::GrpcServer& grpc) const override;
  TestClient::Response Index(const TestClient::Request& in) const;
};
inline const HelloClass Hello;
}  // namespace client_side

namespace server_side {
class HelloClass final : public API {
 public:
  void Route(server::GrpcServer& grpc) const override;
  TestServer::Response Index(const TestServer::Request& in) const;
};
inline const HelloClass Hello;
}  // namespace server_side

}  // namespace rpc
