/*
 * Holds the process-wide hooks that upper layers install (cache, address placeholders,
 * service-side flag) and the small id-list and prefix helpers that models build on. Readers copy a
 * hook under a shared lock and call it after the lock is released, so a slow hook, or one that
 * installs another, cannot block or deadlock on g_mu. A hook that was never installed falls back
 * to a neutral answer: a cache miss, unchanged text or false.
 */
#include "model/base.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace model {

namespace {
std::shared_mutex g_mu;
DomainHooks g_domain;
std::function<bool()> g_serve;
CacheHooks g_cache;
// Copies the whole set, so the functions one caller uses all come from the same SetCacheHooks
// call.
CacheHooks CacheNow() {
  std::shared_lock lk(g_mu);
  return g_cache;
}
}  // namespace

void SetCacheHooks(CacheHooks hooks) {
  std::unique_lock lk(g_mu);
  g_cache = std::move(hooks);
}
bool CacheGet(const std::string& key, utils::Value& out, uint64_t& since) {
  auto h = CacheNow();
  // The mark must be taken before the look-up and the caller's database read; taken later, it
  // would miss a deletion that happened in between.
  since = h.mark ? h.mark() : 0;
  return h.get && h.get(key, out);
}
void CacheSetLater(const std::string& key, utils::Value v, std::vector<std::string> tags, bool expire,
                   uint64_t since) {
  auto h = CacheNow();
  if (!h.set) return;
  // The task owns its key, value and tags, so the caller's strings may be gone by the time it
  // runs.
  utils::Background.Go([set = h.set, key, v = std::move(v), tags = std::move(tags), expire, since] {
    set(key, v, tags, expire, since);
  });
}
void CacheDropTags(const std::vector<std::string>& tags) {
  auto h = CacheNow();
  if (h.drop) h.drop(tags);
}
bool ApiCacheOn() {
  auto h = CacheNow();
  return h.api_on && h.api_on();
}

std::string TablePrefix() {
  auto d = Client();
  if (d && !d.prefix().empty()) return d.prefix();
  return "quen_";
}

void SetDomainHooks(DomainHooks hooks) {
  std::unique_lock lk(g_mu);
  g_domain = std::move(hooks);
}

std::string ReplaceDomainRead(std::string_view text) {
  std::function<std::string(std::string_view)> f;
  {
    std::shared_lock lk(g_mu);
    f = g_domain.read;
  }
  return f ? f(text) : std::string(text);
}

std::string ReplaceDomainStore(std::string_view text) {
  std::function<std::string(std::string_view)> f;
  {
    std::shared_lock lk(g_mu);
    f = g_domain.store;
  }
  return f ? f(text) : std::string(text);
}

void SetServeSideHook(std::function<bool()> hook) {
  std::unique_lock lk(g_mu);
  g_serve = std::move(hook);
}

bool IsServeSide() {
  std::function<bool()> f;
  {
    std::shared_lock lk(g_mu);
    f = g_serve;
  }
  return f && f();
}

std::vector<int64_t> IdsOf(const Value& v) {
  std::vector<int64_t> out;
  for (const auto& id : utils::Unity.Ids(v)) out.push_back(utils::cast::Int64(id));
  return out;
}

// The outer bars let LikeId match whole ids: {7, 0, 9, 7} gives "|7|9|", and "%|9|%" finds 9 there
// but not in "|19|". Without a usable id the result is empty, not "|".
std::string JoinIds(const std::vector<int64_t>& ids) {
  std::string out;
  std::unordered_set<int64_t> seen;
  for (auto id : ids) {
    if (id == 0 || !seen.insert(id).second) continue;
    out += "|" + std::to_string(id);
  }
  return out.empty() ? out : out + "|";
}

std::string LikeId(int64_t id) { return "%|" + std::to_string(id) + "|%"; }

const utils::Record& ElPlusFile::Describe() {
  static const auto r = utils::Record::Make<ElPlusFile>("ElPlusFile",
      UTILS_FIELD(ElPlusFile, Name),
      UTILS_FIELD(ElPlusFile, Url),
      UTILS_FIELD(ElPlusFile, Size),
      UTILS_FIELD(ElPlusFile, Text));
  return r;
}

const utils::Record& UsersAuthor::Describe() {
  static const auto r = utils::Record::Make<UsersAuthor>("UsersAuthor",
      UTILS_FIELD(UsersAuthor, Id),
      UTILS_FIELD(UsersAuthor, Nickname),
      UTILS_FIELD(UsersAuthor, Avatar),
      UTILS_FIELD(UsersAuthor, Describe_),
      UTILS_FIELD(UsersAuthor, Gender).Default("unknown"),
      UTILS_FIELD(UsersAuthor, Birthday).Default("0"),
      UTILS_FIELD(UsersAuthor, Exp).Default("0"),
      UTILS_FIELD(UsersAuthor, Covers));
  return r;
}

}  // namespace model
