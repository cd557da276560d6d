/*
 * Describes every settings struct as a record of fields, each with its JSON key and, where given,
 * a default, rules and a label. Small records are nested in larger ones: EnvConfig joins the
 * cache, crypt, log, SMS, storage and OAuth sections, while DevEnv stands apart from that tree.
 * The keys are spelled out separately from the member names, so the two can differ.
 */
#include "core/settings.h"

namespace core::types {

// Defaults are written as text even for int64_t members, so Port has "6379" here. Password and
// Database declare no default; the struct itself starts Database at 0.
const utils::Record& Redis::Describe() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together. Later calls return the same object, so callers may keep the reference while the
  // program runs.
  static const auto r = utils::Record::Make<Redis>("Redis",
      UTILS_FIELD(Redis, Host).Json("host").Default("localhost").Comment("主机地址"),
      UTILS_FIELD(Redis, Port).Json("port").Default("6379").Validate("numeric").Comment("端口号"),
      UTILS_FIELD(Redis, Password).Json("password").Comment("密码"),
      UTILS_FIELD(Redis, Expired).Json("expired").Default("7200").Validate("numeric").Comment("过期时间"),
      UTILS_FIELD(Redis, Prefix).Json("prefix").Default("QUEN").Validate("alphaDash,max=12").Comment("前缀"),
      UTILS_FIELD(Redis, Database).Json("database").Validate("numeric").Comment("数据库索引"));
  return r;
}

// Expired and Prefix repeat the defaults and rules they have in Redis. The two lists are
// independent, so a change meant for both engines has to be made in both.
const utils::Record& FileCache::Describe() {
  static const auto r = utils::Record::Make<FileCache>("FileCache",
      UTILS_FIELD(FileCache, Expired).Json("expired").Default("7200").Validate("numeric").Comment("过期时间"),
      UTILS_FIELD(FileCache, Prefix).Json("prefix").Default("QUEN").Validate("alphaDash,max=12").Comment("前缀"));
  return r;
}

// Both engine sections are described whichever engine is chosen. The default engine text, file, is
// also the JSON key of the FileCache section, so keep the two in step.
const utils::Record& Cache::Describe() {
  static const auto r = utils::Record::Make<Cache>("Cache",
      UTILS_FIELD(Cache, Api).Json("api").Default("false"),
      UTILS_FIELD(Cache, Engine).Json("engine").Default("file"),
      UTILS_FIELD(Cache, Redis).Json("redis"),
      UTILS_FIELD(Cache, File).Json("file"),
      UTILS_FIELD(Cache, Hash).Json("hash"));
  return r;
}

// Key is required and has no default, so it must be supplied, within the bounds 12 and 64. The
// other three fields can be left to their defaults.
const utils::Record& Jwt::Describe() {
  static const auto r = utils::Record::Make<Jwt>("Jwt",
      UTILS_FIELD(Jwt, Key).Json("key").Validate("required,min=12,max=64").Comment("密钥"),
      UTILS_FIELD(Jwt, Expired).Json("expired").Default("604800").Validate("numeric").Comment("过期时间"),
      UTILS_FIELD(Jwt, Issuer).Json("issuer").Default("quen").Validate("max=64").Comment("签发者"),
      UTILS_FIELD(Jwt, Subject).Json("subject").Default("quen").Validate("max=64").Comment("主题"));
  return r;
}

// Wraps the Jwt record so that the section's hash sits beside the jwt content and not inside it.
const utils::Record& Crypt::Describe() {
  static const auto r = utils::Record::Make<Crypt>("Crypt",
      UTILS_FIELD(Crypt, Jwt).Json("jwt"),
      UTILS_FIELD(Crypt, Hash).Json("hash"));
  return r;
}

