#pragma once
// The token check of the im endpoint.
#include "server/engine.h"

namespace ws {

// Takes the token number from the query parameter `token` and reads its sign-in record. A user
// (id above 0) whose status is "normal" is stored under `user`, the rights under `auth`, and the
// request goes on; any other request stops there, answered 200 with an empty body.
server::Handler Auth();

}  // namespace ws
