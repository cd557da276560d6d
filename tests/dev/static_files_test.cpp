#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>
#include <vector>

#include "dev/fixture.h"
#include "dev/static_files.h"

namespace {


class Files : public devtest::SiteRoot, public ::testing::WithParamInterface<bool> {
 protected:
  dev::StaticFiles::Options Opts() {
    dev::StaticFiles::Options o;
    o.resolve_beneath = GetParam();
    return o;
  }
};

// Both ways of staying inside the folder: openat2 and the real-path check for older kernels.
INSTANTIATE_TEST_SUITE_P(Resolve, Files, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "openat2" : "realpath"; });

TEST_P(Files, OnlyRegularFilesInsideTheFolder) {
  Write(pub / "a/b.txt", "inside");
  Write(pub / "target.txt", "linked");
  devtest::fs::create_symlink(root / "secret.txt", pub / "out.txt");
  devtest::fs::create_symlink("../secret.txt", pub / "rel-out.txt");
  devtest::fs::create_directory_symlink(root / "config", pub / "conf");
  devtest::fs::create_symlink("target.txt", pub / "in.txt");
  ASSERT_EQ(::mkfifo((pub / "pipe.js").c_str(), 0644), 0);
  dev::StaticFiles files(pub.string(), Opts());
  struct Case {
    const char* rel;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"a/b.txt", "inside"},          {"in.txt", "linked"},  {"out.txt", nullptr},
      {"rel-out.txt", nullptr},       {"conf/toml/app.toml", nullptr},
      {"../secret.txt", nullptr},     {"a/../../secret.txt", nullptr},
      {"a", nullptr},                 {"pipe.js", nullptr},  {"missing.txt", nullptr},
      {"", nullptr},                  {"/etc/passwd", nullptr},
  };
  for (auto& c : cases) {
    auto f = files.Open(c.rel);
    if (!c.want) {
      EXPECT_FALSE(f.found()) << c.rel;
      continue;
    }
    ASSERT_TRUE(f.data) << c.rel;
    EXPECT_EQ(*f.data, c.want) << c.rel;
  }
}

TEST_P(Files, SmallFilesAreReadOnceUntilTheyChange) {
  Write(pub / "app.js", "one");
  dev::StaticFiles files(pub.string(), Opts());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto f = files.Open("app.js");
        ASSERT_TRUE(f.data);
        EXPECT_EQ(*f.data, "one");
      }
    });
  for (auto& t : ts) t.join();
  // concurrent first requests may each read; after that the cache answers
  uint64_t reads = files.disk_reads();
  EXPECT_LE(reads, 8u);
  for (int i = 0; i < 20; ++i) files.Open("app.js");
  EXPECT_EQ(files.disk_reads(), reads);

  // same size, new modification time; then a new size; then a replacement by rename
  Write(pub / "app.js", "two");
  struct timespec ts2[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (pub / "app.js").c_str(), ts2, 0), 0);
  EXPECT_EQ(*files.Open("app.js").data, "two");
  Write(pub / "app.js", "three!");
  EXPECT_EQ(*files.Open("app.js").data, "three!");
  Write(pub / "next.js", "four");
  devtest::fs::rename(pub / "next.js", pub / "app.js");
  EXPECT_EQ(*files.Open("app.js").data, "four");
  devtest::fs::remove(pub / "app.js");
  EXPECT_FALSE(files.Open("app.js").found());
}

TEST_P(Files, LargeFilesAreStreamedAndTheCacheStaysBounded) {
  auto o = Opts();
  o.max_entry = 1000;
  o.max_total = 2500;
  std::string big(5000, 'x');
  Write(pub / "big.bin", big);
  for (int i = 0; i < 5; ++i) Write(pub / ("f" + std::to_string(i)), std::string(900, char('a' + i)));
  dev::StaticFiles files(pub.string(), o);

  auto f = files.Open("big.bin");
  ASSERT_TRUE(f.stream);
  EXPECT_FALSE(f.data);
  EXPECT_EQ(f.stream->size(), big.size());
  EXPECT_EQ(ReadFd(f.stream->fd(), f.stream->size()), big);
  EXPECT_EQ(files.cached_entries(), 0u);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(files.Open("f" + std::to_string(i)).data);
  EXPECT_EQ(files.cached_entries(), 2u);  // 2 × 900 fit in 2500, a third does not
  EXPECT_LE(files.cached_bytes(), 2500u);
  uint64_t reads = files.disk_reads();
  files.Open("f4");  // the most recent ones stay
  files.Open("f3");
  EXPECT_EQ(files.disk_reads(), reads);
  files.Open("f0");  // evicted long ago
  EXPECT_EQ(files.disk_reads(), reads + 1);
}

}  // namespace
