#pragma once
// Verification codes of the account routes, kept in the cache under one key per operation and
// address. A code is stored before the reply that announces it, survives a few wrong guesses
// only, and signs one request in: the first correct use takes it.
#include <string>
#include <string_view>

#include "server/engine.h"
#include "service/sms.h"
#include "utils/loose.h"

namespace control::code {

// Wrong guesses a code survives; the next one drops it.
inline constexpr int kMaxGuesses = 5;
// Seconds a code lives.
inline constexpr int kLifetime = 300;

// Stores `code` under `key` for kLifetime seconds with a fresh guess count. False when the
// cache did not take it.
bool Store(const std::string& key, const std::string& code);

enum class Result { kMatch, kWrong };
// Compares `given` with the code under `key`. A match takes the code (a second use, or a use
// racing this one, is wrong); a miss counts a guess and drops the code at the cap.
Result Take(const std::string& key, std::string_view given);

}  // namespace control::code

namespace control {

// Sends a code to `address` through `sender` (empty: the current driver) and stores it under
// `key`; writes the reply: 201 `announce` with `data`, or the refusal. Every send first passes
// the flood checks of the sender (client and account), then those of the address. The code is
// in the cache before the reply leaves.
void SendCode(server::Context& ctx, std::string_view address, const std::string& key, const service::SmsBody& body,
              const std::string& sender, std::string_view announce, const utils::Value& data = nullptr);

// Checks a code; on a miss the reply is written and false returned.
bool CheckCode(server::Context& ctx, std::string_view address, const std::string& key, std::string_view given);

}  // namespace control
