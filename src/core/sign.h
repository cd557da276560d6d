#pragma once
// The request signature check: timestamp, parameter digest, transport key and payload headers.
// Each check keeps its state to itself; the shared instance holds nothing of any request.
#include <string>

#include "core/request.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace core {

struct SignHeaders {
  std::string XKhronos;
  std::string XSsStub;
  std::string XHelios;
  std::string XMedusa;
  static SignHeaders From(const Request& ctx);
};

struct SignResult {
  std::string Key;
  std::string Iv;
  utils::Error Error;
};

class SignClass {
 public:
  bool Confuse = false;
  std::string Key;
  std::string Iv;

  // A checker for one check.
  SignClass IsConfuse(bool confuse) const {
    SignClass s;
    s.Confuse = confuse;
    return s;
  }
  // Runs the four checks in order; the first failure is returned with empty key and IV.
  SignResult Check(const utils::Map& params, const SignHeaders& headers) const;

  utils::Error CheckXSsStub(const utils::Map& params, const SignHeaders& headers) const;
  utils::Error CheckXKhronos(const SignHeaders& headers) const;
  utils::Error CheckXHelios(const SignHeaders& headers, std::string& key, std::string& iv) const;
  utils::Error CheckXMedusa(const SignHeaders& headers) const;
};
inline const SignClass Sign;

}  // namespace core
