/*
 * Packs small tar archives with brotli, zlib or framed Snappy and checks that extraction restores
 * the files or fails with the expected message. TarOfFiles builds the inner archive, BrotliOf,
 * ZlibOf and SnappyFramed wrap it, and the extraction tests write the result to disk and pass its
 * path to AutoExtract. Other tests go below that level: they drain NewDecompressReader by hand, or
 * call DetectCompression on a name and leading bytes. Paths are relative, so the fixture's Write,
 * the extractor and the direct file calls must share one working directory.
 */
#include "utils/decompress.h"

#include <archive.h>
#include <archive_entry.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "utils/archive.h"
#include "utils/temp_dir.h"

using namespace utils;

namespace {

// A tar (pax) of regular files.
std::string TarOfFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // The memory writer cannot grow its buffer, so room is reserved up front: 64 KiB for the archive
  // as a whole plus, per file, its content and 2 KiB for header and padding. Files of 13 and
  // 204800 bytes reserve 65536 + 2061 + 206848 = 274445 bytes.
  size_t cap = 1 << 16;
  for (const auto& f : files) cap += f.second.size() + 2048;
  std::vector<char> buf(cap);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header carries the size ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and settles `used`, so it has to come before the
  // string is cut from buf.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string BrotliOf(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  // Goes in as the capacity of `out` and comes back as the packed length, which the resize then
  // applies.
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string ZlibOf(const std::string& in) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
  out.resize(n);
  return out;
}

// Writes one type byte, the body length in three bytes, low byte first, then the body. The
// header's own four bytes are not counted: a body of 65540 bytes (0x010004) gives 04 00 01. Three
// bytes hold at most 16777215.
void PutChunk(std::string& out, unsigned char type, std::string_view body) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.push_back(static_cast<char>((body.size() >> 8) & 0xff));
  out.push_back(static_cast<char>((body.size() >> 16) & 0xff));
  out.append(body);
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  // Low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Snappy's framing format: the identifier, a padding chunk, then 64 KiB blocks, compressed
// except every third one, which is stored (unless `store_some` is false).
std::string SnappyFramed(const std::string& in, bool store_some = true) {
  std::string out;
  PutChunk(out, 0xff, "sNaPpY");
  PutChunk(out, 0xfe, std::string(3, '\0'));
  int i = 0;
  for (size_t at = 0; at < in.size(); at += 65536, ++i) {
    std::string_view block = std::string_view(in).substr(at, 65536);
    // The checksum covers the block before compression and leads the body of both chunk kinds, so
    // it counts towards the chunk length.
    std::string crc = Le32(SnappyMaskedCrc(block));
    if (store_some && i % 3 == 2) {
      PutChunk(out, 0x01, crc + std::string(block));
      continue;
    }
    size_t n = snappy_max_compressed_length(block.size());
    std::string packed(n, '\0');
    snappy_compress(block.data(), block.size(), packed.data(), &n);
    packed.resize(n);
    PutChunk(out, 0x00, crc + packed);
  }
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The 12-letter text shifts by one every 4096 bytes and returns after seven steps, so the data
  // packs well yet differs from place to place. At i = 4096 the letter is 'e' (4096 % 12 = 4) plus
  // 1, giving 'f'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("theme-files-"[i % 12] + (i / 4096) % 7);
  return s;
}

}  // namespace

class DecompressTest : public testutil::TempDirTest {};

TEST(DecompressCrcTest, Crc32cOfTheCheckString) {
  // CRC-32C("123456789") is 0xE3069283; the framing format stores it masked
  uint32_t c = 0xE3069283u;
  // Masking rotates right by 15 bits and adds a constant modulo 2^32: 0xE3069283 turns into
  // 0x2507C60D, then 0xC78AB0E5.
  EXPECT_EQ(SnappyMaskedCrc("123456789"), ((c >> 15) | (c << 17)) + 0xa282ead8u);
}

