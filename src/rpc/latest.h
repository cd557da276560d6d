#pragma once
// The client side of the version check: one Latest call to the version service of QUEN_URI on
// a connection of its own, with a 10 s deadline. The device controller calls it.
#include "api/control/device.h"

namespace rpc {

[[nodiscard]] utils::Error CallLatest(const control::LatestQuery& q, control::LatestReply& out);

}  // namespace rpc
