#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "core/comm.h"
#include "core/env.h"
#include "utils/lang.h"
#include "utils/text.h"

namespace core {

namespace {

// Loopback only: any client on a private network could otherwise name its own address in
// X-Forwarded-For and walk past the IP lists and rate limits. A proxy elsewhere is named in the
// setting.
constexpr const char* kDefaultTrusted = "127.0.0.0/8,::1/128";

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool ParseRanges(std::string_view list, std::vector<AddressRange>& out, std::string& bad) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = Trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    AddressRange r;
    std::string addr = item;
    int bits = -1;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      addr = item.substr(0, slash);
      std::string_view b(item);
      b.remove_prefix(slash + 1);
      int n = -1;
      auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
      if (ec != std::errc() || p != b.data() + b.size()) {
        bad = item;
        return false;
      }
      bits = n;
    }
    bool v4 = addr.find(':') == std::string::npos;
    if (!ParseIp(addr, r.net)) {
      bad = item;
      return false;
    }
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4) bits += 96;
    if (bits > 128 || bits < (v4 ? 96 : 0)) {
      bad = item;
      return false;
    }
    r.bits = bits;
    out.push_back(r);
  }
  return true;
}

}  // namespace

bool AddressRange::Contains(const std::array<uint8_t, 16>& ip) const {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.data(), net.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[static_cast<size_t>(full)] & mask) == (net[static_cast<size_t>(full)] & mask);
}

bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty()) return false;
  // inet_pton reads a terminated text: a copy on the stack, as every request parses a few
  char buf[64];
  std::string long_text;
  const char* s = buf;
  if (text.size() < sizeof buf) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
  } else {
    long_text = std::string(text);
    s = long_text.c_str();
  }
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s, &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, s, &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return true;
  }
  return false;
}

std::string PeerIp(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto end = peer.find(']');
    return std::string(end == std::string_view::npos ? peer.substr(1) : peer.substr(1, end - 1));
  }
  auto first = peer.find(':');
  if (first != std::string_view::npos && peer.find(':', first + 1) == std::string_view::npos)
    return std::string(peer.substr(0, first));  // a.b.c.d:port
  return std::string(peer);                     // a.b.c.d or a bare IPv6 address
}

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host, port;
  if (host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    std::array<uint8_t, 16> ip;
    if (!ParseIp(host.substr(0, end + 1), ip)) return false;
    name = {};
    if (end + 1 < host.size()) {
      if (host[end + 1] != ':') return false;
      port = host.substr(end + 2);
      if (port.empty()) return false;
    }
  } else {
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    int n = 0;
    std::from_chars(port.data(), port.data() + port.size(), n);
    if (n > 65535) return false;
  }
  return true;
}

bool ValidSiteAddress(std::string_view a) {
  std::string_view rest;
  if (a.starts_with("http://")) rest = a.substr(7);
  else if (a.starts_with("https://")) rest = a.substr(8);
  else return false;
  return ValidHost(rest);
}

utils::Error CommClass::SetTrustedProxies(std::string_view list) {
  auto ranges = std::make_shared<std::vector<AddressRange>>();
  std::string bad;
  if (!ParseRanges(Trim(list).empty() ? std::string_view(kDefaultTrusted) : list, *ranges, bad))
    return utils::Error("invalid trusted proxy: " + bad);
  static std::atomic<uint64_t> last_generation{0};
  std::lock_guard lk(mu_);
  trusted_ = std::move(ranges);
  generation_.store(last_generation.fetch_add(1) + 1, std::memory_order_release);
  return {};
}

std::shared_ptr<const std::vector<AddressRange>> CommClass::TrustedRanges() const {
  std::shared_ptr<const std::vector<AddressRange>> ranges;
  {
    std::lock_guard lk(mu_);
    ranges = trusted_;
  }
  if (!ranges) {
    auto def = std::make_shared<std::vector<AddressRange>>();
    std::string bad;
    ParseRanges(kDefaultTrusted, *def, bad);
    std::lock_guard lk(mu_);
    if (!trusted_) trusted_ = def;
    ranges = trusted_;
  }
  return ranges;
}

namespace {

bool InRanges(const std::vector<AddressRange>& ranges, const std::array<uint8_t, 16>& ip) {
  for (const auto& r : ranges)
    if (r.Contains(ip)) return true;
  return false;
}

// The address text of a forwarded item, or "" when it is not an IP address.
std::string ForwardedAddress(std::string_view item, std::array<uint8_t, 16>& ip) {
  std::string s = Trim(item);
  if (!ParseIp(s, ip)) return {};
  if (s.front() == '[') s = s.substr(1, s.size() - 2);
  return s;
}

// What a thread saw last (see PeerTrusted).
struct SeenTrust {
  uint64_t generation = 0;
  std::shared_ptr<const std::vector<AddressRange>> ranges;  // null: none read yet
  bool peer_known = false;
  bool trusted = false;
  std::string peer;
};
thread_local SeenTrust seen_trust;

}  // namespace

