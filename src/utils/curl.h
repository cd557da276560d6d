#pragma once
// Outgoing HTTP requests: a request record is completed by Curl() and sent by Send(), which
// fills one response record. Only http and https are spoken, for the first request and for
// every redirect; every call is bounded in time and in the size of the body it reads; and by
// default connections to loopback, private, link-local, multicast and unspecified addresses are
// refused at connect time (after DNS, on every redirect), unless the process allows them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"

namespace utils {

// How one request is sent. Plain data: copy it freely; every call makes its own connection.
struct CurlClient {
  // Whole call, redirects included; zero or less means the default.
  std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Redirects followed before the call fails; 0 returns the first redirect reply as it is.
  int MaxRedirects = 10;
  // The largest response body read; a longer one fails the call. Zero means the default.
  std::size_t MaxBodyBytes = std::size_t(32) << 20;
  // Refuse loopback, private, link-local, multicast and unspecified peers. Keep it on for
  // any address that comes from users or settings; the process-wide allowance (for tests)
  // lifts it, except for the clouds' instance-metadata addresses.
  bool PublicOnly = true;
};

// An uploaded file to pass on as the "file" part of a multipart body.
struct CurlFile {
  std::string Filename{};
  // Opens the content for reading; the stream is released when Send returns.
  std::function<std::pair<std::unique_ptr<std::istream>, Error>()> Open{};
};

struct CurlRequest {
  Value Body{};                  // body source, used by the content type
  std::shared_ptr<const CurlFile> File{};  // multipart upload, sent as the part "file"
  std::string Url{};
  std::string Method{};          // default "GET"; sent in upper case
  CurlClient Client{};
  Map Data{};                    // form-encoded or multipart fields
  Map Query{};                   // appended to Url
  Map Headers{};                 // request headers, values sent as text
};

// Header names in canonical form ("Content-Type"), values in the order received.
using CurlHeaders = std::map<std::string, std::vector<std::string>>;

// The request that produced the final response, after redirects.
struct CurlFinalRequest {
  std::string Method{};
  std::string Url{};
};

struct CurlResponse {
  int StatusCode = 0;
  CurlFinalRequest Request{};
  CurlHeaders Headers{};
  std::string Byte{};  // the whole body
  std::string Text{};  // the body as text
  Map Json{};          // the body as a JSON object; empty when it is none
  utils::Error Error{};

  // First value of a header (any case of the name); empty when absent.
  std::string Header(std::string_view name) const;
};

class CurlClass {
 public:
  // Works on the caller's record (not a copy): Send appends the query and may add headers.
  explicit CurlClass(CurlRequest& request);
  // Works on its own record.
  explicit CurlClass(CurlRequest&& request);
  CurlClass(const CurlClass&) = delete;
  CurlClass& operator=(const CurlClass&) = delete;
  CurlClass(CurlClass&&) = default;
  CurlClass& operator=(CurlClass&&) = default;

  // Performs the request once; on failure only Error and what was filled before it are set.
  CurlResponse Send();

  // Process-wide: let PublicOnly clients reach loopback and private addresses (tests).
  static void AllowPrivate(bool allow);
  static bool PrivateAllowed();

 private:
  void Complete();

  std::unique_ptr<CurlRequest> own_;
  CurlRequest* request_;
  CurlResponse response_;
};

// Sends requests on one event loop for the whole process (libcurl's multi interface driven by
// Asio, on a thread of its own): a call that waits for a slow or silent target holds no thread
// of its caller. The same rules as CurlClass::Send apply (schemes, time, size, addresses).
class CurlLoop {
 public:
  static CurlLoop& Process();
  CurlLoop();
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Sends `request`; `done` runs once with the response, on the loop's thread: it must not
  // block.
  void Send(CurlRequest request, std::function<void(CurlResponse)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new client for one request; empty fields of the record take their defaults.
CurlClass Curl();
CurlClass Curl(CurlRequest& request);
CurlClass Curl(CurlRequest&& request);

// True when an IP address text (v4 or v6) is a public unicast address; false for loopback,
// private, shared, link-local, multicast, reserved and unspecified ones, for IPv4 addresses
// embedded in IPv6 forms that are such, and for text that is no address.
bool IsPublicIp(std::string_view ip);

namespace detail {
// Form encoding of a map: keys in byte order, key=value joined by "&", escaped as in HTML forms.
std::string FormEncode(const Map& values);
// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);
}  // namespace detail

}  // namespace utils
