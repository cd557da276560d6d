/*
 * Issues verification codes and redeems them once, with the cache as the only state. SendCode runs
 * the flood checks, sends the message and stores the code the driver reports; CheckCode later
 * passes the guess to Take and writes the refusal on a miss. Two counters derived from the code's
 * own key, one for misses and one for claims, live beside it and are cleared whenever a new code
 * is stored.
 */
#include "api/control/comm_code.h"

#include "api/reply.h"
#include "api/safety.h"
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
  // The claim counter outlives a redeemed code, so it must go first: a leftover count of 1 would
  // push the new code's first correct use over the limit.
  c->Delete(Guesses(key), Used(key));
  return c->Expired(kLifetime).Set(key, code);
}

Result Take(const std::string& key, std::string_view given) {
  auto c = cache::Driver();
  if (!c) return Result::kWrong;
  utils::Value stored = c->Get(key);
  if (!stored.is_string()) return Result::kWrong;
  std::string_view code = stored.get_string();
  // An empty guess is not compared at all and counts as a miss.
  if (!given.empty() && utils::Hash.Equal(code, given)) {
    // Two requests with the right code at once: the counter lets exactly one of them through.
    cache::CountRule once;
    once.limit = 1;
    once.window = cache::LifetimeOf(kLifetime);
    auto claim = c->Count(Used(key), once);
    // Without a working counter nothing proves this request is the first, so a failed count
    // refuses as well.
    if (!claim.ok || claim.over) return Result::kWrong;
    c->Delete(key);
    return Result::kMatch;
  }
  cache::CountRule rule;
  rule.limit = kMaxGuesses;
  rule.window = cache::LifetimeOf(kLifetime);
  auto r = c->Count(Guesses(key), rule);
  // A counter that fails also drops the code, since further misses could not be limited.
  if (!r.ok || r.over || r.value >= kMaxGuesses) c->Delete(key);
  return Result::kWrong;
}

}  // namespace control::code

namespace control {

void SendCode(server::Context& ctx, std::string_view address, const std::string& key, const service::SmsBody& body,
              const std::string& sender, std::string_view announce, const utils::Value& data) {
  if (auto e = api::Flood.SmsSender(ctx); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
  if (auto e = api::Flood.Sms(ctx, "brush", address); !e.ok()) return api::Json(ctx, nullptr, e.message(), 400);
  if (auto e = api::Flood.SmsLimit(address); !e.ok()) return api::Json(ctx, nullptr, e.message(), 429);
  auto sms = sender.empty() ? service::SMS() : service::NewSMS(utils::Value(sender));
  auto resp = sms->SetBody(body)->Send({utils::Value(std::string(address))});
  if (!resp.Error.ok()) return api::Json(ctx, nullptr, resp.Error.message(), 400);
  // An empty code from the driver ends here too, because Store refuses it.
  if (!code::Store(key, resp.VerifyCode)) return api::Json(ctx, nullptr, "验证码发送失败！", 400);
  api::Json(ctx, data, announce, 201);
}

bool CheckCode(server::Context& ctx, std::string_view address, const std::string& key, std::string_view given) {
  if (code::Take(key, given) == code::Result::kMatch) return true;
  // This flood check runs on misses only; when it trips, its message replaces the plain wrong-code
  // reply.
  if (auto e = api::Flood.Sms(ctx, "burst", address); !e.ok()) api::Json(ctx, nullptr, e.message(), 400);
  else api::Json(ctx, nullptr, "验证码错误！", 400);
  return false;
}

}  // namespace control