bool CommClass::PeerTrusted(std::string_view peer) const {
  SeenTrust& seen = seen_trust;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!seen.ranges || seen.generation != generation) {
    seen.ranges = TrustedRanges();
    seen.generation = generation;
    seen.peer_known = false;
  }
  if (seen.peer_known && seen.peer == peer) return seen.trusted;
  std::array<uint8_t, 16> ip;
  bool trusted = ParseIp(PeerIp(peer), ip) && InRanges(*seen.ranges, ip);
  seen.peer.assign(peer);
  seen.peer_known = true;
  seen.trusted = trusted;
  return trusted;
}

bool CommClass::TrustedPeer(const Request& ctx) const { return PeerTrusted(ctx.PeerAddress()); }

// An appending proxy adds the address it saw to the right of whatever the client sent, so only
// the items right of the first untrusted one were written by proxies we trust: the list is read
// from the right, past trusted proxies, and the first other item is the client. An item that is
// not an address means the list cannot be believed, and the peer is the client.
namespace {
std::string ClientOf(std::string_view peer, bool trusted, const std::vector<AddressRange>& ranges,
                     std::string_view list, std::string_view real) {
  std::string result;
  if (trusted) {
    std::array<uint8_t, 16> ip;
    bool bad = false;
    std::string_view rest = list;
    while (!rest.empty()) {
      auto comma = rest.rfind(',');
      std::string_view item = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (Trim(item).empty()) continue;
      std::string address = ForwardedAddress(item, ip);
      if (address.empty()) {
        bad = true;
        break;
      }
      result = std::move(address);  // all trusted: the left-most is the client
      if (!InRanges(ranges, ip)) break;
    }
    if (bad) result.clear();
    else if (Trim(list).empty()) result = ForwardedAddress(real, ip);
  }
  if (result.empty()) result = PeerIp(peer);
  return result;
}

// The client address of the peer and headers a thread saw last: the requests of a connection,
// and most of a site's, come from one peer with the same forwarding headers.
struct SeenClient {
  bool known = false;
  uint64_t generation = 0;  // of the trusted ranges it was judged by
  std::string peer, forwarded, real, result;
};
thread_local SeenClient seen_client;
}  // namespace

std::string CommClass::ClientIP(Request& ctx) const {
  const std::string_view peer = ctx.PeerAddress();
  const bool trusted = PeerTrusted(peer);
  // the ranges PeerTrusted judged by, which this thread holds until its next call
  const SeenTrust& trust = seen_trust;
  const std::string_view list = trusted ? ctx.Header("X-Forwarded-For") : std::string_view();
  const std::string_view real = trusted ? ctx.Header("X-Real-IP") : std::string_view();
  SeenClient& seen = seen_client;
  if (!seen.known || seen.generation != trust.generation || seen.peer != peer || seen.forwarded != list ||
      seen.real != real) {
    seen.known = false;
    seen.result = ClientOf(peer, trusted, *trust.ranges, list, real);
    seen.generation = trust.generation;
    seen.peer.assign(peer);
    seen.forwarded.assign(list);
    seen.real.assign(real);
    seen.known = true;
  }
  ctx.Set("ip", utils::Value(seen.result));
  return seen.result;
}

namespace {
// Splits a valid host into name and port text ("" when none).
void SplitHost(std::string_view host, std::string& name, std::string& port) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    name = std::string(host.substr(0, end + 1));
    port = end + 1 < host.size() ? std::string(host.substr(end + 2)) : "";
    return;
  }
  auto colon = host.find(':');
  name = std::string(host.substr(0, colon));
  port = colon == std::string_view::npos ? "" : std::string(host.substr(colon + 1));
}
int64_t PortNumber(const std::string& p) {
  int64_t n = 0;
  std::from_chars(p.data(), p.data() + p.size(), n);
  return n;
}
}  // namespace

namespace {
// The site address of the headers a thread saw last: the requests of a connection, and most
// of a site's, name the same host.
struct SeenSite {
  bool known = false;
  std::string x_host, host, x_scheme;  // X-Host and X-Scheme: "" unless from a trusted peer
  CommClass::SiteAddress address;
};
thread_local SeenSite seen_site;
}  // namespace

CommClass::SiteAddress CommClass::Site(const Request& ctx) const {
  bool trusted = TrustedPeer(ctx);
  const std::string_view x_host = trusted ? ctx.Header("X-Host") : std::string_view();
  const std::string_view given_host = ctx.Header("Host");
  const std::string_view forwarded_scheme = trusted ? ctx.Header("X-Scheme") : std::string_view();
  SeenSite& seen = seen_site;
  if (seen.known && seen.host == given_host && seen.x_host == x_host && seen.x_scheme == forwarded_scheme)
    return seen.address;
  seen.known = false;
  seen.x_host.assign(x_host);
  seen.host.assign(given_host);
  seen.x_scheme.assign(forwarded_scheme);
  seen.address = SiteOf(seen.x_host, seen.host, seen.x_scheme);
  seen.known = true;
  return seen.address;
}

