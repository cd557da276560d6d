#pragma once
// Sign-in tokens: JSON Web Tokens signed with HMAC-SHA256 over the crypt section's key.
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace core {

namespace types {
// The user's token data; `hash` is Sum32 of the stored password hash.
struct JwtData {
  int64_t Uid = 0;
  std::string Hash;
  std::string Status;
  int64_t SignInTime = 0;
  int64_t Expired = 0;
  static const utils::Record& Describe();
};
}  // namespace types

struct JwtRequest {
  int64_t Expired = 0;
  std::string Issuer;
  std::string Subject;
  std::string Key;
  types::JwtData* Dest = nullptr;  // where Parse also decodes the token data
  // The address of the client that presented the token: its bad tokens are logged at most
  // once a second (ClientFaults). Without one every failure is logged.
  std::string Client;
};

struct JwtResponse {
  std::string No;
  std::string Value;
  types::JwtData Data;
  utils::Error Error;
  int64_t Expired = 0;
};

class JwtClass {
 public:
  explicit JwtClass(JwtRequest r) : request(std::move(r)) {}
  JwtRequest request;
  JwtResponse response;

  JwtResponse Create(const types::JwtData& data);
  JwtResponse Parse(const utils::Value& token);
};

// A token utility whose empty settings are completed from the crypt section.
JwtClass Jwt(JwtRequest request = {});

// Keeps the hash of the crypt section last taken over.
class CryptClass {
 public:
  std::string Hash;
  // Takes the crypt section over at start.
  void Init();
  void Watcher();

 private:
  std::mutex mu_;
};
inline CryptClass CryptInst;

}  // namespace core
