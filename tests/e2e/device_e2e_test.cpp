// The online upgrade between two binaries on loopback: a version service (serve flag, its
// catalogue in the [extra] SQLite database naming signed archives in its own public/) and a
// client running a copy of the binary in its root, upgraded by a signed-in manager. A program
// upgrade hands the process over in place while a client loop keeps calling it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/comm.h"
#include "core/env.h"
#include "e2e/spawn.h"
#include "server/raw_client.h"
#include "server/restart.h"
#include "service/upgrade.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/http_fake.h"
#include "utils/record.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::Exec;
using e2e::ReadFile;
using e2e::Shell;
using e2e::WriteFile;

const std::string kMainToml =
    "[main]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen\"\npassword = \"\"\nprefix = \"quen_\"\n";
const std::string kExtraToml =
    "[extra]\ntype = \"SQLite\"\nhostname = \"\"\nport = \"\"\nusername = \"\"\n"
    "database = \"quen_extra\"\npassword = \"\"\nprefix = \"quen_\"\n";

struct SigningKey {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~SigningKey() { EVP_PKEY_free(pkey); }
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &n);
    return utils::Base64.Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string Sign(const fs::path& file) const {
    std::string data = ReadFile(file);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// One running binary in a root of its own.
struct Instance {
  fs::path root;
  pid_t pid = -1;
  int port = 0;

  void Make(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    WriteFile(root / "config/i18n/zh-cn.json", "{}");
  }
  void Start(const std::string& toml, const std::string& binary = SERVER_BINARY) {
    port = e2e::FreePort();
    WriteFile(root / "config/toml/app.toml", core::AppTemplate(port, false));
    WriteFile(root / "config/toml/database.toml", toml);
    auto env = server::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("QUEN_"); });
    ASSERT_EQ(e2e::SpawnServer(root, env, pid, 60s, -1, "", binary), "ready") << ReadFile(root / "stderr.txt");
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Instance() {
    Stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Every entry below a folder (files with their content), for comparing trees.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    out[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : ReadFile(it->path());
  }
  return out;
}

// The socket inodes among a process's descriptors, by descriptor.
std::map<int, std::string> Sockets(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) out[std::stoi(e.path().filename().string())] = target;
  }
  return out;
}

