/*
 * Sends HTTP requests described by loose maps through libcurl, either blocking the calling thread
 * or on one shared event-loop thread. Both ways use Prepare, which checks the request and sets up
 * a libcurl handle, and Conclude, which turns the finished handle into a response. In between, the
 * callbacks collect body and headers in the Transfer that lives inside Prepared, so that object
 * has to stay in place until the handle is done. Peer addresses are judged when a socket is
 * opened, after name resolution, which covers redirect targets too.
 */
#include "utils/curl.h"
#include "utils/rand.h"
#include "utils/hash.h"
#include "utils/url.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <unistd.h>

#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/record.h"
#include "utils/thread_name.h"
#include "utils/thread_pool.h"

namespace utils {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);
// 32 shifted left by 20 is 33,554,432 bytes, or 32 MiB.
constexpr std::size_t kDefaultMaxBody = std::size_t(32) << 20;

// Shared by the whole process. It lifts the PublicSockaddr check in OnOpenSocket but not the one
// for metadata services.
std::atomic<bool> g_allow_private{false};

// Called before each first use of libcurl, from several threads perhaps; call_once lets one of
// them initialise while the others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `b` holds the address in network order, so b[0] is the first octet. The masks test prefixes that
// end inside an octet: after 172, a second octet of 20 gives 20 & 0xF0 = 16 and is refused, while
// 32 gives 32 and passes; after 100, the mask 0xC0 catches 64 to 127.
bool PublicV4(const unsigned char* b) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;             // this network, private, loopback
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;                 // shared (carrier NAT)
  if (b[0] == 169 && b[1] == 254) return false;                         // link-local
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;                 // private
  if (b[0] == 192 && b[1] == 168) return false;                         // private
  if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;  // protocol, docs
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;                 // benchmarking
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;           // docs
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;            // docs
  return b[0] < 224;                                                    // multicast, reserved
}

bool PublicV6(const unsigned char* b) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // Both prefixes carry an IPv4 address in the last four bytes. Judging that inner address keeps a
  // private one from passing in IPv6 form.
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return PublicV4(b + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return PublicV4(b + 2);  // 6to4 carries an IPv4 address
  // Only global unicast (2000::/3) leaves the host; this also rules out ::, ::1, fc00::/7,
  // fe80::/10 and ff00::/8.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // docs
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;        // Teredo
  return true;
}

// Families other than IPv4 and IPv6 count as not public, so they are refused wherever this check
// applies.
bool PublicSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return PublicV4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return PublicV6(in6->sin6_addr.s6_addr);
  }
  return false;
}

// The instance-metadata services of the clouds (169.254.169.254, Alibaba Cloud's
// 100.100.100.200, fd00:ec2::254) hand out credentials: the test allowance never opens them.
bool MetadataSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return (b[0] == 169 && b[1] == 254 && b[2] == 169 && b[3] == 254) ||
           (b[0] == 100 && b[1] == 100 && b[2] == 100 && b[3] == 200);
  }
  if (sa->sa_family == AF_INET6) {
    static const unsigned char ec2[16] = {0xfd, 0, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    if (std::memcmp(b, ec2, 16) == 0) return true;
    // An IPv4 address can arrive wrapped as IPv6, so the same two addresses are compared again in
    // the last four bytes.
    if (std::memcmp(b, mapped, 12) == 0)
      return (b[12] == 169 && b[13] == 254 && b[14] == 169 && b[15] == 254) ||
             (b[12] == 100 && b[13] == 100 && b[14] == 100 && b[15] == 200);
  }
  return false;
}

