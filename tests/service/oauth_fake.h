#pragma once
// A QQ Connect double on a loopback peer: the token and profile endpoints answer what the test
// sets.
#include "service/storage_fake.h"

namespace testfake {

class FakeQQ {
 public:
  Reply token{200, R"({"access_token":"TOKEN-1","expires_in":"7776000","openid":"OPEN-1"})"};
  Reply info{200, R"({"ret":0,"msg":"","nickname":"Alice"})"};
  Reply Handle(const Request& r) {
    if (r.Path == "/oauth2.0/token") return token;
    if (r.Path == "/user/get_user_info") return info;
    return {404, "no route"};
  }
};

}  // namespace testfake
