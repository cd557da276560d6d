// The installation wizard: the database settings writers, the in-progress marker, and `init`.
#include "dev/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "api/install_gate.h"
#include "api/reply.h"
#include "api/token.h"
#include "api/validator.h"
#include "cache/users.h"
#include "core/comm.h"
#include "core/env.h"
#include "core/log.h"
#include "core/params.h"
#include "db/dbconf.h"
#include "db/migrate.h"
#include "model/article.h"
#include "model/auth.h"
#include "model/config.h"
#include "model/links.h"
#include "model/post.h"
#include "model/site.h"
#include "model/users.h"
#include "server/core_request.h"
#include "utils/background.h"
#include "utils/config_file.h"
#include "utils/file.h"
#include "utils/hash.h"
#include "utils/password.h"
#include "utils/rand.h"
#include "utils/text.h"
#include "utils/thread_pool.h"

namespace dev {

namespace params {

// The record is a function-local static, built on the first call even when several requests arrive
// together, and shared by later calls. UserName and Password have no default here, so a request
// that omits them reaches CheckDatabase with empty strings.
const utils::Record& TomlDB::Describe() {
  static const auto r = utils::Record::Make<TomlDB>("TomlDB",
      UTILS_FIELD(TomlDB, Type).Json("type").Default("MySQL").Validate("required,enum=db-engine"),
      UTILS_FIELD(TomlDB, HostName).Json("hostname").Default("localhost"),
      UTILS_FIELD(TomlDB, Port).Json("port").Default("3306").Validate("number"),
      UTILS_FIELD(TomlDB, UserName).Json("username").Validate("alphaDash"),
      UTILS_FIELD(TomlDB, Database).Json("database").Default("quen").Validate("alphaDash"),
      UTILS_FIELD(TomlDB, Password).Json("password"),
      UTILS_FIELD(TomlDB, Prefix).Json("prefix").Default("quen_"));
  return r;
}

// No rule here demands an account or a password: the password rules start with omitempty, and
// CreateAdmin is what refuses an empty password and treats an empty account as a case of its own.
const utils::Record& InstallCreateAdmin::Describe() {
  static const auto r = utils::Record::Make<InstallCreateAdmin>("InstallCreateAdmin",
      UTILS_FIELD(InstallCreateAdmin, Account).Validate("max=32,alphaNum"),
      UTILS_FIELD(InstallCreateAdmin, Password).Validate("omitempty,noSpace,min=6,max=64"),
      UTILS_FIELD(InstallCreateAdmin, Nickname).Validate("max=32,chsDash"),
      UTILS_FIELD(InstallCreateAdmin, Phone).Validate("omitempty"),
      UTILS_FIELD(InstallCreateAdmin, Email).Validate("omitempty"));
  return r;
}

const utils::Record& InitApp::Describe() {
  static const auto r = utils::Record::Make<InitApp>("InitApp",
      UTILS_FIELD(InitApp, Db),
      UTILS_FIELD(InitApp, User),
      UTILS_FIELD(InitApp, Cookie).Default("false"));
  return r;
}

}  // namespace params

// ---- the database settings writers ----

Writer WriterOf(std::string_view type) {
  std::string t(type);
  // tolower is undefined for negative values, and a plain char may be negative for non-ASCII
  // bytes, hence the cast. "PostgreSQL" becomes "postgresql" and selects kPostgres.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "mysql") return Writer::kMySQL;
  if (t == "postgres" || t == "postgresql") return Writer::kPostgres;
  if (t == "sqlite") return Writer::kSQLite;
  return Writer::kNone;
}

utils::Error CheckDatabase(Writer w, const params::TomlDB& db) {
  // SQLite needs no credentials, and kNone writes no file, so neither is checked.
  if (w != Writer::kMySQL && w != Writer::kPostgres) return {};
  if (db.UserName.empty()) return utils::Error("数据库用户名不能为空！");
  if (db.Database.empty()) return utils::Error("数据库名不能为空！");
  if (db.Password.empty()) return utils::Error("数据库密码不能为空！");
  return {};
}

namespace {

// The values a writer sets itself; false for a key it leaves to the current file.
bool EngineValue(Writer w, const params::TomlDB& db, const std::string& key, std::string& out) {
  // The comma operator assigns `out` and then yields true, here and below. The database name comes
  // from the request for SQLite, MySQL and PostgreSQL alike.
  if (key == "main.database") return out = db.Database, true;
  // For SQLite only the type and the database name are set; host, port, credentials and the whole
  // extra section stay as the current file has them.
  if (w == Writer::kSQLite) {
    if (key == "main.type") return out = "SQLite", true;
    return false;
  }
  const bool my = w == Writer::kMySQL;
  if (key == "main.type" || key == "extra.type") return out = my ? "MySQL" : "PostgreSQL", true;
  if (key == "main.hostname") return out = db.HostName, true;
  if (key == "main.port") return out = std::to_string(db.Port), true;
  if (key == "main.username") return out = db.UserName, true;
  if (key == "main.password") return out = db.Password, true;
  // MySQL tables always take the default prefix
  if (key == "main.prefix") return out = my ? "quen_" : db.Prefix, true;
  // The extra section is reset rather than carried over: local host, the engine's usual port and
  // blank credentials. A PostgreSQL request therefore writes extra.port 5432 whatever port the
  // main database uses.
  if (key == "extra.hostname") return out = "localhost", true;
  if (key == "extra.port") return out = my ? "3306" : "5432", true;
  if (key == "extra.username" || key == "extra.database" || key == "extra.password") return out.clear(), true;
  if (key == "extra.prefix") return out = "quen_", true;
  return false;
}

}  // namespace

std::string DatabaseToml(Writer w, const params::TomlDB& db, bool service_side, std::string_view current) {
  if (w == Writer::kNone) return {};
  auto reader = utils::ConfigReader::New();
  // A current file that is empty or cannot be parsed is no error; the keys the engine leaves alone
  // then come out empty.
  bool have_current = !current.empty() && reader->ReadConfig(std::string(current)).ok();
  // One pass: a value taken from the request is never searched for placeholders again.
  return db::FillDatabaseTemplate(service_side, [&](const std::string& key) {
    std::string v;
    // The request wins over the current file, which is asked only for keys EngineValue declines.
    // With SQLite, main.type is "SQLite" while main.port keeps its old value.
    if (EngineValue(w, db, key, v)) return v;
    if (!have_current) return std::string();
    utils::Value held = reader->Get(key);
    return held.is_null() ? std::string() : utils::cast::String(held);
  });
}

utils::Error WriteFileAtomically(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return utils::Error("无法创建目录：" + ec.message());
  // The temporary file sits in the target's own directory because rename replaces a file
  // atomically only within one filesystem. The random suffix keeps two writers off each other's
  // file.
  std::string tmp = path + ".tmp-" + utils::Rand.String(utils::Value(12));
  // O_EXCL refuses a name that already exists, symbolic links included. The mode is set at
  // creation, so the database password in the text is at no moment readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error(std::string("无法写入配置文件：") + std::strerror(errno));
  size_t done = 0;
  bool ok = true;
  // write may accept fewer bytes than offered: if 4096 of 5000 go out, the next round starts at
  // offset 4096 with 904 left. A signal's EINTR repeats the call without moving `done`.
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // errno is saved at once, since the close and unlink that follow may overwrite it before the
  // message is built.
  int err = ok ? 0 : errno;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  // close stands left of the && so that it runs even after a failed write or fsync; its own error
  // counts only when nothing failed earlier.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  // Any failure up to and including the rename leaves the old file at `path` untouched, so only
  // the temporary one has to go.
  if (!ok) {
    ::unlink(tmp.c_str());
    return utils::Error(std::string("无法写入配置文件：") + std::strerror(err));
  }
  return {};
}

// ---- init ----

namespace {

std::mutex g_wait_mu;
InstallWait g_wait;

// Returns a copy taken under the lock; `init` reads it once, so a later SetInstallWait does not
// alter a wait already running.
InstallWait CurrentInstallWait() {
  std::lock_guard lk(g_wait_mu);
  return g_wait;
}

// Two files with different meanings: install.lock exists while the site is still to be installed,
// this one while a request is busy installing it.
std::string MarkerPath() { return core::Env.InstallLock + ".inprogress"; }

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char base[32] = {}, off[8] = {};
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(off, sizeof off, "%z", &local);  // +0800
  std::string zone(off);
  // A zero offset is written as "Z". Any other gets the colon the format requires: "+0800" with
  // ":" inserted at index 3 becomes "+08:00".
  if (zone == "+0000" || zone == "-0000") return std::string(base) + "Z";
  if (zone.size() == 5) zone.insert(3, ":");
  return std::string(base) + zone;
}

// The marker of an installation in progress, taken atomically; removed when this goes.
class InstallMarker {
 public:
  enum class State { kTaken, kBusy, kFailed };
  InstallMarker(const std::string& account, const std::string& ip) : path_(MarkerPath()) {
    // O_CREAT with O_EXCL makes the existence test and the creation one step, so of two
    // simultaneous requests exactly one gets the descriptor.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // EEXIST means another installation holds the marker; other errors, such as a missing
      // directory or denied permission, are reported apart because waiting will not cure them.
      state_ = errno == EEXIST ? State::kBusy : State::kFailed;
      return;
    }
    // Set before the text is written, so the destructor removes the file even when the write stops
    // early.
    state_ = State::kTaken;
    std::string text = "inprogress: " + Rfc3339Now() + "\npid:" + std::to_string(::getpid()) + "\naccount:" + account +
                       "\nip:" + ip + "\n";
    size_t done = 0;
    while (done < text.size()) {
      auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    // only its existence counts: a short write still holds the installation
  }
  ~InstallMarker() {
    // Only the object that created the file removes it. A refused request is destroyed too, and
    // must not delete the marker of the installation that is still running.
    if (state_ == State::kTaken) ::unlink(path_.c_str());
  }
  // A copy would share the path and state, and its destructor would release the marker while the
  // original still relies on it.
  InstallMarker(const InstallMarker&) = delete;
  InstallMarker& operator=(const InstallMarker&) = delete;
  State state() const { return state_; }

