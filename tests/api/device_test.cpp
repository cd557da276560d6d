// The version check and the signed upgrade through the whole /api/ chain, with the version
// service and the archive host as loopback fakes: what `latest` sends and blanks, which parts an
// upgrade takes, and that a refused signature, a missing file or a bad archive changes nothing.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "api/control/device.h"
#include "api/controller_fixture.h"
#include "core/env.h"
#include "server/restart.h"
#include "utils/cipher.h"

namespace {

using utils::Value;
namespace fs = std::filesystem;

// An HTTP/1.1 host on loopback answering GETs from a table of path -> body (404 otherwise).
class ArchiveHost {
 public:
  // Leaves the port at zero so that the kernel picks a free one, which getsockname then reads back
  // for Url. Listening begins before the constructor returns, so a client may connect at once.
  ArchiveHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started in the constructor body, not the initializer list: Serve uses mu_ and files_, which
    // are declared after thread_ and would not exist yet at that point.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ArchiveHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the listening socket down makes the blocked accept fail, which ends Serve; without
    // that the join would wait forever.
    thread_.join();
  }
  // Replaces whatever the path held before. The lock is needed because the serving thread reads
  // the same table.
  void Put(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(body);
  }
  void Drop(const std::string& path) {
    std::lock_guard lk(mu_);
    files_.erase(path);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Handles one connection at a time on the single thread, until accept fails.
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers, which may arrive in several pieces. A
      // GET carries no body, so nothing after it matters.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto sp = req.find(' ');
      // Takes the text between the first two spaces: in "GET /t.tar.gz HTTP/1.1" they are at 3 and
      // 13, so 9 characters from 4 give "/t.tar.gz". A query string would stay part of the lookup
      // key.
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string reply;
      {
        // The reply is built whole under the lock and sent after it is released, so a slow client
        // cannot hold up Put or Drop.
        std::lock_guard lk(mu_);
        auto it = files_.find(path);
        std::string body = it == files_.end() ? "not found" : it->second;
        reply = std::string("HTTP/1.1 ") + (it == files_.end() ? "404 Not Found" : "200 OK") +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      // A write may take only part of the reply, so the rest is sent from the offset reached. A
      // peer that has gone away ends the loop.
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// A tar.gz of files (name -> content); names ending in "*" are executables (the star dropped).
std::string TarGz(const std::map<std::string, std::string>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The archive is written into this fixed 1 MiB block, so the compressed result has to fit in it.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [raw, content] : files) {
    // Names must not be empty, since the last character is read. "quen*" becomes "quen" with mode
    // 0755; "index.html" keeps its name and gets 0644.
    bool exec = raw.back() == '*';
    std::string name = exec ? raw.substr(0, raw.size() - 1) : raw;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, exec ? 0755 : 0644);
    // A tar header states the length of its entry, so the size has to be known before the header
    // is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes out the end of the tar and gzip streams, so `used` holds the full length only
  // from here on.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A key pair made fresh for each instance, so signatures from one do not verify under another. The
// instance owns the OpenSSL handle and frees it once; use it in place rather than copying it.
struct Ed25519Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Ed25519Key() { EVP_PKEY_free(pkey); }
  std::string PublicBase64() const {
    // A raw Ed25519 public key is 32 bytes; the settings take it as Base64 of those bytes, without
    // any PEM or DER wrapping.
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    return utils::Base64.Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL signs with it only in the
    // one-shot form used below.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    // An Ed25519 signature is 64 raw bytes, and these are what the ".sig" file holds, unencoded.
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// Every file below a folder with its content, for comparing trees before and after.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Errors go to `ec` instead of throwing: a missing folder gives an empty map, and a failure
  // midway ends the walk with what was gathered.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Folders are listed too, with a slash at the end, so an empty folder left behind or lost
    // shows up as a difference between two trees.
    if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = coretest::ReadFile(it->path());
  }
  return out;
}

// Drives the device controller with its outside effects replaced: the version service answers from
// resp_ and code_, the trial start from trial_, and downloads come from host_. A test arranges
// these, sends a request as the manager, then compares files, stored versions and messages.
class DeviceApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before anything is mounted. The same holds for Mount below.
    if (IsSkipped() || HasFatalFailure()) return;
    // No write rules are granted to the editors; the requests in these tests carry the manager's
    // token.
    Mount(control::Device, "device", {});
    if (HasFatalFailure()) return;
    ApiCache(false);
    // Points the site's folders at the working directory, where the files written below form the
    // "old" installation that tests compare against.
    core::Env.Assets = (fs::current_path() / "public").string();
    core::Env.Runtime = (fs::current_path() / "runtime").string();
    coretest::WriteFile(fs::current_path() / "public/index.html", "old index");
    coretest::WriteFile(fs::current_path() / "public/js/old.js", "old js");
    coretest::WriteFile(fs::current_path() / "public/admin/index.html", "old admin");
    coretest::WriteFile(fs::current_path() / "public/storage/u.png", "upload");
    coretest::WriteFile(fs::current_path() / "bin/quen", "old program");
    ::chmod((fs::current_path() / "bin/quen").c_str(), 0755);
    // The upgrade replaces the file at this path, and its name, "quen", is the one a program
    // archive must contain.
    control::Device.SetExecutable((fs::current_path() / "bin/quen").string());
    // the fake programs cannot run: a trial that passes, unless a test says otherwise
    control::Device.SetTrial([this](const std::string& exe) {
      // The content is kept at the moment of the trial, because a failed upgrade puts the old
      // program back before the test can look.
      trials_.push_back(coretest::ReadFile(exe));
      return trial_;
    });
    WriteEnv(true, true);
    // Stands in for the network call. The query is recorded first, then the hook runs, and the
    // reply is built from the fields as they are at that moment, so a test can change them between
    // requests.
    control::Device.SetCaller([this](const control::LatestQuery& q, control::LatestReply& out) {
      sent_.push_back(q);
      if (during_call_) during_call_();
      out.Code = code_;
      out.Msg = code_ == 200 ? "ok" : "版本服务拒绝";
      out.Data = utils::Json.Encode(resp_);
      // The call itself succeeds even when code_ is a refusal; the refusal travels in the reply's
      // code and message.
      return utils::Error();
    });
  }
  // The controller, the hand-over and Env are globals that outlive the test. The callbacks capture
  // this fixture or a test's locals, so they must be cleared before those go; the version is reset
  // because upgrades change it.
  void TearDown() override {
    control::Device.SetCaller({});
    control::Device.SetTrial({});
    server::SetHandOver({});
    core::Env.SetVersion("5.0.0");
    ControllerTest::TearDown();
  }
  // Writes the whole file anew, so passing false removes that setting instead of leaving an
  // earlier value.
  void WriteEnv(bool key, bool http) {
    std::string env;
    if (key) env += "QUEN_UPGRADE_KEY=" + key_.PublicBase64() + "\n";
    if (http) env += "QUEN_UPGRADE_HTTP=true\n";
    coretest::WriteFile(fs::current_path() / ".env", env);
  }
  // Publishes a signed archive at `path`; the service then names it for `item`.
  void Offer(extra::LatestItemResp& item, const std::string& path, const std::string& data, const std::string& number) {
    host_.Put(path, data);
    // The signature covers the bytes given here. A test that wants a mismatch replaces one of the
    // two files after calling this.
    host_.Put(path + ".sig", key_.Sign(data));
    item.IsExist = item.IsUpdate = true;
    item.Info.Number = number;
    item.Info.Url = host_.Url(path);
  }
  model::ConfigQuenJson Quen() {
    model::ConfigQuenJson q;
    model::Config row;
    // A failed read is recorded but does not stop the test; the caller then gets default values.
    EXPECT_TRUE(cache::Config.Read("QUEN", q, row).ok());
    return q;
  }
  Value Upgrade(const std::string& body) { return Call("POST", "/api/device/upgrade", manager_, body); }
  std::map<std::string, std::string> Files() { return Tree(fs::current_path() / "public"); }
  // Staging folders left under runtime/.
  static int Staging() {
    int n = 0;
    std::error_code ec;
    // Counts entries whose names start with "upgrade-"; a missing runtime folder counts as none.
    for (fs::directory_iterator it(fs::current_path() / "runtime", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("upgrade-", 0) == 0) ++n;
    return n;
  }
  std::string Program() { return coretest::ReadFile(fs::current_path() / "bin/quen"); }

  Ed25519Key key_;
  ArchiveHost host_;
  extra::LatestResp resp_;
  int code_ = 200;
  std::vector<control::LatestQuery> sent_;
  // Runs inside the version call when set, which lets a test act while an upgrade is under way.
  std::function<void()> during_call_;
  std::vector<std::string> trials_;  // the program each trial start found in place
  // The default value means success, so trials pass until a test assigns an error.
  utils::Error trial_;
};

// The stored numbers and versions go out when the request names none, and download addresses must
// not reach the client even though the service supplied them for two parts.
TEST_P(DeviceApi, LatestSendsTheStoredNumbersAndBlanksTheAddresses) {
  Offer(resp_.Temp, "/t.tar.gz", TarGz({{"index.html", "x"}}), "5.1.0");
  Offer(resp_.System, "/s.tar.gz", TarGz({{"quen*", "x"}}), "6.0.0");
  auto v = Call("GET", "/api/device/latest", manager_);
  ASSERT_EQ(Code(v), 200) << v;
  ASSERT_EQ(sent_.size(), 1u);
  auto q = Quen();
  EXPECT_EQ(sent_[0].TempNo, q.Temp.No);
  EXPECT_EQ(sent_[0].TempVersion, q.Temp.Version);
  EXPECT_EQ(sent_[0].AdminNo, q.Admin.No);
  EXPECT_EQ(sent_[0].AdminVersion, q.Admin.Version);
  EXPECT_EQ(sent_[0].SystemVersion, "5.0.0");
  EXPECT_FALSE(sent_[0].IsLatest);
  for (const char* part : {"temp", "admin", "system"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(v.at("data").at(part).at("info").at("url"), Value(""));
  }
  EXPECT_EQ(v.at("data").at("temp").at("info").at("number"), Value("5.1.0"));

  // a number given without a version keeps the empty version
  v = Call("GET", "/api/device/latest?tempNo=my-temp&isLatest=true", manager_);
  ASSERT_EQ(Code(v), 200) << v;
  EXPECT_EQ(sent_.back().TempNo, "my-temp");
  EXPECT_EQ(sent_.back().TempVersion, "");
  EXPECT_TRUE(sent_.back().IsLatest);

  // A refusal by the service reaches the client with its own code and message.
  code_ = 403;
  v = Call("GET", "/api/device/latest", manager_);
  EXPECT_EQ(Code(v), 403);
  EXPECT_EQ(Msg(v), "版本服务拒绝");
  // The service would still answer 403 here, so the 400 comes from the check of the malformed
  // version.
  EXPECT_EQ(Code(Call("GET", "/api/device/latest?tempVersion=x.y", manager_)), 400);
}

TEST_P(DeviceApi, ThemeUpgradeKeepsAdminAndStorageAndStoresTheVersion) {
  Offer(resp_.Temp, "/theme.tar.gz", TarGz({{"index.html", "new index"}, {"css/site.css", "body{}"}}), "5.2.0");
  resp_.Admin.IsUpdate = true;  // marked, but without an archive: skipped
  resp_.Admin.Info.Number = "9.9.9";
  const auto before = Quen();
  auto v = Upgrade(R"({"scene":"temp"})");
  ASSERT_EQ(Code(v), 200) << v;
  EXPECT_EQ(Msg(v), "升级成功！");
  // The old theme file js/old.js and its folder are gone, css/ is new, and admin/ and storage/ are
  // as they were: the theme is replaced as a whole, not merged.
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"admin/", ""},
                                                         {"admin/index.html", "old admin"},
                                                         {"css/", ""},
                                                         {"css/site.css", "body{}"},
                                                         {"index.html", "new index"},
                                                         {"storage/", ""},
                                                         {"storage/u.png", "upload"}}));
  auto after = Quen();
  EXPECT_EQ(after.Temp.Version, "5.2.0");
  EXPECT_EQ(after.Temp.No, before.Temp.No);
  // The skipped part must not store its offered number, 9.9.9.
  EXPECT_EQ(after.Admin.Version, before.Admin.Version);
  EXPECT_EQ(Program(), "old program");  // the program is not part of the "temp" scene
  EXPECT_EQ(Staging(), 0) << "a staging folder was left behind";
}