CommClass::SiteAddress CommClass::SiteOf(const std::string& x_host, const std::string& given_host,
                                         const std::string& forwarded_scheme) {
  std::string host = x_host;
  if (host.empty() || !ValidHost(host)) host = given_host;
  SiteAddress out;
  std::string name, port;
  const bool valid = ValidHost(host);
  if (valid) SplitHost(host, name, port);
  out.port = !port.empty() ? PortNumber(port) : forwarded_scheme == "https" ? 443 : 80;
  if (!valid) return out;
  if (port.empty()) port = "80";
  int64_t n = PortNumber(port);
  std::string scheme = forwarded_scheme == "http" || forwarded_scheme == "https" ? forwarded_scheme : std::string();
  if (scheme.empty()) scheme = n == 443 ? "https" : "http";
  const bool default_port = n == 80 || n == 443;
  out.domain.reserve(scheme.size() + 3 + name.size() + (default_port ? 0 : 1 + port.size()));
  out.domain += scheme;
  out.domain += "://";
  out.domain += name;
  if (!default_port) {
    out.domain += ':';
    out.domain += port;
  }
  return out;
}

bool CommClass::ForwardedHttps(const Request& ctx) const {
  return TrustedPeer(ctx) && ctx.Header("X-Scheme") == "https";
}

std::string CommClass::Domain(const Request& ctx) const { return Site(ctx).domain; }

int64_t CommClass::Port(const Request& ctx) const { return Site(ctx).port; }

void CommClass::ReplaceStorageDomain(const utils::Value& address) const {
  std::string a = utils::cast::String(address);
  if (!ValidSiteAddress(a)) return;  // keep the stored address
  Env.Update([&](types::EnvConfig& r) {
    if (r.Storage.Local.Domain == a) return false;
    r.Storage.Local.Domain = a;
    return true;
  });
}

// ---- the reply envelope ----
std::string RequestLanguage(const Request& ctx) {
  // the query wins over the cookie, and the cookie over the header; most requests have none
  std::string best = ctx.Query("locale");
  if (best.empty()) best = ctx.Cookie("locale");
  if (best.empty()) {
    std::string_view header = ctx.Header("Accept-Language");
    if (header.empty()) return {};
    auto accept = utils::Lang.AcceptLanguage(utils::Value(header));
    if (accept.Error.ok()) best = accept.Best;
  }
  return best.empty() ? std::string() : utils::Cases.Kebab(utils::Value(best));
}

std::string Lang(const Request& ctx, std::string_view key, const utils::List& args) {
  // the thread's own: its texts keep their room from one reply to the next
  thread_local utils::LangClass rec = [] {
    utils::LangClass r;
    r.Directory = "config/i18n/";
    return utils::Lang.New(r);
  }();
  rec.Lang = RequestLanguage(ctx);
  if (rec.Lang.empty()) rec.Lang = utils::LangClass::kDefaultLang;
  std::string text;
  // Nothing comes back only when the language has no readable message file: a language the
  // site does not ship speaks the default one rather than an empty message.
  if (!rec.Text(key, args, text) && utils::LangClass::SafeCode(rec.Lang) != utils::LangClass::kDefaultLang) {
    rec.Lang = utils::LangClass::kDefaultLang;
    rec.Text(key, args, text);
  }
  return text;
}

void CommClass::Json(Request& ctx, const utils::Value& data, const utils::Value& msg, const utils::Value& code) const {
  std::string payload;
  if (!utils::jsonw::Write(payload, data)) payload = "null";
  JsonText(ctx, payload, msg, code);
}

void CommClass::JsonText(Request& ctx, const std::string& data_json, const utils::Value& msg,
                         const utils::Value& code) const {
  std::string text = msg.is_string() ? Lang(ctx, std::string_view(msg.get_string())) : Lang(ctx, utils::cast::String(msg));
  char code_text[24];
  auto code_end = std::to_chars(code_text, code_text + sizeof code_text, utils::cast::Int64(code)).ptr;
  // one allocation for the whole envelope, unless the message needs escapes
  std::string body;
  body.reserve(text.size() + data_json.size() + static_cast<size_t>(code_end - code_text) + 32);
  body += "{\"msg\":";
  // the same few messages again and again: each thread keeps the last one's JSON text
  struct Seen {
    std::string text, json;
  };
  thread_local Seen seen;
  if (seen.json.empty() || seen.text != text) {
    seen.json.clear();
    utils::jsonw::String(seen.json, text);
    seen.text = text;
  }
  body += seen.json;
  body += ",\"code\":";
  body.append(code_text, code_end);
  body += ",\"data\":";
  body += data_json;
  body += '}';
  ctx.Reply(200, "application/json; charset=utf-8", std::move(body));
}

}  // namespace core
