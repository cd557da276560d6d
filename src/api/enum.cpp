// The named enumerations the `enum` rule checks against.
#include <map>

#include "api/validator.h"
#include "utils/text.h"

namespace api::validator {

namespace {

using Texts = std::vector<TextOption>;

// Keys must be written in lower case, because GetInt lowers the asked name before the search and a
// key with a capital would never match. The map is built on the first call and then shared, so the
// references GetInt hands out stay valid while the process runs.
const std::map<std::string, std::vector<IntOption>, std::less<>>& IntLists() {
  static const std::map<std::string, std::vector<IntOption>, std::less<>> m = {
      {"top", {{0}, {1}}},
      {"audit", {{0}, {1}}},
  };
  return m;
}

const std::map<std::string, Texts, std::less<>>& TextLists() {
  // Running a lambda as the initialiser lets one list be filled from another before the map
  // becomes const. The language runs it once even when several threads make the first call
  // together.
  static const std::map<std::string, Texts, std::less<>> m = [] {
    // A name entered twice would keep just one of its lists, without an error.
    std::map<std::string, Texts, std::less<>> t = {
        {"editor", {{"rich-text"}, {"markdown"}}},
        {"comment-scene", {{"markdown"}, {"rich-text"}}},
        {"gender", {{"boy"}, {"girl"}, {"unknown"}}},
        {"target", {{"_self"}, {"_blank"}}},
        {"target-table", {{"article"}}},
        {"operator", {{"lt"}, {"lte"}, {"eq"}, {"gte"}, {"gt"}, {"in"}, {"between"}, {"latest"}}},
        {"db-engine", {{"MySQL"}, {"SQLite"}, {"PostgreSQL"}}},
        {"cache-engine", {{"file"}, {"redis"}}},
        {"storage-engine", {{"local"}, {"oss"}, {"cos"}}},
        {"sms-drive", {{"sms"}, {"email"}, {"auto"}}},
        {"sms-engine", {{"aliyun"}, {"tencent"}, {"smsbao"}}},
        {"sms-engine-all", {{"aliyun"}, {"tencent"}, {"smsbao"}, {"email"}}},
        {"email-engine", {{"email"}}},
        {"crypt-name", {{"jwt"}}},
        {"oauth-scene", {{"qq"}}},
        {"proxy-method", {{"GET"}, {"POST"}, {"PUT"}, {"DELETE"}}},
        {"proxy-output", {{"json"}, {"text"}, {"byte"}}},
        {"users-status", {{"normal"}, {"banned"}}},
        {"upgrade-scene", {{"temp"}, {"system"}}},
        {"like-status", {{"like"}, {"dislike"}, {"cancel"}}},
        {"links-state", {{"wait"}, {"offline"}, {"online"}}},
        {"ips-bind-type", {{"close"}, {"white"}, {"black"}, {"force-black"}}},
        {"article-scene", {{"default"}, {"password"}, {"private"}, {"login"}, {"follow"}, {"vip"}, {"pay"}}},
        {"article-status", {{"draft"}, {"review"}, {"reject"}, {"release"}}},
        {"article-visible", {{"everyone"}, {"myself"}, {"login"}, {"password"}}},
        {"article-like-scene", {{"article"}, {"comment"}}},
        {"article-favorite-scene", {{"article"}, {"comment"}}},
        {"article-favorite-status", {{"favorite"}, {"cancel"}}},
        {"comment-bind-type", {{"article"}, {"product"}, {"page"}}},
        {"tags-bind-type", {{"article"}, {"product"}, {"comment"}, {"page"}, {"links"}}},
        {"banner-scene", {{"all"}, {"home"}, {"article"}, {"product"}}},
        {"banner-bind-type", {{"article"}, {"product"}, {"url"}}},
        {"placard-scene", {{"window"}, {"scroll"}, {"custom"}}},
        {"message-push-scene", {{"like"}, {"favorite"}, {"follow"}, {"comment"}, {"other"}}},
        {"message-push-scope", {{"broadcast"}, {"multicast"}, {"unicast"}}},
        {"post-scene", {{"trend"}, {"article"}}},
        {"post-scene-like", {{"post"}, {"comment"}}},
        {"post-visible", {{"everyone"}, {"private"}, {"friends"}}},
        {"post-group-scope", {{"manage"}, {"part"}, {"everyone"}}},
        {"sign-in-scan-set-status", {{"scanned"}, {"authorized"}, {"forbidden"}}},
    };
    // Copies the article, product and url list, so an edit to banner-bind-type reaches both names.
    // The source entry must exist by now: at() throws when it is missing, and the lookup that
    // triggered the build would fail with it.
    t["placard-bind-type"] = t.at("banner-bind-type");
    return t;
  }();
  return m;
}

}  // namespace

// An unknown name gives the shared empty list rather than an error, so a caller can't tell a
// missing name from a list without values.
const std::vector<IntOption>& EnumClass::GetInt(std::string_view name) const {
  static const std::vector<IntOption> none;
  auto it = IntLists().find(utils::AsciiLower(name));
  return it == IntLists().end() ? none : it->second;
}

// Case is ignored for the name alone; the values come back as written. "DB-Engine" becomes
// "db-engine" and gives MySQL, SQLite and PostgreSQL in that spelling.
const std::vector<TextOption>& EnumClass::GetString(std::string_view name) const {
  static const Texts none;
  auto it = TextLists().find(utils::AsciiLower(name));
  return it == TextLists().end() ? none : it->second;
}

}  // namespace api::validator
