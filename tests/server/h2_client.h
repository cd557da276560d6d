#pragma once
// HTTP/2 frames written and read by hand, for tests that must put exact (and wrong) bytes on
// the wire. Header blocks are sent as literals; the server's are decoded with nghttp2's HPACK.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/raw_client.h"

namespace testh2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                 kWindowUpdate = 8, kContinuation = 9 };
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

inline void Put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  Put32(out, stream & 0x7fffffff);
  out.append(payload);
  return out;
}

// HPACK integer with an n-bit prefix whose high bits are `first`.
inline void PutInt(std::string& out, uint8_t first, int bits, size_t v) {
  size_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Literal fields without indexing, no Huffman coding.
inline std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [n, v] : fields) {
    out.push_back(0);
    PutInt(out, 0, 7, n.size());
    out.append(n);
    PutInt(out, 0, 7, v.size());
    out.append(v);
  }
  return out;
}

inline std::string Request(uint32_t stream, const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> extra, uint8_t flags) {
  std::vector<std::pair<std::string, std::string>> f{
      {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "a"}};
  for (auto& e : extra) f.push_back(std::move(e));
  return Frame(kHeaders, flags, stream, Block(f));
}

// The client preface and an empty SETTINGS frame.
inline std::string Hello() { return std::string(kPreface) + Frame(kSettings, 0, 0, ""); }

struct Received {
  uint8_t type, flags;
  uint32_t stream;
  std::string payload;
};

// Splits `buf` into whole frames; a partial frame stays in `buf`.
inline std::vector<Received> Take(std::string& buf) {
  std::vector<Received> out;
  size_t at = 0;
  while (buf.size() - at >= 9) {
    auto b = reinterpret_cast<const unsigned char*>(buf.data() + at);
    size_t n = (size_t(b[0]) << 16) | (size_t(b[1]) << 8) | b[2];
    if (buf.size() - at < 9 + n) break;
    uint32_t id = ((uint32_t(b[5]) << 24) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 8) | b[8]) & 0x7fffffff;
    out.push_back({b[3], b[4], id, buf.substr(at + 9, n)});
    at += 9 + n;
  }
  buf.erase(0, at);
  return out;
}

inline uint32_t Get32(std::string_view p, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(p.data() + at);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Reads the server's frames of one connection, decoding its header blocks in order.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) { nghttp2_hd_inflate_new(&inflater_); }
  ~Reader() { nghttp2_hd_inflate_del(inflater_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Frames that arrive within `limit`, until `enough` holds for the list or the peer closes.
  template <class Enough>
  std::vector<Received> Until(Enough enough, std::chrono::milliseconds limit) {
    std::vector<Received> got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!enough(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[16384];
      auto n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      buf_.append(b, static_cast<size_t>(n));
      for (auto& f : Take(buf_)) {
        if (f.type == kHeaders) Decode(f);
        got.push_back(std::move(f));
      }
    }
    return got;
  }

  // The fields of every header block so far, by stream (trailers add to the same map).
  std::map<uint32_t, std::map<std::string, std::string>> fields;
  bool closed = false;

 private:
  void Decode(const Received& f) {
    std::string_view block = f.payload;
    if (f.flags & 0x8) block = block.substr(1, block.size() - 1 - static_cast<unsigned char>(f.payload[0]));
    if (f.flags & 0x20) block.remove_prefix(5);
    auto in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int out_flags = 0;
      auto rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &out_flags, in, left, 1);
      if (rv < 0) return;
      in += rv;
      left -= static_cast<size_t>(rv);
      if (out_flags & NGHTTP2_HD_INFLATE_EMIT)
        fields[f.stream][std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      if (out_flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (rv == 0 && left == 0) return;
    }
  }

  int fd_;
  std::string buf_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

inline bool HasType(const std::vector<Received>& fs, uint8_t type) {
  for (auto& f : fs)
    if (f.type == type) return true;
  return false;
}

}  // namespace testh2
