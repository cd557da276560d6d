/*
 * Checks the four signature headers of a request and hands back the key and IV that one of them
 * carries. SignHeaders::From copies the headers, then Check tests the parameter digest, the
 * timestamp, the key and the payload header, stopping at the first failure. The key step can
 * depend on the timestamp text, whose form has been checked by then.
 */
#include "core/sign.h"

#include <charconv>

#include "core/clock.h"
#include "utils/cipher.h"
#include "utils/hash.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace core {

namespace {
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
// A pattern that does not compile counts as no match, so the header is refused.
bool Matches(std::string_view pattern, const std::string& text) {
  auto re = utils::regex::Compile(pattern);
  return re && RE2::FullMatch(text, *re);
}
}  // namespace

SignHeaders SignHeaders::From(const Request& ctx) {
  return {std::string(ctx.Header("X-Khronos")), std::string(ctx.Header("X-Ss-Stub")), std::string(ctx.Header("X-Helios")),
          std::string(ctx.Header("X-Medusa"))};
}

SignResult SignClass::Check(const utils::Map& params, const SignHeaders& headers) const {
  SignResult r;
  if (r.Error = CheckXSsStub(params, headers); !r.Error.ok()) return r;
  if (r.Error = CheckXKhronos(headers); !r.Error.ok()) return r;
  // Kept out of r until the last check passes, so an early return carries no key.
  std::string key, iv;
  if (r.Error = CheckXHelios(headers, key, iv); !r.Error.ok()) return r;
  if (r.Error = CheckXMedusa(headers); !r.Error.ok()) return r;
  r.Key = std::move(key);
  r.Iv = std::move(iv);
  return r;
}

utils::Error SignClass::CheckXSsStub(const utils::Map& params, const SignHeaders& h) const {
  if (h.XSsStub.empty()) return utils::Error("X-Ss-Stub 缺失");
  if (!Matches("^[A-Z0-9]{32}$", h.XSsStub)) return utils::Error("X-Ss-Stub 必须是32位大写字母和数字");
  // The header may hold capitals only, so the digest is raised to match.
  std::string expected = Upper(utils::Hash.Md5(utils::Ascii.ToString(params, true)));
  if (h.XSsStub != expected) return utils::Error("X-Ss-Stub 数据篡改");
  return {};
}

utils::Error SignClass::CheckXKhronos(const SignHeaders& h) const {
  if (h.XKhronos.empty()) return utils::Error("X-Khronos 缺失");
  if (!Matches("^\\d{10}$", h.XKhronos)) return utils::Error("X-Khronos 必须是10位纯数字");
  int64_t ts = 0;
  // The pattern leaves exactly ten digits, which fit in int64_t.
  std::from_chars(h.XKhronos.data(), h.XKhronos.data() + h.XKhronos.size(), ts);
  int64_t now = NowUnix();
  // An age of exactly 600 seconds passes and 601 fails; a time even one second ahead is refused
  // below.
  if (now - ts > 600) return utils::Error("X-Khronos 已过期");
  if (ts > now) return utils::Error("X-Khronos 无效");
  return {};
}

utils::Error SignClass::CheckXHelios(const SignHeaders& h, std::string& key, std::string& iv) const {
  if (h.XHelios.empty()) return utils::Error("X-Helios 缺失");
  std::string text = h.XHelios;
  // With Confuse on, an AES layer lies around the Base64 text. Its key comes from the X-Khronos
  // header, so the sender must use the same timestamp text.
  if (Confuse) {
    std::string k = utils::Hash.Token(h.XKhronos, 16);
    auto res = utils::AES(k, k).Decrypt(text);
    if (!res.Error.ok()) return utils::Error("X-Helios 解密失败");
    text = std::move(res.Text);
  }
  std::string decoded;
  if (!utils::Base64.Decode(text, decoded).ok()) return utils::Error("X-Helios Base64解码失败");
  // Counts decoded bytes: 0 to 15 become the key and 16 to 31 the IV.
  if (decoded.size() != 32) return utils::Error("X-Helios 长度必须是32位");
  key = Upper(decoded.substr(0, 16));
  iv = Upper(decoded.substr(16));
  return {};
}

utils::Error SignClass::CheckXMedusa(const SignHeaders& h) const {
  if (h.XMedusa.empty()) return utils::Error("X-Medusa 缺失");
  return {};
}

}  // namespace core
