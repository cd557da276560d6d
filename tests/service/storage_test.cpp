/*
 * Tests the storage drivers for local disk, OSS and COS, from path building and settings to the
 * bytes that arrive. A test usually saves the storage settings, calls StorageInst.Init to build
 * the drivers from them, picks folder, name and extension on the global Storage, and checks the
 * result of Upload. The cloud tests run against FakeOss and FakeCos, which sit behind a loopback
 * FakePeer and recompute the signature of each request before they answer. Settings, drivers and
 * clock are shared by the whole process, so the fixture resets what it can around each test, and
 * settings must be saved before Init is called.
 */
#include "service/storage.h"

#include <gtest/gtest.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fixture.h"
#include "service/sign.h"
#include "service/storage_fake.h"
#include "utils/curl.h"

namespace {

namespace fs = std::filesystem;
using namespace service;
using testfake::FakePeer;
using testfake::Reply;
using testfake::Request;

// 2026-12-14 04:00:00 UTC: the 14th in every zone from UTC-4 to UTC+14.
int64_t FixedTime() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 126 is 2026 and 11 is December.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 4;
  // timegm reads the fields as UTC whatever the host's zone is; mktime would shift the instant
  // with the machine. The result is 1797220800.
  return static_cast<int64_t>(timegm(&tm));
}
// The name an upload gets when none is chosen: the fixed second in milliseconds, 1797220800000.
std::string FixedMs() { return std::to_string(FixedTime() * 1000); }

class StorageTest : public coretest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    utils::CurlClass::AllowPrivate(true);
    // Date folders and default names come from the clock, so it has to stand still for the exact
    // paths expected below.
    FixClock(FixedTime());
    StorageInst.SetCosEndpoint("");
  }
  void TearDown() override {
    // The endpoint is process-wide and may point at a peer that ends with its test, so it must not
    // reach the next one.
    StorageInst.SetCosEndpoint("");
    TempRoot::TearDown();
  }
  // Edits a copy of the settings and saves it whole. The drivers are not rebuilt here: a test
  // calls StorageInst.Init or Watcher afterwards to see the change in them.
  static void SaveStorage(const std::function<void(core::types::Storage&)>& change) {
    auto c = core::Env.Get();
    change(c.Storage);
    core::Env.Save(c);
  }
  // Every error record written so far.
  std::string ErrorLog() const {
    std::string all;
    // Without a log folder there is nothing to read, and the recursive iterator would throw on a
    // missing path.
    if (!fs::exists(root_ / "runtime/logs")) return all;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "runtime/logs"))
      if (e.path().filename() == "error.log") all += coretest::ReadFile(e.path());
    return all;
  }
};

// ---- selectors and paths ----

TEST_F(StorageTest, SelectorsNormaliseAndNeverChangeTheSharedDriver) {
  struct Case {
    std::string dir, ext, name, want_dir, want_ext;
  } cases[] = {
      {"avatar", "png", "a b", "avatar/", ".png"},
      {"avatar/", ".png", "x", "avatar/", ".png"},
      {"", "", "", "", ""},
  };
  // One driver serves every case. If a selector wrote into it instead of returning a driver with
  // the choice, the checks after the loop would find the last values there.
  auto shared = std::make_shared<LocalStorageClass>();
  for (const auto& c : cases) {
    auto d = shared->Dir(c.dir)->Ext(c.ext)->Name(c.name);
    EXPECT_EQ(d->Params().Dir, c.want_dir);
    EXPECT_EQ(d->Params().Ext, c.want_ext);
    EXPECT_EQ(d->Params().Name, c.name);
  }
  EXPECT_EQ(shared->Params().Dir, "");
  EXPECT_EQ(shared->Params().Name, "");
}

