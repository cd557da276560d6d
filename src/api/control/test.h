#pragma once
// The test routes: /api/test answers success to anyone, /api/test/request echoes a signed-in
// caller's request (method, merged parameters, the first value of each header). Every verb.
#include "api/base.h"

namespace control {

class TestClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  void INDEX(server::Context& ctx) const;
  void request(server::Context& ctx) const;
};
inline const TestClass Test;

}  // namespace control
