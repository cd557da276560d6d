#pragma once
// Core request services: the reply envelope with translated messages, token calls, and the
// client and site addresses. Defined in comm.cpp; the token calls live beside the token code,
// in jwt.cpp.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/jwt.h"
#include "core/request.h"
#include "utils/record.h"
#include "utils/loose.h"

namespace core {

// One address range of trusted reverse proxies.
struct AddressRange {
  std::array<uint8_t, 16> net{};  // IPv4 as IPv4-mapped IPv6
  int bits = 0;
  bool Contains(const std::array<uint8_t, 16>& ip) const;
};

// Parses "a.b.c.d", "::1", "[::1]:80", "a.b.c.d:80" into 16 bytes; false when it is none.
bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out);
// The address part of a peer text ("192.0.2.5:51234" -> "192.0.2.5", "[::1]:80" -> "::1").
std::string PeerIp(std::string_view peer);
// Host must be name[:port] (or [v6][:port]) with a numeric port.
bool ValidHost(std::string_view host);
// A site address: http or https, "://", a valid host, nothing else.
bool ValidSiteAddress(std::string_view address);

class CommClass {
 public:
  // ---- reply envelope ----
  // Sends HTTP 200 with {"msg","code","data"}; msg is translated for the request.
  void Json(Request& ctx, const utils::Value& data, const utils::Value& msg, const utils::Value& code) const;
  // The same with any encodable payload (described records, vectors of them...); members
  // marked hidden (password hashes) are left out at every depth.
  template <class T>
    requires(!std::is_convertible_v<const T&, utils::Value>)
  void Json(Request& ctx, const T& data, const utils::Value& msg, const utils::Value& code) const {
    std::string text = utils::ApiJson.Encode(data);
    JsonText(ctx, text.empty() ? std::string("null") : text, msg, code);
  }
  // The envelope around a payload that is already JSON text.
  void JsonText(Request& ctx, const std::string& data_json, const utils::Value& msg, const utils::Value& code) const;

  // ---- tokens ----
  JwtResponse JwtCreate(const types::JwtData& data) const;
  bool JwtCheck(bool unique, const std::string& token, const types::JwtData& stored) const;
  // JwtCheck's comparison, for claims the caller has parsed from the token already.
  static bool JwtClaimsMatch(bool unique, const types::JwtData& claims, const types::JwtData& stored);
  int64_t GetJwtExpired() const;

  // ---- addresses ----
  // The client address; stored under "ip". Forwarding headers count only from trusted proxies:
  // the right-most X-Forwarded-For item that is not a trusted proxy (the left-most when all
  // are), else X-Real-IP; a value that is not an IP address leaves the peer's own address.
  std::string ClientIP(Request& ctx) const;
  // scheme://host[:port]; "" when the request names no valid host.
  std::string Domain(const Request& ctx) const;
  // The port the client reached (X-Host, else Host; else 443 for https, else 80).
  int64_t Port(const Request& ctx) const;
  // Both at once, reading the headers and the peer once (every API request wants both).
  struct SiteAddress {
    std::string domain;
    int64_t port = 80;
  };
  SiteAddress Site(const Request& ctx) const;
  // Site's answer for these header values (X-Host and X-Scheme "" unless the peer is trusted).
  static SiteAddress SiteOf(const std::string& x_host, const std::string& host, const std::string& forwarded_scheme);
  // Writes the address of local uploads into the storage settings when it is valid and new.
  void ReplaceStorageDomain(const utils::Value& address) const;

  // Whether a trusted proxy says the client reached it over https (X-Scheme). A Host naming
  // port 443 proves nothing: a browser may send it over plain http.
  bool ForwardedHttps(const Request& ctx) const;

  // Comma-separated addresses and CIDR ranges; empty text: loopback only.
  utils::Error SetTrustedProxies(std::string_view list);
  bool TrustedPeer(const Request& ctx) const;

 private:
  // The trusted ranges in force (the default ones until a setting names others).
  std::shared_ptr<const std::vector<AddressRange>> TrustedRanges() const;
  // Whether the peer (as PeerAddress gives it) is in the trusted ranges. Each thread keeps the
  // ranges of the setting it saw last and its verdict on the last peer it was asked about: a
  // request asks more than once, and the requests of a connection share the peer.
  bool PeerTrusted(std::string_view peer) const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<const std::vector<AddressRange>> trusted_;
  // Changed by every SetTrustedProxies to a number no other setting had (0: the defaults), so
  // that what a thread kept is known to be current.
  std::atomic<uint64_t> generation_{0};
};
inline CommClass Comm;

// The translated text of a message for the request's language; a language without a message
// file gets the default language's text.
std::string Lang(const Request& ctx, std::string_view key, const utils::List& args = {});
// The language a request asks for: query "locale", else cookie "locale", else Accept-Language,
// in kebab case ("zh-CN" -> "zh-cn"); "" when none.
std::string RequestLanguage(const Request& ctx);

}  // namespace core