TEST_F(DecompressTest, TarInEachCompressionIsExtracted) {
  const std::string big = Pattern(200 * 1024);  // several Snappy blocks, stored and compressed
  const std::string tar = TarOfFiles({{"index.html", "<html></html>"}, {"assets/app.js", big}});
  struct Case {
    const char* file;
    std::string data;
  };
  const Case cases[] = {{"theme.tar.br", BrotliOf(tar)}, {"theme.tar.zz", ZlibOf(tar)}, {"theme.tar.sz", SnappyFramed(tar)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.data);
    // A folder per case, so files from an earlier extraction cannot satisfy a later one.
    std::string dest = std::string("out-") + c.file;
    auto err = FileV2.AutoExtract(c.file, dest);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Read(dest + "/index.html"), "<html></html>");
    EXPECT_EQ(Read(dest + "/assets/app.js"), big);
  }
}

// The compression is recognised here but holds no archive, so the error must name the format and
// nothing counts as extracted.
TEST_F(DecompressTest, BareStreamsAreRefused) {
  const std::string text = "only one file, no archive inside\n";
  struct Case {
    const char* file;
    std::string data;
    const char* want;
  };
  const Case cases[] = {{"one.txt.br", BrotliOf(text), "不支持的压缩格式: brotli"},
                        {"one.zz", ZlibOf(text), "不支持的压缩格式: zlib"},
                        {"one.sz", SnappyFramed(text), "不支持的压缩格式: snappy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.data);
    auto err = FileV2.AutoExtract(c.file, "dest");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.want);
  }
  // without its name a brotli stream is not recognised at all
  Write("one.bin", BrotliOf(text));
  auto err = FileV2.AutoExtract("one.bin", "dest");
  ASSERT_FALSE(err.ok());
  // Searching backwards from position 0 makes this a prefix test; the rest of the message is left
  // open.
  EXPECT_EQ(err.message().rfind("识别文件格式失败: ", 0), 0u) << err.message();
}

TEST_F(DecompressTest, SnappyChecksumIsVerified) {
  const std::string tar = TarOfFiles({{"app.js", Pattern(150 * 1024)}});
  std::string framed = SnappyFramed(tar);
  // the first data chunk follows the identifier (10 bytes) and the padding (7): its CRC at 21
  struct Case {
    const char* name;
    size_t at;
  };
  // An offset of 0 means "find the last chunk". The tar spans three blocks, so the first case
  // damages a compressed chunk and the last one a stored chunk, covering both checksum paths.
  const Case cases[] = {{"first chunk", 21}, {"last chunk", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = framed;
    size_t at = c.at;
    if (at == 0) {
      // the last chunk: walk the chunks to find its CRC
      size_t p = 0, last = 0;
      while (p < bad.size()) {
        // The casts keep bytes above 0x7f from being sign-extended where char is signed, which
        // would spoil the length. The walk goes 0, 10, 17 and then from data chunk to data chunk.
        size_t len = static_cast<unsigned char>(bad[p + 1]) | (static_cast<unsigned char>(bad[p + 2]) << 8) |
                     (static_cast<unsigned char>(bad[p + 3]) << 16);
        last = p;
        p += 4 + len;
      }
      at = last + 4;
    }
    // One flipped bit in the stored CRC leaves the data itself intact, so only the checksum
    // comparison can notice.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    Write("bad.tar.sz", bad);
    // Clears what the previous case may have left, or the check for app.js below would prove
    // nothing.
    std::filesystem::remove_all("dest");
    auto err = FileV2.AutoExtract("bad.tar.sz", "dest");
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("snappy: checksum mismatch"), std::string::npos) << err.message();
    // With the last chunk damaged, most of app.js has already decoded correctly, and still no
    // partial file may remain.
    EXPECT_FALSE(std::filesystem::exists("dest/app.js"));
  }
}

