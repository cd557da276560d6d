#pragma once
// The service settings of the encrypted environment file (mail, SMS, cache, token signing,
// storage): reads without secrets, driver writes proven by a live connection test first, and
// the engine switches. Every change is one read-change-write under the file's lock.
#include <string>

#include "api/base.h"
#include "core/settings.h"
#include "utils/error.h"

namespace control {

namespace params {
struct GetSmsEngine {
  std::string Engine;
  static const utils::Record& Describe();
};
struct GetCacheEngine {
  std::string Engine;
  static const utils::Record& Describe();
};
struct GetCrypt {
  std::string Name;
  static const utils::Record& Describe();
};
struct SMSEngine {
  std::string Sms;
  std::string Email;
  static const utils::Record& Describe();
};
struct CacheEngine {
  std::string Engine;
  bool Api = false;
  static const utils::Record& Describe();
};
struct StorageEngine {
  std::string Engine;
  static const utils::Record& Describe();
};
}  // namespace params

class TomlClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;

  void GetSMS(server::Context& ctx) const;
  void GetCache(server::Context& ctx) const;
  void GetCrypt(server::Context& ctx) const;
  void getStorage(server::Context& ctx) const;
  void PutSMS(server::Context& ctx) const;
  void PutSMSEngine(server::Context& ctx) const;
  void PutCacheEngine(server::Context& ctx) const;
  void PutStorageEngine(server::Context& ctx) const;

  void PutSMSEmail(server::Context& ctx) const;
  void PutSMSAliYun(server::Context& ctx) const;
  void PutSMSTencent(server::Context& ctx) const;
  void PutSMSBao(server::Context& ctx) const;
  void PutCryptJWT(server::Context& ctx) const;
  void PutCacheRedis(server::Context& ctx) const;
  void PutCacheFile(server::Context& ctx) const;
  void PutStorageLocal(server::Context& ctx) const;
  void PutStorageOSS(server::Context& ctx) const;
  void PutStorageCOS(server::Context& ctx) const;

  // Where a test message of a request goes: the request's "to" (a phone number for SMS, a
  // mail address for mail), else the signed-in manager's own on record. None, or a "to" of
  // the wrong kind, is the error.
  static utils::Error TestAddress(const server::Context& ctx, bool phone, std::string& to);

  // The sections as reads show them: every secret member empty.
  static core::types::SMS Blank(core::types::SMS s);
  static core::types::Cache Blank(core::types::Cache s);
  static core::types::Crypt Blank(core::types::Crypt s);
  static core::types::Storage Blank(core::types::Storage s);
};
inline const TomlClass Toml;

}  // namespace control