 private:
  std::string path_;
  State state_ = State::kFailed;
};

std::string ClientIpOf(server::Context& ctx) {
  if (!ctx.ip.empty()) return ctx.ip;
  server::CoreRequest req(ctx);
  return core::Comm.ClientIP(req);
}

// Fills `rec` from the request and checks it against its Describe rules. On false the 400 reply
// has already been written, so the caller must return without answering again.
template <class T>
bool BindAndVerify(server::Context& ctx, T& rec) {
  server::CoreRequest req(ctx);
  auto bound = core::Params.Smart(req, &rec);
  if (!bound.Error.ok()) {
    api::Json(ctx, nullptr, bound.Error.message(), 400);
    return false;
  }
  auto [messages, err] = api::validator::Instance().Verify(rec);
  if (!err.ok()) {
    api::Json(ctx, nullptr, messages.empty() ? err.message() : api::validator::Joined(messages), 400);
    return false;
  }
  return true;
}

// What CreateAdmin hands back to `init`: the stored row, which still holds the password hash, and
// the token of the sign-in made on this request.
struct FirstManager {
  model::Users row;
  cache::TokenResp token;
};

// The first manager, in permission group 1, signed in on this request.
utils::Error CreateAdmin(server::Context& ctx, bool cookie, const params::InstallCreateAdmin& in, FirstManager& out) {
  auto d = model::Client();
  if (!d) return utils::Error("main db is not initialized");
  int64_t n = 0;
  // "install" is the source this function gives its own user below, so an earlier run that got as
  // far as the manager is recognised even if install.lock is still there.
  if (auto e = db::Query<model::Users>(d).Eq("source", utils::Value("install")).Count(n); !e.ok()) return e;
  if (n > 0) return utils::Error("您已经完成安装引导，请勿重复安装！");
  // Without an account name there is nothing to compare, so all users are counted: an empty
  // account passes only while the table is empty.
  if (in.Account.empty()) {
    if (auto e = db::Query<model::Users>(d).Count(n); !e.ok()) return e;
  } else if (auto e = db::Query<model::Users>(d).Eq("account", utils::Value(in.Account)).Count(n); !e.ok()) {
    return e;
  }
  if (n > 0) return utils::Error("该帐号已被注册");
  if (in.Password.empty()) return utils::Error("请提交密码");
  auto hashed = utils::Password.Create(in.Password);
  if (!hashed.error.ok()) return hashed.error;

  std::string ip = ClientIpOf(ctx);
  model::Users user;
  user.Account = in.Account;
  user.Nickname = in.Nickname;
  user.Email = in.Email;
  user.Phone = in.Phone;
  user.Password = hashed.result;
  user.Source = "install";
  user.SignInIp = ip;
  user.SignUpIp = ip;
  user.SignInTime = static_cast<int64_t>(std::time(nullptr));
  // The user and the group membership are written in one transaction, so that a failed group
  // update does not leave a manager without manager rights.
  auto e = d.Transaction([&](const db::DB& tx) -> utils::Error {
    if (auto e = db::Create(tx, user); !e.ok()) return e;
    model::AuthGroup group;
    // The list starts with the new id, which is known only after the insert above. If group 1
    // cannot be read, it stays the only member.
    utils::List ids{utils::Value(user.Id)};
    if (db::Query<model::AuthGroup>(tx).Eq("id", utils::Value(1)).First(group).ok() && group.Id >= 1) {
      std::string_view rest(group.Uids);
      // The stored list has a bar on both sides of each id. For "|3|7|" the first cut gives an
      // empty part, which is skipped, then "3" and "7"; the rest is then empty and the loop ends.
      while (!rest.empty()) {
        auto bar = rest.find('|');
        auto part = rest.substr(0, bar);
        if (!part.empty()) ids.push_back(utils::Value(std::string(part)));
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      }
    }
    std::string uids;
    // Rebuilds the same form: each id gets a leading bar and one bar closes the list, so 12, 3 and
    // 7 give "|12|3|7|".
    for (const auto& id : utils::Unity.Ids(utils::Value(ids))) uids.append("|").append(utils::cast::String(id));
    uids += "|";
    return db::Query<model::AuthGroup>(tx).Eq("id", utils::Value(1)).Update("uids", utils::Value(uids));
  });
  if (!e.ok()) return e;
  // Dropped after the commit, because a reader could otherwise cache the old member list again,
  // and before the new user's rights are fetched below.
  model::CacheDropTags({"auth-group"});

  // The token carries a 32-bit checksum of the password hash, not the hash itself. The sign-in
  // time is the one stored in the row, so both agree.
  core::types::JwtData claims{user.Id, utils::Hash.Sum32(user.Password), user.Status, user.SignInTime,
                              core::Comm.GetJwtExpired()};
  auto made = core::Comm.JwtCreate(claims);
  out.token = cache::TokenResp{made.No, made.Value, made.Expired};
  model::UsersAuth rights;
  if (auto e = cache::Users.GetAuthByUid(user.Id, rights); !e.ok()) return e;
  cache::SignInInfo record;
  // as every sign-in stores it: the cache seals the hash, and the sign-in check compares the
  // token's claims with that seal
  record.User = user;
  record.Auth = rights;
  record.Token = out.token;
  api::Func.SetToken(ctx, cookie, out.token, record);
  // Moved only here, as the last step: the claims, the rights lookup and the sign-in record above
  // all read `user`.
  out.row = std::move(user);
  return {};
}

// Declared ahead because `init` calls it; the definition follows in the later unnamed namespace,
// which is the same one within this file.
void DemonstrationContent();

}  // namespace

