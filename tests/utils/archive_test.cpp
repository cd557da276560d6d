/*
 * Builds small archives in memory with libarchive, puts them on disk or behind a fake HTTP server,
 * and checks what the extraction, download and listing calls do with them. MakeArchive and Gzip
 * return raw bytes, which a test stores with Write and hands to AutoExtract before comparing the
 * resulting tree, modes, times or error text. Tests that change a setting do so on their own copy
 * of FileV2, so the shared object keeps its values. The last test needs neither archive nor disk
 * and drives a progress-counting reader directly.
 */
#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "utils/http_fake.h"
#include "utils/temp_dir.h"

using namespace utils;
namespace fs = std::filesystem;

namespace {

// One archive entry to be written. A hard link has no type of its own here: it is a regular file
// whose link is not empty, and its content is then ignored.
struct Item {
  // The defaults let a test write just {"ok.txt", "1"} and get a regular 0644 file with a fixed
  // time.
  Item(std::string n, std::string c = "", mode_t t = AE_IFREG, mode_t p = 0644, std::string l = "",
       time_t m = 1600000000)
      : name(std::move(n)), content(std::move(c)), type(t), perm(p), link(std::move(l)), mtime(m) {}
  std::string name;
  std::string content;
  mode_t type;
  mode_t perm;
  std::string link;  // link target of a symlink or hard link
  time_t mtime;
};

// Writes an archive with libarchive: format "zip" or "tar", filter "" or "gzip".
std::string MakeArchive(const std::string& format, const std::string& filter, const std::vector<Item>& items) {
  archive* a = archive_write_new();
  if (format == "zip") archive_write_set_format_zip(a);
  else archive_write_set_format_pax_restricted(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  // The whole archive has to fit in this 1 MiB, because libarchive writes into the buffer and does
  // not grow it. Keep test contents well below that.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.type);
    archive_entry_set_perm(e, it.perm);
    archive_entry_set_mtime(e, it.mtime, 0);
    if (it.type == AE_IFLNK) archive_entry_set_symlink(e, it.link.c_str());
    if (!it.link.empty() && it.type == AE_IFREG) archive_entry_set_hardlink(e, it.link.c_str());
    // The size goes into the header, so it must be set before archive_write_header and match the
    // data that follows. Links and folders carry no body and get 0.
    archive_entry_set_size(e, it.type == AE_IFREG && it.link.empty() ? static_cast<la_int64_t>(it.content.size()) : 0);
    archive_write_header(a, e);
    if (it.type == AE_IFREG && it.link.empty()) archive_write_data(a, it.content.data(), it.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the end-of-archive records into buf, so used is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Compresses plain bytes into a bare gzip stream. The raw format adds no container around the
// data, so the result is a compressed file and not an archive with entries; that format accepts a
// single entry.
std::string Gzip(const std::string& data) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "one.txt");
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace

// The tests mix the fixture's Write and Read with std::filesystem calls on the same relative
// paths, so both must resolve to the same folder.
class ArchiveTest : public testutil::TempDirTest {};

TEST_F(ArchiveTest, ExtractsZipAndTarGzWithModesAndTimes) {
  const std::vector<Item> items = {
      {"app/", "", AE_IFDIR, 0755},
      {"app/index.html", "<html>", AE_IFREG, 0644},
      {"app/bin/server", "#!/bin/sh\n", AE_IFREG, 0755},  // folder without its own entry
      {"app/deep/x/y.txt", "y", AE_IFREG, 0600, "", 1500000000},
  };
  for (const auto& [format, filter, file] : {std::tuple{"zip", "", "pkg.zip"}, std::tuple{"tar", "gzip", "pkg.tar.gz"}}) {
    Write(file, MakeArchive(format, filter, items));
    std::string dest = std::string("out-") + format;
    // The message operand is evaluated only when the assertion fails, and it then extracts a
    // second time to obtain the error text.
    ASSERT_TRUE(FileV2.AutoExtract(file, dest).ok()) << FileV2.AutoExtract(file, dest).message();
    EXPECT_EQ(Read(dest + "/app/index.html"), "<html>");
    EXPECT_EQ(Read(dest + "/app/bin/server"), "#!/bin/sh\n");
    EXPECT_EQ(Read(dest + "/app/deep/x/y.txt"), "y");
    EXPECT_EQ(Perm(dest + "/app/bin/server"), 0755u) << format;  // executables stay executable
    EXPECT_EQ(Perm(dest + "/app/index.html"), 0644u) << format;
    struct stat st{};
    ASSERT_EQ(::stat((dest + "/app/deep/x/y.txt").c_str(), &st), 0);
    // This entry's time differs from the 1600000000 default of the others, so a match shows the
    // time came from the entry itself.
    EXPECT_EQ(st.st_mtime, 1500000000) << format;
    // No temporary names are left beside the files.
    for (const auto& e : fs::recursive_directory_iterator(dest))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ArchiveTest, RefusesEntriesThatLeaveTheTarget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "outside the target folder"},
      {"a/../../x", "outside the target folder"},
      {"/tmp/abs-entry-x", "absolute path"},
  };
  for (const auto& [name, why] : cases) {
    for (const char* format : {"zip", "tar"}) {
      Write("evil", MakeArchive(format, "", {{"ok.txt", "1"}, {name, "pwned"}}));
      // The target is nested so that an escape would land inside the test folder: from dest/inner,
      // both "../x" and "a/../../x" resolve to dest/x, which is checked below.
      fs::create_directories("dest/inner");
      auto err = FileV2.AutoExtract("evil", "dest/inner");
      ASSERT_FALSE(err.ok()) << name;
      EXPECT_NE(err.message().find(why), std::string::npos) << err.message();
      EXPECT_FALSE(fs::exists("dest/x"));
      EXPECT_FALSE(fs::exists("x"));
      EXPECT_FALSE(fs::exists("/tmp/abs-entry-x"));
      EXPECT_EQ(Read("dest/inner/ok.txt"), "1");  // entries before the refusal stay
      // Each round starts without a target, so ok.txt must come from that round's own extraction.
      fs::remove_all("dest");
    }
  }
}

TEST_F(ArchiveTest, NeverCreatesLinksNorWritesThroughThem) {
  Write("outside/victim.txt", "original");
  Write("links.tar", MakeArchive("tar", "", {
      {"sym", "", AE_IFLNK, 0777, fs::absolute("outside").string()},
      {"hard", "", AE_IFREG, 0644, "outside/victim.txt"},
      {"plain.txt", "p"},
  }));
  // Link entries are skipped without failing the extraction, and the plain file after them is
  // still written.
  ASSERT_TRUE(FileV2.AutoExtract("links.tar", "dest").ok());
  // symlink_status looks at the link itself; fs::exists on the path alone would follow it and
  // report a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status("dest/sym")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("dest/hard")));
  EXPECT_EQ(Read("dest/plain.txt"), "p");

  // A link already inside the target is not followed by a later entry.
  fs::create_directory_symlink(fs::absolute("outside"), "dest/via");
  Write("through.tar", MakeArchive("tar", "", {{"via/victim.txt", "pwned"}}));
  auto err = FileV2.AutoExtract("through.tar", "dest");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(Read("outside/victim.txt"), "original");

  // A file entry replaces a link of its own name instead of writing to the link's target.
  fs::create_symlink(fs::absolute("outside/victim.txt"), "dest/over.txt");
  Write("over.tar", MakeArchive("tar", "", {{"over.txt", "new"}}));
  ASSERT_TRUE(FileV2.AutoExtract("over.tar", "dest").ok());
  EXPECT_EQ(Read("outside/victim.txt"), "original");
  EXPECT_EQ(Read("dest/over.txt"), "new");
  EXPECT_FALSE(fs::is_symlink("dest/over.txt"));
}

TEST_F(ArchiveTest, FormatErrors) {
  Write("plain.txt", "just some text, not an archive\n");
  auto err = FileV2.AutoExtract("plain.txt", "dest");
  ASSERT_FALSE(err.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(err.message().rfind("识别文件格式失败: ", 0), 0u) << err.message();

  // The gzip layer is recognised here but holds no tar, so the error names the format instead of
  // reporting a failed detection.
  Write("one.gz", Gzip("hello hello hello\n"));
  err = FileV2.AutoExtract("one.gz", "dest");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "不支持的压缩格式: gzip");

  err = FileV2.AutoExtract("missing.zip", "dest");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("打开本地文件失败: open missing.zip: No such file", 0), 0u) << err.message();
}

TEST_F(ArchiveTest, CapsTheExtractedSize) {
  Write("big.zip", MakeArchive("zip", "", {{"a.bin", std::string(3000, 'a')}, {"b.bin", std::string(3000, 'b')}}));
  FileClass small = FileV2;
  // The cap counts the sum over entries: each file's 3000 bytes would fit in 4000 alone, but a.bin
  // and b.bin together make 6000. The first file stays and the second must not appear.
  small.MaxExtractBytes = 4000;
  auto err = small.AutoExtract("big.zip", "dest");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("超过大小上限"), std::string::npos) << err.message();
  EXPECT_EQ(Read("dest/a.bin").size(), 3000u);
  EXPECT_FALSE(fs::exists("dest/b.bin"));
}

