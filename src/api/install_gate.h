#pragma once
// The installation-state gate.
#include "server/context.h"

namespace api {

// While the installation lock file exists, GET "/" is redirected to the installer and paths
// under "/api/" are refused with code 411; once it is gone, the installer's routes
// ("/dev/install...") are refused instead. Every other request passes. Never blocks: the file
// is looked up at most every 100 ms, so a change made from outside shows within that time.
server::Handler Install();

// The next request looks at the lock file again: for code that has just created or removed it.
void RecheckInstallLock();
// The gate's own refusal once installation is complete (411), then stops the chain.
void RefuseInstalled(server::Context& ctx);

}  // namespace api
