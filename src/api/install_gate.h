#pragma once
// The installation-state gate.
#include "server/context.h"

namespace api {

// While the installation lock file exists, GET "/" is redirected to the installer and paths
// under "/api/" are refused with code 411; once it is gone, the installer's routes
// ("/dev/install...") are refused instead. Every other request passes.
server::Handler Install();

}  // namespace api
