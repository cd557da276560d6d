#include "core/jwt.h"

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "core/comm.h"
#include "core/env.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/rand.h"
#include "core/log.h"
#include "utils/text.h"
#include "utils/mutex.h"

#ifndef QUEN_JWT_ISSUER
#define QUEN_JWT_ISSUER "quen"
#endif

namespace core {

const utils::Record& types::JwtData::Describe() {
  static const auto r = utils::Record::Make<JwtData>("JwtData",
      UTILS_FIELD(JwtData, Uid),
      UTILS_FIELD(JwtData, Hash),
      UTILS_FIELD(JwtData, Status),
      UTILS_FIELD(JwtData, SignInTime),
      UTILS_FIELD(JwtData, Expired));
  return r;
}

namespace {

constexpr int64_t kDefaultExpired = 604800;

// With no key in the settings there is no built-in key to fall back on: the process makes
// one of its own, so tokens stay valid until it restarts.
const std::string& ProcessKey() {
  static const std::string key = [] {
    std::string k = NewJwtKey();
    Log.Warn({{"reason", "empty crypt.jwt.key"}}, "JWT密钥为空，使用进程内随机密钥");
    return k;
  }();
  return key;
}

// The MAC of a token for one of the allowed algorithms; false for any other algorithm.
bool Mac(std::string_view alg, std::string_view key, std::string_view data, std::string& out) {
  std::string_view md = alg == "HS256" ? "sha256" : alg == "HS384" ? "sha384" : alg == "HS512" ? "sha512" : "";
  if (md.empty()) return false;
  out = utils::Hash.Hmac(md, key, data);
  return !out.empty();
}

// Only the canonical spelling: unused low bits set would give one token several spellings.
bool UrlDecode(std::string_view text, std::string& out) {
  if (!utils::Base64.UrlDecode(text, out).ok()) return false;
  return utils::Base64.UrlEncode(out) == text;
}

utils::Error ParseToken(const std::string& token, const std::string& key, types::JwtData& data, int64_t& exp,
                        int64_t& nbf) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return utils::Error("token is malformed: token contains an invalid number of segments");
  std::string_view sv(token);
  std::string header_text, claims_text, signature;
  if (!UrlDecode(sv.substr(0, d1), header_text))
    return utils::Error("token is malformed: could not base64 decode header");
  if (!UrlDecode(sv.substr(d1 + 1, d2 - d1 - 1), claims_text))
    return utils::Error("token is malformed: could not base64 decode claim");
  if (!UrlDecode(sv.substr(d2 + 1), signature))
    return utils::Error("token is malformed: could not base64 decode signature");
  utils::Value header, claims;
  if (!utils::Json.Parse(header_text, header).ok() || !header.is_object())
    return utils::Error("token is malformed: could not JSON decode header");
  if (!utils::Json.Parse(claims_text, claims).ok() || !claims.is_object())
    return utils::Error("token is malformed: could not JSON decode claim");
  // Only the HMAC algorithms: "none" and the public-key algorithms are refused outright.
  const auto* alg = header.get_object().if_contains("alg");
  std::string expected;
  if (!alg || !alg->is_string() || !Mac(std::string_view(alg->get_string()), key, sv.substr(0, d2), expected))
    return utils::Error("token is unverifiable: signing method is not allowed");
  if (!utils::Hash.Equal(expected, signature))
    return utils::Error("token signature is invalid: signature is invalid");
  const auto& c = claims.get_object();
  int64_t now = NowUnix();
  const auto* e = c.if_contains("exp");
  if (!e || !e->is_number()) return utils::Error("token has invalid claims: token is missing required claim: exp claim is required");
  exp = static_cast<int64_t>(e->to_number<double>());
  if (now >= exp) return utils::Error("token has invalid claims: token is expired");
  nbf = 0;
  if (const auto* n = c.if_contains("nbf"); n && n->is_number()) nbf = static_cast<int64_t>(n->to_number<double>());
  if (nbf > now) return utils::Error("token has invalid claims: token is not valid yet");
  if (const auto* dv = c.if_contains("data"))
    if (auto err = utils::Codec<types::JwtData>::from_value(*dv, data); !err.ok())
      return utils::Error::Wrap("token is malformed: could not JSON decode claim: %w", err);
  return {};
}

// Tokens that passed, by their text, under the key they passed with: a token's signature and claims never change, so
// one presented again (every request of a signed-in client) costs a lookup instead of three
// decodes, two JSON parses and an HMAC. Its times are checked again on every use; a token past
// them goes through the whole parse, which gives the error. A full shard starts afresh.
class VerifiedTokens {
 public:
  bool Find(const std::string& token, const std::string& key, types::JwtData& data, int64_t& exp) {
    auto& sh = ShardOf(token);
    utils::MutexLock lk(sh.mu);
    if (sh.key != key) return false;
    auto it = sh.entries.find(token);
    if (it == sh.entries.end()) return false;
    int64_t now = NowUnix();
    if (now >= it->second.exp || it->second.nbf > now) return false;
    data = it->second.data;
    exp = it->second.exp;
    return true;
  }
  void Keep(const std::string& token, const std::string& key, const types::JwtData& data, int64_t exp, int64_t nbf) {
    auto& sh = ShardOf(token);
    utils::MutexLock lk(sh.mu);
    // another key makes every kept token unverified
    if (sh.key != key || sh.entries.size() >= kPerShard) sh.entries.clear();
    sh.key = key;
    sh.entries[token] = Entry{data, exp, nbf};
  }

