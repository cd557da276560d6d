#pragma once
// The gRPC services of this process, registered on each new gRPC server.
#include "server/grpc.h"

namespace rpc {

// The client-side test service always; with `service_side` also the service-side test service
// and the template-version catalogue.
void Route(server::GrpcServer& grpc, bool service_side);

}  // namespace rpc
