#include "api/control/comm_code.h"

#include "cache/lookups.h"
#include "utils/hash.h"

namespace control::code {

namespace {
std::string Guesses(const std::string& key) { return cache::CounterKey(key + "#guesses"); }
std::string Used(const std::string& key) { return cache::CounterKey(key + "#used"); }
}  // namespace

bool Store(const std::string& key, const std::string& code) {
  auto c = cache::Driver();
  if (!c || code.empty()) return false;
  c->Delete(Guesses(key), Used(key));
  return c->Expired(kLifetime).Set(key, code);
}

Result Take(const std::string& key, std::string_view given) {
  auto c = cache::Driver();
  if (!c) return Result::kWrong;
  utils::Value stored = c->Get(key);
  if (!stored.is_string()) return Result::kWrong;
  std::string_view code = stored.get_string();
  if (!given.empty() && utils::Hash.Equal(code, given)) {
    // Two requests with the right code at once: the counter lets exactly one of them through.
    cache::CountRule once;
    once.limit = 1;
    once.window = cache::LifetimeOf(kLifetime);
    auto claim = c->Count(Used(key), once);
    if (!claim.ok || claim.over) return Result::kWrong;
    c->Delete(key);
    return Result::kMatch;
  }
  cache::CountRule rule;
  rule.limit = kMaxGuesses;
  rule.window = cache::LifetimeOf(kLifetime);
  auto r = c->Count(Guesses(key), rule);
  if (!r.ok || r.over || r.value >= kMaxGuesses) c->Delete(key);
  return Result::kWrong;
}

}  // namespace control::code
