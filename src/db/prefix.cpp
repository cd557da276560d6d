// Table prefix and address placeholders.
#include "db/prefix.h"

#include <mutex>

#include "core/env.h"
#include "core/localfile.h"
#include "db/dbconf.h"
#include "db/dialect.h"
#include "utils/text.h"

namespace db {

namespace {
// Supplies the table prefix and builds the two replacement maps that swap site and object-store
// addresses for placeholders and back. Both maps are rebuilt from the current settings at each
// call, and ApplyDomainMap carries out the replacement. The only state kept here is the pluggable
// source of the cached site address, guarded by this mutex.
std::mutex g_prefix_mu;
// The public host under which the COS buckets are served.
constexpr std::string_view kCosDomain = "myqcloud.com";
std::function<utils::Value()> g_cached_domain;

constexpr std::string_view kDefaultPrefix = "quen_";
}  // namespace

std::string TablePrefix() {
  auto h = DBToml.load();
  if (!h) return std::string(kDefaultPrefix);
  std::string p = utils::cast::String(h->Get("main.prefix", utils::Value(kDefaultPrefix)));
  // The fallback also covers a malformed value: "my-app_" contains a dash, so "quen_" is used.
  if (p.empty() || !ValidPrefix(p)) return std::string(kDefaultPrefix);
  return p;
}

std::string DefaultOssAddress(std::string_view bucket, std::string_view endpoint) {
  return "https://" + std::string(bucket) + "." + std::string(endpoint);
}

std::string DefaultCosAddress(std::string_view bucket, std::string_view app_id, std::string_view region) {
  return "https://" + std::string(bucket) + "-" + std::string(app_id) + ".cos." + std::string(region) + "." +
         std::string(kCosDomain);
}

utils::Value CachedDomain() {
  std::function<utils::Value()> source;
  {
    std::lock_guard lk(g_prefix_mu);
    // Copied under the lock but called outside it, so a slow source blocks nobody and one that
    // calls back into these functions cannot deadlock.
    source = g_cached_domain;
  }
  return source ? source() : utils::Value();
}

void SetCachedDomainSource(std::function<utils::Value()> source) {
  std::lock_guard lk(g_prefix_mu);
  g_cached_domain = std::move(source);
}

utils::Value SharedDomain() { return core::Var.Get("domain"); }

utils::Map DomainTemp1() {
  auto storage = core::Env.Current().Storage;
  const auto& oss = storage.Oss;
  const auto& cos = storage.Cos;
  utils::Map m;
  m["{{oss}}"] = oss.Domain.empty() ? DefaultOssAddress(oss.Bucket, oss.Endpoint) : oss.Domain;
  m["{{cos}}"] = cos.Domain.empty() ? DefaultCosAddress(cos.Bucket, cos.AppId, cos.Region) : cos.Domain;
  // The cache entry outlives a restart; the shared map fills with the first request.
  utils::Value site = CachedDomain();
  if (utils::Is.Empty(site)) site = SharedDomain();
  // With no known site address the key is left out, and "{{localhost}}" stays in the text instead
  // of turning into nothing.
  if (!utils::Is.Empty(site)) m["{{localhost}}"] = utils::cast::String(site);
  return m;
}

utils::Map DomainTemp2() {
  auto storage = core::Env.Current().Storage;
  const auto& oss = storage.Oss;
  const auto& cos = storage.Cos;
  utils::Map m;
  if (!oss.Domain.empty()) m[oss.Domain] = "{{oss}}";
  if (!cos.Domain.empty()) m[cos.Domain] = "{{cos}}";
  utils::Value shared = SharedDomain();
  if (!utils::Is.Empty(shared)) m[utils::cast::String(shared)] = "{{localhost}}";
  // Reading picks one site address, but storing recognises both, since a text may contain either.
  utils::Value cached = CachedDomain();
  if (!utils::Is.Empty(cached)) m[utils::cast::String(cached)] = "{{localhost}}";
  // The default addresses are added even when a custom domain is set, so texts that use the bucket
  // address are still recognised.
  m[DefaultOssAddress(oss.Bucket, oss.Endpoint)] = "{{oss}}";
  m[DefaultCosAddress(cos.Bucket, cos.AppId, cos.Region)] = "{{cos}}";
  return m;
}

std::string ApplyDomainMap(std::string_view text, const utils::Map& map) {
  return utils::Replace(utils::Value(text), map);
}

}  // namespace db
