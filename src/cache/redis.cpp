#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "cache/drivers.h"
#include "db/shared.h"
#include "utils/background.h"
#include "utils/hash.h"
#include "utils/thread_pool.h"
#include "utils/wait.h"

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

// The deletion count, KEYS[1]. When it is missing (a new or emptied store) it starts from the
// server's clock in microseconds, above any count the store held before, and the same value is
// put in KEYS[2] as a deletion of everything, so no mark taken before can store again.
constexpr const char* kCountNow = R"lua(
local function count_now()
  local c = redis.call('GET', KEYS[1])
  if c then return tonumber(c) end
  local t = redis.call('TIME')
  local n = string.format('%d', tonumber(t[1]) * 1000000 + tonumber(t[2]))
  redis.call('SET', KEYS[1], n)
  redis.call('SET', KEYS[2], n)
  return tonumber(n)
end
)lua";

// Adds `name` to the index `index` from inside another script (the step of kAddToIndex).
constexpr const char* kAddMember = R"lua(
local function add_member(index, name)
  local v = redis.pcall('GET', index)
  local list, seen = {}, {}
  if type(v) == 'string' then
    local ok, d = pcall(cjson.decode, v)
    if ok and type(d) == 'table' then
      for _, n in ipairs(d) do
        if type(n) == 'string' and not seen[n] and n ~= name and redis.call('EXISTS', n) == 1 then
          seen[n] = true; list[#list + 1] = n
        end
      end
    end
  end
  list[#list + 1] = name
  redis.call('SET', index, cjson.encode(list))
end
)lua";

// One deletion: raises the count, deletes the keys and every entry the tag indexes list, and
// stamps each key and index with the new count, in one step, so that a store either lands
// before it (and is deleted) or sees the stamp.
// KEYS: count, all, ARGV[1] key names, then tag indexes. ARGV: number of keys, stamp life in ms.
// Returns the new count.
constexpr const char* kDrop = R"lua(
count_now()
local n = string.format('%d', redis.call('INCR', KEYS[1]))
local keys = tonumber(ARGV[1])
local function stamp(name) redis.call('SET', name .. ':gen', n, 'PX', ARGV[2]) end
for i = 3, 2 + keys do
  redis.call('DEL', KEYS[i]); stamp(KEYS[i])
end
for i = 3 + keys, #KEYS do
  local v = redis.pcall('GET', KEYS[i])
  if type(v) == 'string' then
    local ok, d = pcall(cjson.decode, v)
    if ok and type(d) == 'table' then
      for _, m in ipairs(d) do
        if type(m) == 'string' then redis.call('DEL', m) end
      end
    end
  end
  redis.call('DEL', KEYS[i]); stamp(KEYS[i])
end
return tonumber(n)
)lua";

// A fresh store: lands only while the count has not restarted and neither everything, nor the
// name, nor one of the tag indexes was stamped above the mark; then the entry and its index
// memberships are written in the same step.
// KEYS: count, all, the entry's name, its tag indexes. ARGV: mark, stored text, lifetime in ms
// (0: none). Returns {stored 1/0, count}.
constexpr const char* kStoreFresh = R"lua(
local now = count_now()
local since = tonumber(ARGV[1])
local function newer(name)
  local s = redis.call('GET', name)
  return s and tonumber(s) > since
end
if since > now or newer(KEYS[2]) or newer(KEYS[3] .. ':gen') then return {0, now} end
for i = 4, #KEYS do
  if newer(KEYS[i] .. ':gen') then return {0, now} end
end
if tonumber(ARGV[3]) > 0 then
  redis.call('SET', KEYS[3], ARGV[2], 'PX', ARGV[3])
else
  redis.call('SET', KEYS[3], ARGV[2])
end
for i = 4, #KEYS do add_member(KEYS[i], KEYS[3]) end
return {1, now}
)lua";

// The deletion count. KEYS: count, all.
constexpr const char* kReadCount = "return count_now()";

// Raises table generations: each name gets the count raised by one. KEYS: count, all, names.
constexpr const char* kRaise = R"lua(
count_now()
local n = redis.call('INCR', KEYS[1])
for i = 3, #KEYS do redis.call('SET', KEYS[i], n) end
return n
)lua";

// Table generations, a name never raised since the store was emptied reading as the count's
// start. KEYS: count, all, names. Returns the generations as texts.
constexpr const char* kGenerations = R"lua(
count_now()
local all = redis.call('GET', KEYS[2])
local out = {}
for i = 3, #KEYS do out[#out + 1] = redis.call('GET', KEYS[i]) or all end
return out
)lua";

