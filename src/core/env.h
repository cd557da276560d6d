#pragma once
// The environment service: the process facts (root, folders, .env values, version, host serial
// number) and the encrypted environment settings file config/core/libs/env, which holds the
// settings of the outside services as JSON, AES-CBC encrypted and written as Base64 text.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/settings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace core {

class EnvClass {
 public:
  std::string SN;
  std::string MAC;
  std::string Root;
  std::string Assets;
  std::string Runtime;
  std::string Api;
  std::string Uri;
  // The program's version; an upgrade changes it while requests read it: read and set it
  // through GetVersion and SetVersion.
  std::string Version = "5.0.0";
  std::chrono::seconds Interval{30};
  bool IsServe = false;
  std::string InstallLock = "install.lock";
  std::string TrustedProxies;  // from .env QUEN_TRUSTED_PROXIES
  // From .env QUEN_ALLOWED_HOSTS, lower case: the hosts whose requests may set the stored site
  // address. Empty: only a manager's request or the installer sets it. Set at start only.
  std::vector<std::string> AllowedHosts;
  // From .env QUEN_PROXY_PRIVATE: every outgoing HTTP client (relay, file fetches, link check,
  // QQ, SMS gateways, object storage) may reach loopback, private and link-local addresses (off
  // by default). Set at start only.
  std::atomic<bool> ProxyPrivate{false};

  // Fills the process facts.
  void Run();
  std::string GetVersion() const;
  void SetVersion(std::string v);
  // The absolute working directory; "" when it cannot be determined.
  std::string GetRoot() const;
  std::string GetSn() const;
  // Reads ".env" again on every call.
  types::DevEnv GetDevEnv() const;

  // Builds the key, IV and path from the working directory and the host's stable facts.
  // Running it again (after a change of directory) starts over: nothing read before is kept.
  void Init();
  // Reads the file: a copy of the settings.
  types::EnvConfig Get();
  // A new record with defaults and a new token-signing key; saved when `save`.
  types::EnvConfig Reset(bool save);
  // Stamps the section hashes and the whole-record hash, encrypts and writes the file (mode
  // 0600, in place). A write that would not change the file is skipped; an existing file that
  // could not be decrypted before any good read is never overwritten.
  void Save(types::EnvConfig r);
  // Read, change and write under the file's one lock. `change` returns whether to save. A
  // failed write is logged; the settings then read back are the old ones.
  types::EnvConfig Update(const std::function<bool(types::EnvConfig&)>& change);
  // The same for a caller that must tell a failed write (the file cannot be written, or is
  // one this process may not overwrite): that failure is the error, and `out` (when given)
  // holds the settings as they stay.
  [[nodiscard]] utils::Error TryUpdate(const std::function<bool(types::EnvConfig&)>& change,
                                       types::EnvConfig* out = nullptr);

  // The settings the services hold (`Config`), and a change of them under the lock.
  types::EnvConfig Current() const;
  // What `read` takes from Current(), under the lock, without copying the rest of the settings:
  // for a part read per request.
  template <class F>
  auto Read(F&& read) const -> std::decay_t<std::invoke_result_t<F&, const types::EnvConfig&>> {
    std::lock_guard lk(mu_);
    return read(config_);
  }
  void Adopt(const std::function<void(types::EnvConfig&)>& change);
  // `on` of the log section of Current(), without copying the settings: read per request.
  bool LogOn() const { return log_on_.load(std::memory_order_relaxed); }

  std::string FilePath() const;

  // The whole-record hash and the hash of one value's JSON text.
  static std::string GenHash(const std::string& sn, const std::string& mac, const types::EnvConfig& r);
  template <class T>
  static std::string GenSimpleHash(const T& v) {
    return SumText(utils::Json.Encode(v));
  }
  static std::string SumText(std::string_view text);

  // Encryption of the file's content with this process's key and IV (Base64 text).
  utils::Error Encrypt(std::string_view plain, std::string& out);
  utils::Error Decrypt(std::string_view text, std::string& out);

  // The host fact the key derives from; tests pretend to be another host by changing it.
  void SetHostId(std::string id);

 private:
  void InitLocked();
  types::EnvConfig GetLocked();
  types::EnvConfig ResetLocked(bool save);
  utils::Error SaveLocked(types::EnvConfig& r);  // stamps the hashes into r; a failure is logged
  types::EnvConfig Fallback();

  mutable std::recursive_mutex mu_;
  mutable std::mutex version_mu_;  // guards Version
  bool ready_ = false;
  std::string host_id_;
  bool host_id_set_ = false;
  std::string key_, iv_, path_;
  types::EnvConfig config_;
  std::atomic<bool> log_on_{false};  // config_.Log.On, set wherever config_ changes
  types::EnvConfig last_good_;
  bool have_good_ = false;
  bool foreign_ = false;  // the file on disk could not be decrypted and no good read exists
  bool have_fallback_ = false;
  types::EnvConfig fallback_;
};
inline EnvClass Env;

// A new token-signing key: "QUEN-JWT-" and digits from the secure random source, 32 long.
std::string NewJwtKey();

}  // namespace core
