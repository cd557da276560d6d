/*
 * Declares album groups as a standard resource: parameter records and a policy go to the shared
 * route builder, and a completion step adds the author cards to the rows read. Unlike albums,
 * nothing further is loaded from the database.
 */
#include "api/control/album_group.h"

#include "api/authors.h"

namespace control {
namespace params {

// The member is `Describe_` because the static method already takes the plain name; the policy's
// filter calls the column "describe".
const utils::Record& AlbumGroup::Describe() {
  using R = AlbumGroup;
  static const auto r = utils::Record::Make<R>(
      "AlbumGroup", UTILS_FIELD(R, Id), UTILS_FIELD(R, Name),
      UTILS_FIELD(R, Describe_), UTILS_FIELD(R, Covers),
      UTILS_FIELD(R, Serial), UTILS_FIELD(R, Remark),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

// The default order is read from the policy, so changing it there changes it here as well.
const utils::Record& AlbumGroupFind::Describe() {
  using F = AlbumGroupFind;
  static const auto r = utils::Record::Make<F>(
      "AlbumGroupFind", API_LIST_HEAD(F, AlbumGroupClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Name), UTILS_FIELD(F, Describe_),
      UTILS_FIELD(F, Remark), UTILS_FIELD(F, CreateTime),
      UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

// Needs neither the context nor the database, as the cards come through the user cache. It reports
// success even when an owner is unknown, whose row gets the empty card.
utils::Error AlbumGroupCards(server::Context&, const db::DB&, std::vector<model::AlbumGroup>& rows) {
  api::AuthorCards(rows);
  return {};
}

}  // namespace

const api::Policy<model::AlbumGroup>& AlbumGroupClass::Policy() {
  static const api::Policy<model::AlbumGroup> p{
      .route = "album-group",
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::AlbumGroup, model::AlbumGroup>(),
      .order = "serial desc, id desc",
      .complete = AlbumGroupCards,
      .complete_shared = true,
      // rows lists every creator's groups: no creator filter
      .find_in = {"uid"},
  };
  return p;
}

api::Routes AlbumGroupClass::GenRoute() const {
  using M = model::AlbumGroup;
  using F = params::AlbumGroupFind;
  return api::Standard<M, params::AlbumGroup, F>(Policy(), "相册分组 API");
}

}  // namespace control
