#pragma once
// The author cards of a page of rows: one read of the cards of the rows' owners, then the card
// of each row by its owner's id.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cache/users.h"

namespace api {

// The cards of a page by user id (an unknown owner has none: the row keeps the empty card).
struct AuthorCards {
  std::vector<model::UsersAuthor> cards;  // by user id
  // The card of `uid`, or null.
  const model::UsersAuthor* Of(int64_t uid) const {
    auto it = std::lower_bound(cards.begin(), cards.end(), uid,
                               [](const model::UsersAuthor& c, int64_t id) { return c.Id < id; });
    return it != cards.end() && it->Id == uid ? &*it : nullptr;
  }
};

// The cards of the owners (`Uid`) of `rows`, read once for the whole page.
template <class Row>
AuthorCards AuthorsOf(const std::vector<Row>& rows) {
  std::vector<int64_t> uids;
  uids.reserve(rows.size());
  for (const auto& r : rows) uids.push_back(r.Uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // the cards come in the order of the ids asked, each id once
  return AuthorCards{cache::Users.GetAuthorByUids(uids)};
}

}  // namespace api
