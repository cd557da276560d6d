// The installer's database settings writers, and the ways `init` refuses or fails before a
// database is reached. Whole installations run on the binary (tests/e2e).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>

#include "core/env.h"
#include "db/dbconf.h"
#include "dev/fixture.h"
#include "dev/install.h"
#include "dev/route.h"
#include "utils/config_file.h"
#include "utils/record.h"

namespace {

using dev::Writer;

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, or the loop would never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The template with each placeholder replaced by hand.
std::string Filled(bool extra, const std::vector<std::pair<std::string, std::string>>& values) {
  // The flag picks the longer template, which also has the extra section. Values go in without
  // escaping, so this helper only suits values that need none.
  std::string t = db::TempDatabase(extra);
  for (const auto& [k, v] : values) t = Replace(t, "${" + k + "}", v);
  return t;
}

// The prefix x_ differs from the default quen_, so a test can see whether a writer kept the
// requested prefix or replaced it. The remaining fields are all filled, which lets a test clear
// one at a time.
dev::params::TomlDB Db(std::string type, std::string prefix = "x_") {
  dev::params::TomlDB d;
  d.Type = std::move(type);
  d.HostName = "db.local";
  d.Port = 3310;
  d.UserName = "site";
  d.Database = "site";
  d.Password = "pw";
  d.Prefix = std::move(prefix);
  return d;
}

TEST(InstallWriters, TemplatesAndEngineValues) {
  // The exact byte sizes pin the templates: any edit to their text, even to spacing or comments,
  // fails here and has to be made on purpose.
  ASSERT_EQ(db::TempDatabase(false).size(), 431u);
  ASSERT_EQ(db::TempDatabase(true).size(), 858u);
  // The tab and the uneven spaces are part of the expected text.
  EXPECT_NE(db::TempDatabase(false).find("\ntype \t     = \"${main.type}\"\n# 数据库地址\nhostname     = \"${main.hostname}\"\n"),
            std::string::npos);
  EXPECT_NE(db::TempDatabase(false).find("\nport     \t = \"${main.port}\"\n"), std::string::npos);
  EXPECT_NE(db::TempDatabase(false).find("\nprefix       = \"${main.prefix}\"\n"), std::string::npos);

  // Defaults for the second connection, which the request does not supply. The order matters,
  // because the PostgreSQL copy below changes the type and the port by their positions 0 and 2.
  const std::vector<std::pair<std::string, std::string>> extra_my = {
      {"extra.type", "MySQL"},  {"extra.hostname", "localhost"}, {"extra.port", "3306"}, {"extra.username", ""},
      {"extra.database", ""},   {"extra.password", ""},          {"extra.prefix", "quen_"}};
  auto extra_pg = extra_my;
  extra_pg[0].second = "PostgreSQL";
  extra_pg[2].second = "5432";
  auto main = [](const char* type, const char* prefix) {
    return std::vector<std::pair<std::string, std::string>>{
        {"main.type", type},       {"main.hostname", "db.local"}, {"main.port", "3310"}, {"main.username", "site"},
        {"main.database", "site"}, {"main.password", "pw"},       {"main.prefix", prefix}};
  };
  // The first list is taken by value, so it can be extended and returned without touching the
  // caller's copy.
  auto plus = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* type;
    // When set, the output also carries the extra section, filled with the defaults of the same
    // engine.
    bool serve;
    std::string want;
  } cases[] = {
      // MySQL tables always take the default prefix; PostgreSQL keeps the requested one
      {"MySQL", false, Filled(false, main("MySQL", "quen_"))},
      {"mysql", true, Filled(true, plus(main("MySQL", "quen_"), extra_my))},
      {"PostgreSQL", false, Filled(false, main("PostgreSQL", "x_"))},
      {"postgres", true, Filled(true, plus(main("PostgreSQL", "x_"), extra_pg))},
  };
  for (const auto& c : cases) {
    // Type names are matched without regard to case, and postgres is accepted for PostgreSQL. The
    // file still gets the canonical spelling: a request for mysql writes MySQL.
    auto w = dev::WriterOf(c.type);
    // a current file's values never replace what the engine sets
    EXPECT_EQ(dev::DatabaseToml(w, Db(c.type), c.serve, "[main]\nhostname = \"old\"\n"), c.want) << c.type << c.serve;
  }
  EXPECT_EQ(dev::WriterOf("Oracle"), Writer::kNone);
  EXPECT_EQ(dev::WriterOf("SQLITE"), Writer::kSQLite);
  // An unknown engine yields empty text instead of a half-filled template.
  EXPECT_EQ(dev::DatabaseToml(Writer::kNone, Db("x"), false, ""), "");
}