std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class DeviceBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_.Make("device-service"));
    WriteFile(service_.root / ".env", "QUEN_IS_SERVE=true\n");
    ASSERT_NO_FATAL_FAILURE(service_.Start(kMainToml + kExtraToml));
    extra_ = service_.root / "config/core/sqlite/quen_extra.db";
    ASSERT_TRUE(Eventually([&] {
      return Exec(extra_, "SELECT 1 FROM quen_temp_version LIMIT 1") == SQLITE_OK;
    }, 60s)) << ReadFile(service_.root / "stderr.txt");
    ASSERT_EQ(Exec(extra_, "INSERT INTO quen_temp (id, no, attr, config) VALUES (1, 'def-temp', 'front', '{}');"
                           "INSERT INTO quen_temp (id, no, attr) VALUES (2, 'def-admin', 'admin');"),
              SQLITE_OK);

    ASSERT_NO_FATAL_FAILURE(client_.Make("device-client"));
    // the client runs a copy of the program in its root: that copy is what an upgrade replaces
    fs::copy_file(SERVER_BINARY, client_.root / "quen");
    ::chmod((client_.root / "quen").c_str(), 0755);
    WriteFile(client_.root / ".env", "QUEN_URI=127.0.0.1:" + std::to_string(service_.port) +
                                         "\nQUEN_UPGRADE_KEY=" + key_.PublicBase64() + "\nQUEN_UPGRADE_HTTP=true\n");
    WriteFile(client_.root / "public/index.html", "old index");
    WriteFile(client_.root / "public/js/old.js", "old js");
    WriteFile(client_.root / "public/admin/index.html", "old admin");
    WriteFile(client_.root / "public/storage/u.txt", "upload");
    ASSERT_NO_FATAL_FAILURE(client_.Start(kMainToml, (client_.root / "quen").string()));
    db_ = client_.root / "config/core/sqlite/quen.db";
    ASSERT_TRUE(Eventually([&] { return Quen().find("def-temp") != std::string::npos; }, 60s));
    // the route rules are stored in the background after the start: the manager signs in once
    // they are there (a sign-in read before that can keep rights without the device routes)
    ASSERT_TRUE(Eventually([&] { return Rules("/api/device/latest") > 0; }, 60s));
    ASSERT_EQ(Exec(db_, "INSERT INTO quen_users (id, account, password, status, sign_in_time, create_time, "
                        "update_time) VALUES (1, 'u1', '$2a$04$manager', 'normal', 1700000000, 1700000000, 1700000000)"),
              SQLITE_OK);
    manager_ = "Authorization: " + Token() + "\r\n";
    // the route's rule is stored in the background after the start, and the version service
    // must answer: both take long on a busy machine
    utils::Value last;
    ASSERT_TRUE(Eventually([&] {
      last = Call("GET", "/api/device/latest");
      const auto* code = last.is_object() ? last.as_object().if_contains("code") : nullptr;
      return code && *code == utils::Value(200);
    }, 60s)) << utils::Json.Encode(last);
  }

  // A signed token for user 1 with the client's key.
  std::string Token() {
    auto old = fs::current_path();
    fs::current_path(client_.root);
    core::Env.Init();
    auto conf = core::Env.Get();
    fs::current_path(old);
    core::Env.Adopt([&](core::types::EnvConfig& c) { c.Crypt = conf.Crypt; });
    core::types::JwtData d{1, utils::Hash.Sum32("$2a$04$manager"), "normal", 1700000000, 0};
    return core::Comm.JwtCreate(d).Value;
  }
  utils::Value Call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manager_;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // a program upgrade moves a large binary several times: give it long on a busy machine
    std::string text;
    if (int fd = testnet::Connect(client_.port); fd >= 0) {
      testnet::SendAll(fd, req);
      text = testnet::Body(testnet::ReadUntil(fd, testnet::CompleteReply, 180s));
      ::close(fd);
    }
    utils::Value v;
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << target << ": " << text;
    return v;
  }
  // The stored rules of a route.
  int Rules(const std::string& route) {
    int n = 0;
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    std::string sql = "SELECT COUNT(*) FROM quen_auth_rules WHERE route = '" + route + "'";
    sqlite3_exec(db, sql.c_str(), [](void* o, int, char** v, char**) {
      *static_cast<int*>(o) = v[0] ? std::atoi(v[0]) : 0;
      return 0;
    }, &n, nullptr);
    sqlite3_close(db);
    return n;
  }
  // The stored visits of a row of `table`.
  int64_t Visits(const std::string& table, int64_t id) {
    int64_t n = -1;
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT visit FROM " + table + " WHERE id = " + std::to_string(id);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  std::string Quen() {
    std::string out;
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "SELECT json FROM quen_config WHERE no = 'QUEN'", [](void* o, int, char** v, char**) {
      *static_cast<std::string*>(o) = v[0] ? v[0] : "";
      return 0;
    }, &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  // Publishes `file` (already in the service's public/pkg) with its signature.
  std::string Publish(const std::string& name) {
    fs::path file = service_.root / "public/pkg" / name;
    WriteFile(service_.root / "public/pkg" / (name + ".sig"), key_.Sign(file));
    return service_.Url("/pkg/" + name);
  }
  // A tar.gz of files made with the system's tar in the service's public/pkg.
  void Pack(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path src = service_.root / ("src-" + name);
    for (const auto& [n, c] : files) WriteFile(src / n, c);
    ASSERT_EQ(Shell("mkdir -p " + (service_.root / "public/pkg").string() + " && tar -czf " +
                    (service_.root / "public/pkg" / name).string() + " -C " + src.string() + " . && echo ok"),
              "ok\n");
  }
  void Catalogue(const std::string& rows) {
    ASSERT_EQ(Exec(extra_, "DELETE FROM quen_temp_version;" + rows), SQLITE_OK);
  }
  static std::string Row(int bind_id, const std::string& type, const std::string& number, const std::string& url) {
    return "INSERT INTO quen_temp_version (bind_id, bind_type, number, libs, lib_way, url) VALUES (" +
           std::to_string(bind_id) + ", '" + type + "', '" + number + "', '9.9.9', 'gte', '" + url + "');";
  }

  SigningKey key_;
  Instance service_, client_;
  fs::path extra_, db_;
  std::string manager_;
};