// Each case offers a good admin archive and then spoils the theme that goes with it, so a pass
// shows that the step which could succeed was not kept on its own.
TEST_P(DeviceApi, AnyFailureLeavesEveryFileAndVersion) {
  const std::string admin = TarGz({{"index.html", "new admin"}});
  const std::string theme = TarGz({{"index.html", "new index"}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* want;  // the start of the message
  };
  const Case cases[] = {
      {"theme archive missing", [&] { Offer(resp_.Temp, "/gone.tar.gz", theme, "5.3.0"); host_.Drop("/gone.tar.gz"); },
       "下载压缩包失败: HTTP请求失败: 404 Not Found"},
      {"signature byte flipped", [&] {
         Offer(resp_.Temp, "/theme.tar.gz", theme, "5.3.0");
         std::string sig = key_.Sign(theme);
         // Flipping one bit keeps the signature at 64 bytes, so its content is wrong but its
         // length is not.
         sig[10] = static_cast<char>(sig[10] ^ 0x01);
         host_.Put("/theme.tar.gz.sig", sig);
       }, "签名校验失败"},
      {"archive altered after signing", [&] {
         Offer(resp_.Temp, "/theme.tar.gz", theme, "5.3.0");
         host_.Put("/theme.tar.gz", TarGz({{"index.html", "evil"}}));
       }, "签名校验失败"},
      {"signature missing", [&] { Offer(resp_.Temp, "/nosig.tar.gz", theme, "5.3.0"); host_.Drop("/nosig.tar.gz.sig"); },
       "下载签名失败: HTTP请求失败: 404 Not Found"},
      {"signature empty", [&] { Offer(resp_.Temp, "/empty.tar.gz", theme, "5.3.0"); host_.Put("/empty.tar.gz.sig", ""); },
       "下载签名失败: http://127.0.0.1:"},
      // a peer's missing-file page in place of the archive: a download failure, not a bad signature
      {"a page for the archive", [&] {
         Offer(resp_.Temp, "/page.tar.gz", theme, "5.3.0");
         host_.Put("/page.tar.gz", "<!doctype html><p>not here</p>");
       }, "下载压缩包失败: http://127.0.0.1:"},
      {"no key", [&] { Offer(resp_.Temp, "/theme.tar.gz", theme, "5.3.0"); WriteEnv(false, true); },
       "未配置升级公钥（QUEN_UPGRADE_KEY）"},
      {"plain http not allowed", [&] { Offer(resp_.Temp, "/theme.tar.gz", theme, "5.3.0"); WriteEnv(true, false); },
       "升级包地址必须使用 https"},
      {"theme holding storage", [&] { Offer(resp_.Temp, "/bad.tar.gz", TarGz({{"storage/x", "x"}}), "5.3.0"); },
       "主题包不能包含 admin 或 storage"},
      {"not an archive", [&] { Offer(resp_.Temp, "/theme.tar.gz", "plain text", "5.3.0"); }, "识别文件格式失败"},
  };
  // Taken once before the loop: since no case may change anything, every later one can be held
  // against the same starting state.
  const auto files = Files();
  const auto quen = Quen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resp_ = {};
    // Restores the settings and the empty reply before arranging, as an earlier case may have
    // changed them. Files on the host stay, but Offer overwrites the ones a case uses.
    WriteEnv(true, true);
    Offer(resp_.Admin, "/admin.tar.gz", admin, "5.4.0");  // the first of two steps succeeds
    c.arrange();
    auto v = Upgrade(R"({"scene":"temp"})");
    EXPECT_EQ(Code(v), 400) << v;
    // Only the start is compared, because some messages go on with an address whose port differs
    // from run to run.
    EXPECT_EQ(Msg(v).rfind(c.want, 0), 0u) << Msg(v);
    EXPECT_EQ(Files(), files);
    auto now = Quen();
    EXPECT_EQ(now.Admin.Version, quen.Admin.Version);
    EXPECT_EQ(now.Temp.Version, quen.Temp.Version);
    EXPECT_EQ(Staging(), 0);
  }
  // the signature travels at the archive's address with ".sig" added to its path
  EXPECT_EQ(service::SignatureUrl("https://h.test/a/b.tar.gz?t=1#x"), "https://h.test/a/b.tar.gz.sig?t=1#x");
}

