/*
 * Answers the two test services, which differ in prefix and message types only. Route() registers
 * a callback for Index; a call runs Index(), which fills the reply through the shared Greet()
 * template.
 */
#include "rpc/hello.h"

#include "client/test/test.grpc.pb.h"
#include "server/test/test.grpc.pb.h"

namespace rpc {

namespace {
// msg: the side's prefix directly followed by the name; code 200.
template <class Resp, class Req>
Resp Greet(const char* prefix, const Req& in) {
  // Resp cannot be deduced from the arguments, so the callers name it.
  Resp out;
  out.set_msg(prefix + in.name());
  out.set_code(200);
  return out;
}
}  // namespace

namespace client_side {
TestClient::Response HelloClass::Index(const TestClient::Request& in) const {
  return Greet<TestClient::Response>("这里是 client ：", in);
}
void HelloClass::Route(server::GrpcServer& grpc) const {
  // The callback keeps `this`, so the object must outlive the server; the static Hello is meant
  // for that.
  Unary<TestClient::Request, TestClient::Response>(
      grpc, MethodName<TestClient::Control>("Index"),
      [this](const server::GrpcCall&, const TestClient::Request& in, TestClient::Response& out) {
        out = Index(in);
        return server::GrpcStatus{};
      });
}
}  // namespace client_side

namespace server_side {
TestServer::Response HelloClass::Index(const TestServer::Request& in) const {
  return Greet<TestServer::Response>("这里是 server ：", in);
}
void HelloClass::Route(server::GrpcServer& grpc) const {
  Unary<TestServer::Request, TestServer::Response>(
      grpc, MethodName<TestServer::Control>("Index"),
      [this](const server::GrpcCall&, const TestServer::Request& in, TestServer::Response& out) {
        out = Index(in);
        return server::GrpcStatus{};
      });
}
}  // namespace server_side

}  // namespace rpc