// The struct starts with On false and its numbers at 0, while the defaults here are true, 2, 7 and
// 20. An object that was never filled therefore differs from one filled with defaults.
const utils::Record& Log::Describe() {
  static const auto r = utils::Record::Make<Log>("Log",
      UTILS_FIELD(Log, On).Json("on").Default("true"),
      UTILS_FIELD(Log, Size).Json("size").Default("2"),
      UTILS_FIELD(Log, Age).Json("age").Default("7"),
      UTILS_FIELD(Log, Backups).Json("backups").Default("20"),
      UTILS_FIELD(Log, Hash).Json("hash"));
  return r;
}

// Two engine names, because mail and text messages are chosen separately. The defaults, email and
// aliyun, match section keys in SMS::Describe and should change together with them.
const utils::Record& SmsEngine::Describe() {
  static const auto r = utils::Record::Make<SmsEngine>("SmsEngine",
      UTILS_FIELD(SmsEngine, Email).Json("email").Default("email"),
      UTILS_FIELD(SmsEngine, Sms).Json("sms").Default("aliyun"));
  return r;
}

// Account and Password are required without a default and must be supplied. Host is required too,
// but has a default to meet the rule.
const utils::Record& EmailSMS::Describe() {
  static const auto r = utils::Record::Make<EmailSMS>("EmailSMS",
      UTILS_FIELD(EmailSMS, Host).Json("host").Default("smtp.qq.com").Validate("required,host").Comment("服务地址"),
      UTILS_FIELD(EmailSMS, Port).Json("port").Default("465").Validate("numeric").Comment("端口号"),
      UTILS_FIELD(EmailSMS, Account).Json("account").Validate("required").Comment("账号"),
      UTILS_FIELD(EmailSMS, Password).Json("password").Validate("required").Comment("密码"),
      UTILS_FIELD(EmailSMS, Nickname).Json("nickname").Default("邮件昵称").Validate("max=64").Comment("昵称"),
      UTILS_FIELD(EmailSMS, Subject).Json("subject").Default("邮件主题").Validate("max=64").Comment("主题"));
  return r;
}

// All five fields are required, and only Endpoint has a default. It is a bare host name without a
// scheme, in line with its host rule. VerifyCode names the message template and is not a code
// itself.
const utils::Record& AliYunSMS::Describe() {
  static const auto r = utils::Record::Make<AliYunSMS>("AliYunSMS",
      UTILS_FIELD(AliYunSMS, AccessKeyId).Json("access_key_id").Validate("required,alphaNum").Comment("AccessKey ID"),
      UTILS_FIELD(AliYunSMS, AccessKeySecret).Json("access_key_secret").Validate("required,alphaNum").Comment("AccessKey Secret"),
      UTILS_FIELD(AliYunSMS, Endpoint).Json("endpoint").Default("dysmsapi.aliyuncs.com").Validate("required,host").Comment("endpoint"),
      UTILS_FIELD(AliYunSMS, SignName).Json("sign_name").Validate("required").Comment("短信签名"),
      UTILS_FIELD(AliYunSMS, VerifyCode).Json("verify_code").Validate("required,alphaDash").Comment("验证码模板"));
  return r;
}

// The numeric fields stay strings, which keeps leading zeros. VerifyCode is numeric here but
// alphaDash in AliYunSMS, so a template name with letters fits there and breaks the rule here.
const utils::Record& TencentSMS::Describe() {
  static const auto r = utils::Record::Make<TencentSMS>("TencentSMS",
      UTILS_FIELD(TencentSMS, SecretId).Json("secret_id").Validate("required,alphaNum").Comment("Secret ID"),
      UTILS_FIELD(TencentSMS, SecretKey).Json("secret_key").Validate("required,alphaNum").Comment("Secret Key"),
      UTILS_FIELD(TencentSMS, Endpoint).Json("endpoint").Default("sms.tencentcloudapi.com").Validate("required,host").Comment("endpoint"),
      UTILS_FIELD(TencentSMS, SmsSdkAppId).Json("sms_sdk_app_id").Validate("required,numeric").Comment("短信服务AppID"),
      UTILS_FIELD(TencentSMS, SignName).Json("sign_name").Validate("required").Comment("短信签名"),
      UTILS_FIELD(TencentSMS, VerifyCode).Json("verify_code").Validate("required,numeric").Comment("验证码模板"),
      UTILS_FIELD(TencentSMS, Region).Json("region").Default("ap-guangzhou").Validate("required,alphaDash").Comment("区域"));
  return r;
}