 private:
  static constexpr size_t kShards = 8, kPerShard = 512;
  struct Entry {
    types::JwtData data;
    int64_t exp, nbf;
  };
  struct alignas(64) Shard {
    utils::Mutex mu;
    std::string key GUARDED_BY(mu);  // what the entries passed with
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& token) { return shards_[std::hash<std::string>{}(token) % kShards]; }
  std::array<Shard, kShards> shards_;
};

VerifiedTokens& Verified() {
  static auto* v = new VerifiedTokens();  // never destroyed: requests may parse during exit
  return *v;
}

// A random id for each token: two sign-ins of one user in one second would otherwise carry
// the same claims, and so the same token, and signing one out would end the other.
std::string TokenId() {
  unsigned char id[16];
  utils::SecureRandom::Fill(id, sizeof id);
  return utils::Base64.UrlEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
}

}  // namespace

JwtClass Jwt(JwtRequest r) {
  auto jwt = Env.Read([](const types::EnvConfig& c) { return c.Crypt.Jwt; });
  if (r.Expired == 0) r.Expired = jwt.Expired != 0 ? jwt.Expired : kDefaultExpired;
  if (r.Issuer.empty()) r.Issuer = !jwt.Issuer.empty() ? jwt.Issuer : QUEN_JWT_ISSUER;
  if (r.Subject.empty()) r.Subject = !jwt.Subject.empty() ? jwt.Subject : "quen";
  if (r.Key.empty()) r.Key = !jwt.Key.empty() ? jwt.Key : ProcessKey();
  return JwtClass(std::move(r));
}

JwtResponse JwtClass::Create(const types::JwtData& data) {
  int64_t iat = NowUnix();
  int64_t exp = iat + request.Expired;
  std::string claims = "{\"data\":" + utils::Json.Encode(data) + ",\"iss\":" + utils::Json.Encode(request.Issuer) +
                       ",\"sub\":" + utils::Json.Encode(request.Subject) + ",\"exp\":" + std::to_string(exp) +
                       ",\"iat\":" + std::to_string(iat) + ",\"jti\":" + utils::Json.Encode(TokenId()) + "}";
  std::string signing = utils::Base64.UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + utils::Base64.UrlEncode(claims);
  if (request.Key.empty()) {
    response.Error = utils::Error("key is invalid");
    return response;
  }
  std::string token = signing + "." + utils::Base64.UrlEncode(utils::Hash.HmacSha256(request.Key, signing));
  response.Data = data;
  response.Value = std::move(token);
  response.No = utils::Gen.UUID();
  response.Expired = exp;
  return response;
}

JwtResponse JwtClass::Parse(const utils::Value& token) {
  types::JwtData data;
  int64_t exp = 0, nbf = 0;
  const std::string text = utils::cast::String(token);
  if (Verified().Find(text, request.Key, data, exp)) {
    response.Data = data;
    response.Expired = exp;
    if (request.Dest) *request.Dest = data;
    return response;
  }
  if (auto err = ParseToken(text, request.Key, data, exp, nbf); !err.ok()) {
    if (request.Client.empty() || ClientFaults.Admit(request.Client)) {
      auto fields = FailFields(err);
      if (!request.Client.empty()) fields["ip"] = request.Client;
      Log.Error(fields, "JWT解析错误");
    }
    response.Error = err;
    return response;
  }
  Verified().Keep(text, request.Key, data, exp, nbf);
  response.Data = data;
  response.Expired = exp;
  if (request.Dest) *request.Dest = data;
  return response;
}

JwtResponse CommClass::JwtCreate(const types::JwtData& data) const { return Jwt().Create(data); }

bool CommClass::JwtCheck(bool unique, const std::string& token, const types::JwtData& stored) const {
  types::JwtData p;
  JwtRequest r;
  r.Dest = &p;
  auto res = Jwt(r).Parse(utils::Value(token));
  if (!res.Error.ok()) return false;
  return JwtClaimsMatch(unique, p, stored);
}

bool CommClass::JwtClaimsMatch(bool unique, const types::JwtData& p, const types::JwtData& stored) {
  // The token's own end is no claim to compare: the expected claims never know it.
  if (p.Hash != stored.Hash || p.Status != stored.Status) return false;
  return !unique || (p.Uid == stored.Uid && p.SignInTime == stored.SignInTime);
}

int64_t CommClass::GetJwtExpired() const {
  int64_t e = Env.Read([](const types::EnvConfig& c) { return c.Crypt.Jwt.Expired; });
  return NowUnix() + (e != 0 ? e : kDefaultExpired);
}

void CryptClass::Init() {
  auto conf = Env.Get();
  Env.Adopt([&](types::EnvConfig& c) { c.Crypt = conf.Crypt; });
  std::lock_guard lk(mu_);
  Hash = conf.Crypt.Hash;
}

void CryptClass::Watcher() {
  auto conf = Env.Get();
  Env.Adopt([&](types::EnvConfig& c) { c.Crypt = conf.Crypt; });
  std::lock_guard lk(mu_);
  if (Hash != conf.Crypt.Hash) {
    auto again = Env.Get();
    Env.Adopt([&](types::EnvConfig& c) { c.Crypt = again.Crypt; });
    Hash = again.Crypt.Hash;
  }
}

}  // namespace core
