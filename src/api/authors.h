#pragma once
// The author cards of listed rows: every row whose `Uid` names a user gets that user's card in
// `User`, the cards read once for all the rows.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cache/users.h"
#include "model/users.h"

namespace api {

// Sets `User` of each row to the card of its `Uid` (the empty card for an unknown user).
template <class Row>
void AuthorCards(std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::vector<int64_t> uids;
  uids.reserve(rows.size());
  for (const auto& r : rows) uids.push_back(r.Uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // one card per known id, in the order of the ids asked
  const auto cards = cache::Users.GetAuthorByUids(uids);
  for (auto& r : rows) {
    auto it = std::lower_bound(cards.begin(), cards.end(), r.Uid,
                               [](const model::UsersAuthor& c, int64_t id) { return c.Id < id; });
    r.User = it != cards.end() && it->Id == r.Uid ? *it : model::UsersAuthor{};
  }
}

}  // namespace api