TEST_F(DeviceBinary, SignedUpgradesAllOrNothingThenAHandOverInPlace) {
  Pack("theme1.tar.gz", {{"index.html", "theme one"}, {"css/site.css", "body{}"}});
  Pack("theme2.tar.gz", {{"index.html", "theme two"}});
  Pack("admin1.tar.gz", {{"index.html", "admin one"}});
  const std::string theme1 = Publish("theme1.tar.gz"), theme2 = Publish("theme2.tar.gz"),
                    admin1 = Publish("admin1.tar.gz");

  // latest: the archives' addresses stay with the server
  Catalogue(Row(1, "temp", "5.1.0", theme1) + Row(2, "temp", "5.1.0", ""));
  auto v = Call("GET", "/api/device/latest");
  ASSERT_EQ(v.at("code"), utils::Value(200)) << v;
  EXPECT_EQ(v.at("data").at("temp").at("info").at("number"), utils::Value("5.1.0"));
  for (const char* part : {"temp", "admin", "system"})
    EXPECT_EQ(v.at("data").at(part).at("info").at("url"), utils::Value("")) << part;

  // a theme-only upgrade; the admin part is marked but has no archive: skipped
  v = Call("POST", "/api/device/upgrade", R"({"scene":"temp"})");
  ASSERT_EQ(v.at("msg"), utils::Value("升级成功！")) << v;
  EXPECT_EQ(Tree(client_.root / "public"),
            (std::map<std::string, std::string>{{"admin/", ""}, {"admin/index.html", "old admin"}, {"css/", ""},
                                                {"css/site.css", "body{}"}, {"index.html", "theme one"},
                                                {"storage/", ""}, {"storage/u.txt", "upload"}}));
  EXPECT_NE(Quen().find(R"("5.1.0")"), std::string::npos) << Quen();

  // a 404 in one of two steps, then a flipped signature byte: no file and no version changes
  const auto files = Tree(client_.root / "public");
  const auto quen = Quen();
  // (the service's own fallback answers every missing file with its index page: a host that says 404)
  testutil::FakeHttp gone(testutil::FakeHttp::Reply("404 Not Found", "", "not found"));
  Catalogue(Row(1, "temp", "5.2.0", theme2) + Row(2, "temp", "5.2.0", gone.Url("/pkg/admin.tar.gz")));
  v = Call("POST", "/api/device/upgrade", R"({"scene":"temp"})");
  EXPECT_EQ(v.at("code"), utils::Value(400));
  EXPECT_EQ(v.at("msg"), utils::Value("下载压缩包失败: HTTP请求失败: 404 Not Found")) << v;
  EXPECT_EQ(Tree(client_.root / "public"), files);
  EXPECT_EQ(Quen(), quen);

  std::string sig = ReadFile(service_.root / "public/pkg/theme2.tar.gz.sig");
  sig[0] = static_cast<char>(sig[0] ^ 0x01);
  WriteFile(service_.root / "public/pkg/theme2.tar.gz.sig", sig);
  Catalogue(Row(1, "temp", "5.2.0", theme2) + Row(2, "temp", "5.2.0", admin1));
  v = Call("POST", "/api/device/upgrade", R"({"scene":"temp"})");
  EXPECT_EQ(v.at("code"), utils::Value(400));
  EXPECT_EQ(v.at("msg"), utils::Value("签名校验失败")) << v;
  EXPECT_EQ(Tree(client_.root / "public"), files);
  EXPECT_EQ(Quen(), quen);

  // archives the service does not have: its fallback answers their addresses with a page
  const std::string missing = service_.Url("/pkg/missing.tar.gz"), unsigned_page = service_.Url("/pkg/gone.tar.gz");
  WriteFile(service_.root / "public/pkg/gone.tar.gz.sig", key_.Sign(service_.root / "public/pkg/admin1.tar.gz"));
  const std::pair<std::string, std::string> missing_cases[] = {
      {missing, "下载签名失败: " + missing + ".sig: 签名应为 64 字节"},
      {unsigned_page, "下载压缩包失败: " + unsigned_page},
  };
  for (const auto& [url, msg] : missing_cases) {
    Catalogue(Row(1, "temp", "5.2.0", url));
    v = Call("POST", "/api/device/upgrade", R"({"scene":"temp"})");
    EXPECT_EQ(v.at("msg"), utils::Value(msg)) << v;
    EXPECT_EQ(Tree(client_.root / "public"), files);
    EXPECT_EQ(Quen(), quen);
  }

  // the program: a tar of the binary under the running executable's name, with files of its own
  // (one new, one replacing the client's), and once with a settings file of the site as well
  const auto root_files = Tree(client_.root / "config/i18n");
  fs::create_directories(service_.root / "src-system");
  fs::copy_file(SERVER_BINARY, service_.root / "src-system/quen");
  WriteFile(service_.root / "src-system/config/toml/app.toml", "[app]\nport = 1\n");
  ASSERT_EQ(Shell("tar -cf " + (service_.root / "public/pkg/data.tar").string() + " -C " +
                  (service_.root / "src-system").string() + " quen config && echo ok"),
            "ok\n");
  Catalogue(Row(0, "system", "5.0.1", Publish("data.tar")));
  const std::string app_toml = ReadFile(client_.root / "config/toml/app.toml");
  v = Call("POST", "/api/device/upgrade", R"({"scene":"system"})");
  EXPECT_EQ(v.at("msg"), utils::Value(std::string(service::kProgramHoldsSiteData) + "config/toml")) << v;
  EXPECT_EQ(ReadFile(client_.root / "config/toml/app.toml"), app_toml);
  fs::remove_all(service_.root / "src-system/config");
  WriteFile(service_.root / "src-system/docs/notes.txt", "notes of 5.0.1");
  WriteFile(service_.root / "src-system/config/i18n/zh-cn.json", "{ }");
  ASSERT_EQ(Shell("tar -cf " + (service_.root / "public/pkg/system.tar").string() + " -C " +
                  (service_.root / "src-system").string() + " quen docs config && echo ok"),
            "ok\n");
  Catalogue(Row(0, "system", "5.0.1", Publish("system.tar")));

  // an idle keep-alive connection and the process's sockets before
  int idle = testnet::Connect(client_.port);
  ASSERT_GE(idle, 0);
  testnet::SendAll(idle, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(testnet::ReadUntil(idle, testnet::CompleteReply).find(" 200 "), std::string::npos);
  const auto before = Sockets(client_.pid);

  // clients calling all the while: new connections and a keep-alive one
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, refused{0}, broken{0}, bad_status{0}, stalled{0};
  auto closing_loop = [&] {
    while (!done) {
      int fd = testnet::Connect(client_.port);
      if (fd < 0) {
        ++refused;
        continue;
      }
      testnet::SendAll(fd, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      std::string r = testnet::ReadUntil(fd, testnet::CompleteReply, 120s);
      ::close(fd);
      if (r.empty()) ++broken;
      else if (r.compare(0, 12, "HTTP/1.1 200") != 0) ++bad_status;
      else ++ok;
    }
  };
  // The server closes a keep-alive connection left idle for its quiet time (300 ms) while it
  // drains; a request this thread sends only after stalling that long may meet the close, which
  // a client retries. A shorter idle time must never lose a request.
  auto keep_alive_loop = [&] {
    int fd = -1;
    auto idle_since = std::chrono::steady_clock::now();
    while (!done) {
      bool fresh = false;
      if (fd < 0) {
        if ((fd = testnet::Connect(client_.port)) < 0) {
          ++refused;
          continue;
        }
        fresh = true;
      }
      const bool late = !fresh && std::chrono::steady_clock::now() - idle_since >= 250ms;
      testnet::SendAll(fd, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string r = testnet::ReadUntil(fd, testnet::CompleteReply, 120s);
      idle_since = std::chrono::steady_clock::now();
      if (r.empty() && late) ++stalled;
      else if (r.empty()) ++broken;
      else if (r.compare(0, 12, "HTTP/1.1 200") != 0) ++bad_status;
      else ++ok;
      if (r.empty() || r.find("Connection: close") != std::string::npos) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  };
  std::thread t1(closing_loop), t2(closing_loop), t3(keep_alive_loop);
  // the loops end however this test body is left
  struct Joiner {
    std::atomic<bool>& done;
    std::thread &a, &b, &c;
    ~Joiner() {
      done = true;
      for (auto* t : {&a, &b, &c})
        if (t->joinable()) t->join();
    }
  } joiner{done, t1, t2, t3};
  std::this_thread::sleep_for(300ms);

  v = Call("POST", "/api/device/upgrade", R"({"scene":"system"})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("msg"), utils::Value("升级成功！")) << v;
  // the new image is serving once the executable is no longer a deleted file and it answers
  bool handed_over = Eventually([&] {
    return Exe(client_.pid).find("(deleted)") == std::string::npos &&
           testnet::Body(testnet::Exchange(client_.port, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                   .find("200") != std::string::npos;
  }, 180s);
  std::this_thread::sleep_for(500ms);
  done = true;
  t1.join();
  t2.join();
  t3.join();
  ASSERT_TRUE(handed_over) << ReadFile(client_.root / "stderr.txt");

  EXPECT_EQ(::kill(client_.pid, 0), 0) << "the same process serves";
  EXPECT_EQ(Exe(client_.pid), (client_.root / "quen").string());
  // the new image keeps the start's name and arguments
  std::string cmdline = ReadFile("/proc/" + std::to_string(client_.pid) + "/cmdline");
  EXPECT_EQ(cmdline, std::string("server") + '\0');
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(client_.pid) + "/comm"), "quen\n");
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LE(stalled.load(), 1);
  EXPECT_EQ(bad_status.load(), 0);
  EXPECT_GT(ok.load(), 0);
  // no socket of the old image lives on, except the listener on 3
  auto after = Sockets(client_.pid);
  ASSERT_TRUE(after.count(3)) << "the listener is descriptor 3";
  for (const auto& [fd, inode] : before)
    if (inode != after[3])
      for (const auto& [nfd, ninode] : after) EXPECT_NE(ninode, inode) << "old descriptor " << fd << " as " << nfd;
  // the idle keep-alive connection was closed, not left unanswered
  pollfd pf{idle, POLLIN, 0};
  char byte = 0;
  EXPECT_TRUE(::poll(&pf, 1, 2000) == 1 && ::recv(idle, &byte, 1, 0) == 0);
  ::close(idle);
  EXPECT_EQ(Tree(client_.root / "public"), files) << "a program upgrade leaves the theme";
  // the whole archive is in place; the file it replaced is kept
  EXPECT_EQ(ReadFile(client_.root / "docs/notes.txt"), "notes of 5.0.1");
  EXPECT_EQ(ReadFile(client_.root / "config/i18n/zh-cn.json"), "{ }");
  EXPECT_EQ(ReadFile(client_.root / "runtime/upgrade.old/config/i18n/zh-cn.json"), root_files.at("zh-cn.json"));
}

// Visits are counted in memory and written in batches: those the old image counted up to the end
// of its drain are written before the new image takes over, which counts on from nothing. The
// readers read on connections of the old image until its drain closes them, so its last visits
// are counted moments before the hand-over's own write; none is lost and none counted twice.
TEST_F(DeviceBinary, ARestartInPlaceKeepsEveryVisitCounted) {
  ASSERT_EQ(Exec(db_, "INSERT INTO quen_article (id, title, content, uid, create_time, update_time, delete_time) "
                      "VALUES (5, 'read me', 'the body', 1, 1700000000, 1700000000, 0);"
                      "INSERT INTO quen_post (id, uid, title, content, create_time, update_time, delete_time) "
                      "VALUES (6, 1, 'a post', 'the body', 1700000000, 1700000000, 0)"),
            SQLITE_OK);
  fs::create_directories(service_.root / "src-system");
  fs::create_directories(service_.root / "public/pkg");
  fs::copy_file(SERVER_BINARY, service_.root / "src-system/quen");
  ASSERT_EQ(Shell("tar -cf " + (service_.root / "public/pkg/system.tar").string() + " -C " +
                  (service_.root / "src-system").string() + " quen && echo ok"),
            "ok\n");
  Catalogue(Row(0, "system", "5.0.1", Publish("system.tar")));

  struct Target {
    std::string table;
    int64_t id;
    std::string take;
    // reads the old image answered; of those, the ones after the upgrade's answer
    std::atomic<int64_t> reads{0}, late{0};
  } targets[] = {{"quen_article", 5, "/api/article/take?id=5"}, {"quen_post", 6, "/api/post/take?id=6"}};
  // Each reader reads once on a connection of its own (the old image's, then), waits for the
  // upgrade's answer, and reads both rows in turn until the drain ends the connection: a reply
  // with "Connection: close", or a close before a request that came too late began.
  constexpr int kReaders = 6;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, quit{false};
  auto reader = [&](int k) {
    int fd = testnet::Connect(client_.port);
    bool first = true;
    for (int i = k; fd >= 0 && !quit; ++i) {
      Target& t = targets[i % 2];
      testnet::SendAll(fd, "GET " + t.take + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string r = testnet::ReadUntil(fd, testnet::CompleteReply, 120s);
      if (r.empty() && !first) break;
      if (!testnet::CompleteReply(r) || e2e::ReplyCode(r) != 200) {
        ADD_FAILURE() << t.take << ": " << r;
        break;
      }
      ++t.reads;
      if (!first) ++t.late;
      if (r.find("Connection: close") != std::string::npos) break;
      if (first) {
        first = false;
        ++ready;
        go.wait(false);
      }
    }
    if (fd < 0) ADD_FAILURE() << "no connection";
    if (first) ++ready;  // it never read: nothing waits for it
    if (fd >= 0) ::close(fd);
  };
  std::vector<std::thread> readers;
  struct Joiner {
    std::atomic<bool>& go;
    std::atomic<bool>& quit;
    std::vector<std::thread>& threads;
    ~Joiner() {
      quit = true;
      go = true;
      go.notify_all();
      for (auto& t : threads) t.join();
    }
  } joiner{go, quit, readers};
  for (int k = 0; k < kReaders; ++k) readers.emplace_back(reader, k);
  ASSERT_TRUE(Eventually([&] { return ready == kReaders; }, 60s));

  auto v = Call("POST", "/api/device/upgrade", R"({"scene":"system"})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.at("msg"), utils::Value("升级成功！")) << v;
  // the hand-over begins half a second after the answer
  go = true;
  go.notify_all();
  ASSERT_TRUE(Eventually([&] {
    return Exe(client_.pid).find("(deleted)") == std::string::npos &&
           testnet::Body(testnet::Exchange(client_.port, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                   .find("200") != std::string::npos;
  }, 180s)) << ReadFile(client_.root / "stderr.txt");
  // the drain closed every connection of the old image before it was replaced
  for (auto& t : readers) t.join();
  readers.clear();
  const int64_t n[] = {targets[0].reads, targets[1].reads};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(targets[i].table);
    EXPECT_GT(targets[i].late.load(), 0) << "reads on the old image after the upgrade's answer";
    EXPECT_EQ(Visits(targets[i].table, targets[i].id), n[i]);
  }

  // the new image counts reads of its own, and its stop writes them
  constexpr int kMore = 10;
  std::vector<std::thread> more;
  for (int i = 0; i < 2 * kMore; ++i)
    more.emplace_back([&, i] {
      const Target& t = targets[i % 2];
      auto r = testnet::Exchange(
          client_.port, "GET " + t.take + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 60s);
      EXPECT_EQ(e2e::ReplyCode(r), 200) << t.take << ": " << r;
    });
  for (auto& t : more) t.join();
  client_.Stop();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Visits(targets[i].table, targets[i].id), n[i] + kMore) << targets[i].table;
}

// A signed program that cannot start is tried before the hand-over: the upgrade is refused with
// the reason, every part of it put back, and the old program goes on serving in the same process.
TEST_F(DeviceBinary, AProgramThatCannotStartLeavesTheOldOneServing) {
  Pack("theme1.tar.gz", {{"index.html", "theme one"}});
  WriteFile(service_.root / "src-system/quen", "#!/bin/sh\nexit 1\n");
  ::chmod((service_.root / "src-system/quen").c_str(), 0755);
  WriteFile(service_.root / "src-system/docs/notes.txt", "notes");
  ASSERT_EQ(Shell("tar -cf " + (service_.root / "public/pkg/system.tar").string() + " -C " +
                  (service_.root / "src-system").string() + " quen docs && echo ok"),
            "ok\n");
  Catalogue(Row(1, "temp", "5.1.0", Publish("theme1.tar.gz")) + Row(0, "system", "5.0.1", Publish("system.tar")));
  // the folders an upgrade writes (the site's own data is never part of one)
  auto snapshot = [&] {
    std::map<std::string, std::string> t;
    for (const char* dir : {"public", "config/i18n", "config/toml"})
      for (auto& [k, c] : Tree(client_.root / dir)) t[std::string(dir) + "/" + k] = c;
    return t;
  };
  const auto before = snapshot();
  const auto quen = Quen();
  const pid_t pid = client_.pid;

  auto v = Call("POST", "/api/device/upgrade", R"({"isLatest":true})");
  EXPECT_EQ(v.at("code"), utils::Value(400)) << v;
  EXPECT_EQ(v.at("msg"), utils::Value("子进程未就绪: exit status 1")) << v;
  EXPECT_EQ(client_.pid, pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  // the file in place is the running program's own (its first name was replaced and given back)
  struct stat running {}, in_place {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat((client_.root / "quen").c_str(), &in_place), 0);
  EXPECT_EQ(running.st_ino, in_place.st_ino);
  EXPECT_EQ(Shell("cmp -s " + (client_.root / "quen").string() + " " + SERVER_BINARY + " && echo same"), "same\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(client_.root / "docs"));
  EXPECT_EQ(Quen(), quen);
  EXPECT_NE(testnet::Body(testnet::Exchange(client_.port, "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")).find("200"),
            std::string::npos);
  // no trial child is left
  EXPECT_EQ(Shell("pgrep -P " + std::to_string(pid) + " | wc -l"), "0\n");
}

}  // namespace
