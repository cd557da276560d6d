/*
 * Checks how requests that match no route are answered from a site's public folder. The path
 * helpers are tested on their own first. The fixture then fills a temporary folder, installs the
 * fallback as an engine's no-route handler and sends GET requests through that engine, so
 * decoding, path checks, file lookup and headers are tested together. Expected bodies differ from
 * file to file, which shows exactly which file was reached.
 */
#include <stdexcept>

#include "dev/fallback.h"
#include "utils/mime.h"
#include "dev/fixture.h"
#include "utils/log_hook.h"

namespace {

// Cleaning drops empty parts and repeats of the leading part: /a/a/a/b becomes a/b. In /a//a the
// empty part stands between the two names, so both stay. A ".." part is kept here and is left for
// Readable to refuse.
TEST(FallbackPath, Cleaning) {
  struct Case {
    const char* in;
    const char* clean;
    const char* ext;
  } cases[] = {
      {"/", "", ""},
      {"/admin/admin/app.js", "admin/app.js", "js"},
      {"/a//a", "a/a", ""},
      {"/a/a/a/b", "a/b", ""},
      {"//x///y.tar.GZ", "x/y.tar.GZ", "GZ"},
      {"/v1.2/", "v1.2", "2"},
      {"/../etc/passwd", "../etc/passwd", ""},
      {"/.hidden", ".hidden", "hidden"},
  };
  // The extension is taken from the cleaned path, as the text after the last dot in its original
  // case, so v1.2 gives 2 and .hidden gives hidden.
  for (auto& c : cases) {
    EXPECT_EQ(dev::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dev::Extension(dev::CleanPath(c.in)), c.ext) << c.in;
  }
  // Only a part that is exactly ".." is refused, with slash and backslash both counting as
  // separators. Names that merely contain dots, such as "..b" or "...", stay readable.
  for (auto p : {"a/b", "a/..b/c", "...", "a/b..", ""}) EXPECT_TRUE(dev::Readable(p)) << p;
  for (auto p : {"..", "../a", "a/../b", "a/..", "..\\a", "a\\..\\b", "a/x\\.."}) EXPECT_FALSE(dev::Readable(p)) << p;
}

TEST(FallbackPath, ApiLookingPathsAndBannedTypes) {
  // This is a plain, case-sensitive prefix test on the start of the path, so /apidoc and /device
  // count as API paths while /Api/x and /admin/api do not.
  for (auto p : {"/api", "/api/x", "/apidoc", "/dev", "/device", "/devtools/x"}) EXPECT_TRUE(dev::ApiLike(p)) << p;
  for (auto p : {"/", "/ap", "/Api/x", "/admin/api", "/x/dev"}) EXPECT_FALSE(dev::ApiLike(p)) << p;
  // Case is ignored, but the whole extension must match: Php7 is banned, phpx and sqlite4 are not.
  for (auto e : {"php", "PHP", "Php7", "sql", "SQL", "htaccess", "hta", "ps1", "jar", "so", "a"})
    EXPECT_TRUE(utils::Banned(e)) << e;
  for (auto e : {"", "js", "png", "html", "phpx", "sqlite4", "ini.bak.x"}) EXPECT_FALSE(utils::Banned(e)) << e;
}

class Fallback : public devtest::SiteRoot {
 protected:
  std::shared_ptr<dev::StaticFiles> files;
  server::Engine engine;

