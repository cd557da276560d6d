#pragma once
// Compressed streams that libarchive does not read itself: brotli, zlib and Snappy's framing
// format. The archive extraction puts one of these readers in front of libarchive when none of
// libarchive's own formats matched.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/file.h"

namespace utils {

enum class Compression { kNone, kBrotli, kZlib, kSnappy };

// Recognises a stream from the archive's name and its first bytes: brotli by the name's ".br"
// ending only (its streams have no signature), zlib by its two-byte header, Snappy by the stream
// identifier chunk its framing format begins with.
Compression DetectCompression(std::string_view name, std::string_view head);
// "brotli", "zlib", "snappy"; "" for kNone.
const char* CompressionName(Compression c);

// Decodes the stream read from `fd` (not owned, read from its current offset). Produces at
// most `limit` bytes: one more is an error, so a small archive cannot expand without bound.
// A corrupt stream, a Snappy chunk whose CRC-32C does not match, or a stream that ends early is
// an error of Read.
std::unique_ptr<Reader> NewDecompressReader(Compression c, int fd, int64_t limit);

// CRC-32C (Castagnoli) as Snappy's framing format masks it.
uint32_t SnappyMaskedCrc(std::string_view data);

}  // namespace utils
