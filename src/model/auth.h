#pragma once
// Permission rules (one per API entry, named by the hash of method and route) and permission
// groups (members and granted rule hashes).
#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/base.h"

namespace model {

// One API entry of a controller's route table.
struct Api {
  int64_t Lock = 0;
  std::string Key;
  std::string Name;
  std::string Auth;
  std::string Remark;
  std::any Func;  // the request handler; not serialised
  static const utils::Record& Describe();
};

// One controller's entries by request method.
struct Method {
  std::vector<Api> Any;
  std::vector<Api> Get;
  std::vector<Api> Post;
  std::vector<Api> Put;
  std::vector<Api> Delete;
  std::vector<std::any> Use;  // handlers ahead of every entry; not serialised
  static const utils::Record& Describe();
};

struct AuthRulesResult {
  std::string FullName;
  static const utils::Record& Describe();
};

struct AuthRules {
  int64_t Id = 0;
  std::string Group;
  std::string Name;
  std::string Method_;
  std::string Route;
  std::string Type;
  int64_t Hash = 0;
  int64_t Lock = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "auth_rules"; }
  static const utils::Record& Describe();

  Error BeforeSave(const db::DB& tx);
  // A rule locked in the database refuses every update, whatever the record passed in says.
  Error BeforeUpdate(const db::DB& tx);
  void Init();
  // "【group】name".
  std::string GenResult() const;

  static void GenRoute(const std::string& prefix, const std::string& name, const std::string& group,
                       const model::Method& table);
  static std::string ApiName(std::string_view method, std::string_view key);
  static int64_t GenHash(std::string_view method, std::string_view route);
  static Error GroupNames(const db::DB& tx, std::vector<std::string>& out);
};

// Pending generated rules (filled by GenRoute, flushed by Init).
std::vector<AuthRules> TaskGenRouteSnapshot();
// Inserts the pending rules whose hash no row holds (trashed rows included), and gives a stored
// rule (trashed too) whose type differs from its pending rule's that type, changing nothing else;
// the error of a failed write, after which the queue stays for the next run.
Error FlushTaskGenRoute(const db::DB& tx);

struct AuthGroup {
  int64_t Id = 0;
  std::string Name;
  // An empty key is stored as NULL, so that the unique index admits several of them; it reads
  // back, and is answered, as the empty text.
  std::string No;
  std::string Uids;
  int64_t Manage = 0;
  std::string Rules;
  int64_t All = 0;
  int64_t Lock = 0;
  int64_t Serial = 0;
  int64_t Uid = 0;
  MODEL_RJT_MEMBERS
  utils::Value Result;
  MODEL_TIME_MEMBERS

  std::string TableName() const { return TablePrefix() + "auth_group"; }
  static const utils::Record& Describe();

  Error BeforeSave(const db::DB& tx);
  // A group locked in the database keeps its no, all, manage and rules.
  Error BeforeUpdate(const db::DB& tx);
  void Init();

  // Adds the user to each group (or removes it); read-modify-write per group, serialised.
  static Error Auth(const db::DB& tx, const utils::Value& uid, const utils::Value& groups, bool remove);
  // Makes the user a member of exactly the groups `ids`: every group, live or trashed, is
  // rewritten with its member list in normal form ("|a|b|", or empty), the user added or
  // removed. Each write is conditional on the list as read and is retried when another writer
  // came first, so concurrent changes (other requests, other processes) all survive. Unknown
  // ids match nothing. The first failure is returned after every group was tried.
  static Error SetMembership(const db::DB& tx, int64_t uid, const std::vector<int64_t>& ids);
  // Adds a new user to the default groups of the sign-up settings.
  static Error SetDefs(const db::DB& tx, int64_t uid);
  // The live groups whose member list holds the user (cached, tag "auth-group").
  static Error GetLikeUid(const db::DB& tx, const utils::Value& uid, std::vector<AuthGroup>& out);
};

struct AuthApis {
  int64_t Hash = 0;
  std::string Method;
  std::string Route;
  std::string Type;
  bool IsManage = false;
  static const utils::Record& Describe();
};

struct UsersAuth {
  bool All = false;
  std::vector<AuthGroup> Group;
  std::vector<AuthApis> Apis;
  // The look-up every request makes: each rule's position in Apis under a hash of its route
  // and method, ordered by the hash and, for equal ones, by position (so that of two equal
  // rules the one listed first is found). Never stored; empty (a record read back from
  // elsewhere) means: look through Apis in turn.
  struct RouteKey {
    uint64_t hash;
    uint32_t at;
  };
  std::vector<RouteKey> ByRoute;
  void IndexRoutes();
  static uint64_t RouteHash(std::string_view route, std::string_view method);
  static const utils::Record& Describe();
};

}  // namespace model