TEST(InstallWriters, SQLiteKeepsTheCurrentFile) {
  // Host, port, user, password and prefix are set here but must not reach the file, since this
  // writer takes only the database name from the request.
  auto d = Db("SQLite");
  // no file before: everything but the type and the name is empty
  EXPECT_EQ(dev::DatabaseToml(Writer::kSQLite, d, false, ""),
            Filled(false, {{"main.type", "SQLite"}, {"main.hostname", ""}, {"main.port", ""}, {"main.username", ""},
                           {"main.database", "site"}, {"main.password", ""}, {"main.prefix", ""}}));
  // One port is a number and the other a string, and both must come out as quoted text. The extra
  // section is left incomplete on purpose: its absent keys become empty and do not fall back to
  // the engine defaults.
  std::string current =
      "[main]\ntype = \"MySQL\"\nhostname = \"h1\"\nport = 3307\nusername = \"u\"\ndatabase = \"old\"\n"
      "password = \"p\"\nprefix = \"pp_\"\n[extra]\ntype = \"PostgreSQL\"\nport = \"5433\"\n";
  EXPECT_EQ(dev::DatabaseToml(Writer::kSQLite, d, true, current),
            Filled(true, {{"main.type", "SQLite"}, {"main.hostname", "h1"}, {"main.port", "3307"}, {"main.username", "u"},
                          {"main.database", "site"}, {"main.password", "p"}, {"main.prefix", "pp_"},
                          {"extra.type", "PostgreSQL"}, {"extra.hostname", ""}, {"extra.port", "5433"},
                          {"extra.username", ""}, {"extra.database", ""}, {"extra.password", ""},
                          {"extra.prefix", ""}}));
}

TEST(InstallWriters, AwkwardPasswordsReadBackUnchanged) {
  // Covers a quote, a backslash and a line break, then all three together with a placeholder. That
  // last one must survive as plain text, so filling in the template must not expand placeholders
  // inside a value already inserted.
  for (std::string pw : {std::string("a\"b"), std::string("c\\d"), std::string("e\nf"), std::string("\"\\\n${main.type}")}) {
    auto d = Db("MySQL");
    d.Password = pw;
    auto text = dev::DatabaseToml(Writer::kMySQL, d, false, "");
    // Reading the output back with the real parser checks the escaping by its result rather than
    // by its spelling.
    auto reader = utils::ConfigReader::New();
    ASSERT_TRUE(reader->ReadConfig(text).ok()) << text;
    EXPECT_EQ(utils::cast::String(reader->Get("main.password")), pw);
    EXPECT_EQ(utils::cast::String(reader->Get("main.type")), "MySQL");
    // and a SQLite writer after it keeps that password as it is
    auto again = dev::DatabaseToml(Writer::kSQLite, Db("SQLite"), false, text);
    // The second pass parses the password out of the first file and escapes it anew, so a mistake
    // in either direction would show up here.
    auto r2 = utils::ConfigReader::New();
    ASSERT_TRUE(r2->ReadConfig(again).ok()) << again;
    EXPECT_EQ(utils::cast::String(r2->Get("main.password")), pw);
  }
}

TEST(InstallWriters, EmptyValuesRefusedInOrder) {
  // Fields are cleared one after another and stay cleared, so each message also proves the order
  // of the checks: user name before database name before password.
  auto d = Db("MySQL");
  EXPECT_TRUE(dev::CheckDatabase(Writer::kMySQL, d).ok());
  d.Password.clear();
  EXPECT_EQ(dev::CheckDatabase(Writer::kPostgres, d).message(), "数据库密码不能为空！");
  d.Database.clear();
  EXPECT_EQ(dev::CheckDatabase(Writer::kMySQL, d).message(), "数据库名不能为空！");
  d.UserName.clear();
  EXPECT_EQ(dev::CheckDatabase(Writer::kMySQL, d).message(), "数据库用户名不能为空！");
  // The user name, database name and password are all empty by now, yet SQLite accepts the
  // settings.
  EXPECT_TRUE(dev::CheckDatabase(Writer::kSQLite, d).ok());
  EXPECT_TRUE(dev::CheckDatabase(Writer::kNone, d).ok());
}

class InstallFiles : public devtest::SiteRoot {};

