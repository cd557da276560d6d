#pragma once
// Flood control of the account routes: how often codes are sent to, or tried against, one
// address (Sms), how many codes one address gets a day (SmsLimit), and how many wrong passwords
// one client IP may send for one account (LoginBanned before the password check, LoginBanBurst
// after a wrong one). Counters live in the cache and are stepped atomically by the driver, so
// parallel requests are all counted. Each function returns the error whose text the caller
// replies with.
#include <cstdint>
#include <string_view>

#include "server/engine.h"
#include "utils/error.h"

namespace api {

class SafetyClass {
 public:
  // Scene "brush" (a code is about to be sent) or "burst" (a code check failed), counted by the
  // matching item of the "SAFETY_SMS" row; another scene or a disabled item counts nothing.
  // Over the item's count within its window: "intercept" refuses while attempts keep coming
  // within `plan.second`; any other plan black-lists the client IP ("force-black", until
  // `plan.second` from now, 0: for good) and returns the warning text. Reply 400 with the text.
  [[nodiscard]] utils::Error Sms(server::Context& ctx, std::string_view scene, std::string_view social) const;
  // A code is about to be sent, counted per sender rather than per address: once per client IP
  // and, for a signed-in caller, once per account, by the "brush" item's rule and plan as Sms
  // counts (a disabled item counts nothing). One client cannot make the site mail anyone it
  // names. Reply 400 with the text.
  [[nodiscard]] utils::Error SmsSender(server::Context& ctx) const;
  // Sign-ups carrying an invitation code: a client IP with ten wrong codes, each within an hour
  // of the previous, is refused until an hour after its latest one, right code or not, so that
  // codes cannot be guessed. InviteBanned only looks; InviteMissed counts one wrong code. Reply
  // 429 with the text.
  [[nodiscard]] utils::Error InviteBanned(server::Context& ctx) const;
  void InviteMissed(server::Context& ctx) const;
  // At most 20 codes per address and kind (email, phone) per day, the day ending at 23:59:59 in
  // Asia/Shanghai. Reply 429 with the text.
  [[nodiscard]] utils::Error SmsLimit(std::string_view social) const;
  // Wrong passwords are counted per client IP and account: `uid` the account found by the
  // typed text (account, e-mail or phone), else 0 and the typed text counts, in lower case.
  // The count lives 30 minutes from the pair's first failure; the tenth failure within them
  // locks the pair out for 30 minutes from that failure. Nothing else lifts or renews the lock.
  //
  // Before the password is checked: a locked pair is refused, right password or not (a
  // guesser who hits the password meanwhile is not let in). Reply 400 with the text.
  [[nodiscard]] utils::Error LoginBanned(server::Context& ctx, int64_t uid, std::string_view typed) const;
  // After a wrong password: counts the failure; a failure of a pair that is locked already
  // (tries that passed LoginBanned together) returns the lock-out text. Reply 400 with the text
  // instead of the wrong-password message.
  [[nodiscard]] utils::Error LoginBanBurst(server::Context& ctx, int64_t uid, std::string_view typed) const;
};
inline constexpr SafetyClass Flood{};

}  // namespace api