// How long a stamp lives, and the oldest mark that is still trusted (well inside it).
constexpr int64_t kStampMs = 600000;
constexpr auto kTrustFor = std::chrono::minutes(5);
constexpr auto kRefreshAfter = std::chrono::milliseconds(250);
constexpr auto kMarkFor = std::chrono::seconds(1);

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One counter step on the server, so parallel steps from any process never interleave. The
// counter is an entry like any other ({"key": hex of the key, "value": n}); an entry of another
// key under the same name is no counter of this one.
// ARGV: limit, window in ms (0: no expiry), hold in ms (-1: keep, 0: no expiry), raise (1/0),
// the key in hex, keep the lifetime of a held counter on a raise (1/0), the lifetime in ms of
// the raise that reaches the limit (-1: the window's, 0: no expiry). Returns {value, over}.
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
local reached = tonumber(ARGV[7])
if reached >= 0 and n >= tonumber(ARGV[1]) then window = reached
elseif held and ARGV[6] == '1' then
  redis.call('SET', KEYS[1], body, 'KEEPTTL')
  return {n, 0}
end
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

namespace {
// The text of a lifetime for SET's PX: milliseconds, at least one, so a sub-second lifetime
// still expires; empty for none.
std::string StoreMs(const Lifetime& l) {
  if (l.forever || l.span.count() <= 0) return {};
  return std::to_string(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(l.span).count()));
}
}  // namespace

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
  utils::Blocking waiting;  // a round trip to the cache server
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
  if (auto ms = StoreMs(p.Expired); !ms.empty()) {
    args.push_back("PX");
    args.push_back(ms);
  }
  auto r = Command(args);
  bool ok = r && r->type == REDIS_REPLY_STATUS;
  SetTags(p, name);
  return ok;
}

bool RedisClass::StoreIfFresh(const CacheParams& p, std::string_view key, const std::string& json, uint64_t since) {
  uint64_t floor = Floor();
  if (floor == 0 || since < floor) return false;  // its stamps may be gone
  std::string ms = StoreMs(p.Expired);
  std::vector<std::string> args{"EVAL", std::string(kCountNow) + kAddMember + kStoreFresh,
                                std::to_string(3 + p.Tags.size()), CountName(), AllName(), Name(key)};
  for (const auto& tag : p.Tags) args.push_back(defaults_.Prefix + "-" + tag);
  args.push_back(std::to_string(since));
  args.push_back("{\"key\":\"" + utils::Hash.Hex(key) + "\",\"value\":" + json + "}");
  args.push_back(ms.empty() ? "0" : ms);
  auto r = Command(args);
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_INTEGER ||
      r->element[1]->type != REDIS_REPLY_INTEGER)
    return false;
  Observe(r->element[1]->integer);
  return r->element[0]->integer == 1;
}

uint64_t RedisClass::Mark() {
  int64_t age = SteadyNs() - seen_at_.load(std::memory_order_acquire);
  if (seen_.load(std::memory_order_acquire) == 0 || age >= std::chrono::nanoseconds(kMarkFor).count()) {
    utils::WaitPoint();
    Refresh();
  } else if (age >= std::chrono::nanoseconds(kRefreshAfter).count() &&
             !refreshing_.exchange(true, std::memory_order_acq_rel)) {
    // the driver outlives the task: the holder of a replaced driver keeps it until its chains end
    utils::Background.Go([self = std::static_pointer_cast<RedisClass>(shared_from_this())] {
      self->Refresh();
      self->refreshing_.store(false, std::memory_order_release);
    });
  }
  return seen_.load(std::memory_order_acquire);
}

void RedisClass::Refresh() {
  auto r = Command({"EVAL", std::string(kCountNow) + kReadCount, "2", CountName(), AllName()});
  if (r && r->type == REDIS_REPLY_INTEGER) Observe(r->integer);
}

void RedisClass::Observe(int64_t count) {
  if (count <= 0) return;
  uint64_t c = uint64_t(count);
  int64_t now = SteadyNs();
  {
    utils::MutexLock lk(seen_mu_);
    // the first count of each second: no deletion stamped above it is older than the sample
    if (seen_history_.empty() || now - seen_history_.back().first >= std::chrono::nanoseconds(std::chrono::seconds(1)).count())
      seen_history_.emplace_back(now, c);
    while (seen_history_.size() > 1 && now - seen_history_.front().first > std::chrono::nanoseconds(kTrustFor).count())
      seen_history_.pop_front();
  }
  uint64_t old = seen_.load(std::memory_order_acquire);
  while (old < c && !seen_.compare_exchange_weak(old, c, std::memory_order_acq_rel)) {
  }
  seen_at_.store(now, std::memory_order_release);
}

uint64_t RedisClass::Floor() {
  int64_t now = SteadyNs();
  utils::MutexLock lk(seen_mu_);
  for (const auto& [at, count] : seen_history_)
    if (now - at <= std::chrono::nanoseconds(kTrustFor).count()) return count;
  return 0;
}

void RedisClass::SetTags(const CacheParams& p, const std::string& name) {
  for (const auto& tag : p.Tags) Command({"EVAL", kAddToIndex, "1", defaults_.Prefix + "-" + tag, name});
}

