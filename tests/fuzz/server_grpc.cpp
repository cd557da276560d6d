// gRPC message framing, the grpc-timeout field and the grpc-message encoding.
#include <chrono>
#include <string_view>

#include "server/grpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::chrono::nanoseconds t{};
  if (server::ParseGrpcTimeout(in.substr(0, 12), t) && t.count() < 0) __builtin_trap();
  std::string_view message;
  auto st = server::GrpcUnframe(in, 1024, message);
  // Success means one whole message: the five prefix bytes (a flag and a four-byte length) plus
  // the payload fill the input exactly, so 12 input bytes must give 7 message bytes.
  if (st.ok() && (message.size() > 1024 || message.size() + 5 != in.size())) __builtin_trap();
  auto enc = server::GrpcPercentEncode(in);
  for (unsigned char c : enc)
    if (c < 0x20 || c > 0x7e) __builtin_trap();
  return 0;
}
