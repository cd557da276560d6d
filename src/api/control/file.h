#pragma once
// Files: uploads through the current storage driver, random images from the site's folders and
// address lists, the emoji packs, and a picture fetched as a data URL. Uploads never replace a
// stored file and never take script or page types; outbound fetches speak http and https only,
// are bounded (15 s, 10 MiB) and never reach private addresses unless .env QUEN_PROXY_PRIVATE
// allows it; the random image's own files are read from disk below public/.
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

  api::Routes GenRoute() const override;
  void Upload(server::Context& ctx) const;
  void Rand(server::Context& ctx) const;
  void Emoji(server::Context& ctx) const;
  void ToBase64(server::Context& ctx) const;

  // The image scaled to width × height by `mode` ("fill", "resize", anything else fits inside)
  // and encoded by `ext`; the bytes unchanged when they do not decode or a limit is passed.
  static std::string compress(std::string_view image, int width, int height, std::string_view ext,
                              std::string_view mode);
};
inline const FileClass File;

}  // namespace control