std::string SockaddrText(const sockaddr* sa) {
  // Zero-filled, so a failed conversion gives an empty text rather than stray bytes.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  else
    return "a non-IP address";
  return buf;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  std::string body;
  // Prepare sets the real limit; at 0 OnBody would refuse the first byte.
  std::size_t max_body = 0;
  // Lets Conclude tell an abort by OnBody from other write errors.
  bool too_large = false;
  CurlHeaders headers;
  bool public_only = true;
  std::string refused;  // the peer address refused by the filter
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Compares the chunk with the room left, so no sum can overflow; the min keeps the subtraction
  // from wrapping below zero. With a limit of 100 and 90 bytes held, 10 more fit and 11 abort.
  if (len > t->max_body - std::min(t->max_body, t->body.size())) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF are stripped at the end as well, because libcurl hands over each header line with
  // its line ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines that are not headers, such as the blank one that ends the block, still return their full
// length: libcurl takes any other count as an error and aborts.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  // Each status line starts a new response (redirects, 1xx): only the last one's headers count.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view key = TrimOws(line.substr(0, colon));
  if (key.empty()) return len;
  // Repeated headers, such as several Set-Cookie lines, are kept as separate values in order of
  // arrival.
  t->headers[detail::CanonicalHeaderKey(key)].emplace_back(TrimOws(line.substr(colon + 1)));
  return len;
}