TEST_F(ArchiveTest, DownloadsNamesAndRemovesTheTemporaryFile) {
  std::string zip = MakeArchive("zip", "", {{"theme/style.css", "body{}"}});
  testutil::FakeHttp server(testutil::FakeHttp::Reply(
      "200 OK", "Content-Disposition: attachment; filename=\"pkg.zip\"\r\n", zip));
  fs::create_directories("tmp");
  FileClass f = FileV2;
  // A temporary folder of its own, empty at the start, makes any leftover download visible in the
  // last check.
  f.TempDir = root_ + "/tmp";

  auto dl = f.Download(server.Url("/download?id=3"));
  ASSERT_TRUE(dl.Error.ok()) << dl.Error.message();
  EXPECT_EQ(dl.Name, "pkg.zip");
  EXPECT_EQ(dl.Length, static_cast<int64_t>(zip.size()));
  // Ten spare bytes keep the requested size above zero after the full body has arrived, so the
  // loop ends because the body ends, and surplus bytes would show up in the comparison.
  std::string body(zip.size() + 10, '\0');
  Error rerr;
  size_t got = 0;
  while (size_t n = dl.Body->Read(body.data() + got, body.size() - got, rerr)) got += n;
  EXPECT_EQ(body.substr(0, got), zip);

  ASSERT_TRUE(f.AutoExtract(server.Url("/download?id=3"), "dest").ok());
  EXPECT_EQ(Read("dest/theme/style.css"), "body{}");
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(ArchiveTest, DownloadNameFromTheAddressAndFailures) {
  testutil::FakeHttp ok(testutil::FakeHttp::Reply("200 OK", "", "x"));
  auto dl = FileV2.Download(ok.Url("/files/v1.2.zip?sig=a/b"));
  ASSERT_TRUE(dl.Error.ok()) << dl.Error.message();
  EXPECT_EQ(dl.Name, "b");  // the last "/"-element, query included
  // Without a slash in the query, the last one stands before v1.2.zip, so the name keeps the file
  // name and its query.
  dl = FileV2.Download(ok.Url("/files/v1.2.zip?sig=1"));
  EXPECT_EQ(dl.Name, "v1.2.zip?sig=1");

  testutil::FakeHttp missing(testutil::FakeHttp::Reply("404 Not Found", "", "nope"));
  auto err = FileV2.AutoExtract(missing.Url("/pkg.zip"), "dest");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "下载压缩包失败: HTTP请求失败: 404 Not Found");

  EXPECT_FALSE(FileV2.Download("ftp://127.0.0.1/x").Error.ok());
}