// BaseUrl follows the url rule and its default includes the scheme, unlike the Endpoint fields of
// the two records above, which hold a host.
const utils::Record& SmsBaoSMS::Describe() {
  static const auto r = utils::Record::Make<SmsBaoSMS>("SmsBaoSMS",
      UTILS_FIELD(SmsBaoSMS, Account).Json("account").Validate("required,alphaNum").Comment("短信宝账号"),
      UTILS_FIELD(SmsBaoSMS, ApiKey).Json("api_key").Validate("required,alphaNum").Comment("API 密钥"),
      UTILS_FIELD(SmsBaoSMS, SignName).Json("sign_name").Validate("required").Comment("短信签名"),
      UTILS_FIELD(SmsBaoSMS, BaseUrl).Json("base_url").Default("https://api.smsbao.com").Validate("url").Comment("接口地址"));
  return r;
}

// Engine is a nested record with two names, not a single text as in Cache and Storage. The
// provider records are all present side by side, whichever names it holds.
const utils::Record& SMS::Describe() {
  static const auto r = utils::Record::Make<SMS>("SMS",
      UTILS_FIELD(SMS, Engine).Json("engine"),
      UTILS_FIELD(SMS, Email).Json("email"),
      UTILS_FIELD(SMS, Aliyun).Json("aliyun"),
      UTILS_FIELD(SMS, Tencent).Json("tencent"),
      UTILS_FIELD(SMS, Smsbao).Json("smsbao"),
      UTILS_FIELD(SMS, Hash).Json("hash"));
  return r;
}

// The omitempty rule stands before url so that the domain may be left empty.
const utils::Record& LocalStorage::Describe() {
  static const auto r = utils::Record::Make<LocalStorage>("LocalStorage",
      UTILS_FIELD(LocalStorage, Domain).Json("domain").Default("http://localhost:2000").Validate("omitempty,url").Comment("域名"));
  return r;
}

// Domain has no default and may stay empty, while Path is required and has a default to meet that
// rule. The credentials and the bucket must be supplied.
const utils::Record& OSS::Describe() {
  static const auto r = utils::Record::Make<OSS>("OSS",
      UTILS_FIELD(OSS, AccessKeyId).Json("access_key_id").Validate("required,alphaNum").Comment("AccessKey ID"),
      UTILS_FIELD(OSS, AccessKeySecret).Json("access_key_secret").Validate("required,alphaNum").Comment("AccessKey Secret"),
      UTILS_FIELD(OSS, Endpoint).Json("endpoint").Default("oss-cn-guangzhou.aliyuncs.com").Validate("required,host").Comment("endpoint"),
      UTILS_FIELD(OSS, Bucket).Json("bucket").Validate("required,alphaDash").Comment("存储桶名称"),
      UTILS_FIELD(OSS, Domain).Json("domain").Validate("omitempty,url").Comment("外网域名"),
      UTILS_FIELD(OSS, Path).Json("path").Default("quen").Validate("required").Comment("存储目录"));
  return r;
}

// Takes a Region where OSS takes an Endpoint. Path has the same default as in OSS but no rule of
// its own.
const utils::Record& COS::Describe() {
  static const auto r = utils::Record::Make<COS>("COS",
      UTILS_FIELD(COS, AppId).Json("app_id").Validate("required,numeric").Comment("AppId"),
      UTILS_FIELD(COS, SecretId).Json("secret_id").Validate("required,alphaNum").Comment("SecretId"),
      UTILS_FIELD(COS, SecretKey).Json("secret_key").Validate("required,alphaNum").Comment("SecretKey"),
      UTILS_FIELD(COS, Bucket).Json("bucket").Validate("required,alphaDash").Comment("存储桶名称"),
      UTILS_FIELD(COS, Region).Json("region").Default("ap-guangzhou").Validate("required,alphaDash").Comment("区域"),
      UTILS_FIELD(COS, Domain).Json("domain").Validate("omitempty,url").Comment("外网域名"),
      UTILS_FIELD(COS, Path).Json("path").Default("quen").Comment("存储目录"));
  return r;
}

