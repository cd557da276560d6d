// Compiled by ctest only, never by the build (the .cc name keeps it out of the test programs):
// with CHECK_CASE set it must fail with the message of the member check, without it it must
// compile. This proves that a description which misses or repeats a member does not build.
#include <cstdint>
#include <string>

#include "utils/record.h"

namespace {

struct Account {
  int64_t Id = 0;
  std::string Name;
  std::string Password;
  static const utils::Record& Describe();
};

const utils::Record& Account::Describe() {
  static const auto r = utils::Record::Make<Account>("Account",
      UTILS_FIELD(Account, Id),
#if CHECK_CASE == 1  // a member forgotten
      UTILS_FIELD(Account, Name));
#elif CHECK_CASE == 2  // one member described twice, another forgotten
      UTILS_FIELD(Account, Name),
      UTILS_FIELD(Account, Name).Json("nickname"));
#else
      UTILS_FIELD(Account, Name),
      UTILS_NOT_FIELD(Account, Password));
#endif
  return r;
}

// A record may extend the aggregate that holds its members, but not add data of its own.
struct Holder {
  int64_t Id = 0;
};
struct Extended : Holder {
#if CHECK_CASE == 3
  int64_t Extra = 0;
#endif
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<Extended>("Extended", UTILS_FIELD(Extended, Id));
    return r;
  }
};

}  // namespace

int main() { return Account::Describe().fields.size() == 2 && Extended::Describe().fields.size() == 1 ? 0 : 1; }