TEST_F(ArchiveTest, ListDescribesEveryEntry) {
  Write("d/a.txt", "aa");
  Write("d/b/c.txt", "c");
  Write("d/e", "");
  auto [list, err] = FileV2.List("d");
  ASSERT_TRUE(err.ok()) << err.message();
  // Three entries are a.txt, b and e. The file b/c.txt is not counted, so the listing does not
  // descend into subfolders.
  ASSERT_EQ(list.size(), 3u);
  // Entries are matched by name, so the test does not depend on the listing order.
  for (const auto& info : list) {
    EXPECT_EQ(info.Path.rfind("d/", 0), 0u);
    if (info.Name == "a.txt") {
      EXPECT_EQ(info.Size, 2);
      EXPECT_FALSE(info.IsDir);
    }
    if (info.Name == "b") {
      EXPECT_TRUE(info.IsDir);
      // The top bit of a 32-bit Mode marks a folder.
      EXPECT_EQ(info.Mode >> 31, 1u);
    }
  }
  std::string json = Json.Encode(list.front());
  EXPECT_NE(json.find("\"modTime\":\""), std::string::npos) << json;
  auto [none, missing] = FileV2.List("nope");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(none.empty());
}

TEST(ProgressReaderTest, CountsAndReportsAtMostEvery500ms) {
  StringReader src("abcdefghij");
  ProgressReader pr;
  pr.reader = &src;
  pr.Total = 10;
  std::vector<int64_t> reports;
  pr.OnProgress = [&](int64_t n) { reports.push_back(n); };
  char buf[4];
  Error err;
  // With a 4-byte buffer the ten bytes arrive as 4, 4 and 2, then a read of 0 ends the loop. Only
  // the count after the first read is reported, since the others follow within 500 ms; the final
  // 10 is seen in Reading and not in a report.
  while (pr.Read(buf, sizeof buf, err) > 0) {
  }
  EXPECT_EQ(pr.Reading, 10);
  EXPECT_EQ(reports, std::vector<int64_t>{4});  // the first read is long after the zero time
}
