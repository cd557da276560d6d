#pragma once
// The rights every request is judged by: those of each user under the permission groups and
// rules as they are stored, not those a sign-in record was made with. A record lives as long as
// its token, and the rules and groups change under it (the route rules a start stores after the
// first sign-ins, a rule or group written by a manager, in this process or another).
#include <cstdint>
#include <memory>

#include "model/auth.h"
#include "utils/error.h"

namespace cache {

class RightsClass {
 public:
  // The rights of user `uid` (0 or less: nobody signed in). Both tables are read together
  // (UsersClass::GetAuthTables) and the rights of every user computed from them are held in
  // this process for at most a second, and read again at once after a deletion of this process
  // that drops the cached rules or groups (RightsDrops): a rule or group stored anywhere is in
  // force for every sign-in within a second. Past half that age the first caller starts the read
  // again in the background, so that under load nobody waits for it. A failed read is the answer
  // (`out` then null) and is held nowhere. A wait point when it reads.
  utils::Error Of(int64_t uid, std::shared_ptr<const model::UsersAuth>& out) const;
};
inline const RightsClass Rights;

}  // namespace cache
