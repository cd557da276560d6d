#pragma once
// bcrypt password hashes (libxcrypt): cost 4, "$2a$" form, 60 characters.
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/hash.h"

namespace utils {

struct PasswordResult {
  std::string result;  // the hash; empty when none was made
  utils::Error error;
};

class PasswordStruct {
 public:
  // bcrypt refuses what it cannot hash faithfully: more than 72 bytes (it would ignore the rest)
  // and NUL bytes (they would end the password early).
  static constexpr size_t kMaxBytes = 72;

  // True when `password` matches the bcrypt hash `encode` ($2a$, $2b$ or $2y$); false for a
  // mismatch and for anything that is not a well-formed bcrypt hash.
  bool Verify(std::string_view encode, std::string_view password) const;
  template <class E, class P>
  bool Verify(const E& encode, const P& password) const {
    return Verify(std::string_view(detail::LooseText(encode)),
                  std::string_view(detail::LooseText(password)));
  }

  PasswordResult Create(std::string_view password) const;
};
inline constexpr PasswordStruct Password{};

}  // namespace utils
