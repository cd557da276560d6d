#pragma once
// Files: uploads through the current storage driver, random images from the site's folders and
// address lists, the emoji packs, and a picture fetched as a data URL. Uploads never replace a
// stored file and never take script or page types; outbound fetches speak http and https only,
// are bounded (15 s, 10 MiB) and never reach private addresses unless .env QUEN_PROXY_PRIVATE
// allows it; they wait on the event loop, holding no handler thread. The random image's own
// files are read from disk below public/; their resized forms are kept in memory.
#include <cstdint>
#include <string>

#include "api/base.h"

namespace control {

struct SimpleUpload {
  std::string Path;
  std::string Name;
  static const utils::Record& Describe();
};

class FileClass final : public api::API, public api::BaseClass {
 public:
  static constexpr int kFetchSeconds = 15;
  static constexpr size_t kFetchBytes = size_t{10} << 20;
  // compress leaves larger asks and images alone
  static constexpr int kMaxSide = 4096;
  static constexpr int64_t kMaxPixels = 50'000'000;
  // Fetches waiting at once per client address and in the process; past either: 429. Both
  // routes are open to anonymous callers, and each fetch holds a connection to its target and
  // one to its caller for up to kFetchSeconds.
  static constexpr int kMaxFetchesPerAddress = 4;
  static constexpr int kMaxFetches = 64;
  // Resizes running at once: each may take a core for about a second; past it the picture is
  // served unchanged, as for boxes past kMaxSide.
  static constexpr int kMaxResizes = 2;
  // The resized forms of local files kept: a handful of pictures at the sizes a page asks for.
  static constexpr size_t kResizedEntries = 128;
  static constexpr size_t kResizedBytes = size_t{32} << 20;

  api::Routes GenRoute() const override;
  void Upload(server::Context& ctx) const;
  void Rand(server::Context& ctx) const;
  void Emoji(server::Context& ctx) const;
  void ToBase64(server::Context& ctx) const;

  // The image scaled by `mode` to width × height, each first clamped to the image's own side
  // ("fill" covers the box and cuts it, "resize" gives exactly the box, anything else fits
  // inside), encoded by `ext`; the bytes unchanged when they do not decode or a limit is passed.
  // Never larger than the image.
  static std::string compress(std::string_view image, int width, int height, std::string_view ext,
                              std::string_view mode);
};
inline const FileClass File;

}  // namespace control