TEST_F(StorageTest, PathsDropEmptyAndDotSegments) {
  // Dot segments are dropped, not resolved: "a/./../../b/.." keeps a and b and gives a/b, where
  // resolving would climb out of a. A name that is empty or only dots falls back to the
  // millisecond name. The date folders stand in for an empty folder choice, so the "a/b" row has
  // none even though its name is the default.
  struct Case {
    std::string dir, name, ext, want;
  } cases[] = {
      {"", "", "png", "public/storage/2026-12/14/" + FixedMs() + ".png"},
      {"/a//b/", "x", "txt", "public/storage/a/b/x.txt"},
      {"../../etc", "passwd", "", "public/storage/etc/passwd"},
      {"a/./../../b/..", "..", ".png", "public/storage/a/b/" + FixedMs() + ".png"},
      {"avatar", "u1", "", "public/storage/avatar/u1"},
  };
  LocalStorageClass local;
  for (const auto& c : cases) EXPECT_EQ(local.Dir(c.dir)->Name(c.name)->Ext(c.ext)->Path(), c.want) << c.dir;

  core::types::OSS oss;
  // For the clouds the configured Path takes the place of public/storage as the prefix, and it
  // goes through the same cleaning: "/up//files/" becomes up/files.
  oss.Path = "quen";
  EXPECT_EQ(OssClass(oss).Ext("png")->Path(), "quen/2026-12/14/" + FixedMs() + ".png");
  core::types::COS cos;
  cos.Path = "/up//files/";
  EXPECT_EQ(CosClass(cos).Dir("a")->Name("n")->Path(), "up/files/a/n");
}

// ---- local disk ----

TEST_F(StorageTest, LocalUploadWithoutChoicesLandsInDateFolders) {
  SaveStorage([](auto& s) { s.Local.Domain = "http://example.org:8080"; });
  StorageInst.Init();
  auto r = Storage->Ext("png")->Upload("PNGDATA");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  // The returned path is the one to put after the domain, so it leaves out the public folder. The
  // file itself lies under "public" + r.Path, as the read below shows.
  EXPECT_EQ(r.Path, "/storage/2026-12/14/" + FixedMs() + ".png");
  EXPECT_EQ(r.Name, FixedMs() + ".png");
  EXPECT_EQ(r.Domain, "http://example.org:8080");
  EXPECT_EQ(coretest::ReadFile(root_ / ("public" + r.Path)), "PNGDATA");
}

