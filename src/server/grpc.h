#pragma once
// Unary gRPC on our own HTTP/2 layer: length-prefixed messages in, one message and the
// grpc-status/grpc-message trailers out. Services register by full method name
// ("/pkg.Svc/Method"); typed registration works with any protoc-generated message type.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/headers.h"

namespace server {

namespace grpc_code {
inline constexpr int kOk = 0, kCancelled = 1, kUnknown = 2, kInvalidArgument = 3,
                     kDeadlineExceeded = 4, kNotFound = 5, kPermissionDenied = 7,
                     kResourceExhausted = 8, kUnimplemented = 12, kInternal = 13,
                     kUnavailable = 14, kUnauthenticated = 16;
}

struct GrpcStatus {
  int code = grpc_code::kOk;
  std::string message;
  bool ok() const { return code == grpc_code::kOk; }
};

struct GrpcCall {
  std::string method;  // "/pkg.Svc/Method"
  Headers metadata;    // request headers (names in lower case)
  std::string peer;    // "ip:port"
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

using GrpcUnary =
    std::function<GrpcStatus(const GrpcCall&, std::string_view request, std::string& response)>;

// What the transport sends back: an empty body with a failed status is a trailers-only reply.
struct GrpcReply {
  GrpcStatus status;
  std::string body;  // framed response message
};

class GrpcServer {
 public:
  static constexpr size_t kDefaultMaxMessage = 4u << 20;
  explicit GrpcServer(size_t max_message_bytes = kDefaultMaxMessage) : max_(max_message_bytes) {}

  void Register(std::string full_method, GrpcUnary handler);
  template <class Req, class Resp>
  void RegisterUnary(std::string full_method,
                     std::function<GrpcStatus(const GrpcCall&, const Req&, Resp&)> fn) {
    Register(std::move(full_method),
             [fn = std::move(fn)](const GrpcCall& call, std::string_view in, std::string& out) {
               Req req;
               if (!req.ParseFromArray(in.data(), static_cast<int>(in.size())))
                 return GrpcStatus{grpc_code::kInternal, "grpc: error unmarshalling request"};
               Resp resp;
               GrpcStatus st = fn(call, req, resp);
               if (st.ok() && !resp.SerializeToString(&out))
                 return GrpcStatus{grpc_code::kInternal, "grpc: error marshalling response"};
               return st;
             });
  }
  bool Has(std::string_view full_method) const;
  size_t max_message_bytes() const { return max_; }

  // Decodes the request body, runs the method and frames its answer. Runs on a worker thread.
  GrpcReply Handle(const GrpcCall& call, std::string_view body) const;

 private:
  size_t max_;
  std::map<std::string, GrpcUnary, std::less<>> methods_;
};

// ---- framing ----
std::string GrpcFrame(std::string_view message);
// Exactly one uncompressed message no larger than `max`; otherwise the status to answer.
GrpcStatus GrpcUnframe(std::string_view body, size_t max, std::string_view& message);
// "5010m", "1S", ...; false when the text is not a valid grpc-timeout.
bool ParseGrpcTimeout(std::string_view text, std::chrono::nanoseconds& out);
// grpc-message encoding: bytes outside printable ASCII and '%' as %XX.
std::string GrpcPercentEncode(std::string_view text);

}  // namespace server
