/*
 * Turns a compressed file descriptor into a stream of plain bytes, for brotli, zlib and framed
 * snappy input. A format is picked from the first bytes or the file name, and a reader for it is
 * then created. The shared base class handles each read: it trims the request to the output limit,
 * lets the format's decoder pull input through a common buffer, then counts what came out. Errors
 * and the end of the stream are remembered there, so a decoder is not entered again after either.
 * Reads may return fewer bytes than asked for; zero means the end or an error.
 */
#include "utils/decompress.h"

#include <brotli/decode.h>
#include <snappy-c.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace utils {

namespace {

// Size of one read from the descriptor, and the step in which skipped snappy chunks are consumed.
constexpr size_t kInChunk = 64 * 1024;

// Snappy framing format: chunk types and limits.
constexpr unsigned char kSnappyIdentifier = 0xff;
constexpr unsigned char kSnappyCompressed = 0x00;
constexpr unsigned char kSnappyUncompressed = 0x01;
constexpr unsigned char kSnappyPadding = 0xfe;
constexpr std::string_view kSnappyMagic{"sNaPpY", 6};
constexpr size_t kSnappyMaxBlock = 65536;  // uncompressed data of one chunk

const std::array<uint32_t, 256>& Crc32cTable() {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step per bit of the index, lowest bit first, so the polynomial constant is in its
      // bit-reversed form. The lookup in Crc32c shifts right for the same reason; the two must
      // stay in step.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Starting from all ones and inverting at the end makes leading zero bytes count. Empty data gives
// 0, and the text "123456789" gives 0xE3069283, a handy check after any change.
uint32_t Crc32c(std::string_view data) {
  const auto& t = Crc32cTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Error TooLarge(int64_t limit) {
  return Error("解压内容超过大小上限 " + std::to_string(limit) + " 字节");
}

// The part every decoder shares: the input descriptor and the output limit. A failure sticks:
// every later Read reports it again.
class DecoderBase : public Reader {
 public:
  // Decoding starts at the descriptor's current position. The decoders do not close fd, so it must
  // stay open for as long as the reader is used.
  DecoderBase(int fd, int64_t limit) : fd_(fd), limit_(limit) {}

  // Writes err only on failure. With a limit of 100 and a 4096-byte buffer, the decoder is offered
  // 101 bytes: a 100-byte stream returns 100, while a 150-byte one fills all 101 and fails,
  // returning 0 even though buf was written to.
  size_t Read(char* buf, size_t n, Error& err) final {
    if (!failed_.ok()) {
      err = failed_;
      return 0;
    }
    if (n == 0 || done_) return 0;
    // one byte beyond the limit shows that the stream is larger than allowed
    int64_t room = limit_ - produced_ + 1;
    if (static_cast<int64_t>(n) > room) n = static_cast<size_t>(room);
    size_t k = 0;
    if (auto e = Decode(buf, n, k); !e.ok()) {
      failed_ = e;
      err = e;
      return 0;
    }
    produced_ += static_cast<int64_t>(k);
    if (produced_ > limit_) {
      failed_ = TooLarge(limit_);
      err = failed_;
      return 0;
    }
    return k;
  }

 protected:
  // Fills up to n bytes; k = 0 only at the end of the stream (then done_ is set).
  virtual Error Decode(char* out, size_t n, size_t& k) = 0;

  // Reads more input when all of it was used; false at the end of the file.
  Error Fill(bool& got) {
    got = false;
    if (in_pos_ < in_.size()) {
      got = true;
      return {};
    }
    in_.resize(kInChunk);
    in_pos_ = 0;
    while (true) {
      ssize_t r = ::read(fd_, in_.data(), in_.size());
      // A signal that interrupts the read is no failure; the read is simply repeated.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        in_.clear();
        return Error(std::string("read: ") + std::strerror(errno));
      }
      in_.resize(static_cast<size_t>(r));
      got = r > 0;
      return {};
    }
  }

  // Exactly n bytes of input (fewer only at the end of the file: `got` tells how many).
  Error Take(size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      bool more = false;
      if (auto e = Fill(more); !e.ok()) return e;
      if (!more) break;
      size_t m = std::min(n - out.size(), in_.size() - in_pos_);
      out.append(in_.data() + in_pos_, m);
      in_pos_ += m;
    }
    return {};
  }

  int fd_;
  int64_t limit_;
  int64_t produced_ = 0;
  bool done_ = false;
  // Once set, Read returns this error without calling Decode, whose state may be unusable after a
  // failure.
  Error failed_;
  std::vector<char> in_;
  size_t in_pos_ = 0;
};

class BrotliReader final : public DecoderBase {
 public:
  BrotliReader(int fd, int64_t limit) : DecoderBase(fd, limit), st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliReader() override { BrotliDecoderDestroyInstance(st_); }

