/*
 * Collects facts about the process and host, and keeps the settings record in step with one
 * encrypted file. A read goes through GetLocked, which decrypts and parses the file and refreshes
 * config_ and last_good_; a write goes through SaveLocked, which stamps hashes, encrypts and
 * compares before writing. The public methods take mu_ and hand over to the Locked ones, and the
 * lock is recursive because those call Encrypt and Decrypt, which take it again. Run should come
 * before the first save, since SN and MAC enter the record's hash. The key, IV and path are built
 * on first need.
 */
#include "core/env.h"


#include <filesystem>
#include <sstream>

#include "core/comm.h"
#include "utils/cipher.h"
#include "utils/file.h"
#include "utils/hash.h"
#include "utils/host.h"
#include "utils/rand.h"
#include "core/log.h"
#include "utils/text.h"
#include <tuple>

// The build sets it (QUEN_DEFAULT_URI); there is no built-in address otherwise.
#ifndef QUEN_DEFAULT_SERVICE
#define QUEN_DEFAULT_SERVICE ""
#endif

namespace core {

namespace fs = std::filesystem;

namespace {

bool ReadWhole(const std::string& path, std::string& out) {
  auto res = utils::File().Byte(path);
  if (!res.Error.ok()) return false;
  out = std::move(res.Text);
  return true;
}

// Written in place (the watcher follows writes to this file), mode 0600 whatever it was.
bool WriteInPlace(const std::string& path, std::string_view data) {
  return utils::File().Save(data, path, 0600).Error.ok();
}

// Carriage return is in the set because std::getline leaves it on lines that end in CRLF. Text of
// blanks only ends with b == e and gives "".
std::string TrimLine(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string NewJwtKey() {
  // Every character after the prefix is random: a time stamp in the key would only make it
  // easier to guess.
  static constexpr std::string_view prefix = "QUEN-JWT-";
  // The prefix has 9 characters, so 23 are asked for to reach 32.
  return std::string(prefix) + utils::Rand.Number(static_cast<int64_t>(32 - prefix.size()));
}

std::string EnvClass::SumText(std::string_view text) { return utils::Hash.Sum32(text); }

std::string EnvClass::GenHash(const std::string& sn, const std::string& mac, const types::EnvConfig& r) {
  utils::Map m;
  m["sn"] = sn;
  m["mac"] = mac;
  m["env"] = SumText(utils::Json.Encode(r));
  return SumText(utils::Ascii.ToString(m, true));
}

std::string EnvClass::GetRoot() const {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string EnvClass::GetSn() const {
  std::string mac = utils::Get.Mac();
  std::string id = utils::host::MachineId();
  // Without a machine id the MAC stands on both sides of the colon, so the number still depends on
  // the host.
  return utils::Hash.Token(mac + ":" + (id.empty() ? mac : id), 32);
}

types::DevEnv EnvClass::GetDevEnv() const {
  types::DevEnv out;
  std::string text;
  if (!ReadWhole(".env", text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = TrimLine(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.starts_with("export ")) t = TrimLine(t.substr(7));
    // Only the first "=" splits, so a value may contain more of them. Example: "export QUEN_URI =
    // 'a=b'" loses "export ", then gives key QUEN_URI and value 'a=b', and the quotes come off
    // below.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimLine(t.substr(0, eq));
    std::string val = TrimLine(t.substr(eq + 1));
    // The length test keeps a value that is one lone quote, which is its own front and back, from
    // being taken for a quoted pair.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
      val = val.substr(1, val.size() - 2);
    // Unknown names are ignored, and when a name occurs twice the later line wins.
    if (key == "QUEN_API") out.Api = val;
    else if (key == "QUEN_URI") out.Uri = val;
    else if (key == "QUEN_IS_SERVE") out.IsServe = utils::cast::TextToBool(val);
    else if (key == "QUEN_TRUSTED_PROXIES") out.TrustedProxies = val;
    else if (key == "QUEN_ALLOWED_HOSTS") out.AllowedHosts = val;
    else if (key == "QUEN_PROXY_PRIVATE") out.ProxyPrivate = utils::cast::TextToBool(val);
    else if (key == "QUEN_UPGRADE_KEY") out.UpgradeKey = val;
    else if (key == "QUEN_UPGRADE_HTTP") out.UpgradeHttp = utils::cast::TextToBool(val);
  }
  return out;
}

std::string EnvClass::GetVersion() const {
  std::lock_guard lk(version_mu_);
  return Version;
}

void EnvClass::SetVersion(std::string v) {
  std::lock_guard lk(version_mu_);
  Version = std::move(v);
}

void EnvClass::Run() {
  SN = GetSn();
  MAC = utils::Get.Mac();
  auto dev = GetDevEnv();
  Api = dev.Api.empty() ? QUEN_DEFAULT_SERVICE : dev.Api;
  Uri = dev.Uri.empty() ? QUEN_DEFAULT_SERVICE : dev.Uri;
  SetVersion("5.0.0");
  Interval = std::chrono::seconds(30);
  IsServe = dev.IsServe;
  InstallLock = "install.lock";
  TrustedProxies = dev.TrustedProxies;
  ProxyPrivate = dev.ProxyPrivate;
  AllowedHosts.clear();
  // "A.com, b.com" has 12 characters: the first pass ends at comma 5 and gives "a.com", the second
  // starts at 6, finds no comma, takes 12 as the end and gives "b.com"; pos is then 13 and the
  // loop stops. Empty items, as after a trailing comma, are dropped.
  for (size_t pos = 0; pos <= dev.AllowedHosts.size();) {
    size_t comma = dev.AllowedHosts.find(',', pos);
    if (comma == std::string::npos) comma = dev.AllowedHosts.size();
    std::string host = TrimLine(std::string_view(dev.AllowedHosts).substr(pos, comma - pos));
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty()) AllowedHosts.push_back(std::move(host));
    pos = comma + 1;
  }
  // The TrustedProxies field keeps the rejected text; only the ranges Comm uses go back to the
  // default.
  if (auto e = Comm.SetTrustedProxies(TrustedProxies); !e.ok()) {
    Log.Error(FailFields(e), "可信代理配置无效，使用默认值");
    std::ignore = Comm.SetTrustedProxies("");  // the empty list always parses
  }
  Root = GetRoot();
  Assets = Root + "/public";
  Runtime = Root + "/runtime";
}

void EnvClass::SetHostId(std::string id) {
  std::lock_guard lk(mu_);
  host_id_ = std::move(id);
  host_id_set_ = true;
  // The next call that needs the key sees this and runs InitLocked, which drops what was read
  // under the old id.
  ready_ = false;
}

void EnvClass::Init() {
  std::lock_guard lk(mu_);
  InitLocked();
}

void EnvClass::InitLocked() {
  // Only stable host facts: the key must not change when a setting (the port, say) changes,
  // or the file written at one start could not be read at the next.
  std::string id = host_id_set_ ? host_id_ : utils::host::MachineId();
  if (id.empty()) id = utils::Get.Mac();
  if (id.empty()) id = "localhost";
  // Different prefixes make the key and the IV differ although both come from the same id.
  // Changing either prefix would make existing files undecryptable.
  key_ = utils::Hash.Token("env-key:" + id, 16);
  iv_ = utils::Hash.Token("env-iv:" + id, 16);
  path_ = GetRoot() + "/config/core/libs/env";
  config_ = {};
  log_on_ = config_.Log.On;
  // A good record left over from an earlier path would otherwise be written over a file at the new
  // path that fails to decrypt.
  last_good_ = {};
  have_good_ = false;
  foreign_ = false;
  have_fallback_ = false;
  ready_ = true;
}

std::string EnvClass::FilePath() const {
  std::lock_guard lk(mu_);
  // Does not build the path itself: "" until something has run InitLocked.
  return path_;
}

utils::Error EnvClass::Encrypt(std::string_view plain, std::string& out) {
  std::lock_guard lk(mu_);
  if (!ready_) InitLocked();
  auto res = utils::AES(key_, iv_).Encrypt(plain);
  if (!res.Error.ok()) return res.Error;
  out = std::move(res.Text);
  return {};
}

utils::Error EnvClass::Decrypt(std::string_view text, std::string& out) {
  std::lock_guard lk(mu_);
  if (!ready_) InitLocked();
  auto res = utils::AES(key_, iv_).Decrypt(text);
  if (!res.Error.ok()) return res.Error;
  out = std::move(res.Text);
  return {};
}

types::EnvConfig EnvClass::Get() {
  std::lock_guard lk(mu_);
  return GetLocked();
}

types::EnvConfig EnvClass::Fallback() {
  // Kept after the first call because each reset draws a new signing key; without this, two reads
  // in a row would return different keys.
  if (!have_fallback_) {
    fallback_ = ResetLocked(false);
    have_fallback_ = true;
  }
  return fallback_;
}

types::EnvConfig EnvClass::GetLocked() {
  if (!ready_) InitLocked();
  std::error_code ec;
  // The file that foreign_ spoke of is gone, so saving is allowed again. The defaults are returned
  // without touching config_ or last_good_; the next read that succeeds fills those.
  if (!fs::exists(path_, ec)) {
    foreign_ = false;
    return ResetLocked(true);
  }
  std::string text;
  std::string plain;
  bool read = ReadWhole(path_, text);
  utils::Error err = read ? Decrypt(text, plain) : utils::Error("环境配置文件无法读取");
  if (!err.ok()) {
    if (have_good_) {
      // A damaged file after a good read: the last good record is written back.
      types::EnvConfig r = last_good_;
      // Works on a copy because SaveLocked stamps hashes into its argument. foreign_ cannot be set
      // here, as a good read clears it, so the save is not refused.
      std::ignore = SaveLocked(r);  // logged where it failed
      return last_good_;
    }
    // Never overwrite a file this process cannot read: it may hold settings written on
    // another host or with another key. Run on defaults in memory instead.
    foreign_ = true;
    auto fields = FailFields(err);
    fields["path"] = path_;
    Log.Error(fields, "环境配置文件无法解密，使用默认配置");
    return Fallback();
  }
  types::EnvConfig r;
  utils::Value v;
  // Text that decrypts but does not fit the record is replaced on disk by defaults, unlike a file
  // that cannot be decrypted, which is left alone.
  if (!utils::Json.Parse(plain, v).ok() || !utils::Codec<types::EnvConfig>::from_value(v, r).ok() || !v.is_object()) {
    foreign_ = false;
    return ResetLocked(true);
  }
  foreign_ = false;
  config_ = r;
  log_on_ = r.Log.On;
  last_good_ = r;
  have_good_ = true;
  return r;
}

types::EnvConfig EnvClass::Reset(bool save) {
  std::lock_guard lk(mu_);
  return ResetLocked(save);
}

types::EnvConfig EnvClass::ResetLocked(bool save) {
  types::EnvConfig r;
  std::ignore = utils::Struct.Defaults(&r);  // the built-in defaults are checked by the tests
  r.Crypt.Jwt.Key = NewJwtKey();
  if (save) std::ignore = SaveLocked(r);  // logged where it failed
  return r;
}

// Leaves config_ as it was: Current() shows the saved values only after a later read or an Adopt.
void EnvClass::Save(types::EnvConfig r) {
  std::lock_guard lk(mu_);
  std::ignore = SaveLocked(r);  // logged where it failed
}

utils::Error EnvClass::SaveLocked(types::EnvConfig& r) {
  if (!ready_) InitLocked();
  std::error_code ec;
  // Once the undecryptable file has been removed, a save may create a new one even though foreign_
  // is still set.
  if (foreign_ && fs::exists(path_, ec)) {
    Log.Error({{"path", path_}, {"error", "refusing to overwrite an undecryptable settings file"}},
              "环境配置文件无法解密，未写入");
    return utils::Error("环境配置文件无法解密，未写入");
  }
  // Each section's hash is emptied before hashing, so it depends on the settings alone. The
  // sections come before the whole record, whose hash covers theirs.
  r.Cache.Hash.clear();
  r.Cache.Hash = GenSimpleHash(r.Cache);
  r.SMS.Hash.clear();
  r.SMS.Hash = GenSimpleHash(r.SMS);
  r.Log.Hash.clear();
  r.Log.Hash = GenSimpleHash(r.Log);
  r.Crypt.Hash.clear();
  r.Crypt.Hash = GenSimpleHash(r.Crypt);
  r.Storage.Hash.clear();
  r.Storage.Hash = GenSimpleHash(r.Storage);
  // The whole-record hash is computed without its own old value, so saving an unchanged
  // record gives the same text and is skipped.
  r.Hash.clear();
  r.Hash = GenHash(SN, MAC, r);
  std::string text;
  if (auto e = Encrypt(utils::Json.Encode(r), text); !e.ok()) {
    auto fields = FailFields(e);
    fields["path"] = path_;
    Log.Error(fields, "环境配置文件写入失败");
    return e;
  }
  std::string old;
  // Key and IV are fixed per host, so an equal record encrypts to equal text and can be compared
  // without decrypting. Skipping the write also keeps the watcher from seeing a change.
  if (ReadWhole(path_, old) && old == text) return {};
  if (!WriteInPlace(path_, text)) {
    Log.Error({{"path", path_}, {"error", "the settings file cannot be written"}}, "环境配置文件写入失败");
    return utils::Error("环境配置文件写入失败");
  }
  return {};
}

types::EnvConfig EnvClass::Update(const std::function<bool(types::EnvConfig&)>& change) {
  types::EnvConfig out;
  std::ignore = TryUpdate(change, &out);  // logged where it failed
  return out;
}

utils::Error EnvClass::TryUpdate(const std::function<bool(types::EnvConfig&)>& change, types::EnvConfig* out) {
  std::lock_guard lk(mu_);
  types::EnvConfig r = GetLocked();
  if (!change(r)) {
    // Nothing is written, and the caller gets the record as `change` left it, including any edits
    // made before it declined.
    if (out) *out = std::move(r);
    return {};
  }
  utils::Error e = SaveLocked(r);
  // Read back from the file instead of returning r, so that after a failed write `out` does not
  // show values that were never stored.
  if (out) *out = GetLocked();
  return e;
}

types::EnvConfig EnvClass::Current() const {
  std::lock_guard lk(mu_);
  return config_;
}

// Changes memory only; the next successful read of the file replaces config_ as a whole. `change`
// runs with the lock held, so it should be short.
void EnvClass::Adopt(const std::function<void(types::EnvConfig&)>& change) {
  std::lock_guard lk(mu_);
  change(config_);
  // LogOn reads this copy without the lock, so it must follow each change of config_.
  log_on_ = config_.Log.On;
}

}  // namespace core