TEST_F(DecompressTest, DecompressionBombStopsAtTheLimit) {
  // 16 MiB of zeros pack into a few KiB
  const std::string tar = TarOfFiles({{"zeros.bin", std::string(16 << 20, '\0')}});
  // Lowering the limit on a copy leaves FileV2 as it is for the other tests.
  FileClass small = FileV2;
  small.MaxExtractBytes = 1 << 20;
  // Snappy runs without stored blocks here: of 257 blocks, 85 would be stored, about 5.3 MiB, and
  // the packed file would itself exceed the 1 MiB limit.
  for (const auto& [file, data] : std::vector<std::pair<std::string, std::string>>{
           {"bomb.tar.zz", ZlibOf(tar)}, {"bomb.tar.br", BrotliOf(tar)}, {"bomb.tar.sz", SnappyFramed(tar, false)}}) {
    SCOPED_TRACE(file);
    // The packed size must be below the limit, so that only the unpacked size can trigger the
    // error.
    ASSERT_LT(data.size(), size_t(1) << 20);
    Write(file, data);
    auto err = small.AutoExtract(file, "dest");
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("超过大小上限"), std::string::npos) << err.message();
    EXPECT_FALSE(std::filesystem::exists("dest/zeros.bin"));
  }
}

TEST_F(DecompressTest, ReaderStopsOneByteBeyondItsLimitAndAtTruncation) {
  const std::string data = Pattern(5000);
  struct Case {
    Compression c;
    std::string packed;
  };
  const Case cases[] = {{Compression::kBrotli, BrotliOf(data)}, {Compression::kZlib, ZlibOf(data)},
                        {Compression::kSnappy, SnappyFramed(data)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CompressionName(c.c));
    // Reads until an error or an empty read, which marks the end. Bytes delivered along with an
    // error are kept, so `out` shows all that got through.
    auto drain = [](Reader& r, std::string& out) {
      Error err;
      char buf[700];
      while (true) {
        size_t n = r.Read(buf, sizeof buf, err);
        out.append(buf, n);
        if (!err.ok() || n == 0) return err;
      }
    };
    // Content exactly as long as the limit passes; with one byte less allowed it must fail, and no
    // byte beyond the limit may reach the caller.
    for (int64_t limit : {int64_t(5000), int64_t(4999)}) {
      Write("s", c.packed);
      int fd = ::open("s", O_RDONLY);
      auto r = NewDecompressReader(c.c, fd, limit);
      std::string out;
      Error err = drain(*r, out);
      ::close(fd);
      if (limit == 5000) {
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(out, data);
      } else {
        ASSERT_FALSE(err.ok());
        EXPECT_EQ(err.message(), "解压内容超过大小上限 4999 字节");
        EXPECT_LE(out.size(), 4999u);
      }
    }
    // Three bytes less cut into zlib's four-byte trailing checksum, Snappy's only data chunk and
    // the end of the brotli stream. The limit of 1 MiB is far off, so it cannot be the cause of
    // the error.
    Write("cut", c.packed.substr(0, c.packed.size() - 3));
    int fd = ::open("cut", O_RDONLY);
    auto r = NewDecompressReader(c.c, fd, 1 << 20);
    std::string out;
    Error err = drain(*r, out);
    ::close(fd);
    EXPECT_FALSE(err.ok()) << "a truncated stream reads as complete";
  }
}

TEST(DecompressDetectTest, RecognisesBySignatureOrName) {
  struct Case {
    const char* name;
    std::string head;
    Compression want;
  };
  // The explicit length of 10 keeps the zero bytes inside the Snappy identifier. A zlib header
  // read as a big-endian number must divide by 31: 0x789c = 31 * 996 does, 0x789d does not. 0x78bb
  // = 31 * 997 does too, but its dictionary bit is set. Brotli goes by the name alone, in either
  // letter case.
  const Case cases[] = {
      {"a.tar.sz", std::string("\xff\x06\x00\x00sNaPpY", 10), Compression::kSnappy},
      {"a.bin", std::string("\xff\x06\x00\x00sNaPpY", 10), Compression::kSnappy},
      {"a.bin", std::string("\xff\x06\x00\x00sNaPpZ", 10), Compression::kNone},
      {"a.bin", "\x78\x9c", Compression::kZlib},
      {"a.bin", "\x78\xda", Compression::kZlib},
      {"a.bin", "\x78\x9d", Compression::kNone},  // check value wrong
      {"a.bin", "\x78\xbb", Compression::kNone},  // preset dictionary
      {"a.tar.br", "anything", Compression::kBrotli},
      {"A.TAR.BR", "anything", Compression::kBrotli},
      {"a.tar.bro", "anything", Compression::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectCompression(c.name, c.head), c.want) << c.name << " " << c.head.size();
}
