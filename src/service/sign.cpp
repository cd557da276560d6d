/*
 * Turns a provider call into the signature, headers or whole HTTP request that the provider
 * expects. The signers share one path: the call becomes canonical text, that text goes into a
 * string to sign, and an HMAC of it is encoded as Hex or Base64. The digest, encoding and UTC date
 * helpers come first because the signers are built from them. AliyunRequest and TencentRequest go
 * furthest: they check the endpoint before they sign, then send exactly the bytes that were
 * signed. OSS and COS end at the Authorization value, so their caller must send the same headers,
 * path and dates it passed in.
 */
#include "service/sign.h"

#include "utils/hash.h"

#include <openssl/evp.h>

#include <ctime>
#include <vector>

namespace service::sign {

namespace {

// Returns the raw digest bytes, 20 for SHA-1 and 32 for SHA-256, so callers put the result through
// Hex before it enters any text.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// gmtime_r keeps the process time zone out of the result. The expanded text must fit in 64 bytes
// with its terminator: strftime returns 0 otherwise, and the result is then empty.
std::string Format(int64_t t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char gives for bytes above 0x7F where it is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimToken(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A space becomes "%20", not "+", and the two UTF-8 bytes C3 A9 become "%C3%A9". The signatures
// depend on this exact form.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so both indexes stay within 0 to 15: 0x2F gives hex[2] and hex[15],
      // written "2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return utils::Hash.Hmac("sha1", key, data); }
std::string HmacSha256(std::string_view key, std::string_view data) { return utils::Hash.HmacSha256(key, data); }

std::string Hex(std::string_view bytes) { return utils::Hash.Hex(bytes); }

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 20-byte SHA-1 MAC needs 4 * 7 + 1 = 29; the returned n is 28 and
  // leaves the NUL out.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

std::string IsoUtc(int64_t t) { return Format(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string HttpDate(int64_t t) {
  // Day and month names spelled out here: strftime would follow the process locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // strftime supplies just the numeric parts. For t = 0 the pieces are "Thu", ", ", "01 ", "Jan"
  // and " 1970 00:00:00 GMT".
  return std::string(days[tm.tm_wday]) + ", " + Format(t, "%d ") + months[tm.tm_mon] + Format(t, " %Y %H:%M:%S GMT");
}
std::string UtcDate(int64_t t) { return Format(t, "%Y-%m-%d"); }

std::pair<Endpoint, utils::Error> ParseEndpoint(std::string_view setting) {
  Endpoint e;
  auto sep = setting.find("://");
  if (sep == std::string_view::npos) return {e, utils::Error("接口地址必须以 http:// 或 https:// 开头")};
  e.Scheme = Lower(setting.substr(0, sep));
  if (e.Scheme != "http" && e.Scheme != "https")
    return {Endpoint{}, utils::Error("接口地址必须以 http:// 或 https:// 开头")};
  auto rest = setting.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  e.Host = std::string(rest.substr(0, end));
  // An "@" would mean user information before the host, and blanks or line breaks would corrupt
  // the signed host line, so both are refused.
  if (e.Host.empty() || e.Host.find_first_of("@ \t\r\n") != std::string::npos)
    return {Endpoint{}, utils::Error("接口地址缺少有效的主机")};
  return {e, {}};
}

// ---- Alibaba Cloud RPC ----

std::string AliyunCanonicalQuery(const Params& params) {
  // For B = "x y" and A = "1" the result is "A=1&B=x%20y".
  std::string out;
  for (const auto& [k, v] : params) {  // std::map keeps byte order of keys
    if (!out.empty()) out += '&';
    out += PercentEncode(k);
    out += '=';
    out += PercentEncode(v);
  }
  return out;
}

std::string AliyunStringToSign(std::string_view method, const Params& params) {
  // The query is encoded a second time here, so "A=1&B=x%20y" enters the signed text as
  // "A%3D1%26B%3Dx%2520y".
  return std::string(method) + "&" + PercentEncode("/") + "&" + PercentEncode(AliyunCanonicalQuery(params));
}

std::string AliyunSignature(std::string_view secret, std::string_view string_to_sign) {
  return Base64(HmacSha1(std::string(secret) + "&", string_to_sign));
}

Params AliyunSignedParams(const AliyunCall& call) {
  // The common parameters are assigned over the copy, so they win against entries of the same name
  // in Query. All must be set before signing, or the signature would not cover them.
  Params p = call.Query;
  p["Format"] = "JSON";
  p["Version"] = call.Version;
  p["AccessKeyId"] = call.AccessKeyId;
  p["SignatureMethod"] = "HMAC-SHA1";
  p["Timestamp"] = IsoUtc(call.Timestamp);
  p["SignatureVersion"] = "1.0";
  p["SignatureNonce"] = call.Nonce;
  p["Action"] = call.Action;
  p.erase("Signature");
  // The right side of an assignment is evaluated first, so the string to sign is built before
  // operator[] inserts the Signature entry.
  p["Signature"] = AliyunSignature(call.AccessKeySecret, AliyunStringToSign(call.Method, p));
  return p;
}

// ---- Tencent Cloud TC3 ----

Tc3Signed SignTc3(const Tc3Call& call) {
  Tc3Signed s;
  // These names must stay in the same order as the lines of canonical_headers, and a header added
  // to one must be added to the other.
  const std::string signed_headers = "content-type;host;x-tc-action";
  std::string canonical_headers = "content-type:" + call.ContentType + "\nhost:" + call.Host +
                                  "\nx-tc-action:" + Lower(call.Action) + "\n";
  // The lines are method, path, empty query, headers, header names and payload hash.
  // canonical_headers already ends in a line feed, so the next one makes the required blank line.
  // The request must therefore go to "/" without a query.
  s.CanonicalRequest = "POST\n/\n\n" + canonical_headers + "\n" + signed_headers + "\n" + Hex(Sha256(call.Payload));
  // Date and timestamp come from the same value, and the date is in UTC; a local date would
  // disagree with X-TC-Timestamp around midnight.
  std::string date = UtcDate(call.Timestamp);
  std::string scope = date + "/" + call.Service + "/tc3_request";
  std::string ts = std::to_string(call.Timestamp);
  s.StringToSign = "TC3-HMAC-SHA256\n" + ts + "\n" + scope + "\n" + Hex(Sha256(s.CanonicalRequest));
  // Each step's raw MAC bytes key the next step. Only the final signature is turned into hex.
  std::string k_date = HmacSha256("TC3" + call.SecretKey, date);
  std::string k_service = HmacSha256(k_date, call.Service);
  std::string k_signing = HmacSha256(k_service, "tc3_request");
  s.Signature = Hex(HmacSha256(k_signing, s.StringToSign));
  s.Authorization = "TC3-HMAC-SHA256 Credential=" + call.SecretId + "/" + scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.Signature;
  s.Headers = {
      {"Authorization", s.Authorization},
      {"Content-Type", call.ContentType},
      {"Host", call.Host},
      {"X-TC-Action", call.Action},
      {"X-TC-Timestamp", ts},
      {"X-TC-Version", call.Version},
      {"X-TC-Language", call.Language},
  };
  if (!call.Region.empty()) s.Headers["X-TC-Region"] = call.Region;
  return s;
}

// ---- OSS ----

std::string OssStringToSign(const OssCall& call) {
  // The map sorts the names after lower-casing, as the signed text needs. Names that differ only
  // in case collapse into one, and the later one wins.
  std::map<std::string, std::string> oss;
  for (const auto& [k, v] : call.Headers) {
    std::string key = Lower(TrimToken(k));
    if (key.starts_with("x-oss-")) oss[key] = std::string(TrimToken(v));
  }
  // An empty MD5 or content type still keeps its line, so the fields after it do not move.
  std::string s = call.Verb + "\n" + call.ContentMd5 + "\n" + call.ContentType + "\n" + call.Date + "\n";
  for (const auto& [k, v] : oss) s += k + ":" + v + "\n";
  if (call.Bucket.empty()) {
    s += "/";
  } else {
    s += "/" + call.Bucket + "/" + call.Object;
  }
  // The first sub-resource follows "?", later ones "&", and an empty value leaves the bare name:
  // acl alone gives "?acl", while partNumber = 1 and uploadId = x give "?partNumber=1&uploadId=x".
  char sep = '?';
  for (const auto& [k, v] : call.SubResources) {
    s += sep;
    sep = '&';
    s += k;
    if (!v.empty()) s += "=" + v;
  }
  return s;
}

std::string OssAuthorization(std::string_view key_id, std::string_view secret, const OssCall& call) {
  return "OSS " + std::string(key_id) + ":" + Base64(HmacSha1(secret, OssStringToSign(call)));
}

// ---- COS ----

CosSigned SignCos(std::string_view secret_id, std::string_view secret_key, const CosCall& call) {
  // Names are encoded, then lower-cased, then sorted; values are encoded as they are.
  auto pairs = [](const Params& in, std::string& list, std::string& text) {
    // Sorting again is needed because lower-casing changes the order: Z = 1 and a = 2 arrive as Z,
    // a but leave as the list "a;z" and the text "a=2&z=1".
    std::map<std::string, std::string> enc;
    for (const auto& [k, v] : in) enc[Lower(PercentEncode(k))] = PercentEncode(v);
    for (const auto& [k, v] : enc) {
      if (!list.empty()) list += ';';
      list += k;
      if (!text.empty()) text += '&';
      text += k + "=" + v;
    }
  };
  std::string param_list, params, header_list, headers;
  pairs(call.Query, param_list, params);
  pairs(call.Headers, header_list, headers);

  CosSigned s;
  std::string key_time = std::to_string(call.Start) + ";" + std::to_string(call.End);
  // The hex text itself, not the bytes it stands for, keys the final HMAC below.
  s.SignKey = Hex(HmacSha1(secret_key, key_time));
  // Path goes in unchanged, so it must already be in the form the request uses. Empty parameters
  // or headers still take a line.
  s.HttpString = Lower(call.Method) + "\n" + call.Path + "\n" + params + "\n" + headers + "\n";
  s.StringToSign = "sha1\n" + key_time + "\n" + Hex(Sha1(s.HttpString)) + "\n";
  s.Signature = Hex(HmacSha1(s.SignKey, s.StringToSign));
  s.Authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secret_id) + "&q-sign-time=" + key_time +
                    "&q-key-time=" + key_time + "&q-header-list=" + header_list +
                    "&q-url-param-list=" + param_list + "&q-signature=" + s.Signature;
  return s;
}

// ---- requests ----

std::pair<utils::CurlRequest, utils::Error> AliyunRequest(std::string_view endpoint, const AliyunCall& call) {
  auto [ep, err] = ParseEndpoint(endpoint);
  if (!err.ok()) return {utils::CurlRequest{}, err};
  utils::CurlRequest rq;
  rq.Method = call.Method;
  // Built here rather than by the client so the query is byte for byte what was signed.
  rq.Url = ep.Url() + "/?" + AliyunCanonicalQuery(AliyunSignedParams(call));
  rq.Headers["Content-Type"] = "application/x-www-form-urlencoded";
  rq.Headers["Accept"] = "application/json";
  return {std::move(rq), {}};
}

std::pair<utils::CurlRequest, utils::Error> TencentRequest(std::string_view endpoint, Tc3Call call) {
  auto [ep, err] = ParseEndpoint(endpoint);
  if (!err.ok()) return {utils::CurlRequest{}, err};
  // Replaces any host the caller set, port included, so the signed host is the one contacted.
  call.Host = ep.Host;
  auto s = SignTc3(call);
  utils::CurlRequest rq;
  rq.Method = "POST";
  rq.Url = ep.Url() + "/";
  // The payload must go out byte for byte, since its hash is part of the signature.
  rq.Body = call.Payload;
  for (const auto& [k, v] : s.Headers) rq.Headers[k] = v;
  return {std::move(rq), {}};
}

}  // namespace service::sign