// The system scene takes only the program, even with a theme on offer. The answer is already 200
// when the hand-over is tried, so its failure shows up not in the reply but in the restored file
// and version.
TEST_P(DeviceApi, ProgramUpgradeSwapsTheExecutableAndPutsItBackWhenNobodyTakesOver) {
  // Atomic because the hand-over runs in the background, not on the test's thread.
  std::atomic<int> hand_overs{0};
  server::SetHandOver([&] {
    ++hand_overs;
    EXPECT_EQ(core::Env.GetVersion(), "6.0.0");  // set before the hand-over
    return utils::Error("exec failed");
  });
  Offer(resp_.System, "/system.tar.gz", TarGz({{"quen*", "new program"}}), "6.0.0");
  Offer(resp_.Temp, "/theme.tar.gz", TarGz({{"index.html", "new index"}}), "5.2.0");
  auto v = Upgrade(R"({"scene":"system"})");
  ASSERT_EQ(Code(v), 200) << v;
  EXPECT_EQ(Msg(v), "升级成功！");
  EXPECT_EQ(coretest::ReadFile(fs::current_path() / "public/index.html"), "old index");  // not in "system"
  // the hand-over runs half a second after the answer, in the background (Call waits for it)
  Settle();
  EXPECT_FALSE(control::Device.Busy());
  EXPECT_EQ(hand_overs.load(), 1);
  // it failed: the old program and version are back
  EXPECT_EQ(Program(), "old program");
  EXPECT_EQ(core::Env.GetVersion(), "5.0.0");
  struct stat st{};
  ASSERT_EQ(::stat((fs::current_path() / "bin/quen").c_str(), &st), 0);
  // The restored program must still be executable by its owner, not merely have the old content.
  EXPECT_NE(st.st_mode & 0100, 0u);

  // a program archive without the running executable's name is refused
  Offer(resp_.System, "/other.tar.gz", TarGz({{"server*", "x"}}), "6.0.0");
  v = Upgrade(R"({"isLatest":true})");
  EXPECT_EQ(Code(v), 400);
  EXPECT_EQ(Msg(v), "程序包中没有可执行文件: quen");
  EXPECT_EQ(Program(), "old program");
  // The theme offered earlier is still in resp_, and it too stays uninstalled when the program
  // part is refused.
  EXPECT_EQ(coretest::ReadFile(fs::current_path() / "public/index.html"), "old index");
}

