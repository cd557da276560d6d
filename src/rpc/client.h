#pragma once
// The client side: a connection to the central version service named by QUEN_URI in .env (or
// the address the build sets). Each caller takes a new connection for its calls and drops it
// when done; none is kept or shared between callers.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace grpc {
class Channel;
}

namespace rpc {

// How an address is reached: TLS for "https://" in any letter case, else plaintext; the rest of
// the address is the target (host and port) as written.
struct ConnTarget {
  bool tls = false;
  std::string target;
};
ConnTarget TargetOf(std::string_view uri);

class GrpcClientClass {
 public:
  // A connection to the configured address. Creating it does not reach the peer; the first call
  // does. An error when no address is configured, so a caller fails at once instead of waiting.
  [[nodiscard]] std::pair<std::shared_ptr<grpc::Channel>, utils::Error> Conn() const;
  // The same for a given address.
  [[nodiscard]] std::pair<std::shared_ptr<grpc::Channel>, utils::Error> ConnTo(std::string_view uri) const;
};
inline constexpr GrpcClientClass GrpcClient{};

// Largest message sent or received on such a connection.
inline constexpr int kMaxMessageBytes = 104857600;

}  // namespace rpc
