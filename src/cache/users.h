#pragma once
// Sign-in records (user row, rights and current login token, kept under the user's id and
// under the token number), the rights computation, and the cached user list from which
// contacts and author cards are looked up.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/auth.h"
#include "model/base.h"
#include "model/users.h"
#include "model/users_invite.h"
#include "utils/record.h"

namespace cache {

// A login token as the sign-in paths hand it out: its number (a random UUID), the signed
// value and the Unix second at which it ends.
struct TokenResp {
  std::string No;
  std::string Value;
  int64_t Expired = 0;
  static const utils::Record& Describe();
};

// The stored sign-in record {auth, token, user}; absent members leave their part empty. Its
// rights are those computed when the record was made, as the sign-in's answer shows them: a
// rule or group stored later never reaches them, so a request is judged by cache::Rights.
struct SignInInfo {
  model::Users User;
  model::UsersAuth Auth;
  TokenResp Token;
  static const utils::Record& Describe();
};

class UsersClass {
 public:
  const std::vector<std::string> Tags{"users"};
  const std::string UidKey = "uid=%d";
  const std::string SignInInfoKey = "sign-in&uid-%d";
  const std::string JwtTokenNoKey = "jwt-token&no=%s";
  const std::string JwtEndedKey = "jwt-token&ended=%s";

  // The record key of a lookup (CacheNameOf).
  std::string CacheName(std::string_view key) const;

  // Every user with the profile and level parts (cached without expiry, tag "users"). The
  // stored password hashes are left out: nobody reading the list needs them. A failed read is
  // the error and is not cached.
  utils::Error Find(std::vector<model::Users>& out) const;

  // The sign-in record of a user: from the cache, else built from the database with fresh
  // rights and a newly made token, answered at once and stored in the background. A user id
  // without a row gives an empty user (id 0) with anonymous rights; a failed read is the error
  // (and nothing is stored).
  utils::Error GetSignInInfo(int64_t uid, SignInInfo& out) const;
  // Stores the record under the user's id for the token lifetime of the crypt settings. With
  // single sign-in on, every earlier record of the user (token-number records included) is
  // deleted first.
  SignInInfo SetSignInInfo(const SignInInfo& info) const;
  // Stores the record under the token number until the token ends. Nothing is stored for
  // user id 0 or for a token that has already ended.
  SignInInfo SetJwtNo(const SignInInfo& info) const;
  // A completed sign-in: the record by user first, then the one by token number, so that the
  // single-sign-in deletion never removes the new token number.
  void StoreSignIn(const SignInInfo& info) const;
  // The record stored under a token number, without a database read. Accepted only when it
  // names that very token number, a user id above 0 and a token that has not ended; otherwise
  // the empty record.
  SignInInfo GetSignInInfoByTokenNo(std::string_view no) const;
  // Ends a token number: its record is removed (the record under the user stays).
  void DeleteJwtNo(std::string_view no) const;
  // Ends one signed token until it would have ended itself (`expired`, a Unix second): it is
  // kept under its digest, never under the user, so that no drop of the user's records brings
  // it back to life. A token number whose record carries this token ends with it.
  void EndToken(std::string_view value, int64_t expired) const;
  // Whether a signed token was ended by EndToken. Without a cache nothing can be ended.
  bool TokenEnded(std::string_view value) const;
  // Ends every sign-in of a user: the records under the user and under each of his token
  // numbers are dropped before this returns. The next check of a signed token then reads the
  // user row afresh and compares its claims, so call this after the change that makes the old
  // claims wrong (a new password hash, a status other than "normal", a deleted row).
  void EndSignIns(int64_t uid) const;

  // A stored record never carries the password hash itself, which could be tested against
  // guesses offline: its password member holds "sum32:" and the digest the token claims carry,
  // or nothing when the account has no password.
  static std::string SealPassword(std::string_view hash);
  // The token claims' `hash` for a user row holding either the stored hash or its sealed form.
  static std::string ClaimsHash(const model::Users& user);

  // Every live permission group and rule, in id order, read one after the other on the
  // caller's thread; a failed read of either is the error (and both lists are empty).
  utils::Error GetAuthTables(std::vector<model::AuthGroup>& groups, std::vector<model::AuthRules>& rules) const;
  // The groups the user belongs to (none below uid 1) and every rule, as GetAuthTables reads them.
  utils::Error GetAuthGroupsAndRules(int64_t uid, std::vector<model::AuthGroup>& groups,
                                     std::vector<model::AuthRules>& rules) const;
  // The API entries the user may call and manage.
  utils::Error GetAuthByUid(int64_t uid, model::UsersAuth& out) const;
  // The computation itself, over groups and rules already read.
  static model::UsersAuth ComputeAuth(int64_t uid, const std::vector<model::AuthGroup>& groups,
                                      const std::vector<model::AuthRules>& rules);

  // Looked up in Find's list; an unknown id gives the empty record. These are decoration of
  // other answers: a failed read gives the empty record too, and is logged.
  model::UserContact GetContactByUid(int64_t uid, bool is_mask) const;
  model::UsersAuthor GetAuthorByUid(int64_t uid) const;
  // One card per known id, in the given order (repeats kept, unknown ids left out).
  std::vector<model::UsersAuthor> GetAuthorByUids(const std::vector<int64_t>& uids) const;

 private:
  // With `since` (a Removals() count taken before the record was read), a fill that lands only
  // while nothing of the user's was deleted since (Chain::SetFresh); without, a write.
  void StoreByUid(const SignInInfo& info, const uint64_t* since = nullptr) const;
};
inline const UsersClass Users;

}  // namespace cache