void RedisClass::Remove(const CacheParams& p) {
  if (p.Keys.empty() && p.Tags.empty()) return;
  std::vector<std::string> args{"EVAL", std::string(kCountNow) + kDrop, std::to_string(2 + p.Keys.size() + p.Tags.size()),
                                CountName(), AllName()};
  args.insert(args.end(), p.Keys.begin(), p.Keys.end());
  for (const auto& tag : p.Tags) args.push_back(defaults_.Prefix + "-" + tag);
  args.push_back(std::to_string(p.Keys.size()));
  args.push_back(std::to_string(kStampMs));
  if (auto r = Command(args); r && r->type == REDIS_REPLY_INTEGER) Observe(r->integer);
}

Counted RedisClass::Counter(std::string_view key, const CountRule& rule) {
  std::string hold = rule.hold ? std::to_string(ScriptMs(*rule.hold)) : "-1";
  std::string reached = rule.reached ? std::to_string(ScriptMs(*rule.reached)) : "-1";
  // KEEPTTL needs Redis 6.0 or later
  auto r = Command({"EVAL", kCount, "1", Name(key), std::to_string(rule.limit), std::to_string(ScriptMs(rule.window)),
                    hold, rule.raise ? "1" : "0", utils::Hash.Hex(key), rule.keep ? "1" : "0", reached});
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_INTEGER ||
      r->element[1]->type != REDIS_REPLY_INTEGER)
    return {0, false, false};
  return {r->element[0]->integer, r->element[1]->integer == 1, true};
}

namespace {
bool ToGeneration(const redisReply* r, uint64_t& out) {
  if (!r || r->type != REDIS_REPLY_STRING) return false;
  auto [p, ec] = std::from_chars(r->str, r->str + r->len, out);
  return ec == std::errc{} && p == r->str + r->len;
}

// The shared reads of the processes on one store: held values under names of their own.
class RedisReads final : public db::SharedStore {
 public:
  explicit RedisReads(std::shared_ptr<RedisClass> redis) : redis_(std::move(redis)) {}
  bool Generations(const std::vector<std::string>& tables, std::vector<uint64_t>& out) override {
    return redis_->TableGenerations(tables, out);
  }
  bool Raise(const std::vector<std::string>& tables) override { return redis_->RaiseTables(tables); }
  bool Get(const std::string& key, std::string& out) override {
    auto r = redis_->Command({"GET", HeldName(key)});
    if (!r || r->type != REDIS_REPLY_STRING) return false;
    // the name is a hash: the key stored beside the value tells it is this key's
    std::string_view v(r->str, r->len);
    if (v.size() < key.size() + 1 || v.substr(0, key.size()) != key || v[key.size()] != '\n') return false;
    out.assign(v.substr(key.size() + 1));
    return true;
  }
  void Put(const std::string& key, const std::string& value, std::chrono::seconds life) override {
    std::string text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append(1, '\n').append(value);
    redis_->Command({"SET", HeldName(key), text, "EX", std::to_string(std::max<int64_t>(1, life.count()))});
  }

 private:
  std::string HeldName(const std::string& key) const { return redis_->Defaults().Prefix + "-HELD-" + utils::Hash.Sha256(key); }
  std::shared_ptr<RedisClass> redis_;
};
}  // namespace

std::shared_ptr<db::SharedStore> RedisClass::SharedReads() {
  return std::make_shared<RedisReads>(std::static_pointer_cast<RedisClass>(shared_from_this()));
}

bool RedisClass::TableGenerations(const std::vector<std::string>& tables, std::vector<uint64_t>& out) {
  out.clear();
  // the usual case in one plain step; an emptied store (no count's start) through the script
  std::vector<std::string> args{"MGET", AllName()};
  for (const auto& t : tables) args.push_back(TableName(t));
  auto r = Command(args);
  if (r && r->type == REDIS_REPLY_ARRAY && r->elements == args.size() - 1) {
    uint64_t all = 0;
    if (ToGeneration(r->element[0], all)) {
      for (std::size_t i = 1; i < r->elements; ++i) {
        uint64_t g = all;
        if (r->element[i]->type != REDIS_REPLY_NIL && !ToGeneration(r->element[i], g)) return false;
        out.push_back(g);
      }
      return true;
    }
  }
  args = {"EVAL", std::string(kCountNow) + kGenerations, std::to_string(2 + tables.size()), CountName(), AllName()};
  for (const auto& t : tables) args.push_back(TableName(t));
  r = Command(args);
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != tables.size()) return false;
  for (std::size_t i = 0; i < r->elements; ++i) {
    uint64_t g = 0;
    if (!ToGeneration(r->element[i], g)) return false;
    out.push_back(g);
  }
  return true;
}

bool RedisClass::RaiseTables(const std::vector<std::string>& tables) {
  if (tables.empty()) return true;
  std::vector<std::string> args{"EVAL", std::string(kCountNow) + kRaise, std::to_string(2 + tables.size()), CountName(),
                                AllName()};
  for (const auto& t : tables) args.push_back(TableName(t));
  auto r = Command(args);
  return r && r->type == REDIS_REPLY_INTEGER;
}

bool RedisClass::Flush() {
  auto r = Command({"FLUSHDB"});
  return r && r->type == REDIS_REPLY_STATUS;
}

}  // namespace cache
