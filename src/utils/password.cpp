/*
 * Hashes and checks passwords with bcrypt through libxcrypt. Create and Verify both screen the
 * password with Acceptable and then run Crypt: Create passes a freshly salted setting string,
 * while Verify passes the stored hash itself, because a bcrypt hash begins with the setting that
 * made it. Failure inside Crypt travels as an empty string, which the callers detect by its
 * length.
 */
#include "utils/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "utils/rand.h"

namespace utils {

namespace {

constexpr int kCost = 4;
constexpr size_t kHashSize = 60;

Error Acceptable(std::string_view password) {
  if (password.size() > PasswordStruct::kMaxBytes) return Error("password longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Error("password contains a NUL byte");
  return {};
}

bool BcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$NN$" + 53 characters of the bcrypt alphabet, cost 04 to 31.
bool WellFormed(std::string_view h) {
  // The length test comes first, so the fixed indexes below never read past the end.
  if (h.size() != kHashSize || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$')
    return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  // Two ASCII digits become a number: '1' and '2' give 1 * 10 + 2 = 12.
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i)
    if (!BcryptChar(h[i])) return false;
  return true;
}

// crypt_r over a zeroed crypt_data; "" when libxcrypt refuses (it answers "*0"/"*1", not NULL).
std::string Crypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting, data.get());
  // The result is copied here because crypt_r returns a pointer into data, which is wiped before
  // the return.
  std::string r = (out != nullptr && out[0] != '*') ? std::string(out) : std::string();
  // The buffer held the password; do not leave it on the heap.
  explicit_bzero(data.get(), sizeof(crypt_data));
  return r;
}

}  // namespace

bool PasswordStruct::Verify(std::string_view encode, std::string_view password) const {
  if (!WellFormed(encode) || !Acceptable(password).ok()) return false;
  std::string got = Crypt(std::string(password), std::string(encode).c_str());
  // A refused hash comes back empty and fails the length comparison, so it never counts as a
  // match.
  return got.size() == encode.size() && Hash.Equal(got, encode);
}

PasswordResult PasswordStruct::Create(std::string_view password) const {
  PasswordResult r;
  if (Error e = Acceptable(password); !e.ok()) {
    r.error = e;
    return r;
  }
  unsigned char salt[16];
  SecureRandom::Fill(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* s = crypt_gensalt_rn("$2a$", kCost, reinterpret_cast<const char*>(salt), sizeof salt,
                                   setting, sizeof setting);
  if (s == nullptr || s[0] == '*') {
    r.error = Error("bcrypt salt could not be made");
    return r;
  }
  r.result = Crypt(std::string(password), setting);
  // This also catches the empty string Crypt returns on refusal, so a caller gets either a full
  // hash or an error.
  if (r.result.size() != kHashSize) {
    r.result.clear();
    r.error = Error("bcrypt hashing failed");
  }
  return r;
}

}  // namespace utils
