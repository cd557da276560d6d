#pragma once
// Request signing of the cloud providers the site talks to (SMS and object storage), as pure
// functions: every input (keys, times, nonces) is an argument, so the signatures are fixed
// vectors in tests. Keys and signatures returned here must never be logged.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "utils/curl.h"
#include "utils/error.h"

namespace service::sign {

using Params = std::map<std::string, std::string>;

// RFC 3986 percent-encoding: A-Z a-z 0-9 - _ . ~ stay, every other byte becomes %XX (upper hex).
std::string PercentEncode(std::string_view s);

// Digests and MACs over bytes.
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);  // lower case
std::string Base64(std::string_view bytes);

// Times in UTC: "2006-01-02T15:04:05Z", "Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02".
std::string IsoUtc(int64_t unix_seconds);
std::string HttpDate(int64_t unix_seconds);
std::string UtcDate(int64_t unix_seconds);

// An outside endpoint setting: it must name its scheme (http or https) and a host.
struct Endpoint {
  std::string Scheme, Host;  // host with its port when one is given
  std::string Url() const { return Scheme + "://" + Host; }
};
std::pair<Endpoint, utils::Error> ParseEndpoint(std::string_view setting);

// ---- Alibaba Cloud RPC (signature version 1.0, HMAC-SHA1) ----
// Key-sorted "k=v" pairs joined by "&", both sides percent-encoded.
std::string AliyunCanonicalQuery(const Params& params);
// METHOD & %2F & encode(canonical query).
std::string AliyunStringToSign(std::string_view method, const Params& params);
// Base64 of HMAC-SHA1 keyed with the secret followed by "&".
std::string AliyunSignature(std::string_view secret, std::string_view string_to_sign);

struct AliyunCall {
  std::string Method = "POST";
  std::string Action, Version, AccessKeyId, AccessKeySecret;
  std::string Nonce;      // unique per call
  int64_t Timestamp = 0;  // Unix seconds
  Params Query;           // the action's own parameters
};
// The action's parameters with the common ones (Format, Version, AccessKeyId, SignatureMethod,
// Timestamp, SignatureVersion, SignatureNonce, Action) and the resulting "Signature".
Params AliyunSignedParams(const AliyunCall& call);

// ---- Tencent Cloud API 3.0 (TC3-HMAC-SHA256) ----
struct Tc3Call {
  std::string SecretId, SecretKey;
  std::string Service;  // "sms"
  std::string Host;     // the host header, as sent
  std::string Action, Version, Region;
  std::string Payload;  // the JSON body
  int64_t Timestamp = 0;
  std::string ContentType = "application/json; charset=utf-8";
  std::string Language = "zh-CN";
};
struct Tc3Signed {
  std::string CanonicalRequest, StringToSign, Signature, Authorization;
  Params Headers;  // everything to send, Authorization included
};
Tc3Signed SignTc3(const Tc3Call& call);

// ---- Alibaba Cloud OSS header signature (version 1) ----
struct OssCall {
  std::string Verb = "PUT";
  std::string ContentMd5, ContentType;
  std::string Date;  // HttpDate
  Params Headers;    // all request headers; the x-oss-* ones are signed
  std::string Bucket, Object;
  Params SubResources;  // only the sub-resources the provider signs (acl, uploadId, ...)
};
std::string OssStringToSign(const OssCall& call);
// "OSS <AccessKeyId>:<signature>".
std::string OssAuthorization(std::string_view key_id, std::string_view secret, const OssCall& call);

// ---- Tencent Cloud COS request signature (q-sign, sha1) ----
struct CosCall {
  std::string Method = "put";
  std::string Path = "/";  // the URI path, as sent
  Params Query;            // signed query parameters
  Params Headers;          // signed headers
  int64_t Start = 0, End = 0;  // validity, Unix seconds
};
struct CosSigned {
  std::string HttpString, StringToSign, SignKey, Signature, Authorization;
};
CosSigned SignCos(std::string_view secret_id, std::string_view secret_key, const CosCall& call);

// ---- the signed calls as HTTP requests ----
// The endpoint is the setting as it stands ("https://dysmsapi.aliyuncs.com"); one without an
// explicit http or https scheme is refused. The requests keep the client's default limits.

// POST <endpoint>/ with the signed parameters in the query.
std::pair<utils::CurlRequest, utils::Error> AliyunRequest(std::string_view endpoint, const AliyunCall& call);
// POST <endpoint>/ with the JSON payload; the host header and signature use the endpoint's host.
std::pair<utils::CurlRequest, utils::Error> TencentRequest(std::string_view endpoint, Tc3Call call);

}  // namespace service::sign
