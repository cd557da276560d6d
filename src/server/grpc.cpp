// Unary gRPC dispatch and message framing.
#include "server/grpc.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "utils/log_hook.h"

namespace server {

// Registering a name again replaces its handler. The name must have the form "/service/method",
// leading slash included, for Handle to recognise the service.
void GrpcServer::Register(std::string full_method, GrpcUnary handler) {
  methods_[std::move(full_method)] = std::move(handler);
}

bool GrpcServer::Has(std::string_view full_method) const {
  return methods_.find(full_method) != methods_.end();
}

// Puts five bytes before the message: a zero flag for "not compressed", then the length with the
// highest byte first. A message of 300 bytes gets 00 00 00 01 2C.
std::string GrpcFrame(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 5);
  uint32_t n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(message);
  return out;
}

// Accepts a body that holds exactly one uncompressed message. On success message is a view into
// body, so body must outlive it; on an error it is left as it was.
GrpcStatus GrpcUnframe(std::string_view body, size_t max, std::string_view& message) {
  if (body.empty())
    return {grpc_code::kInternal, "grpc: client streaming protocol violation: get EOF, want 1 message"};
  if (body.size() < 5) return {grpc_code::kInternal, "grpc: truncated message header"};
  auto b = reinterpret_cast<const unsigned char*>(body.data());
  if (b[0] == 1) return {grpc_code::kUnimplemented, "grpc: compressed messages are not supported"};
  if (b[0] != 0) return {grpc_code::kInternal, "grpc: invalid message flag"};
  uint64_t n = (uint64_t(b[1]) << 24) | (uint64_t(b[2]) << 16) | (uint64_t(b[3]) << 8) | b[4];
  // Tested before the body's real length, so an announced size above the limit is reported as such
  // even when the data is cut short.
  if (n > max)
    return {grpc_code::kResourceExhausted,
            "grpc: received message larger than max (" + std::to_string(n) + " vs. " +
                std::to_string(max) + ")"};
  // The subtraction cannot wrap, since bodies under five bytes were turned away above.
  if (body.size() - 5 < n) return {grpc_code::kInternal, "grpc: truncated message"};
  if (body.size() - 5 > n)
    return {grpc_code::kInternal, "grpc: client streaming protocol violation: want 1 message"};
  message = body.substr(5, n);
  return {};
}

bool ParseGrpcTimeout(std::string_view text, std::chrono::nanoseconds& out) {
  // One to eight digits and one unit letter. "250m" gives 250 * 1,000,000 = 250,000,000
  // nanoseconds.
  if (text.size() < 2 || text.size() > 9) return false;
  int64_t n = 0;
  auto digits = text.substr(0, text.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n < 0) return false;
  int64_t unit = 0;  // nanoseconds per unit
  switch (text.back()) {
    case 'H': unit = 3'600'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'm': unit = 1'000'000; break;
    case 'u': unit = 1'000; break;
    case 'n': unit = 1; break;
    default: return false;
  }
  // eight digits of hours do not fit in nanoseconds: such a timeout means "as long as possible"
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing first avoids overflow in the multiplication. For hours the limit is 2,562,047, so
  // "99999999H" becomes kMax; eight digits of the other units fit.
  out = std::chrono::nanoseconds(n > kMax / unit ? kMax : n * unit);
  return true;
}

std::string GrpcPercentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes above 0x7f would otherwise be negative and give a bad index
  // into hex. "100%" becomes "100%25", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

GrpcReply GrpcServer::Handle(const GrpcCall& call, std::string_view body) const {
  GrpcReply r;
  auto it = methods_.find(call.method);
  if (it == methods_.end()) {
    std::string_view m = call.method;
    if (!m.empty() && m[0] == '/') m.remove_prefix(1);
    auto slash = m.find('/');
    std::string_view svc = m.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? "" : m.substr(slash + 1);
    std::string prefix(1, '/');
    prefix.append(svc).push_back('/');
    // The first name not below the prefix starts with it if one does at all. For "/a.B/Get" the
    // prefix is "/a.B/", whose last slash keeps "/a.Bc/Get" from counting as the same service.
    auto lb = methods_.lower_bound(prefix);
    bool known_service = lb != methods_.end() && lb->first.starts_with(prefix);
    r.status.code = grpc_code::kUnimplemented;
    r.status.message = known_service ? "unknown method " + std::string(name) + " for service " +
                                           std::string(svc)
                                     : "unknown service " + std::string(svc);
    return r;
  }
  std::string_view message;
  r.status = GrpcUnframe(body, max_, message);
  if (!r.status.ok()) return r;
  std::string out;
  try {
    r.status = it->second(call, message, out);
  } catch (const std::exception& e) {
    utils::LogError("grpc handler failed", utils::Map{{"method", call.method}, {"error", e.what()}});
    // The exception's text goes to the log only; the caller gets a fixed message.
    r.status = {grpc_code::kInternal, "internal error"};
  }
  // Checked once the handler has returned, so it does not interrupt one. A success that comes too
  // late turns into an error and its output is dropped, while a handler's own error is kept.
  if (r.status.ok() && call.deadline && std::chrono::steady_clock::now() > *call.deadline)
    r.status = {grpc_code::kDeadlineExceeded, "context deadline exceeded"};
  if (r.status.ok()) r.body = GrpcFrame(out);
  return r;
}

}  // namespace server