TEST_F(StorageTest, LocalUploadReplacesAnExistingFileAndLeavesNoTemporaries) {
  StorageInst.Init();
  // The selection is kept and used twice, so both uploads aim at the same file.
  auto up = Storage->Dir("docs")->Name("a")->Ext("txt");
  ASSERT_TRUE(up->Upload("first").Error.ok());
  auto r = up->Upload("second");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Path, "/storage/docs/a.txt");
  EXPECT_EQ(coretest::ReadFile(root_ / "public/storage/docs/a.txt"), "second");
  // Counts every entry in the folder, so a temporary file left by either upload would make it more
  // than one.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "public/storage/docs")) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(StorageTest, ConcurrentUploadsKeepTheirOwnChoices) {
  StorageInst.Init();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
  // joins.
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &errors] {
      for (int i = 0; i < 10; ++i) {
        // The name is also the body, so a mixed-up choice shows in the path or in the content.
        // Thread 2 in its round 7 writes "t2-7" to d2/t2-7.txt, which is read back at the end.
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = Storage->Dir("d" + std::to_string(t))->Name(name)->Ext("txt")->Upload(name);
        std::string want = "/storage/d" + std::to_string(t) + "/" + name + ".txt";
        if (!r.Error.ok() || r.Path != want) errors[t] += r.Path + " " + r.Error.message() + "; ";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(coretest::ReadFile(root_ / "public/storage/d2/t2-7.txt"), "t2-7");
}

TEST_F(StorageTest, LocalUploadRefusesNamesThatCouldLeaveTheRoot) {
  StorageInst.Init();
  // Separators and control characters are refused in the name and extension, and backslashes and
  // control characters in the folder. The row with a zero byte gives its length, because the
  // literal alone would end at "a".
  struct Case {
    std::string dir, name, ext;
  } cases[] = {
      {"", "../x", ""}, {"", "a/b", ""},  {"", "a\\b", ""},        {"", std::string("a\0b", 3), ""},
      {"", "x", "/sh"}, {"", "x\n", ""},  {"d\x01", "x", ""},      {"..\\..", "x", ""},
  };
  for (const auto& c : cases) {
    auto r = Storage->Dir(c.dir)->Name(c.name)->Ext(c.ext)->Upload("data");
    EXPECT_FALSE(r.Error.ok()) << c.name;
    EXPECT_TRUE(r.Path.empty());
  }
  // Even the storage folder is absent, so the refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(root_ / "public/storage"));
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(StorageTest, LocalWriteErrorsComeBackInTheResult) {
  StorageInst.Init();
  // A plain file in the folder's place makes creating it fail for every user, while folder
  // permissions would not stop root.
  coretest::WriteFile(root_ / "public/storage", "a file where the folder should be");
  auto r = Storage->Name("n")->Upload("data");
  EXPECT_FALSE(r.Error.ok());
  EXPECT_TRUE(r.Path.empty());
}

// ---- building and rebuilding ----

TEST_F(StorageTest, EngineSelectsTheDriverCaseSensitively) {
  // Only the exact lower-case "oss" and "cos" choose a cloud; "COS" and unknown words fall back to
  // local disk.
  struct Case {
    std::string engine;
    const char* kind;
  } cases[] = {{"local", "local"}, {"COS", "local"}, {"whatever", "local"}, {"oss", "oss"}, {"cos", "cos"}};
  for (const auto& c : cases) {
    SaveStorage([&](auto& s) {
      s.Engine = c.engine;
      s.Oss.Endpoint = "http://127.0.0.1:1";
      s.Cos.Bucket = "b";
      s.Cos.AppId = "1";
    });
    // Building the COS driver can already send requests, so it is pointed at loopback and the test
    // stays on this machine.
    StorageInst.SetCosEndpoint("http://127.0.0.1:1");
    StorageInst.Init();
    auto d = Storage.Load();
    std::string kind = dynamic_cast<OssClass*>(d.get())   ? "oss"
                       : dynamic_cast<CosClass*>(d.get()) ? "cos"
                       : dynamic_cast<LocalStorageClass*>(d.get()) ? "local"
                                                                   : "?";
    EXPECT_EQ(kind, c.kind) << c.engine;
  }
  // The last case chose cos, yet both cloud holders are filled beside the driver in Storage.
  EXPECT_TRUE(OSS.Load());
  EXPECT_TRUE(COS.Load());
}

TEST_F(StorageTest, WatcherRebuildsOnlyWhenTheSectionHashChanges) {
  SaveStorage([](auto& s) { s.Local.Domain = "http://a.example"; });
  StorageInst.Init();
  // Holding the old driver also keeps its address in use, so a rebuilt one cannot land there and
  // make the pointer comparison below pass or fail by chance.
  auto first = Storage.Load();
  EXPECT_EQ(StorageInst.Hash(), core::Env.Get().Storage.Hash);

  // Another section changes: same storage hash, same driver.
  auto c = core::Env.Get();
  c.Log.Size = 9;
  core::Env.Save(c);
  StorageInst.Watcher();
  EXPECT_EQ(Storage.Load(), first);

  SaveStorage([](auto& s) { s.Local.Domain = "http://b.example"; });
  StorageInst.Watcher();
  EXPECT_NE(Storage.Load(), first);
  EXPECT_EQ(StorageInst.Hash(), core::Env.Get().Storage.Hash);
  EXPECT_EQ(Storage->Name("n")->Upload("x").Domain, "http://b.example");

  // The local domain is read from the live settings at each upload, without a rebuild.
  auto current = Storage.Load();
  // Adopt changes the live settings and Watcher is not called, so the new domain can only come
  // from reading them at upload time; the pointer check confirms that the driver stayed.
  core::Env.Adopt([](core::types::EnvConfig& c) { c.Storage.Local.Domain = "http://c.example"; });
  EXPECT_EQ(Storage->Name("n")->Upload("x").Domain, "http://c.example");
  EXPECT_EQ(Storage.Load(), current);
}

// ---- OSS against a loopback double ----

// Recomputes every signature with the test secret and keeps buckets and objects in memory.
class FakeOss {
 public:
  // The default matches the secret that UseOss saves. With another one every request is refused as
  // wrongly signed.
  explicit FakeOss(std::string secret = "SECRET") : secret_(std::move(secret)) {}
  Reply Handle(const Request& r) {
    sign::OssCall call;
    call.Verb = r.Method;
    call.ContentMd5 = r.Header("content-md5");
    call.ContentType = r.Header("content-type");
    call.Date = r.Header("date");
    for (const auto& [k, v] : r.Headers) call.Headers[k] = v;
    std::string rest = r.Path.substr(1);  // path style: /<bucket>/<key>
    auto slash = rest.find('/');
    // "/bkt/quen/img/a.png" gives the bucket bkt and the object quen/img/a.png; "/fresh/" leaves
    // the object empty, which marks a request about the bucket itself.
    call.Bucket = rest.substr(0, slash);
    call.Object = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The whole query becomes one subresource without a value, which fits a bare query such as
    // "?bucketInfo".
    if (!r.Query.empty()) call.SubResources[r.Query] = "";
    // The maps are shared with AddBucket and Object, which the test calls while the peer is up.
    std::lock_guard lock(mu_);
    if (call.Date.empty() || r.Header("authorization") != sign::OssAuthorization("AKID", secret_, call))
      return {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>mismatch</Message><RequestId>R1</RequestId></Error>"};
    if (r.Method == "GET" && r.Query == "bucketInfo")
      return buckets_.count(call.Bucket) ? Reply{200, "<BucketInfo/>"} : Reply{404, "<Error><Code>NoSuchBucket</Code></Error>"};
    // Must come before the general PUT below, which would otherwise store the new bucket as an
    // object with an empty key.
    if (r.Method == "PUT" && call.Object.empty()) {
      buckets_[call.Bucket] = true;
      return {200, ""};
    }
    if (r.Method == "PUT") {
      objects_[call.Bucket + "/" + call.Object] = {r.Body, call.ContentType};
      return {200, ""};
    }
    return {400, ""};
  }
  void AddBucket(const std::string& b) {
    std::lock_guard lock(mu_);
    buckets_[b] = true;
  }
  std::pair<std::string, std::string> Object(const std::string& k) {
    std::lock_guard lock(mu_);
    // An unknown key yields two empty strings and adds an entry, so a missing object looks like an
    // empty one.
    return objects_[k];
  }

 private:
  std::string secret_;
  std::mutex mu_;
  std::map<std::string, bool> buckets_;
  std::map<std::string, std::pair<std::string, std::string>> objects_;
};

class OssTest : public StorageTest {
 protected:
  // The key pair here has to agree with the "AKID" and the secret that FakeOss signs with. Objects
  // land under the prefix quen.
  void UseOss(const std::string& endpoint, const std::string& bucket, const std::string& domain = "") {
    SaveStorage([&](auto& s) {
      s.Engine = "oss";
      s.Oss.Endpoint = endpoint;
      s.Oss.Bucket = bucket;
      s.Oss.AccessKeyId = "AKID";
      s.Oss.AccessKeySecret = "SECRET";
      s.Oss.Domain = domain;
      s.Oss.Path = "quen";
    });
    StorageInst.Init();
  }
};

TEST_F(OssTest, UploadToAnExistingBucketIsSignedAndStored) {
  FakeOss oss;
  oss.AddBucket("bkt");
  FakePeer peer([&](const Request& r) { return oss.Handle(r); });
  UseOss(peer.Url(), "bkt", "https://cdn.example");
  // The length is given because the body holds a zero byte; all 9 bytes must arrive, not just the
  // 4 before it.
  auto r = Storage->Dir("img")->Name("a")->Ext("png")->Upload(std::string("\x89PNG\0data", 9));
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Path, "/quen/img/a.png");
  EXPECT_EQ(r.Name, "a.png");
  EXPECT_EQ(r.Domain, "https://cdn.example");
  auto [body, type] = oss.Object("bkt/quen/img/a.png");
  EXPECT_EQ(body, std::string("\x89PNG\0data", 9));
  EXPECT_EQ(type, "image/png");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the bucket question, then the object
  EXPECT_EQ(reqs[0].Target, "/bkt/?bucketInfo");
  EXPECT_EQ(reqs[1].Header("date"), sign::HttpDate(FixedTime()));
}

TEST_F(OssTest, MissingBucketIsCreatedFirst) {
  FakeOss oss;
  FakePeer peer([&](const Request& r) { return oss.Handle(r); });
  UseOss(peer.Url(), "fresh");
  auto r = Storage->Name("k")->Upload("v");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  auto reqs = peer.Requests();
  // The bucket question answered with 404, the PUT that creates the bucket, then the object.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Method, "PUT");
  EXPECT_EQ(reqs[1].Path, "/fresh/");
  EXPECT_EQ(oss.Object("fresh/quen/2026-12/14/k").first, "v");
  // An endpoint with its own scheme serves under it (IP endpoints are addressed path style).
  EXPECT_EQ(r.Domain, peer.Url("/fresh"));
}

TEST_F(OssTest, ProviderErrorsComeBackWithoutTheSecret) {
  FakeOss oss("OTHER-SECRET");
  FakePeer peer([&](const Request& r) { return oss.Handle(r); });
  // The log is set up before the drivers are built, so errors from building are recorded too.
  core::LogBuilder.Init();
  UseOss(peer.Url(), "bkt");
  auto r = Storage->Name("k")->Upload("v");
  ASSERT_FALSE(r.Error.ok());
  EXPECT_NE(r.Error.message().find("SignatureDoesNotMatch"), std::string::npos) << r.Error.message();
  EXPECT_EQ(r.Error.message().find("SECRET"), std::string::npos);
  auto log = ErrorLog();
  EXPECT_NE(log.find("OSS Bucket 初始化错误"), std::string::npos);
  EXPECT_NE(log.find("OSS Bucket 创建错误"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
}

TEST_F(OssTest, BucketNamesOutsideTheRulesFailEveryUpload) {
  FakeOss oss;
  FakePeer peer([&](const Request& r) { return oss.Handle(r); });
  core::LogBuilder.Init();
  for (std::string bad : {"Bad_Name", "ab", "x.y/z", "-lead"}) {
    UseOss(peer.Url(), bad);
    auto r = Storage->Name("k")->Upload("v");
    EXPECT_EQ(r.Error.message(), "OSS Bucket 获取失败") << bad;
  }
  // The names are checked before anything is sent, so the peer saw no request for any of them.
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_NE(ErrorLog().find("OSS Bucket 获取错误"), std::string::npos);
}

TEST_F(OssTest, DomainDefaultsToTheBucketHostUnderTheEndpoint) {
  core::types::OSS s;
  s.Endpoint = "oss-cn-guangzhou.aliyuncs.com";
  s.Bucket = "b";
  OssClass d(s);
  d.Init();
  ASSERT_TRUE(d.HasClient());
  // Without a domain setting the address is https, the bucket, then the endpoint. A configured
  // domain replaces it, even on a driver that was never initialised.
  EXPECT_EQ(d.Domain(), "https://b.oss-cn-guangzhou.aliyuncs.com");
  s.Domain = "https://files.example";
  EXPECT_EQ(OssClass(s).Domain(), "https://files.example");
}

TEST_F(OssTest, AClientThatCannotBeMadeIsLoggedAndUploadsFail) {
  core::LogBuilder.Init();
  UseOss("ftp://host", "bkt");
  auto d = OSS.Load();
  // The holder is filled although the client could not be made, so HasClient is what tells a
  // usable driver, not the pointer.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->HasClient());
  auto r = Storage->Name("k")->Upload("v");
  EXPECT_FALSE(r.Error.ok());
  EXPECT_NE(ErrorLog().find("OSS 初始化错误"), std::string::npos);
}

// ---- COS against a loopback double ----

class FakeCos {
 public:
  Reply Handle(const Request& r) {
    // q-sign-algorithm=sha1&q-ak=..&q-sign-time=a;b&q-key-time=a;b&q-header-list=..&q-url-param-list=..&q-signature=..
    std::map<std::string, std::string> auth;
    std::string a = r.Header("authorization");
    size_t start = 0;
    while (start < a.size()) {
      size_t end = a.find('&', start);
      if (end == std::string::npos) end = a.size();
      std::string item = a.substr(start, end - start);
      auto eq = item.find('=');
      if (eq != std::string::npos) auth[item.substr(0, eq)] = item.substr(eq + 1);
      start = end + 1;
    }
    sign::CosCall call;
    call.Method = r.Method;
    call.Path = r.Path;
    // Fields absent from the header read as empty strings, and an empty list skips the loop below.
    std::string list = auth["q-header-list"];
    // Collects the headers the client says it signed, with the values that really arrived. For
    // "content-type;host" it takes the first 12 characters, steps over the semicolon and takes the
    // rest.
    for (size_t p = 0; p <= list.size() && !list.empty();) {
      size_t e = list.find(';', p);
      if (e == std::string::npos) e = list.size();
      std::string name = list.substr(p, e - p);
      call.Headers[name] = r.Header(name);
      p = e + 1;
    }
    std::string time = auth["q-sign-time"];
    auto semi = time.find(';');
    // The signature covers its own validity period, so the start and end sent by the client are
    // fed into the recomputation.
    std::from_chars(time.data(), time.data() + semi, call.Start);
    std::from_chars(time.data() + semi + 1, time.data() + time.size(), call.End);
    std::lock_guard lock(mu_);
    // The whole header is compared, not just the signature part, and host must be among the signed
    // headers.
    if (auth["q-ak"] != "SID" || list.find("host") == std::string::npos ||
        a != sign::SignCos("SID", "SKEY", call).Authorization)
      return {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message><RequestId>C1</RequestId></Error>"};
    if (r.Method == "HEAD") return {exists_ ? 200 : 404, ""};
    // The double knows a single bucket at the root path, so a PUT of "/" creates it and any other
    // path is an object.
    if (r.Method == "PUT" && r.Path == "/") {
      exists_ = true;
      acl_ = r.Header("x-cos-acl");
      return {200, ""};
    }
    if (r.Method == "PUT") {
      objects_[r.Path] = r.Body;
      return {200, ""};
    }
    return {400, ""};
  }
  std::string Acl() {
    std::lock_guard lock(mu_);
    return acl_;
  }
  std::string Object(const std::string& path) {
    std::lock_guard lock(mu_);
    return objects_[path];
  }

 private:
  std::mutex mu_;
  bool exists_ = false;
  std::string acl_;
  std::map<std::string, std::string> objects_;
};

class CosTest : public StorageTest {
 protected:
  void UseCos(const std::string& endpoint, const std::string& bucket, const std::string& domain = "") {
    SaveStorage([&](auto& s) {
      s.Engine = "cos";
      s.Cos.Bucket = bucket;
      s.Cos.AppId = "1250000000";
      s.Cos.Region = "ap-guangzhou";
      s.Cos.SecretId = "SID";
      s.Cos.SecretKey = "SKEY";
      s.Cos.Domain = domain;
      s.Cos.Path = "quen";
    });
    // The endpoint has to be set before Init, which contacts the bucket while it builds the
    // driver.
    StorageInst.SetCosEndpoint(endpoint);
    StorageInst.Init();
  }
};

TEST_F(CosTest, BuildCreatesAMissingBucketPublicReadAndUploadsAreSigned) {
  FakeCos cos;
  FakePeer peer([&](const Request& r) { return cos.Handle(r); });
  UseCos(peer.Url(), "pics");
  EXPECT_EQ(cos.Acl(), "public-read");
  ASSERT_EQ(peer.Requests().size(), 2u);  // HEAD, then PUT of the bucket at build time

  auto r = Storage->Dir("a b")->Name("中")->Ext("jpg")->Upload("JPEG");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Path, "/quen/a b/中.jpg");
  EXPECT_EQ(r.Name, "中.jpg");
  // The domain is built from bucket, AppId and region, not from the loopback endpoint that
  // received the upload.
  EXPECT_EQ(r.Domain, "https://pics-1250000000.cos.ap-guangzhou.myqcloud.com");
  EXPECT_EQ(cos.Object("/quen/a b/中.jpg"), "JPEG");
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 4u);  // the bucket is asked again before the object
  EXPECT_EQ(reqs[2].Method, "HEAD");
  // On the wire the key is percent-encoded, a space as %20 and the three UTF-8 bytes of 中 one by
  // one, while the result and the stored key keep the plain text.
  EXPECT_EQ(reqs[3].Target, "/quen/a%20b/%E4%B8%AD.jpg");
  EXPECT_EQ(reqs[3].Header("content-type"), "image/jpeg");
}

TEST_F(CosTest, ConfiguredDomainIsUsedExactly) {
  FakeCos cos;
  FakePeer peer([&](const Request& r) { return cos.Handle(r); });
  UseCos(peer.Url(), "pics", "https://img.example");
  auto r = Storage->Name("n")->Upload("x");
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Domain, "https://img.example");
}

TEST_F(CosTest, BadBucketAddressLeavesNoClientAndUploadsFail) {
  core::LogBuilder.Init();
  for (std::string bad : {"bad bucket", "evil.example:80/x", "a@b", "a..b"}) {
    UseCos("", bad);
    auto d = COS.Load();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->HasClient()) << bad;
    auto r = Storage->Name("n")->Upload("x");
    EXPECT_FALSE(r.Error.ok()) << bad;
  }
  EXPECT_NE(ErrorLog().find("COS URL 解析错误"), std::string::npos);
}

TEST_F(CosTest, RefusedSignatureIsTheUploadError) {
  FakeCos cos;
  FakePeer peer([&](const Request& r) { return cos.Handle(r); });
  UseCos(peer.Url(), "pics");
  // Started after the good driver was built, so the records checked below belong to the driver
  // with the wrong key.
  core::LogBuilder.Init();
  // A driver of its own whose key the peer does not know.
  core::types::COS s = core::Env.Get().Storage.Cos;
  s.SecretKey = "WRONG";
  // Built by hand with its own endpoint, so the global drivers keep the right key.
  CosClass d(s, peer.Url());
  d.Init();
  auto r = d.Name("n")->Upload("x");
  ASSERT_FALSE(r.Error.ok());
  EXPECT_NE(r.Error.message().find("403 SignatureDoesNotMatch"), std::string::npos) << r.Error.message();
  EXPECT_EQ(r.Error.message().find("WRONG"), std::string::npos);
  // The bucket question and the creation that follows were refused too; both are logged.
  auto log = ErrorLog();
  EXPECT_NE(log.find("COS Bucket 查询失败"), std::string::npos);
  EXPECT_NE(log.find("COS Bucket 创建失败"), std::string::npos);
  EXPECT_EQ(log.find("WRONG"), std::string::npos);
}

// The clouds' addresses are settings: a private one is reached only when QUEN_PROXY_PRIVATE
// allows it (the process-wide allowance of the tests is off here).
void ExpectOnlyTheSwitchReachesAPrivatePeer(FakePeer& peer) {
  // Called after the drivers are built, so their setup ran with the allowance still on.
  utils::CurlClass::AllowPrivate(false);
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "QUEN_PROXY_PRIVATE on" : "QUEN_PROXY_PRIVATE off");
    core::Env.ProxyPrivate = allowed;
    // Building may already have sent requests, so only growth counts; one upload can send several,
    // hence no exact number.
    size_t before = peer.Requests().size();
    auto r = Storage->Name("n")->Upload("x");
    EXPECT_EQ(r.Error.ok(), allowed) << r.Error.message();
    EXPECT_EQ(peer.Requests().size() > before, allowed);
  }
  // Both switches are put back by hand, since StorageTest's own SetUp does not touch ProxyPrivate.
  // The checks above are EXPECTs, so a failure does not skip this.
  core::Env.ProxyPrivate = false;
  utils::CurlClass::AllowPrivate(true);
}