// A program archive is installed whole below the root, after a trial start of the new program;
// a failed trial, or one entry of the site's data, leaves every file as it was.
TEST_P(DeviceApi, ProgramArchivesInstallWholeOrNotAtAll) {
  std::atomic<int> hand_overs{0};
  std::string installed;  // what the hand-over found in place
  server::SetHandOver([&] {
    ++hand_overs;
    // Read during the hand-over, the one moment when the new files are in place; its failure
    // brings the old ones back.
    installed = coretest::ReadFile(fs::current_path() / "lib/old.txt") + "|" +
                coretest::ReadFile(fs::current_path() / "share/doc/x.txt");
    return utils::Error("exec failed");
  });
  coretest::WriteFile(fs::current_path() / "lib/old.txt", "old lib");
  // Snapshot of the root without the runtime and config trees, where staging folders and settings
  // are written, so that only installed files are compared.
  const auto root = [] {
    auto t = Tree(fs::current_path());
    std::erase_if(t, [](const auto& e) { return e.first.rfind("runtime", 0) == 0 || e.first.rfind("config", 0) == 0; });
    return t;
  };
  const auto before = root();
  // Covers three kinds of entry: the executable, a file that replaces an old one, and a file in
  // folders that do not exist yet.
  const std::string program = TarGz({{"quen*", "new program"}, {"lib/old.txt", "new lib"}, {"share/doc/x.txt", "doc"}});

  // the trial fails: 400 with its reason, the theme of the same upgrade and every file back
  trial_ = utils::Error("子进程未就绪: exit status 1");
  Offer(resp_.System, "/system.tar.gz", program, "6.0.0");
  Offer(resp_.Temp, "/theme.tar.gz", TarGz({{"index.html", "new index"}}), "5.2.0");
  auto v = Upgrade(R"({"isLatest":true})");
  EXPECT_EQ(Code(v), 400) << v;
  EXPECT_EQ(Msg(v), "子进程未就绪: exit status 1");
  EXPECT_EQ(trials_, std::vector<std::string>{"new program"}) << "the trial ran the new program";
  EXPECT_EQ(root(), before);
  EXPECT_EQ(Quen().Temp.Version, "5.0.0");
  EXPECT_EQ(core::Env.GetVersion(), "5.0.0");
  EXPECT_EQ(hand_overs.load(), 0);

  // the site's own data is refused before anything is installed
  for (const char* entry : {"config/toml/app.toml", "config/core/key", "public/storage/a.png", "runtime/x", ".env",
                            "install.lock", "data/site.db"}) {
    // Clears the theme offer of the step above, so the program archive is all there is to refuse.
    // Its "quen" entry is valid, leaving the extra entry as the sole reason.
    resp_ = {};
    Offer(resp_.System, "/data.tar.gz", TarGz({{"quen*", "new program"}, {entry, "x"}}), "6.0.0");
    v = Upgrade(R"({"scene":"system"})");
    EXPECT_EQ(Code(v), 400) << entry;
    EXPECT_EQ(Msg(v).rfind(service::kProgramHoldsSiteData, 0), 0u) << Msg(v);
    EXPECT_EQ(root(), before) << entry;
  }
  // Still the one trial from before: none of the seven refused archives got as far as starting a
  // program.
  EXPECT_EQ(trials_.size(), 1u);

  // a folder that leads out of the root is never written through
  const fs::path outside = fs::current_path().parent_path() / ("outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  // The archive's share/doc/x.txt would land in the outside folder if this link were followed.
  fs::create_directory_symlink(outside, fs::current_path() / "share");
  resp_ = {};
  Offer(resp_.System, "/system.tar.gz", program, "6.0.0");
  v = Upgrade(R"({"scene":"system"})");
  EXPECT_EQ(Msg(v), "程序包文件无法安装: share: 目标在程序目录之外");
  EXPECT_TRUE(fs::is_empty(outside));
  // Removes the link itself, not its target. It has to go before the next upgrade, which needs a
  // real share folder, and before the final comparison of trees.
  fs::remove(fs::current_path() / "share");
  fs::remove_all(outside);

  // it passes: every entry installed; the hand-over fails, and everything is put back
  trial_ = {};
  // resp_ still offers the program archive from the refused attempt; only the trial's outcome and
  // the link have changed.
  v = Upgrade(R"({"scene":"system"})");
  ASSERT_EQ(Code(v), 200) << v;
  Settle();
  EXPECT_EQ(hand_overs.load(), 1);
  EXPECT_EQ(installed, "new lib|doc");
  // The share folder made by the install must be gone as well, since the snapshot lists folders.
  EXPECT_EQ(root(), before);
}

// The second upgrade is sent from inside the version call of the first, so the two overlap for
// certain, without threads or timing. The inner one gets 429 and the outer one still completes.
TEST_P(DeviceApi, OneUpgradeAtATime) {
  Offer(resp_.Temp, "/theme.tar.gz", TarGz({{"index.html", "new index"}}), "5.2.0");
  Value inner;
  during_call_ = [&] {
    during_call_ = nullptr;
    inner = Upgrade(R"({"scene":"temp"})");
  };
  auto v = Upgrade(R"({"scene":"temp"})");
  EXPECT_EQ(Code(v), 200) << v;
  EXPECT_EQ(Code(inner), 429);
  EXPECT_EQ(Msg(inner), "请求正在处理，请不要重复提交！");
}

TEST(DeviceRoutes, TwoGrantedEntries) {
  auto r = control::Device.GenRoute();
  EXPECT_EQ(r.name, "device");
  // Fatal on a wrong count, because the lines below index both entries.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].verb + " " + r.entries[0].key + " " + r.entries[0].name, "GET latest 查询最新版本");
  EXPECT_EQ(r.entries[1].verb + " " + r.entries[1].key + " " + r.entries[1].name, "POST upgrade 升级程序或主题");
  // Both entries need a granted right; neither may be open to callers without one.
  for (const auto& e : r.entries) EXPECT_EQ(e.access, api::kGranted);
}

CACHE_ENGINES(DeviceApi);

}  // namespace