// libcurl calls this with the resolved address just before connecting, so the address checked is
// the one used. With public_only unset neither check applies. A refusal fails this address only;
// libcurl may go on to another one of the same host.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->public_only && (MetadataSockaddr(&addr->addr) ||
                         (!g_allow_private.load(std::memory_order_relaxed) && !PublicSockaddr(&addr->addr)))) {
    t->refused = SockaddrText(&addr->addr);
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec: the process re-executes itself in place and must not leak connections.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' becomes
  // 0x60 and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminator, hence the separate test for zero.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

bool IsHeaderValue(std::string_view s) {
  // The explicit length 3 makes the NUL part of the set. A line break in a value would start a
  // header of its own.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


// The value's default text form: text unchanged, numbers in decimal, containers as JSON.
std::string PlainText(const Value& v) {
  if (v.is_object() || v.is_array()) return Json.Encode(v);
  return cast::String(v);
}

// A quoted multipart parameter: backslash and quote escaped, line breaks percent-encoded so a
// name can never start a header of its own.
void QuoteParam(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The random bytes make it practically impossible for the content of a part to contain the
// boundary, which would cut that part short.
Error RandomBoundary(std::string& out) {
  std::string raw(30, '\0');
  for (auto& ch : raw) ch = static_cast<char>(SecureRandom::Below(256));
  out = Hash.Hex(raw);
  return {};
}

// Writes the Data parts first, then the upload under the fixed name "file", then the closing
// boundary with its two extra dashes. The upload is read into memory whole, since the body is sent
// as one string. On an error `body` may be partly written; Prepare then drops it.
Error MultipartBody(const CurlRequest& rq, const std::string& boundary, std::string& body) {
  // Leaves the header line unfinished, so that the upload can still add its filename before the
  // blank line.
  auto open_part = [&](std::string_view name) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=";
    QuoteParam(body, name);
  };
  for (const auto& kv : rq.Data) {
    open_part(kv.key());
    body += "\r\n\r\n";
    body += cast::String(kv.value());
    body += "\r\n";
  }
  if (rq.File) {
    if (!rq.File->Open) return Error("multipart: the upload cannot be opened");
    auto [stream, err] = rq.File->Open();
    if (!err.ok()) return err;
    if (!stream) return Error("multipart: the upload cannot be opened");
    open_part("file");
    body += "; filename=";
    QuoteParam(body, rq.File->Filename);
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body.append(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
    // The iterators simply stop at a read error, as they do at the end of the stream; only bad()
    // tells the two apart.
    if (stream->bad()) return Error("multipart: reading the upload failed");
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {};
}

// These deleters let unique_ptr release libcurl's objects, so the many early returns in Prepare
// leak nothing.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A part the URL lacks gives an empty string. libcurl allocates the text, so it is copied and
// handed back to curl_free.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

namespace detail {

// Keys are sorted so that equal maps give the same text whatever their insertion order: {b: 2, a:
// "x"} becomes "a=x&b=2".
std::string FormEncode(const Map& values) {
  std::vector<std::string_view> keys;
  keys.reserve(values.size());
  for (const auto& kv : values) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out.push_back('&');
    QueryEscape(out, k);
    out.push_back('=');
    QueryEscape(out, cast::String(values.at(k)));
  }
  return out;
}

// Upper case at the start and after each dash, lower case elsewhere: "content-TYPE" becomes
// "Content-Type". OnHeader stores with this form and Header looks up with it, which makes lookups
// blind to case.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

}  // namespace detail

// Takes a literal address only; a host name parses as neither family and gives false. The
// AllowPrivate switch plays no part here.
bool IsPublicIp(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return PublicV4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return PublicV6(buf);
  return false;
}

std::string CurlResponse::Header(std::string_view name) const {
  // Of a repeated header only the first value is returned; Headers holds them all.
  auto it = Headers.find(detail::CanonicalHeaderKey(name));
  if (it == Headers.end() || it->second.empty()) return {};
  return it->second.front();
}

// Keeps a pointer to the caller's request, which must therefore outlive this object. Prepare also
// writes to that request, for instance the default Content-Type.
CurlClass::CurlClass(CurlRequest& request) : request_(&request) { Complete(); }

CurlClass::CurlClass(CurlRequest&& request)
    : own_(std::make_unique<CurlRequest>(std::move(request))), request_(own_.get()) {
  Complete();
}

void CurlClass::Complete() {
  if (request_->Method.empty()) request_->Method = "GET";
  // Data, Query and Headers are maps that start empty, and Client starts as the default client.
  response_.Json = Map();
}

// Running transfers are affected too, since the flag is read each time a socket is opened.
void CurlClass::AllowPrivate(bool allow) { g_allow_private.store(allow); }
bool CurlClass::PrivateAllowed() { return g_allow_private.load(); }

CurlClass Curl() { return CurlClass(CurlRequest{}); }
CurlClass Curl(CurlRequest& request) { return CurlClass(request); }
CurlClass Curl(CurlRequest&& request) { return CurlClass(std::move(request)); }

namespace {

// One transfer made ready for libcurl: the handle and everything its options point into.
struct Prepared {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<curl_slist, ListDeleter> list;
  // libcurl does not copy the body, so it must stay unchanged until the transfer ends.
  std::string body, method, where;
  Transfer t;
  // Starts empty, so Conclude can see whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The transfer of `rq`; null with rs.Error set when the request cannot be sent.
std::unique_ptr<Prepared> Prepare(CurlRequest& rq, CurlResponse& rs) {
  auto fail = [&rs](Error e) {
    rs.Error = std::move(e);
    return std::unique_ptr<Prepared>();
  };
  auto p = std::make_unique<Prepared>();
  if (rq.Url.empty()) return fail(Error("url is required"));

  if (!rq.Query.empty()) rq.Url += "?" + detail::FormEncode(rq.Query);
  if (!rq.Headers.contains("Content-Type")) rq.Headers["Content-Type"] = "application/json";
  const std::string ctype = cast::String(rq.Headers.at("Content-Type"));

  // Content types are searched for rather than compared, so one with a charset parameter still
  // matches. Form types are built from Data, all others from Body.
  std::string& body = p->body;
  if (ctype.find("application/json") != std::string::npos) {
    // Lists are JSON too: sending them as an empty body would lose the caller's data.
    body = PlainText(rq.Body);
  } else if (ctype.find("application/x-www-form-urlencoded") != std::string::npos) {
    body = detail::FormEncode(rq.Data);
  } else if (ctype.find("multipart/form-data") != std::string::npos) {
    std::string boundary;
    if (auto e = RandomBoundary(boundary); !e.ok()) return fail(e);
    if (auto e = MultipartBody(rq, boundary, body); !e.ok()) return fail(e);
    // Replaces the caller's value, because the receiver can split the parts only with the boundary
    // used in the body.
    rq.Headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  } else {
    body = PlainText(rq.Body);
  }

  std::string& method = p->method;
  method = rq.Method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Without this check a space or line break in the method would alter the request line.
  if (!IsToken(method)) return fail(Error("invalid method \"" + method + "\""));

  // The address is checked before libcurl sees it: a scheme is required (no guessing) and
  // only http and https are spoken.
  auto& url = p->url;
  url.reset(curl_url());
  if (!url) return fail(Error("out of memory"));
  // The flag makes the parser accept schemes libcurl does not support, so that the check below can
  // name the scheme in its own error.
  if (auto uc = curl_url_set(url.get(), CURLUPART_URL, rq.Url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK)
    return fail(Error(std::string("invalid url: ") + curl_url_strerror(uc)));
  const std::string scheme = Lower(UrlPart(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return fail(Error("unsupported protocol scheme \"" + scheme + "\""));
  // Errors name the address without its query or credentials, which may hold secrets.
  const std::string port = UrlPart(url.get(), CURLUPART_PORT);
  p->where = method + " " + scheme + "://" + UrlPart(url.get(), CURLUPART_HOST) +
                            (port.empty() ? "" : ":" + port) + UrlPart(url.get(), CURLUPART_PATH);

  // One value per header after canonicalisation; the last one set wins, in map order.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& kv : rq.Headers) {
    std::string key = detail::CanonicalHeaderKey(kv.key());
    std::string value = cast::String(kv.value());
    if (!IsToken(key)) return fail(Error("invalid header field name \"" + key + "\""));
    if (!IsHeaderValue(value)) return fail(Error("invalid header field value for \"" + key + "\""));
    auto it = std::find_if(headers.begin(), headers.end(), [&](auto& h) { return h.first == key; });
    if (it != headers.end()) it->second = std::move(value);
    else headers.emplace_back(std::move(key), std::move(value));
  }
  auto& list = p->list;
  auto add = [&list](const std::string& line) {
    // Appending to a non-empty list returns the same head, so the pointer is released before the
    // reset; otherwise the reset would free the list still in use. On failure the old list stays
    // owned and is freed with Prepared.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  // A caller's own Expect header is kept; only without one does the bare "Expect:" line remove the
  // header libcurl would add.
  bool expect = false;
  for (const auto& [k, v] : headers) {
    expect = expect || k == "Expect";
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add(v.empty() ? k + ";" : k + ": " + v)) return fail(Error("out of memory"));
  }
  // Sends the body at once instead of waiting for a 100 Continue.
  if (!expect && !add("Expect:")) return fail(Error("out of memory"));

  GlobalInit();
  p->easy.reset(curl_easy_init());
  if (!p->easy) return fail(Error("out of memory"));
  CURL* h = p->easy.get();

  const CurlClient& cl = rq.Client;
  Transfer& t = p->t;
  t.max_body = cl.MaxBodyBytes > 0 ? cl.MaxBodyBytes : kDefaultMaxBody;
  t.public_only = cl.PublicOnly;
  auto timeout = cl.Timeout.count() > 0 ? cl.Timeout : kDefaultTimeout;
  auto connect = cl.ConnectTimeout.count() > 0 ? cl.ConnectTimeout : kDefaultConnectTimeout;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p->errbuf);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Hands over the parsed URL itself, so libcurl connects to what was checked above instead of
  // parsing the text again.
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first address; this holds redirects to the same two
  // schemes.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, cl.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(cl.MaxRedirects, 0)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting may not outlast the whole transfer: with a Timeout of 5 seconds and the default 10
  // for connecting, the limit is 5.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect, timeout).count()));
  // Stops early when the server announces a larger size; OnBody enforces the same limit when no
  // size is announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  // No proxy from the environment: the address filter must see the real peer.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (method == "HEAD") {
    // Tells libcurl to expect no response body. Naming HEAD as a custom method would leave it
    // waiting for the announced length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || !body.empty()) {
    // POST keeps libcurl's redirect rules (301/302/303 continue as GET without the body).
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is given explicitly because the body may contain zero bytes, at which libcurl would
    // otherwise end it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Changes only the method word; the body is still sent the way POST sends it. A GET with a
    // body takes this path too.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  return p;
}

// The response of a finished transfer.
void Conclude(Prepared& p, CURLcode rc, const CurlRequest& rq, CurlResponse& rs) {
  auto fail = [&rs](Error e) { rs.Error = std::move(e); };
  CURL* h = p.easy.get();
  Transfer& t = p.t;
  const std::string& where = p.where;
  const std::string& method = p.method;
  const char* errbuf = p.errbuf;
  if (rc != CURLE_OK) {
    rs.StatusCode = 0;
    // The return code is checked as well, because an address may have been refused and the
    // transfer still have gone on over another one.
    if (!t.refused.empty() && rc == CURLE_COULDNT_CONNECT)
      return fail(Error(where + ": refused to connect to " + t.refused + ": not a public address"));
    // Covers both ways of hitting the limit: the abort by OnBody and the size announced up front.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return fail(Error(where + ": response body larger than " + std::to_string(t.max_body) + " bytes"));
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return fail(Error(where + ": " + detail));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  char* effective_method = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_METHOD, &effective_method);

  rs.Byte = std::move(t.body);
  rs.Text = rs.Byte;
  rs.Headers = std::move(t.headers);
  // Method and address are those of the last request after redirects. libcurl owns both texts, so
  // they are copied here while the handle still exists.
  rs.Request.Method = effective_method ? effective_method : method;
  rs.Request.Url = effective ? effective : rq.Url;
  Value parsed;
  // Only a JSON object fills Json; a list, a scalar or other text stays available in Text and
  // Byte.
  if (Json.Parse(rs.Text, parsed).ok() && parsed.is_object()) rs.Json = std::move(parsed.get_object());
  rs.StatusCode = static_cast<int>(status);
}

}  // namespace

CurlResponse CurlClass::Send() {
  auto p = Prepare(*request_, response_);
  // Prepare has already put the reason into response_.
  if (!p) return response_;
  CURLcode rc;
  {
    // Its scope ends with the network wait, so the parsing in Conclude runs outside it.
    Blocking waiting;
    rc = curl_easy_perform(p->easy.get());
  }
  Conclude(*p, rc, *request_, response_);
  return response_;
}

// ---- the event loop ----

// libcurl's multi interface driven by Asio on one thread: libcurl says which sockets it waits
// on and when its next timeout is; Asio waits for them and hands each event back. Everything
// below runs on that thread, except Send, which posts to it.
struct CurlLoop::Impl {
  struct Job {
    // held without its type, which is local to this file: a member of that type would give
    // this class, which other files know, a part they cannot name
    std::shared_ptr<void> prepared;
    CurlRequest request;
    CurlResponse response;
    std::function<void(CurlResponse)> done;
  };
  // `what` holds the directions libcurl last asked for, the two flags the waits now pending. The
  // descriptor only borrows the socket, which libcurl opens and closes.
  struct Watch {
    explicit Watch(boost::asio::io_context& io) : fd(io) {}
    boost::asio::posix::stream_descriptor fd;
    int what = 0;
    bool reading = false, writing = false;
  };

  boost::asio::io_context io;
  // Keeps io.run from returning while no transfer is under way.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::steady_timer timer{io};
  CURLM* multi = nullptr;
  // Keyed by the easy handle, as that is how libcurl names a finished transfer.
  std::unordered_map<CURL*, std::unique_ptr<Job>> jobs;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::thread thread;

  Impl() {
    GlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Started last, so the multi handle and its callbacks are set before the loop thread can touch
    // them.
    thread = StartThread(thread_names::kCurl, [this] { io.run(); });
  }
  // The thread is joined first, after which nothing else uses the multi handle. Easy handles leave
  // it before the jobs free them, and the descriptors are released so that Asio does not close
  // sockets owned by libcurl. Transfers still in flight are dropped without a call to their done
  // function.
  ~Impl() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    for (auto& [easy, job] : jobs) curl_multi_remove_handle(multi, easy);
    jobs.clear();
    for (auto& [fd, w] : watches) w->fd.release();
    watches.clear();
    curl_multi_cleanup(multi);
  }

  void Add(std::unique_ptr<Job> job) {
    CURL* easy = static_cast<Prepared*>(job->prepared.get())->easy.get();
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // Registered before the handle is added, since a failed add goes through Finish, which finds
    // the job here and reports the error to the caller.
    jobs.emplace(easy, std::move(job));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) Finish(easy, CURLE_OUT_OF_MEMORY);
  }

  // The job leaves the map first, so a handle is finished at most once. Conclude still reads from
  // the easy handle, so `prepared` is dropped only afterwards, and before done runs.
  void Finish(CURL* easy, CURLcode rc) {
    auto it = jobs.find(easy);
    if (it == jobs.end()) return;
    auto job = std::move(it->second);
    jobs.erase(it);
    curl_multi_remove_handle(multi, easy);
    Conclude(*static_cast<Prepared*>(job->prepared.get()), rc, job->request, job->response);
    job->prepared.reset();
    if (job->done) job->done(std::move(job->response));
  }

  // One event can complete several transfers, so the message queue is emptied each time. Handle
  // and result are passed by value because removing the handle in Finish invalidates the message.
  void Act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
  }

  // Keeps one wait pending for each direction libcurl asks for.
  void Arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    // Each async_wait reports once, and the flag prevents a second one in the same direction. If
    // libcurl goes from reading to both directions while a read wait is pending, only a write wait
    // is added.
    auto wait = [this, fd](const std::shared_ptr<Watch>& w, bool read) {
      bool& pending = read ? w->reading : w->writing;
      if (pending) return;
      pending = true;
      w->fd.async_wait(read ? boost::asio::posix::stream_descriptor::wait_read
                            : boost::asio::posix::stream_descriptor::wait_write,
                       [this, fd, weak = std::weak_ptr<Watch>(w), read](boost::system::error_code ec) {
                         // A weak pointer, so a pending wait does not keep a forgotten watch
                         // alive.
                         auto w = weak.lock();
                         if (!w) return;
                         (read ? w->reading : w->writing) = false;
                         if (ec) return;
                         Act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                         // Act may have closed this socket, and its number may already belong to a
                         // new connection. Waiting goes on only if the map still holds this very
                         // watch.
                         auto it = watches.find(fd);
                         if (it != watches.end() && it->second == w) Arm(fd, w);
                       });
    };
    if (w->what & CURL_POLL_IN) wait(w, true);
    if (w->what & CURL_POLL_OUT) wait(w, false);
  }

  // Reached both when libcurl stops watching a socket and when it closes one; the second call
  // finds nothing and returns.
  void Forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->fd.release();  // libcurl closes the socket; the waits end as aborted
    watches.erase(it);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->Forget(fd);
      return 0;
    }
    // A socket not seen before gets an empty entry here, which the next lines fill.
    auto& w = self->watches[fd];
    if (!w) {
      w = std::make_shared<Watch>(self->io);
      boost::system::error_code ec;
      w->fd.assign(fd, ec);
      if (ec) return -1;
    }
    w->what = what;
    self->Arm(fd, w);
    return 0;
  }

  // A negative time means that libcurl wants no timer. Setting a new expiry cancels the earlier
  // wait, so only the latest one acts. Even 0 goes through the timer, because libcurl must not be
  // called back into from within its own callback.
  static int OnTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(ms));
    self->timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    // Asio must let go of the descriptor before it is closed, as the system may give the same
    // number to the next socket.
    static_cast<Impl*>(user)->Forget(fd);
    return ::close(fd);
  }
};

CurlLoop::CurlLoop() : impl_(std::make_unique<Impl>()) {}
CurlLoop::~CurlLoop() = default;

// Created on the first call, even when several threads make it at once, and kept until the process
// exits.
CurlLoop& CurlLoop::Process() {
  static CurlLoop loop;
  return loop;
}

// Prepare runs on the calling thread, so building the body and reading an upload do not hold up
// the loop. `done` runs on the loop thread, also when Prepare failed; a slow one delays every
// other transfer.
void CurlLoop::Send(CurlRequest request, std::function<void(CurlResponse)> done) {
  auto job = std::make_unique<Impl::Job>();
  job->request = std::move(request);
  job->done = std::move(done);
  job->prepared = Prepare(job->request, job->response);
  Impl* impl = impl_.get();
  boost::asio::post(impl->io, [impl, job = std::shared_ptr<Impl::Job>(std::move(job))]() mutable {
    if (!job->prepared) {
      if (job->done) job->done(std::move(job->response));
      return;
    }
    // Moving the Job leaves Prepared at its address on the heap, so the pointers given to libcurl
    // stay valid.
    impl->Add(std::make_unique<Impl::Job>(std::move(*job)));
  });
}

}  // namespace utils
