#pragma once
// What the endpoints know of the request that opened a connection.
#include "model/users.h"
#include "server/engine.h"

namespace ws {

class MetaClass {
 public:
  // The signed-in user the token check stored on the request; the empty user (id 0) when there
  // is none.
  model::Users User(const server::Context& ctx) const;
};

class BaseClass {
 public:
  MetaClass Meta;
};

}  // namespace ws
