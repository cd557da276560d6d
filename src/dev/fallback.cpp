/*
 * Answers requests with static files: pages, assets and uploads, plus a JSON body for API paths
 * that reach it. Fallback wraps Serve, which sorts the request by path and extension and hands it
 * to IndexPage or Asset; both finish in Send, which opens the file and adds the upload headers.
 * CleanPath must run before Extension and Readable, which work on its result. An exception on the
 * way is turned by Failed into a JSON error. Outcomes are told by the body, since these answers
 * use HTTP status 200.
 */
#include "dev/fallback.h"

#include <array>
#include <exception>

#include "utils/log_hook.h"
#include "utils/mime.h"
#include "utils/text.h"

namespace dev {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

// Types a browser would run as a page of the site's own origin.
bool Active(std::string_view type) {
  // Expects the bare type, so it has to be called before the charset is appended. An empty type
  // counts as active because a browser may then guess one.
  return type.empty() || type == "text/html" || type == "image/svg+xml" || type == "application/xml" ||
         type == "application/javascript";
}

// User uploads live in public/storage: judged by the file reached, so that "/./storage/x",
// "/%2e/storage/x" or a link into the folder get the rule too.
bool Uploaded(std::string_view reached) { return reached == "storage" || reached.starts_with("storage/"); }

// Answers the file at `cleaned` with status 200, or the missing-file body. Content-Type is set.
void Send(StaticFiles& files, server::Context& ctx, const std::string& cleaned, bool download) {
  StaticFile f;
  // A path refused by Readable is never opened and gets the same answer as a file that does not
  // exist.
  if (Readable(cleaned)) f = files.Open(cleaned);
  if (!f.found()) return ctx.Data(200, "", std::string(kMissingBody));
  // A file whose place cannot be told is treated as an upload: the rule only withholds.
  if (f.reached.empty() || Uploaded(f.reached)) {
    // nosniff stops the browser from guessing another type, and the attachment header makes it
    // save the file instead of running it as a page.
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    if (download) ctx.SetHeader("Content-Disposition", "attachment");
  }
  if (f.stream) return ctx.File(200, std::move(f.stream));
  ctx.Data(200, "", *f.data);
}

void IndexPage(StaticFiles& files, server::Context& ctx) {
  std::string_view raw = ctx.Path();
  bool named = false;
  for (size_t pos = 0; pos <= raw.size() && !named;) {
    auto slash = raw.find('/', pos);
    auto seg = raw.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Compares whole segments: "/docs" becomes "docs/index.html", while "/docs/index.html" is left
    // alone and "/my-index.html.d" does not count as named.
    named = seg == "index.html" || seg == "index.htm";
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string target(raw);
  if (!named) target.append("/index.html");
  ctx.SetHeader("Content-Type", kHtml);
  Send(files, ctx, CleanPath(target), true);
}

void Asset(StaticFiles& files, server::Context& ctx, const std::string& cleaned) {
  std::string_view raw = ctx.Path();
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole text is taken.
  // "/img/Logo.PNG" yields "png" for the type lookup.
  auto last = raw.substr(raw.rfind('/') + 1);
  auto ext = utils::ToLower(last.substr(last.rfind('.') + 1));
  std::string type = utils::Mime.Type(utils::Value(ext));
  ctx.SetHeader("Content-Type", type + "; charset=utf-8");
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  Send(files, ctx, cleaned, Active(type));
}

void Serve(StaticFiles& files, server::Context& ctx) {
  // API paths are sorted out first; otherwise an unknown endpoint without an extension would be
  // answered with an HTML page. The banned extensions are tested before anything is opened.
  if (ApiLike(ctx.Path())) return ApiNotFound(ctx);
  std::string cleaned = CleanPath(ctx.Path());
  std::string ext = Extension(cleaned);
  if (ext.empty() || ext == "htm" || ext == "html") return IndexPage(files, ctx);
  if (utils::Banned(ext)) return ctx.Data(200, kHtml, std::string(kRefusalBody));
  Asset(files, ctx, cleaned);
}

void Failed(server::Context& ctx, std::string_view error) {
  utils::LogError("fallback failed", utils::Map{{"path", ctx.Path()}, {"error", error}});
  auto& r = ctx.response();
  // The failure may come after an answer was partly prepared. A file or attachment header left
  // behind would spoil the JSON error.
  r.file.reset();
  r.headers.Del("Content-Disposition");
  r.headers.Del("X-Content-Type-Options");
  ctx.JSON(200, utils::Value(utils::Map{{"code", 500}, {"data", nullptr}, {"msg", "服务器内部错误！"}}));
}

}  // namespace

// Drops empty segments and a segment equal to the one just before it: "/a//b/b/c" gives "a/b/c".
// An empty segment resets the comparison, so "/b//b" gives "b/b". Segments of ".." are kept, which
// is why Readable has to judge the result.
std::string CleanPath(std::string_view path) {
  std::string out;
  std::string_view prev;
  for (size_t pos = 0; pos <= path.size();) {
    auto slash = path.find('/', pos);
    auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!seg.empty() && seg != prev) {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    prev = seg;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool Readable(std::string_view cleaned) {
  for (size_t pos = 0; pos <= cleaned.size();) {
    // Splits at backslashes too, so "a\..\b" is refused like "a/../b". Only a segment that is
    // exactly ".." counts; "a..b" passes.
    auto sep = cleaned.find_first_of("/\\", pos);
    auto seg = cleaned.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (seg == "..") return false;
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return true;
}

std::string Extension(std::string_view cleaned) {
  // Looks at the last segment only: "v1.2/readme" has no extension, "x.tar.gz" gives "gz" and
  // "name." gives an empty one. Letter case is kept.
  auto last = cleaned.substr(cleaned.rfind('/') + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

bool ApiLike(std::string_view path) { return path.starts_with("/api") || path.starts_with("/dev"); }

void ApiNotFound(server::Context& ctx) {
  // The body is the same for each request, so it is encoded once and reused.
  static const std::string body =
      utils::Json.Encode(utils::Value(utils::Map{{"code", 404}, {"data", nullptr}, {"msg", "接口不存在！"}}));
  ctx.Data(200, kJson, body);
}

// The handler shares ownership of `files`, which must not be null because it is dereferenced on
// each request.
server::Handler Fallback(std::shared_ptr<StaticFiles> files) {
  return [files = std::move(files)](server::Context& ctx) {
    try {
      Serve(*files, ctx);
    } catch (const std::exception& e) {
      Failed(ctx, e.what());
    } catch (...) {
      Failed(ctx, "unknown failure");
    }
  };
}

}  // namespace dev
