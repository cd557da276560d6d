/*
 * Exercises saving, reading, removing and listing files against real folders, along with the path
 * helpers beneath them. Each call starts from a new File(), optionally given a FileRequest, and
 * returns a result whose Error is checked before its Text, Result or Slice. Tests set up their
 * files with the fixture's Write and use relative paths, so both sides depend on the same working
 * directory. The listing tests also fix the order of entries and which symbolic links may appear.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "utils/temp_dir.h"

using namespace utils;
namespace fs = std::filesystem;

class FileTest : public testutil::TempDirTest {};

// Anything but an array gives an empty vector, so a failed listing can be compared without a type
// check first.
static std::vector<std::string> Texts(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.get_array()) out.emplace_back(e.get_string());
  return out;
}

TEST(FileRecord, DefaultsFillOnlyEmptyFields) {
  auto f = File();
  EXPECT_EQ(f.request().Limit, 10);
  EXPECT_EQ(f.request().Page, 1);
  EXPECT_EQ(f.request().Format, "network");
  EXPECT_TRUE(f.request().Sub);
  EXPECT_EQ(f.request().Ext, "*");

  // Fields set here must survive while the rest are filled in. Sub is left out on purpose: a false
  // value is replaced by true, so a request cannot switch it off this way.
  FileRequest r;
  r.Limit = 3;
  r.Ext = ".png";
  r.Format = "local";
  auto g = File(r);
  EXPECT_EQ(g.request().Limit, 3);
  EXPECT_EQ(g.request().Ext, ".png");
  EXPECT_EQ(g.request().Format, "local");
  EXPECT_TRUE(g.request().Sub);  // false counts as empty
}

TEST(CleanPathTest, Table) {
  // ".." removes the part before it, so "a//b/./c/.." ends as "a/b". At the root there is nothing
  // to remove and it is dropped, while a relative path keeps it: "/../x" becomes "/x" but
  // "../../x" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"a//b/./c/..", "a/b"}, {"/../x", "/x"},   {"../../x", "../../x"},
      {"a/../..", ".."}, {"public/", "public"},  {"/", "/"},        {"./a/", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_TRUE(PathWithin("/a/b", "/a/b/c"));
  EXPECT_TRUE(PathWithin("/a/b", "/a/b"));
  // "/a/bc" starts with the same characters as "/a/b" but is a sibling, so a plain prefix
  // comparison would wrongly accept it.
  EXPECT_FALSE(PathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(PathWithin("/a/b", "/a"));
}

TEST_F(FileTest, SaveCreatesFoldersAndReplacesContent) {
  ::umask(022);
  // The umask is fixed just before, because the modes checked below depend on it. Neither folder
  // exists yet, so Save has to create both.
  auto r = File().Save("hello world", "x/y/z.txt");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Read("x/y/z.txt"), "hello world");
  EXPECT_EQ(Perm("x"), 0755u);
  EXPECT_EQ(Perm("x/y"), 0755u);
  EXPECT_EQ(Perm("x/y/z.txt"), 0644u);  // 0666 less the umask

  // Shorter content shows that the old file is cut: without that, "abllo world" would remain.
  ASSERT_TRUE(File().Save("ab", "x/y/z.txt").Error.ok());
  EXPECT_EQ(Read("x/y/z.txt"), "ab");

  // A secret file is tightened even when it existed already.
  ASSERT_TRUE(File().Save("k=v", "x/y/z.txt", 0600).Error.ok());
  EXPECT_EQ(Perm("x/y/z.txt"), 0600u);
}

// Save("a") passes content but no path. Operations that return a result report the empty path in
// its Error, whereas Exist has only its bool and answers false.
TEST_F(FileTest, EmptyPathsAreRefused) {
  EXPECT_EQ(File().Save("a").Error.message(), "文件路径不能为空");
  EXPECT_EQ(File().Remove().Error.message(), "文件路径不能为空");
  EXPECT_EQ(File().Byte("").Error.message(), "文件路径不能为空");
  EXPECT_EQ(File().List().Error.message(), "目录路径不能为空");
  EXPECT_FALSE(File().Exist(""));
  EXPECT_FALSE(File().Exist());
}

TEST_F(FileTest, SaveReportsAReadFailure) {
  // Returns 0 bytes together with an error. Since 0 also marks the end of input, Save must look at
  // err first, or it would report an empty file as a success.
  struct Failing : Reader {
    size_t Read(char*, size_t, Error& err) override {
      err = Error("boom");
      return 0;
    }
  } bad;
  auto r = File().Save(bad, "f.txt");
  EXPECT_EQ(r.Error.message(), "boom");
}

TEST_F(FileTest, ByteReadsSmallEmptyLargeAndMissing) {
  Write("small.txt", "abc");
  auto r = File().Byte("small.txt");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Text, "abc");
  EXPECT_EQ(r.Byte(), "abc");
  EXPECT_EQ(r.Result.as_string(), "abc");

  Write("empty.txt", "");
  r = File().Byte("empty.txt");
  EXPECT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_TRUE(r.Text.empty());

  r = File().Byte("missing.txt");
  EXPECT_FALSE(r.Error.ok());
  EXPECT_NE(r.Error.message().find("No such file"), std::string::npos) << r.Error.message();
  EXPECT_TRUE(r.Text.empty());

  // Above 50 MiB the file is read in pieces; every byte must arrive.
  std::string big(60u << 20, '\0');
  // A letter every 4096 bytes makes the content vary along the file, and the final 'Z' exposes a
  // lost tail.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  big.back() = 'Z';
  Write("big.bin", big);
  r = File().Byte("big.bin");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  ASSERT_EQ(r.Text.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 60 MiB strings.
  EXPECT_TRUE(r.Text == big);
}

TEST_F(FileTest, RemoveFoldersFilesAndMissing) {
  Write("d/a/b.txt", "1");
  Write("d/c.txt", "2");
  EXPECT_TRUE(File().Remove("d").Error.ok());
  EXPECT_FALSE(fs::exists("d"));
  Write("f.txt", "x");
  EXPECT_TRUE(File().Remove("f.txt").Error.ok());
  EXPECT_FALSE(fs::exists("f.txt"));
  // Removing something that does not exist is an error, not a silent success.
  EXPECT_FALSE(File().Remove("nothing").Error.ok());

  // A link inside a removed folder is removed itself; its target stays.
  Write("keep/important.txt", "x");
  fs::create_directories("gone");
  // The target is absolute because a relative one would be resolved from the link's own folder, as
  // gone/keep.
  fs::create_directory_symlink(fs::absolute("keep"), "gone/link");
  EXPECT_TRUE(File().Remove("gone").Error.ok());
  EXPECT_TRUE(fs::exists("keep/important.txt"));
}

TEST_F(FileTest, ExistTable) {
  Write("yes.txt", "");
  fs::create_directories("dir");
  // A path below a missing folder counts as absent, just like a missing file.
  const std::pair<const char*, bool> cases[] = {
      {"yes.txt", true}, {"dir", true}, {"no.txt", false}, {"dir/no/x", false}, {"", false}};
  for (const auto& [path, want] : cases) EXPECT_EQ(File().Exist(path), want) << path;
}

TEST_F(FileTest, ListFiltersByExtensionWithTheDot) {
  Write("public/a.jpg", "");
  Write("public/noext", "");
  Write("public/sub/b.png", "");
  Write("public/c.png", "");
  Write("public/d.PNG", "");
  struct Case {
    const char* ext;
    std::vector<std::string> want;
  };
  // Extensions match exactly, with the dot and in the same letter case, so "png" finds nothing and
  // ".png" skips d.PNG. Spaces around items are ignored, and the blank item between the commas
  // does not select noext.
  const Case cases[] = {
      {".png", {"public/c.png", "public/sub/b.png"}},
      {"png", {}},
      {"*", {"public/a.jpg", "public/c.png", "public/d.PNG", "public/noext", "public/sub/b.png"}},
      {" .jpg , ,.PNG", {"public/a.jpg", "public/d.PNG"}},
  };
  for (const auto& c : cases) {
    FileRequest req;
    req.Ext = c.ext;
    req.Format = "local";
    auto r = File(req).List("public/");
    ASSERT_TRUE(r.Error.ok()) << c.ext;
    // Comparing whole vectors makes the order part of the contract: paths come sorted, subfolders
    // included. Slice and the comma-joined Text must describe the same list.
    EXPECT_EQ(Texts(r.Result), c.want) << c.ext;
    EXPECT_EQ(r.Slice.size(), c.want.size());
    std::string joined;
    for (const auto& w : c.want) joined += (joined.empty() ? "" : ",") + w;
    EXPECT_EQ(r.Text, joined);
  }
}

TEST_F(FileTest, ListTurnsPathsIntoAddresses) {
  Write("public/a.png", "");
  // Format stays unset and so defaults to "network". The prefix is cut from "public/a.png",
  // leaving "/a.png" to be appended to the domain.
  FileRequest req;
  req.Domain = "https://cdn.example.com";
  req.Prefix = "public";
  auto r = File(req).List("public");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Texts(r.Result), std::vector<std::string>{"https://cdn.example.com/a.png"});
}

TEST_F(FileTest, ListOfAMissingFolderFails) {
  auto r = File().List("nope");
  EXPECT_FALSE(r.Error.ok());
  EXPECT_TRUE(Texts(r.Result).empty());
}

TEST_F(FileTest, ListNeverFollowsALinkOutOfItsRoot) {
  Write("outside/secret.png", "s");
  Write("public/in.png", "i");
  // What counts is where a link leads, not that it is one: the linked file and folder outside
  // public are left out, while alias.png points back inside and is listed under its own name.
  fs::create_symlink(fs::absolute("outside/secret.png"), "public/leak.png");
  fs::create_directory_symlink(fs::absolute("outside"), "public/leakdir");
  fs::create_symlink(fs::absolute("public/in.png"), "public/alias.png");
  FileRequest req;
  req.Format = "local";
  auto r = File(req).List("public");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(Texts(r.Result), (std::vector<std::string>{"public/alias.png", "public/in.png"}));
}

TEST_F(FileTest, DirInfoSplitsFoldersAndFiles) {
  Write("public/assets/rand/a.png", "1");
  Write("public/assets/rand/b.png", "22");
  fs::create_directories("public/assets/rand/x");
  Write("secret.txt", "s");
  fs::create_symlink(fs::absolute("secret.txt"), "public/assets/rand/leak.png");
  auto r = File().DirInfo("public/assets/rand/");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  const auto& m = r.Result.as_object();
  // Entries are bare names, not paths, and the link leading out of the folder is missing from both
  // lists.
  EXPECT_EQ(Texts(m.at("dirs")), std::vector<std::string>{"x"});
  EXPECT_EQ(Texts(m.at("files")), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(m.at("info").as_object().at("name").as_string(), "rand");
  EXPECT_TRUE(m.at("info").as_object().at("isDir").as_bool());
  // Text holds the same data as JSON, so parsing it back must give an equal file list.
  Value parsed;
  ASSERT_TRUE(Json.Parse(r.Text, parsed).ok());
  EXPECT_EQ(parsed.as_object().at("files"), m.at("files"));
  EXPECT_EQ(r.Byte(), r.Text);

  // The working directory by default, without the "./" prefix.
  auto here = File().DirInfo();
  ASSERT_TRUE(here.Error.ok()) << here.Error.message();
  auto files = Texts(here.Result.as_object().at("files"));
  // The public folder belongs under dirs, which leaves secret.txt as the only file here.
  EXPECT_EQ(files, std::vector<std::string>{"secret.txt"});

  EXPECT_FALSE(File().DirInfo("missing/").Error.ok());
}