  void SetUp() override {
    // Must run first, because it creates the folders that root and pub name.
    SiteRoot::SetUp();
    // Sits outside the public folder under the same name as the home page, so a lookup that starts
    // one level too high shows up as a different body.
    Write(root / "index.html", "ROOT PAGE");
    Write(pub / "index.html", "HOME");
    Write(pub / "about.html", "ABOUT");
    Write(pub / "admin/index.html", "ADMIN");
    Write(pub / "admin/index.htm", "ADMIN HTM");
    Write(pub / "admin/app.js", "APP");
    Write(pub / "logo.PNG", "PNGDATA");
    Write(pub / "font.woff2", "FONT");
    Write(pub / "config.php", "<?php secret");
    Write(pub / "config.PHP", "<?php secret");
    Write(pub / "dump.SQL", "SECRET ROWS");
    // On Linux the backslash is an ordinary character, so this is one file inside pub with an odd
    // name. The request for it finds a real file and must still be answered as missing.
    Write(pub / "..\\secret.txt", "NOT THE SECRET");
    Write(pub / "storage/x.svg", "<svg/>");
    Write(pub / "storage/a.png", "PNG");
    Write(pub / "storage/x.bin", "BIN");
    Write(pub / "storage/index.html", "<script>upload</script>");
    // The link lies inside the public folder but its target does not, so checking the request path
    // alone would let it through.
    devtest::fs::create_symlink(root / "secret.txt", pub / "out.txt");
    files = std::make_shared<dev::StaticFiles>(pub.string());
    engine.NoRoute(dev::Fallback(files));
  }

  struct Reply {
    int status;
    std::string body;
    server::Headers headers;
    bool streamed;
  };
  // Sends one GET through the engine. A large file comes back as an open descriptor instead of a
  // body, so it is read here, while the context that holds it is still alive, and callers can
  // compare bodies either way.
  Reply Get(std::string_view target) {
    server::Request req;
    req.method = "GET";
    EXPECT_TRUE(req.SetTarget(target)) << target;
    server::Context ctx(std::move(req));
    engine.Serve(ctx);
    auto& r = ctx.response();
    Reply out{r.status, r.body, r.headers, r.file != nullptr};
    if (r.file) out.body = ReadFd(r.file->fd(), r.file->size());
    return out;
  }
};

const std::string kApi404 = R"({"code":404,"data":null,"msg":"接口不存在！"})";
const std::string kMissing(dev::kMissingBody), kRefused(dev::kRefusalBody);
constexpr const char* kHtml = "text/html; charset=utf-8";

// Paths with no extension or with html are looked up as a folder's index.html, while others are
// read as files. The type follows the requested extension even when the file is missing, and the
// open CORS header goes with assets, not with pages, refusals or API replies.
TEST_F(Fallback, PathsAnswerAsTheSiteExpects) {
  struct Case {
    const char* target;
    std::string body;
    const char* type;
    const char* cors;  // Access-Control-Allow-Origin, "" when absent
  } cases[] = {
      {"/", "HOME", kHtml, ""},
      {"/admin", "ADMIN", kHtml, ""},
      {"/admin/", "ADMIN", kHtml, ""},
      {"/admin/admin/index.html", "ADMIN", kHtml, ""},
      {"/admin/index.htm", "ADMIN HTM", kHtml, ""},
      {"/admin/admin/app.js?v=3", "APP", "application/javascript; charset=utf-8", "*"},
      {"/about.html", kMissing, kHtml, ""},  // looked up as about.html/index.html
      {"/config.php", kRefused, kHtml, ""},
      {"/config.PHP", kRefused, kHtml, ""},
      {"/dump.SQL", kRefused, kHtml, ""},
      {"/logo.PNG", "PNGDATA", "image/png; charset=utf-8", "*"},
      {"/font.woff2", "FONT", "; charset=utf-8", "*"},
      {"/missing.js", kMissing, "application/javascript; charset=utf-8", "*"},
      {"/nothing", kMissing, kHtml, ""},
      {"/apidoc", kApi404, "application/json; charset=utf-8", ""},
      {"/api/article/find", kApi404, "application/json; charset=utf-8", ""},
      {"/device", kApi404, "application/json; charset=utf-8", ""},
      {"/devtools/x", kApi404, "application/json; charset=utf-8", ""},
      {"/%61pi/x", kApi404, "application/json; charset=utf-8", ""},
      // climbing out of the folder, raw, encoded, with backslashes, through a link
      {"/../secret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/..", kMissing, kHtml, ""},
      {"/../", kMissing, kHtml, ""},
      {"/%2e%2e/secret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/%2E%2E%2Fsecret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/..%2fsecret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/admin/..%2F..%2Fsecret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/..%5csecret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/admin/..\\..\\secret.txt", kMissing, "text/plain; charset=utf-8", "*"},
      {"/%2e%2e/config/toml/app.toml", kMissing, "; charset=utf-8", "*"},
      {"/out.txt", kMissing, "text/plain; charset=utf-8", "*"},
  };
  for (auto& c : cases) {
    auto r = Get(c.target);
    // Missing and refused paths also answer 200, so only the body tells the outcome.
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.cors) << c.target;
    EXPECT_FALSE(r.headers.Has("X-Content-Type-Options")) << c.target;
  }
}