TEST_F(OssTest, APrivatePeerNeedsTheSwitch) {
  FakeOss oss;
  oss.AddBucket("bkt");
  FakePeer peer([&](const Request& r) { return oss.Handle(r); });
  UseOss(peer.Url(), "bkt");
  ExpectOnlyTheSwitchReachesAPrivatePeer(peer);
}

TEST_F(CosTest, APrivatePeerNeedsTheSwitch) {
  FakeCos cos;
  FakePeer peer([&](const Request& r) { return cos.Handle(r); });
  UseCos(peer.Url(), "pics");
  ExpectOnlyTheSwitchReachesAPrivatePeer(peer);
}

}  // namespace

namespace {
// Two uploads without a name in the same millisecond must not share one file.
TEST_F(StorageTest, DefaultNamesInOneMillisecondDoNotCollide) {
  StorageInst.Init();
  // The clock stands still, so both uploads start from the same default name and the second has to
  // find another.
  auto a = Storage->Ext("txt")->Upload("first upload");
  auto b = Storage->Ext("txt")->Upload("second upload");
  ASSERT_TRUE(a.Error.ok()) << a.Error.message();
  ASSERT_TRUE(b.Error.ok()) << b.Error.message();
  EXPECT_NE(a.Path, b.Path);
  // Reading the first file back shows that the second upload did not write over it.
  EXPECT_EQ(coretest::ReadFile(root_ / ("public" + a.Path)), "first upload");
}
}  // namespace

namespace {
TEST_F(StorageTest, LongValidNameIsStored) {
  StorageInst.Init();
  // With ".txt" the file name is 244 bytes, inside the 255 that common Linux file systems allow,
  // but with only 11 to spare for a temporary name made by lengthening it.
  auto r = Storage->Dir("d")->Name(std::string(240, 'a'))->Ext("txt")->Upload("x");
  EXPECT_TRUE(r.Error.ok()) << r.Error.message();
}
}  // namespace
