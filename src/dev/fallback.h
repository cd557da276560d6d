#pragma once
// The handler of every request no route matches: the JSON 404 of API-looking paths, the pages
// and assets of the public folder, and the refusal of script and server-side file types.
#include <memory>
#include <string>
#include <string_view>

#include "dev/static_files.h"
#include "server/engine.h"

namespace dev {

inline constexpr std::string_view kRefusalBody =
    "<div style='text-align: center;'>我知道你在想什么，休想！</div>";
inline constexpr std::string_view kMissingBody = "<div style='text-align: center;'>404 Not Found</div>";

// Keeps each segment of `path` that is neither empty nor equal to the segment right before it
// and joins them with "/": "/admin/admin/app.js" -> "admin/app.js", "/a//a" -> "a/a".
std::string CleanPath(std::string_view path);
// True when a cleaned path may be looked up at all: no ".." segment, with "\" counted as a
// separator too.
bool Readable(std::string_view cleaned);
// The extension the handler dispatches on: the text after the last "." of the last segment of a
// cleaned path ("" when that segment has none), case kept.
std::string Extension(std::string_view cleaned);
// Paths whose first four characters are "/api" or "/dev" (so /apidoc and /device count too).
bool ApiLike(std::string_view path);
// The JSON 404 of API-looking paths; touches no file, so it can answer anywhere.
void ApiNotFound(server::Context& ctx);

// The fallback handler over the files of `files`.
server::Handler Fallback(std::shared_ptr<StaticFiles> files);

}  // namespace dev