TEST_F(Fallback, UploadsAreNeverRunAsPagesOfTheSite) {
  struct Case {
    const char* target;
    std::string body;
    // True where the reply must be downloaded rather than shown. The png stays inline; svg, html
    // and files of unknown type do not.
    bool attachment;
  } cases[] = {
      {"/storage/a.png", "PNG", false},
      {"/storage/x.svg", "<svg/>", true},
      {"/storage/x.bin", "BIN", true},  // no known type: the browser would guess
      {"/storage/index.html", "<script>upload</script>", true},
      {"/storage/storage/x.svg", "<svg/>", true},
      // the file reached decides, not the spelling of the path
      {"/./storage/x.svg", "<svg/>", true},
      {"/%2e/storage/x.svg", "<svg/>", true},
      {"/%2E/storage/x.svg", "<svg/>", true},
      {"/storage/./x.svg", "<svg/>", true},
      {"/./storage/a.png", "PNG", false},
      {"/linked.svg", "<svg/>", true},
  };
  // The target is relative to the link's own folder, so it leads to storage/x.svg although the
  // request never mentions storage.
  devtest::fs::create_symlink("storage/x.svg", pub / "linked.svg");  // a link inside the folder
  for (auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.body, c.body) << c.target;
    // Sent for the inline png as well, so that a browser does not reinterpret its content.
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.attachment ? "attachment" : "") << c.target;
  }
  auto gone = Get("/storage/gone.svg");
  EXPECT_EQ(gone.body, kMissing);
  EXPECT_FALSE(gone.headers.Has("Content-Disposition"));
}

TEST_F(Fallback, LargeFilesAreHandedOverOpen) {
  std::string big(1u << 20, 'z');
  // One odd byte makes a body put together from the wrong offsets differ from the original.
  big[12345] = 'q';
  Write(pub / "assets/big.mp4", big);
  auto r = Get("/assets/big.mp4");
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(r.body, big);
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4; charset=utf-8");
  // A small file is copied into the response body instead of being handed over open.
  EXPECT_FALSE(Get("/admin/app.js").streamed);
}

// A failure inside the handler is the handler's own JSON reply, not an engine error.
class Throwing : public dev::StaticFiles {
 public:
  using StaticFiles::StaticFiles;
  // Stands in for a disk error at the moment the handler opens the file.
  dev::StaticFile Open(std::string_view) override { throw std::runtime_error("disk on fire"); }
};

TEST_F(Fallback, AFailureAnswersCode500) {
  // Swallows the log entry this test provokes on purpose; the hook is removed again at the end.
  utils::SetLogHook([](auto, auto, auto&) {});
  server::Engine e;
  e.NoRoute(dev::Fallback(std::make_shared<Throwing>(pub.string())));
  // The storage path reaches Open and gets the 500 reply. The API path is answered before any file
  // is opened, so it keeps its usual 404 body although every open would throw.
  for (auto [target, body] : {std::pair{"/storage/x.svg", R"({"code":500,"data":null,"msg":"服务器内部错误！"})"},
                              std::pair{"/api/x", kApi404.c_str()}}) {
    server::Request req;
    req.method = "GET";
    ASSERT_TRUE(req.SetTarget(target));
    server::Context ctx(std::move(req));
    e.Serve(ctx);
    EXPECT_EQ(ctx.response().status, 200) << target;
    EXPECT_EQ(ctx.response().body, body) << target;
    EXPECT_EQ(ctx.response().headers.Get("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_FALSE(ctx.response().headers.Has("Content-Disposition")) << target;
  }
  utils::SetLogHook(nullptr);
}

}  // namespace
