// The handlers for unmatched paths as the server mounts them: API-looking paths are answered
// where the request starts (the I/O thread), everything else may read files and goes on on a
// thread that may block.
#include "core/env.h"
#include "dev/fixture.h"
#include "dev/route.h"

namespace {

class NotRoute : public devtest::SiteRoot {
 protected:
  std::string saved_assets;
  void SetUp() override {
    SiteRoot::SetUp();
    saved_assets = core::Env.Assets;
    core::Env.Assets = pub.string();
  }
  void TearDown() override {
    core::Env.Assets = saved_assets;
    SiteRoot::TearDown();
  }
};

TEST_F(NotRoute, ApiLookingPathsNeverLeaveTheStartingThread) {
  Write(pub / "index.html", "HOME");
  Write(pub / "app.js", "APP");
  server::Engine engine;
  dev::NotRoute(engine);
  const std::string api404 = R"({"code":404,"data":null,"msg":"接口不存在！"})";
  struct Case {
    const char* target;
    bool at_start;
    std::string body;
  } cases[] = {
      {"/api/none", true, api404},
      {"/dev/x.php", true, api404},  // API-looking before banned
      {"/device", true, api404},
      {"/", false, "HOME"},
      {"/app.js", false, "APP"},
      {"/x.php", false, "<div style='text-align: center;'>我知道你在想什么，休想！</div>"},
  };
  for (const auto& c : cases) {
    server::Request req;
    req.method = "GET";
    ASSERT_TRUE(req.SetTarget(c.target));
    server::Context ctx(std::move(req));
    EXPECT_EQ(engine.Start(ctx), c.at_start) << c.target;
    if (!c.at_start) engine.Finish(ctx);
    auto& r = ctx.response();
    std::string body = r.body;
    if (r.file) body = ReadFd(r.file->fd(), r.file->size());
    EXPECT_EQ(body, c.body) << c.target;
  }
}

}  // namespace
