#include "rpc/route.h"

namespace rpc {

void Route(server::GrpcServer& grpc, bool service_side) {
  // The services register here as they are built.
  (void)grpc;
  (void)service_side;
}

}  // namespace rpc
