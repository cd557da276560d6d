#pragma once
// Verification codes of the account routes, kept in the cache under one key per operation and
// address. A code is stored before the reply that announces it, survives a few wrong guesses
// only, and signs one request in: the first correct use takes it.
#include <string>
#include <string_view>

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
