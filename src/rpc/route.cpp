/*
 * Collects pointers to the static service objects and lets each register its own methods through
 * the common API interface.
 */
#include "rpc/route.h"

#include <vector>

#include "rpc/hello.h"
#include "rpc/version.h"

namespace rpc {

void Route(server::GrpcServer& grpc, bool service_side) {
  std::vector<const API*> list{&client_side::Hello};
  if (service_side) {
    list.push_back(&server_side::Hello);
    list.push_back(&Version);
  }
  for (const API* api : list) api->Route(grpc);
}

}  // namespace rpc