 protected:
  Error Decode(char* out, size_t n, size_t& k) override {
    if (st_ == nullptr) return Error("brotli: out of memory");
    auto* next_out = reinterpret_cast<uint8_t*>(out);
    size_t avail_out = n;
    // Runs until at least one byte is produced, because returning zero bytes without done_ would
    // look like the end of the stream to the caller.
    while (avail_out == n) {
      if (BrotliDecoderIsFinished(st_)) {
        done_ = true;
        break;
      }
      bool more = true;
      // The decoder can hold finished output after its input is used up. That is drained first, so
      // `more` stays true and the end of the file is not mistaken for a truncated stream.
      if (in_pos_ >= in_.size() && !BrotliDecoderHasMoreOutput(st_)) {
        if (auto e = Fill(more); !e.ok()) return e;
      }
      size_t avail_in = in_.size() - in_pos_;
      const auto* next_in = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
      auto rc = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // The decoder lowers avail_in by what it consumed; the rest stays in in_ for the next round.
      in_pos_ = in_.size() - avail_in;
      if (rc == BROTLI_DECODER_RESULT_ERROR)
        return Error(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_)));
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !more) return Error("brotli: unexpected end of stream");
      if (rc == BROTLI_DECODER_RESULT_SUCCESS && avail_out == n) done_ = true;
    }
    k = n - avail_out;
    return {};
  }

 private:
  BrotliDecoderState* st_;
};

class ZlibReader final : public DecoderBase {
 public:
  // inflateInit expects the zlib header and trailer, not raw deflate or gzip. A failed start is
  // kept in ok_ and reported by the first Decode, and the destructor then skips inflateEnd.
  ZlibReader(int fd, int64_t limit) : DecoderBase(fd, limit) { ok_ = inflateInit(&z_) == Z_OK; }
  ~ZlibReader() override {
    if (ok_) inflateEnd(&z_);
  }