TEST_F(InstallFiles, AtomicWriteIsOwnerOnlyAndWhole) {
  auto path = root / "config/toml/database.toml";
  // The old file starts out readable by others, so the 0600 found later must come from the writer
  // and cannot be carried over from the file it replaced.
  Write(path, "old text");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(dev::WriteFileAtomically(path.string(), "new text").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new text");
  // no temporary file is left beside it
  for (auto& e : devtest::fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  // a folder that cannot be written: an error, and the old file stays
  ::chmod(path.parent_path().c_str(), 0500);
  // Root ignores the folder's permission bits, so the failure can only be expected for other
  // users. The mode is put back afterwards so that TearDown can delete the folder.
  if (::geteuid() != 0) EXPECT_FALSE(dev::WriteFileAtomically(path.string(), "third").ok());
  ::chmod(path.parent_path().c_str(), 0755);
}

// `init` in a root of its own, up to the database wait.
class InstallInit : public devtest::WorkingRoot {
 protected:
  server::Engine engine;

  // The base runs first because it creates the root and makes it the working directory. The
  // settings folder is then pointed into that root, so the installer's writes stay inside it.
  void SetUp() override {
    WorkingRoot::SetUp();
    db::SetDBTomlDir((root / "config/toml").string());
    db::SetServiceSide(false);
    // A wait of 600 ms keeps the failing attempts short, and
    // AClosedPortIsAnsweredWithTheDriversError measures that it is used in full.
    dev::SetInstallWait({std::chrono::milliseconds(600), std::chrono::milliseconds(50)});
    // While this file is present the installer may run. Its absence means the site is already
    // installed, which RefusalsChangeNothing shows by deleting it.
    Write(root / "install.lock", "");
    dev::Route(engine);
  }
  void TearDown() override {
    // The watch is stopped before the settings folder is switched back and the root is deleted, so
    // it does not outlive the files it follows. The base TearDown comes last because it leaves and
    // removes the root.
    db::StopWatchDB();
    dev::SetInstallWait({});
    db::SetServiceSide(std::nullopt);
    db::SetDBTomlDir("config/toml");
    WorkingRoot::TearDown();
  }
  // Posts to the registered route, so the access gate and the parameter checks run as they do for
  // a real request. Only the body is returned, since the outcome is given by the code inside the
  // JSON.
  std::string Init(const std::string& body) {
    server::Request req;
    req.method = "POST";
    EXPECT_TRUE(req.SetTarget("/dev/install/init"));
    req.remote_addr = "127.0.0.1";
    req.headers.Add("Content-Type", "application/json");
    req.body = body;
    server::Context ctx(std::move(req));
    engine.Serve(ctx);
    return ctx.response().body;
  }
  bool Exists(const char* name) { return devtest::fs::exists(root / name); }
  std::string Read(const devtest::fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The account, password and nickname are valid, so the request passes the parameter checks and
  // gets as far as the database.
  static std::string MySqlBody(int port) {
    return R"({"db":{"type":"MySQL","hostname":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"username":"nobody","database":"none","password":"pw"},"user":{"account":"admin","password":"secret1","nickname":"admin"}})";
  }
};

TEST_F(InstallInit, RefusalsChangeNothing) {
  // The text only serves as a marker: any write to the settings file, even one with sensible
  // values, would change it.
  const std::string before = "# settings of another site\n";
  Write(root / "config/toml/database.toml", before);
  struct Case {
    std::string body;
    // When empty, only the code 400 is checked and not the wording.
    std::string reply;
  } cases[] = {
      {R"({"db":{"type":"MySQL","username":"","database":"x","password":"p"},"user":{"account":"admin","password":"secret1"}})",
       R"({"msg":"数据库用户名不能为空！","code":400,"data":null})"},
      {R"({"db":{"type":"Oracle"},"user":{"account":"admin","password":"secret1"}})",
       R"({"msg":"字段 db.type 不在枚举范围内，期望得到：[MySQL, SQLite, PostgreSQL]","code":400,"data":null})"},
      {R"({"db":{"type":"SQLite"},"user":{"account":"ad min","password":"secret1"}})", ""},
      {R"({"db":{"type":"SQLite"},"user":{"account":"admin","password":"<your password>"}})", ""},
  };
  for (const auto& c : cases) {
    auto reply = Init(c.body);
    if (!c.reply.empty()) EXPECT_EQ(reply, c.reply) << c.body;
    EXPECT_NE(reply.find("\"code\":400"), std::string::npos) << reply;
    EXPECT_EQ(Read(root / "config/toml/database.toml"), before) << c.body;
    // A refused request must not leave its in-progress marker behind, or the next attempt would be
    // turned away as a second installation.
    EXPECT_FALSE(Exists("install.lock.inprogress"));
  }
  // a marker left behind: refused until it is deleted, and nothing written
  Write(root / "install.lock.inprogress", "inprogress: then\n");
  // This body is valid, so the refusals that follow come from the marker and the lock file and not
  // from the parameters.
  const std::string sqlite = R"({"db":{"type":"SQLite","database":"site"},"user":{"account":"admin","password":"secret1"}})";
  // Asked twice because a refused attempt must not delete a marker it did not create; otherwise
  // the second request would go ahead.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Init(sqlite), R"({"msg":"另一个安装正在进行，请稍后重试","code":400,"data":null})");
  EXPECT_EQ(Read(root / "config/toml/database.toml"), before);
  EXPECT_TRUE(Exists("install.lock.inprogress"));
  devtest::fs::remove(root / "install.lock.inprogress");
  // installed meanwhile: the gate's refusal, nothing written, no marker left
  devtest::fs::remove(root / "install.lock");
  EXPECT_EQ(Init(sqlite), R"({"code":411,"data":null,"msg":"程序已完成安装，禁止访问！"})");
  EXPECT_EQ(Read(root / "config/toml/database.toml"), before);
  EXPECT_FALSE(Exists("install.lock.inprogress"));
}

// A closed port is a refusal, not a timeout: after the whole wait the answer names the driver's
// error.
TEST_F(InstallInit, AClosedPortIsAnsweredWithTheDriversError) {
  int closed = 0;
  {
    // a loopback port nobody listens on
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system choose a free one; getsockname then tells which.
    // The socket is bound but never listens, and it is closed before use, so connections to that
    // port are refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is stored in network byte order and must be converted before it goes into the
    // request body.
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  // PostgreSQL first: the MySQL attempt below then also replaces a watch already running
  std::string pg = MySqlBody(closed);
  // Replaces only the first match, the five letters of the type value, and leaves the rest of the
  // body as it is.
  pg.replace(pg.find("MySQL"), 5, "PostgreSQL");
  auto start = std::chrono::steady_clock::now();
  auto reply = Init(pg);
  // A refused connection comes back at once, so the elapsed time proves that the installer keeps
  // trying until the wait is over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // Comparing with position 0 checks only the start of the reply, because the driver's own wording
  // follows it.
  EXPECT_EQ(reply.find(R"({"msg":"数据库连接测试异常：postgres connect: )"), 0u) << reply;
  EXPECT_NE(reply.find("Connection refused"), std::string::npos) << reply;
  reply = Init(MySqlBody(closed));
  EXPECT_EQ(reply.find(R"({"msg":"数据库连接测试异常：mysql connect: )"), 0u) << reply;
  EXPECT_NE(reply.find(R"(","code":500,"data":null})"), std::string::npos) << reply;
  EXPECT_FALSE(Exists("install.lock.inprogress"));
  // The lock file is still there after the failure and the marker is gone, so the installation can
  // be tried again.
  EXPECT_TRUE(Exists("install.lock"));
  auto path = root / "config/toml/database.toml";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The settings were written before the connection was tried and stay in place after the failure,
  // still readable by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Read(path).find("port     \t = \"" + std::to_string(closed) + "\""), std::string::npos) << Read(path);
  // a second attempt, with the watch already running, waits on the new settings again
  EXPECT_EQ(Init(MySqlBody(closed)), reply);
  EXPECT_FALSE(Exists("install.lock.inprogress"));
}

// What the drivers say when nobody answered (measured against a listener that accepts and stays
// silent, and an address that drops the connection) against what they say on a refusal.
TEST(InstallWait, OnlyATimeoutIsANeverAnsweringServer) {
  // The decision rests on the message text alone. On Linux 110 is the timeout error and 111 the
  // refused connection, so two messages that differ only in that number fall on opposite sides. An
  // access-denied message proves that a server did answer.
  const std::pair<const char*, bool> cases[] = {
      {"postgres connect: connection to server at \"10.0.0.1\", port 5432 failed: timeout expired", true},
      {"mysql connect: Lost connection to server at 'handshake: reading initial communication packet', system error: 110",
       true},
      {"mysql connect: Can't connect to server on '10.0.0.1' (110)", true},
      {"postgres connect: connection to server at \"127.0.0.1\", port 1 failed: Connection refused", false},
      {"mysql connect: Can't connect to server on '127.0.0.1' (111)", false},
      {"mysql connect: Access denied for user 'nobody'@'localhost' (using password: YES)", false},
  };
  for (const auto& [error, silent] : cases) EXPECT_EQ(dev::DatabaseNeverAnswered(error), silent) << error;
}

}  // namespace