// The default engine, local, is also the JSON key of the LocalStorage section, so the two belong
// together.
const utils::Record& Storage::Describe() {
  static const auto r = utils::Record::Make<Storage>("Storage",
      UTILS_FIELD(Storage, Engine).Json("engine").Default("local"),
      UTILS_FIELD(Storage, Local).Json("local"),
      UTILS_FIELD(Storage, Oss).Json("oss"),
      UTILS_FIELD(Storage, Cos).Json("cos"),
      UTILS_FIELD(Storage, Hash).Json("hash"));
  return r;
}

// No field has a default or a rule. Open starts as false in the struct, so the login is off until
// it is set.
const utils::Record& OAuthQQ::Describe() {
  static const auto r = utils::Record::Make<OAuthQQ>("OAuthQQ",
      UTILS_FIELD(OAuthQQ, Open).Json("open"),
      UTILS_FIELD(OAuthQQ, AppId).Json("app_id"),
      UTILS_FIELD(OAuthQQ, AppKey).Json("app_key"),
      UTILS_FIELD(OAuthQQ, BaseUrl).Json("base_url"),
      UTILS_FIELD(OAuthQQ, Callback).Json("callback"));
  return r;
}

// One provider for now in the list; its fields stay in their own nested record, apart from the
// section's hash.
const utils::Record& OAuth::Describe() {
  static const auto r = utils::Record::Make<OAuth>("OAuth",
      UTILS_FIELD(OAuth, QQ).Json("qq"),
      UTILS_FIELD(OAuth, Hash).Json("hash"));
  return r;
}

// The record is named Env, not EnvConfig, while the other records here carry the name of their
// struct. Its Hash comes on top of the one in each of the six sections.
const utils::Record& EnvConfig::Describe() {
  static const auto r = utils::Record::Make<EnvConfig>("Env",
      UTILS_FIELD(EnvConfig, Cache).Json("cache"),
      UTILS_FIELD(EnvConfig, Crypt).Json("crypt"),
      UTILS_FIELD(EnvConfig, Log).Json("log"),
      UTILS_FIELD(EnvConfig, SMS).Json("sms"),
      UTILS_FIELD(EnvConfig, Storage).Json("storage"),
      UTILS_FIELD(EnvConfig, OAuth).Json("oauth"),
      UTILS_FIELD(EnvConfig, Hash).Json("hash"));
  return r;
}

// Keys are in camel case here, unlike the snake case of the records above. There are no defaults
// or rules, so a value left out stays as the struct starts it: empty text, or false for the three
// switches.
const utils::Record& DevEnv::Describe() {
  static const auto r = utils::Record::Make<DevEnv>("DevEnv",
      UTILS_FIELD(DevEnv, Api).Json("api").Comment("接口地址"),
      UTILS_FIELD(DevEnv, Uri).Json("uri").Comment("服务地址（grpc）"),
      UTILS_FIELD(DevEnv, IsServe).Json("isServe").Comment("是否为服务端"),
      UTILS_FIELD(DevEnv, TrustedProxies).Json("trustedProxies").Comment("可信代理"),
      UTILS_FIELD(DevEnv, AllowedHosts).Json("allowedHosts").Comment("允许的主机名"),
      UTILS_FIELD(DevEnv, ProxyPrivate).Json("proxyPrivate").Comment("代理可访问内网地址"),
      UTILS_FIELD(DevEnv, UpgradeKey).Json("upgradeKey").Comment("升级包签名公钥"),
      UTILS_FIELD(DevEnv, UpgradeHttp).Json("upgradeHttp").Comment("升级包可用 http 下载"));
  return r;
}

}  // namespace core::types