 protected:
  Error Decode(char* out, size_t n, size_t& k) override {
    if (!ok_) return Error("zlib: cannot start the decoder");
    z_.next_out = reinterpret_cast<Bytef*>(out);
    // zlib counts in uInt, so a very large request is capped at 1 GiB per call. The capped size is
    // kept in `want`, since comparing with n would misjudge whether output was produced.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt want = z_.avail_out;
    while (z_.avail_out == want && !done_) {
      bool more = true;
      if (in_pos_ >= in_.size()) {
        if (auto e = Fill(more); !e.ok()) return e;
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
      z_.avail_in = static_cast<uInt>(in_.size() - in_pos_);
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_pos_ = in_.size() - z_.avail_in;
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR only means no progress was possible. inflate is called even at the end of
        // the file because it may still owe output from earlier input; only when that yields
        // nothing is the stream cut short.
        if (!more && z_.avail_out == want) return Error("zlib: unexpected end of stream");
      } else {
        return Error(std::string("zlib: ") + (z_.msg ? z_.msg : "corrupt stream"));
      }
    }
    k = want - z_.avail_out;
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Snappy's framing format: a stream identifier, then chunks of at most 64 KiB of data, each
// with the masked CRC-32C of its uncompressed bytes.
class SnappyReader final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 protected:
  Error Decode(char* out, size_t n, size_t& k) override {
    k = 0;
    // A loop, because identifiers, skipped chunks and data chunks of zero length all leave block_
    // empty, and none of them is the end of the stream.
    while (block_pos_ >= block_.size()) {
      bool end = false;
      if (auto e = NextChunk(end); !e.ok()) return e;
      if (end) {
        done_ = true;
        return {};
      }
    }
    k = std::min(n, block_.size() - block_pos_);
    std::memcpy(out, block_.data() + block_pos_, k);
    block_pos_ += k;
    return {};
  }

 private:
  // Reads one chunk: a type byte, a three-byte little-endian length, then the body. Length bytes
  // 0a 01 00 mean 10 + 256 = 266. `end` is set only when the file stops exactly between chunks;
  // one to three header bytes count as truncation.
  Error NextChunk(bool& end) {
    std::string head;
    if (auto e = Take(4, head); !e.ok()) return e;
    if (head.empty()) {
      if (!seen_identifier_) return Error("snappy: empty stream");
      end = true;
      return {};
    }
    if (head.size() < 4) return Error("snappy: unexpected end of stream");
    auto type = static_cast<unsigned char>(head[0]);
    size_t len = static_cast<unsigned char>(head[1]) | (static_cast<unsigned char>(head[2]) << 8) |
                 (static_cast<size_t>(static_cast<unsigned char>(head[3])) << 16);
    if (!seen_identifier_ && type != kSnappyIdentifier) return Error("snappy: missing stream identifier");
    // Clearing first means a chunk without data leaves nothing behind for Decode to hand out
    // twice.
    block_.clear();
    block_pos_ = 0;
    // Accepted again later in the stream, so concatenated framed streams decode as one. A
    // shortened body fails the comparison with the magic.
    if (type == kSnappyIdentifier) {
      std::string body;
      if (auto e = Take(len, body); !e.ok()) return e;
      if (body != kSnappyMagic) return Error("snappy: bad stream identifier");
      seen_identifier_ = true;
      return {};
    }
    if (type == kSnappyCompressed || type == kSnappyUncompressed) {
      // The length includes the four checksum bytes. Checking it before Take bounds how much a
      // data chunk can make the reader buffer.
      if (len < 4 || len > 4 + snappy_max_compressed_length(kSnappyMaxBlock))
        return Error("snappy: bad chunk length");
      std::string body;
      if (auto e = Take(len, body); !e.ok()) return e;
      if (body.size() < len) return Error("snappy: unexpected end of stream");
      uint32_t want = static_cast<unsigned char>(body[0]) | (static_cast<unsigned char>(body[1]) << 8) |
                      (static_cast<unsigned char>(body[2]) << 16) |
                      (static_cast<uint32_t>(static_cast<unsigned char>(body[3])) << 24);
      std::string_view data = std::string_view(body).substr(4);
      if (type == kSnappyUncompressed) {
        if (data.size() > kSnappyMaxBlock) return Error("snappy: chunk too large");
        block_.assign(data.begin(), data.end());
      } else {
        size_t size = 0;
        // The size claimed inside the chunk is checked before block_ grows to it, so corrupt data
        // cannot demand a huge allocation.
        if (snappy_uncompressed_length(data.data(), data.size(), &size) != SNAPPY_OK || size > kSnappyMaxBlock)
          return Error("snappy: corrupt chunk");
        block_.resize(size);
        if (snappy_uncompress(data.data(), data.size(), block_.data(), &size) != SNAPPY_OK)
          return Error("snappy: corrupt chunk");
        block_.resize(size);
      }
      if (SnappyMaskedCrc(std::string_view(block_.data(), block_.size())) != want)
        return Error("snappy: checksum mismatch");
      return {};
    }
    // These types may not be skipped, so the stream fails; 0x80 to 0xfe fall through and are
    // discarded.
    if (type >= 0x02 && type <= 0x7f) return Error("snappy: unknown chunk type");
    // padding and the reserved skippable chunks
    (void)kSnappyPadding;
    std::string skip;
    // Discards in steps to keep memory small: a length of 150000 goes as 65536, 65536 and 18928.
    while (len > 0) {
      size_t step = std::min<size_t>(len, kInChunk);
      if (auto e = Take(step, skip); !e.ok()) return e;
      if (skip.size() < step) return Error("snappy: unexpected end of stream");
      len -= step;
    }
    return {};
  }

  std::vector<char> block_;
  size_t block_pos_ = 0;
  bool seen_identifier_ = false;
};

// Only s is lowered, and only for ASCII letters, so suffix must be given in lower case.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Rotates the checksum right by 15 bits and adds a constant, wrapping at 32 bits. Empty data has
// checksum 0 and so yields 0xa282ead8.
uint32_t SnappyMaskedCrc(std::string_view data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Content is tested before the name, and brotli comes last by name alone because it has no
// signature. For the zlib header 78 9c, the low nibble is 8, the high one 7, and 0x789c = 30876 =
// 31 × 996, so it matches. A head that is too short just skips the test.
Compression DetectCompression(std::string_view name, std::string_view head) {
  if (head.size() >= 10 && static_cast<unsigned char>(head[0]) == kSnappyIdentifier && head[1] == 6 &&
      head[2] == 0 && head[3] == 0 && head.substr(4, 6) == kSnappyMagic)
    return Compression::kSnappy;
  if (head.size() >= 2) {
    auto cmf = static_cast<unsigned char>(head[0]);
    auto flg = static_cast<unsigned char>(head[1]);
    // deflate with a window of at most 32 KiB, a valid check value and no preset dictionary
    if ((cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0)
      return Compression::kZlib;
  }
  if (EndsWithNoCase(name, ".br")) return Compression::kBrotli;
  return Compression::kNone;
}

const char* CompressionName(Compression c) {
  switch (c) {
    case Compression::kBrotli: return "brotli";
    case Compression::kZlib: return "zlib";
    case Compression::kSnappy: return "snappy";
    case Compression::kNone: break;
  }
  return "";
}

// Returns null for kNone, so callers must handle uncompressed input themselves.
std::unique_ptr<Reader> NewDecompressReader(Compression c, int fd, int64_t limit) {
  switch (c) {
    case Compression::kBrotli: return std::make_unique<BrotliReader>(fd, limit);
    case Compression::kZlib: return std::make_unique<ZlibReader>(fd, limit);
    case Compression::kSnappy: return std::make_unique<SnappyReader>(fd, limit);
    case Compression::kNone: break;
  }
  return nullptr;
}

}  // namespace utils
