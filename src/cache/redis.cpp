#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <optional>

#include "cache/drivers.h"
#include "utils/hash.h"

namespace cache {

namespace {

constexpr size_t kIdleLimit = 8;
constexpr timeval kConnectTimeout{2, 0};
constexpr timeval kCommandTimeout{3, 0};

// Adds a name to a tag index in one server-side step, so concurrent Sets (from any process)
// never lose a member. An index that does not decode as a list is replaced.
constexpr const char* kAddToIndex = R"lua(
local v = redis.pcall('GET', KEYS[1])
local list, seen = {}, {}
if type(v) == 'string' then
  local ok, d = pcall(cjson.decode, v)
  if ok and type(d) == 'table' then
    for _, n in ipairs(d) do
      -- names whose entries have ended are dropped, so an index never outgrows its live entries
      if type(n) == 'string' and not seen[n] and n ~= ARGV[1] and redis.call('EXISTS', n) == 1 then
        seen[n] = true; list[#list + 1] = n
      end
    end
  end
end
list[#list + 1] = ARGV[1]
redis.call('SET', KEYS[1], cjson.encode(list))
return 1
)lua";

// Deletes the entries an index lists and the index itself in one step, so that an entry stored
// meanwhile is never left behind without its index.
constexpr const char* kDeleteIndex = R"lua(
local v = redis.pcall('GET', KEYS[1])
if type(v) == 'string' then
  local ok, d = pcall(cjson.decode, v)
  if ok and type(d) == 'table' then
    for _, n in ipairs(d) do
      if type(n) == 'string' then redis.call('DEL', n) end
    end
  end
end
redis.call('DEL', KEYS[1])
return 1
)lua";

// One counter step on the server, so parallel steps from any process never interleave. The
// counter is an entry like any other ({"key": hex of the key, "value": n}); an entry of another
// key under the same name is no counter of this one.
// ARGV: limit, window in ms (0: no expiry), hold in ms (-1: keep, 0: no expiry), raise (1/0),
// the key in hex. Returns {value, over}.
constexpr const char* kCount = R"lua(
local n = 0
local held = false
local raw = redis.call('GET', KEYS[1])
if raw then
  local ok, e = pcall(cjson.decode, raw)
  if ok and type(e) == 'table' and e.key == ARGV[5] then
    held = true
    local v = tonumber(e.value)
    if v and v == math.floor(v) then n = v end
  end
end
if held and n >= tonumber(ARGV[1]) then
  local hold = tonumber(ARGV[3])
  if hold > 0 then redis.call('PEXPIRE', KEYS[1], hold)
  elseif hold == 0 then redis.call('PERSIST', KEYS[1]) end
  return {n, 1}
end
if ARGV[4] ~= '1' then return {n, 0} end
n = n + 1
local body = '{"key":"' .. ARGV[5] .. '","value":' .. string.format('%d', n) .. '}'
local window = tonumber(ARGV[2])
if window > 0 then redis.call('SET', KEYS[1], body, 'PX', window) else redis.call('SET', KEYS[1], body) end
return {n, 0}
)lua";

// Milliseconds of a lifetime for the counter script: at least one for a positive span, 0 for
// no expiry.
int64_t ScriptMs(const Lifetime& l) {
  if (l.forever || l.span.count() <= 0) return 0;
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(l.span).count());
}

RedisClass::Reply Run(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.data()), lens.push_back(a.size());
  return RedisClass::Reply(static_cast<redisReply*>(redisCommandArgv(c, int(argv.size()), argv.data(), lens.data())));
}

}  // namespace

void RedisClass::ReplyFree::operator()(redisReply* r) const {
  if (r) freeReplyObject(r);
}

RedisClass::~RedisClass() {
  for (auto* c : idle_) redisFree(c);
}

void RedisClass::Init(const core::types::Redis& conf) {
  host_ = conf.Host;
  port_ = int(conf.Port);
  password_ = conf.Password;
  database_ = conf.Database;
  defaults_ = {};
  if (!conf.Prefix.empty()) defaults_.Prefix = conf.Prefix;
  defaults_.Expired = LifetimeOf(conf.Expired);
}

std::string RedisClass::Addr() const { return host_ + ":" + std::to_string(port_); }

std::string RedisClass::Name(std::string_view key) const { return defaults_.Prefix + "-" + utils::Hash.Sha256(key); }

