// The HTTP/1.1 request reader: request lines, fields, framing, chunked bodies, pipelining.
#include "fuzz/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzwire::Send(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
