// HTTP/2 after the client preface (frames, header blocks, flow control, gRPC over it), and the
// h2c upgrade: the first line of the input is the HTTP2-Settings value, the rest follows the
// upgrade request as HTTP/2 bytes.
#include "fuzz/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && (in[0] & 1)) {
    in.remove_prefix(1);
    auto nl = in.find('\n');
    std::string settings(in.substr(0, nl));
    for (auto& c : settings)
      if (c == '\r') c = 'A';
    std::string rest(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
    fuzzwire::Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                   "HTTP2-Settings: " + settings + "\r\n\r\n" + std::string(testh2::kPreface) + rest);
    return 0;
  }
  if (!in.empty()) in.remove_prefix(1);
  fuzzwire::Send(std::string(testh2::kPreface) + std::string(in));
  return 0;
}