namespace {

// The value of a stored entry when it is the entry of `key` ({"key": hex of the key, "value"}),
// else nothing.
std::optional<utils::Value> RedisEntryValue(std::string_view key, std::string_view stored) {
  utils::Value v;
  if (!utils::Json.Parse(stored, v).ok() || !v.is_object()) return std::nullopt;
  const auto* k = v.get_object().if_contains("key");
  const auto* value = v.get_object().if_contains("value");
  if (!k || !value || !k->is_string() || k->get_string() != utils::Hash.Hex(key)) return std::nullopt;
  return *value;
}

}  // namespace

redisContext* RedisClass::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, kConnectTimeout);
  if (!c) return nullptr;
  if (c->err || redisSetTimeout(c, kCommandTimeout) != REDIS_OK) {
    redisFree(c);
    return nullptr;
  }
  auto setup = [&](const std::vector<std::string>& args) {
    auto r = Run(c, args);
    return r && r->type != REDIS_REPLY_ERROR;
  };
  if ((!password_.empty() && !setup({"AUTH", password_})) ||
      (database_ != 0 && !setup({"SELECT", std::to_string(database_)}))) {
    redisFree(c);
    return nullptr;
  }
  return c;
}

void RedisClass::Give(redisContext* c) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kIdleLimit) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

RedisClass::Reply RedisClass::Command(const std::vector<std::string>& args) {
  redisContext* c = Take();
  if (!c) return nullptr;
  auto r = Run(c, args);
  if (!r || c->err) {
    // The connection is in an unknown state (timeout, reset): never reuse it.
    redisFree(c);
    return nullptr;
  }
  Give(c);
  if (r->type == REDIS_REPLY_ERROR) return nullptr;
  return r;
}

bool RedisClass::Exists(std::string_view key) {
  auto r = Command({"GET", Name(key)});
  return r && r->type == REDIS_REPLY_STRING && RedisEntryValue(key, std::string_view(r->str, r->len)).has_value();
}

utils::Value RedisClass::Fetch(std::string_view key) {
  if (key.empty()) return false;
  auto r = Command({"GET", Name(key)});
  if (!r || r->type != REDIS_REPLY_STRING) return nullptr;
  auto v = RedisEntryValue(key, std::string_view(r->str, r->len));
  return v ? std::move(*v) : utils::Value();
}

bool RedisClass::Store(const CacheParams& p, std::string_view key, const std::string& json) {
  std::string name = Name(key);
  std::vector<std::string> args{"SET", name, "{\"key\":\"" + utils::Hash.Hex(key) + "\",\"value\":" + json + "}"};
  if (!p.Expired.forever && p.Expired.span.count() > 0) {
    // Milliseconds, at least one, so a sub-second lifetime still expires.
    auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(p.Expired.span).count());
    args.push_back("PX");
    args.push_back(std::to_string(ms));
  }
  auto r = Command(args);
  bool ok = r && r->type == REDIS_REPLY_STATUS;
  SetTags(p, name);
  return ok;
}

void RedisClass::SetTags(const CacheParams& p, const std::string& name) {
  for (const auto& tag : p.Tags) Command({"EVAL", kAddToIndex, "1", defaults_.Prefix + "-" + tag, name});
}

void RedisClass::DelTags(const CacheParams& p) {
  for (const auto& tag : p.Tags) Command({"EVAL", kDeleteIndex, "1", defaults_.Prefix + "-" + tag});
}

void RedisClass::Remove(const CacheParams& p) {
  if (!p.Keys.empty()) {
    std::vector<std::string> del{"DEL"};
    del.insert(del.end(), p.Keys.begin(), p.Keys.end());
    Command(del);
  }
  DelTags(p);
}

Counted RedisClass::Counter(std::string_view key, const CountRule& rule) {
  std::string hold = rule.hold ? std::to_string(ScriptMs(*rule.hold)) : "-1";
  auto r = Command({"EVAL", kCount, "1", Name(key), std::to_string(rule.limit), std::to_string(ScriptMs(rule.window)),
                    hold, rule.raise ? "1" : "0", utils::Hash.Hex(key)});
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_INTEGER ||
      r->element[1]->type != REDIS_REPLY_INTEGER)
    return {0, false, false};
  return {r->element[0]->integer, r->element[1]->integer == 1, true};
}

bool RedisClass::Flush() {
  auto r = Command({"FLUSHDB"});
  return r && r->type == REDIS_REPLY_STATUS;
}

}  // namespace cache
