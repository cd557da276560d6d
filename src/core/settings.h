#pragma once
// The records of the encrypted environment settings file: one section per outside service,
// each ending with the hash of its own content.
#include <cstdint>
#include <string>

#include "utils/record.h"

namespace core::types {

struct Redis {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  int64_t Expired = 0;
  std::string Prefix;
  int64_t Database = 0;
  static const utils::Record& Describe();
};

struct FileCache {
  int64_t Expired = 0;
  std::string Prefix;
  static const utils::Record& Describe();
};

struct Cache {
  bool Api = false;
  std::string Engine;
  types::Redis Redis;
  FileCache File;
  std::string Hash;
  static const utils::Record& Describe();
};

struct Jwt {
  std::string Key;
  int64_t Expired = 0;
  std::string Issuer;
  std::string Subject;
  static const utils::Record& Describe();
};

struct Crypt {
  types::Jwt Jwt;
  std::string Hash;
  static const utils::Record& Describe();
};

struct Log {
  bool On = false;
  int64_t Size = 0;
  int64_t Age = 0;
  int64_t Backups = 0;
  std::string Hash;
  static const utils::Record& Describe();
};

struct SmsEngine {
  std::string Email;
  std::string Sms;
  static const utils::Record& Describe();
};

struct EmailSMS {
  std::string Host;
  int64_t Port = 0;
  std::string Account;
  std::string Password;
  std::string Nickname;
  std::string Subject;
  static const utils::Record& Describe();
};

struct AliYunSMS {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string Endpoint;
  std::string SignName;
  std::string VerifyCode;
  static const utils::Record& Describe();
};

struct TencentSMS {
  std::string SecretId;
  std::string SecretKey;
  std::string Endpoint;
  std::string SmsSdkAppId;
  std::string SignName;
  std::string VerifyCode;
  std::string Region;
  static const utils::Record& Describe();
};

struct SmsBaoSMS {
  std::string Account;
  std::string ApiKey;
  std::string SignName;
  std::string BaseUrl;
  static const utils::Record& Describe();
};

struct SMS {
  SmsEngine Engine;
  EmailSMS Email;
  AliYunSMS Aliyun;
  TencentSMS Tencent;
  SmsBaoSMS Smsbao;
  std::string Hash;
  static const utils::Record& Describe();
};

struct LocalStorage {
  std::string Domain;
  static const utils::Record& Describe();
};

struct OSS {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string Endpoint;
  std::string Bucket;
  std::string Domain;
  std::string Path;
  static const utils::Record& Describe();
};

struct COS {
  std::string AppId;
  std::string SecretId;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  std::string Domain;
  std::string Path;
  static const utils::Record& Describe();
};

struct Storage {
  std::string Engine;
  LocalStorage Local;
  types::OSS Oss;
  types::COS Cos;
  std::string Hash;
  static const utils::Record& Describe();
};

struct OAuthQQ {
  bool Open = false;
  std::string AppId;
  std::string AppKey;
  std::string BaseUrl;
  std::string Callback;
  static const utils::Record& Describe();
};

struct OAuth {
  OAuthQQ QQ;
  std::string Hash;
  static const utils::Record& Describe();
};

// The whole file.
struct EnvConfig {
  types::Cache Cache;
  types::Crypt Crypt;
  types::Log Log;
  types::SMS SMS;
  types::Storage Storage;
  types::OAuth OAuth;
  std::string Hash;
  static const utils::Record& Describe();
};

// The values of ".env".
struct DevEnv {
  std::string Api;
  std::string Uri;
  bool IsServe = false;
  std::string TrustedProxies;  // comma-separated addresses or CIDR ranges; empty: the defaults
  std::string AllowedHosts;    // comma-separated host names (with or without port) the site answers as
  bool ProxyPrivate = false;   // outgoing HTTP requests may reach loopback, private and link-local addresses
  std::string UpgradeKey;      // Base64 of the Ed25519 public key upgrade archives are signed with
  bool UpgradeHttp = false;    // upgrade archives may come over plain http (tests)
  static const utils::Record& Describe();
};

}  // namespace core::types