// A plain, case-sensitive substring search: "connection timed out" matches, while "connection
// refused" matches nothing and counts as an answer.
bool DatabaseNeverAnswered(std::string_view error) {
  // libpq says "timeout expired"; MariaDB's client names errno 110 (ETIMEDOUT), as
  // "system error: 110" during the handshake and "(110)" while connecting
  for (const char* mark : {"timeout", "timed out", "(110)", "error: 110"})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

void SetInstallWait(InstallWait wait) {
  std::lock_guard lk(g_wait_mu);
  g_wait = wait;
}

std::string InstallHint(int port) {
  return "安装引导未完成：请用下面一条命令完成安装（SQLite 数据库，首个管理员；请先替换密码）：\n"
         "curl -X POST http://127.0.0.1:" +
         std::to_string(port) +
         "/dev/install/init -H 'Content-Type: application/json' "
         "-d '{\"db\":{\"type\":\"SQLite\",\"database\":\"quen\"},"
         "\"user\":{\"account\":\"admin\",\"password\":\"<your password>\",\"nickname\":\"admin\"}}'\n";
}

void InstallClass::INDEX(server::Context& ctx) const {
  auto rt = RuntimeNow();
  utils::Map system{{"os", "linux"}, {"arch", "amd64"}, {"cpu", rt.cpu}, {"tasks", rt.tasks},
                    {"compiler", rt.compiler}};
  utils::Map data{{"system", std::move(system)},
                  {"quen", core::Env.GetVersion()},
                  {"compare", utils::Version.Compare(utils::Value("v1.0.0"), utils::Value("1 2 0"))},
                  {"agent", std::string(ctx.Header("User-Agent"))}};
  api::Json(ctx, utils::Value(std::move(data)), "好的！", 200);
}

// The answer is inverted against the file: true once install.lock is gone, false while the
// installation is still to be done.
void InstallClass::check(server::Context& ctx) const {
  api::Json(ctx, utils::Value(!PathExists(core::Env.InstallLock)), "好的！", 200);
}

// Holds the marker from before the first write until it returns, so every early return releases
// it. install.lock goes only after the database answers, the tables are migrated and the manager
// exists; a failure before that leaves the installation pending.
void InstallClass::init(server::Context& ctx) const {
  params::InitApp in;
  if (!BindAndVerify(ctx, in)) return;
  Writer writer = WriterOf(in.Db.Type);
  if (auto e = CheckDatabase(writer, in.Db); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);

  // Nothing is written before the marker is held, so a refused request changes nothing.
  InstallMarker marker(in.User.Account, ClientIpOf(ctx));
  if (marker.state() == InstallMarker::State::kBusy) return api::Json(ctx, nullptr, "另一个安装正在进行，请稍后重试", 400);
  if (marker.state() == InstallMarker::State::kFailed)
    return api::Json(ctx, nullptr, "无法创建安装进度锁，请检查文件权限", 500);
  // an installation that ended just before this one took the marker
  if (!PathExists(core::Env.InstallLock)) return api::RefuseInstalled(ctx);

  const std::string path = db::DBTomlPath();
  if (writer != Writer::kNone) {
    // The old text is read first because the writer keeps the values of keys it does not set. An
    // unreadable file, as on a fresh site, is taken as empty.
    auto current = utils::File().Byte(path);
    std::string text = DatabaseToml(writer, in.Db, db::ServiceSide(), current.Error.ok() ? current.Text : "");
    if (auto e = WriteFileAtomically(path, text); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
  }
  // For a type without a writer nothing was written above, so the installation can go on only with
  // a settings file that already exists.
  if (!PathExists(path)) {
    core::Log.Error({{"step", "save_db_toml_failed"}}, "保存 database.toml 失败");
    return api::Json(ctx, nullptr, "保存数据库配置失败，请检查文件权限", 400);
  }

  core::Log.Info({{"step", "watch_db_start"}}, "安装：开始初始化数据库并启用配置监控");
  // A watch already running (an earlier attempt) gets the new file at once rather than when its
  // event arrives; no migration runs while install.lock exists, so the engines may be replaced.
  if (!db::WatchDBOnce()) {
    db::InitDBToml();
    // a failure is named by the wait below
    std::ignore = db::SafeReloadDB();
  }

  auto wait = CurrentInstallWait();
  // The steady clock is unaffected by changes to the system time, so the wait is neither cut short
  // nor stretched.
  auto start = std::chrono::steady_clock::now();
  std::string refused;  // the driver's latest answer that was not a connection
  for (;;) {
    // The client is fetched anew in each round, since a reload may have replaced it or made the
    // first one available.
    auto d = db::MainDB.Client();
    if (d) {
      auto e = d.Ping();
      if (e.ok()) break;
      refused = e.message();
    } else if (auto e = db::SafeReloadDB(); !e.ok()) {
      // the watch that publishes the settings may not have run yet: this attempt publishes them
      // when they work, and names the driver's refusal when not
      refused = e.message();
    }
    // Tested after an attempt, so at least one is made even with a zero limit. With 15000 ms and
    // 500 ms steps, attempts that fail at once are repeated about 30 times; slow ones use up the
    // limit sooner.
    if (std::chrono::steady_clock::now() - start > wait.limit) {
      core::Log.Error({{"step", "db_ping_timeout"}, {"error", refused}}, "安装：等待数据库连接超时");
      // the operator needs the server's own refusal (a closed port, a wrong password), not a
      // timeout that never happened
      if (!refused.empty() && !DatabaseNeverAnswered(refused))
        return api::Json(ctx, nullptr, "数据库连接测试异常：" + refused, 500);
      return api::Json(ctx, nullptr, "数据库连接超时，请检查配置并重试", 500);
    }
    // Lives until the end of this round, so it covers the sleep but not the next connection
    // attempt.
    utils::Blocking waiting;
    std::this_thread::sleep_for(wait.step);
  }

  core::Log.Info({{"step", "migrate_start"}}, "安装：开始同步迁移数据表");
  if (auto [failed, err] = db::InitTablesSync(); !err.ok()) {
    utils::List names;
    for (const auto& f : failed) names.push_back(utils::Value(f));
    core::Log.Error({{"step", "migrate_failed"}, {"failed", names}, {"error", err.message()}}, "安装：数据表迁移失败");
    return api::Json(ctx, nullptr, "数据表迁移失败，请查看日志", 500);
  }
  core::Log.Info({{"step", "migrate_done"}}, "安装：数据表迁移和初始化完成");

  FirstManager admin;
  if (auto e = CreateAdmin(ctx, in.Cookie, in.User, admin); !e.ok()) {
    core::Log.Error({{"step", "create_admin_failed"}, {"error", e.message()}}, "安装：创建管理员失败");
    return api::Json(ctx, nullptr, e.message(), 400);
  }
  // The in-memory row is the starting value, so the reply still describes the manager if reading
  // it back fails.
  model::Users user = admin.row;
  if (auto d = model::Client()) std::ignore = db::Query<model::Users>(d).Eq("id", utils::Value(admin.row.Id)).First(user);
  // Must come after the read above, which would fill the hash in again; `user` goes into the
  // reply.
  user.Password.clear();

  std::error_code ec;
  std::filesystem::remove(core::Env.InstallLock, ec);
  // remove reports no error for a file that was already missing, so the lock is looked for once
  // more instead of trusting the error code alone.
  if (ec || PathExists(core::Env.InstallLock)) {
    // the site would stay closed to /api/ while the reply said it was installed
    core::Log.Error({{"step", "remove_lock_failed"}, {"error", ec ? ec.message() : "still present"}},
                    "安装：无法删除 install.lock");
    return api::Json(ctx, nullptr, "无法删除 install.lock，请手动删除", 500);
  }
  // Called only after the file is gone, since a check made earlier would still find the lock.
  api::RecheckInstallLock();
  core::Log.Info({{"step", "install_complete"}, {"user_id", user.Id}}, "安装：完成，管理员已创建");

  model::UsersAuth rights;
  // By now the site is installed, so a failure is only logged and the reply goes out with whatever
  // `rights` holds.
  if (auto e = cache::Users.GetAuthByUid(user.Id, rights); !e.ok())
    core::Log.Error({{"error", e.message()}, {"uid", user.Id}}, "安装：读取管理员权限失败");
  DemonstrationContent();

  utils::Map data{{"user", utils::Codec<model::Users>::to_value(user)},
                  {"auth", utils::ApiJson.ToValue(rights)},
                  {"token", utils::ApiJson.ToValue(admin.token)}};
  api::Json(ctx, utils::Value(std::move(data)), "好的！", 200);
}

void InstallClass::IGET(server::Context& ctx) const {
  Dispatch(*this, ctx, {{"lock", [this](server::Context& c) { check(c); }}});
}
void InstallClass::IPOST(server::Context& ctx) const {
  Dispatch(*this, ctx, {{"init", [this](server::Context& c) { init(c); }}});
}
// The table is empty for PUT and DELETE: this controller offers no method under either verb.
void InstallClass::IPUT(server::Context& ctx) const { Dispatch(*this, ctx, {}); }
void InstallClass::IDEL(server::Context& ctx) const { Dispatch(*this, ctx, {}); }

// ---- demonstration content ----

namespace {

const char* const kWelcomeHtml =
    "<p>亲爱的朋友，你好！</p>"
    "<p>欢迎来到 quen 社区。quen 取“群”之意：一群人因为相同的热爱相聚，在这里记录、交流、一起成长。</p>"
    "<p>在这里，你可以：</p>"
    "<ul><li>分享日常生活里的点滴与感动；</li><li>交流实用的知识与经验；</li>"
    "<li>发起你感兴趣的话题；</li><li>结识与你有相同爱好的朋友。</li></ul>"
    "<p>为了让社区始终温暖友好，请和我们一起遵守三条约定：</p>"
    "<ol><li>尊重他人；</li><li>真诚分享；</li><li>互助成长。</li></ol>"
    "<p>愿你在这里找到属于自己的角落，也愿你的故事被更多人听见。</p>"
    "<p>quen 社区运营团队</p><p>2026年1月1日</p>";

const char* const kLetterHtml =
    "<p>各位伙伴：</p>"
    "<p>感谢你来到 quen 社区。坦白地说，现在的社区还只是一个简单的初版，很多想做的功能还没有完成：</p>"
    "<ul><li>商城模块；</li><li>站内信与即时通讯；</li><li>模板库与自定义皮肤；</li>"
    "<li>移动端、小程序与 App 客户端；</li><li>多级分销；</li><li>会员权益；</li>"
    "<li>通过其他平台快捷登录。</li></ul>"
    "<p>进度不快，是因为我们都是利用业余时间开发，也不以盈利为目的。"
    "请给我们一点耐心，我们会保持频繁的更新，让社区一点点变得更好。</p>"
    "<p style=\"text-align: right;\">quen 社区运营团队</p>";

// Every insert's error is ignored: a site without its examples is still installed. Addresses
// point nowhere real and images are left empty, so a fresh site loads no outside content.
void DemonstrationContent() {
  auto d = model::Client();
  if (!d) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string home = "https://example.com/";

  struct Letter {
    const char* title;
    const char* abstract;
    const char* html;
  } letters[] = {
      {"欢迎来到 quen 社区！这里是我们故事开始的地方 🌟",
       "quen 社区运营团队写给每一位新朋友的欢迎信：社区名字的含义、你可以在这里做的事，以及我们共同的三条约定。",
       kWelcomeHtml},
      {"致 quen 社区每一位伙伴的心里话",
       "社区仍是简单的初版：运营团队介绍尚未完成的计划功能、进度缓慢的原因，并承诺持续频繁地更新。", kLetterHtml},
  };
  for (const auto& l : letters) {
    model::Article a;
    a.Title = l.title;
    a.Abstract = l.abstract;
    a.Content = l.html;
    // The author is the fixed user id 1; the id of the manager just created is not passed in. The
    // groups below do the same.
    a.Uid = 1;
    a.Status = "release";
    a.LastUpdate = now;
    // The cover gets a name but no address, so the article carries an image entry that loads
    // nothing.
    model::ElPlusFile cover;
    cover.Name = "quen 社区欢迎图";
    a.Covers = {cover};
    std::ignore = db::Create(d, a);
  }

  const std::pair<const char*, const char*> groups[] = {
      {"话题活动", "社区内的各类话题和活动专区"},       {"技术交流", "编程、软件、硬件等技术相关讨论区"},
      {"生活分享", "旅行、美食、健身等生活方式交流区"}, {"兴趣爱好", "摄影、音乐、读书等兴趣小组专区"},
      {"问答求助", "问题解答和经验分享专区"},           {"结伴交友", "寻找志同道合朋友的交流区"},
  };
  for (const auto& [name, describe] : groups) {
    model::PostGroup g;
    g.Uid = 1;
    g.Name = name;
    g.Describe_ = describe;
    std::ignore = db::Create(d, g);
  }

  struct BannerRow {
    int64_t serial;
    const char* title;
    const char* content;
  } banners[] = {
      {1, "探索未知的旅程", "加入我们，一起踏上探索未知的旅程，发现生活中的美好与惊喜！"},
      {2, "技术改变生活", "在这里，我们相信技术的力量，携手共创更美好的数字未来！"},
      {3, "分享你的故事", "每个人都有独特的故事，勇敢分享，让世界听见你的声音！"},
  };
  for (const auto& b : banners) {
    model::Banner row;
    row.Serial = b.serial;
    row.Title = b.title;
    row.Content = b.content;
    row.Url = home;
    std::ignore = db::Create(d, row);
  }

  model::SiteConfig site;
  site.Name = "QUEN V5";
  site.Describe_ = "任何事情做到极致，便是艺术！";
  site.Keys = {"quen", "quen api"};
  site.Lang = "zh-CN";
  std::tm start{};
  // tm_year counts from 1900, so 2020 is stored as 120, and tm_mon counts from 0, so 7 is August.
  // With tm_isdst at -1 mktime works out daylight saving itself, in the server's local time zone.
  start.tm_year = 2020 - 1900;
  start.tm_mon = 7;
  start.tm_mday = 15;
  start.tm_isdst = -1;
  site.StartTimeStamp = static_cast<int64_t>(std::mktime(&start));
  model::Config row;
  row.No = "SITE";
  row.Json = model::ToValue(site);  // readers decode the payload from `json`
  std::ignore = db::Create(d, row);

  // The task may outlive this call, so it captures `home` by copy and fetches its own client
  // instead of using the local `d`.
  utils::Background.Go([home] {
    auto d = model::Client();
    if (!d) return;
    model::Links link;
    link.Nickname = "QUEN";
    link.Describe_ = "任何事情做到极致，便是艺术！";
    link.Url = home;
    link.Remark = "如果可以，请不要删除我！开发不易，感谢支持！";
    std::ignore = db::Create(d, link);
  });
}

}  // namespace

}  // namespace dev
