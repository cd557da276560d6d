#pragma once
// The gRPC services of this process.
#include "server/grpc.h"

namespace rpc {

// `service_side`: the process also serves the service-side methods.
void Route(server::GrpcServer& grpc, bool service_side);

}  // namespace rpc
