/*
 * Declares the album resource as data: two records describe the accepted parameters, and a policy
 * names the filters, write columns, order and completion step. GenRoute hands these to the
 * standard routes, which supply the handlers. The completion step then fills in the author cards
 * and groups of the rows read.
 */
#include "api/control/album.h"

#include "api/authors.h"

namespace control {
namespace params {

const utils::Record& Album::Describe() {
  using R = Album;
  static const auto r = utils::Record::Make<R>(
      "Album", UTILS_FIELD(R, Id), UTILS_FIELD(R, Title).Validate("max=128"),
      UTILS_FIELD(R, Content), UTILS_FIELD(R, Image).Validate("max=256"),
      UTILS_FIELD(R, Tags), UTILS_FIELD(R, Group),
      UTILS_FIELD(R, Serial).Validate("numeric"), UTILS_FIELD(R, Remark).Validate("max=256"),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

// Takes its default order from the policy, so the two cannot drift apart. Policy() builds its
// static on first use, so it is ready whichever is called first.
const utils::Record& AlbumFind::Describe() {
  using F = AlbumFind;
  static const auto r = utils::Record::Make<F>(
      "AlbumFind", API_LIST_HEAD(F, AlbumClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Title), UTILS_FIELD(F, Content), UTILS_FIELD(F, Image),
      UTILS_FIELD(F, Tags), UTILS_FIELD(F, Group), UTILS_FIELD(F, Remark),
      UTILS_FIELD(F, CreateTime), UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

// Author cards from the cached user list, the groups of the whole page in one go.
utils::Error AlbumCompletion(server::Context&, const db::DB& d, std::vector<model::Album>& rows) {
  api::AuthorCards(rows);
  std::vector<int64_t> ids;
  for (const auto& a : rows) ids.push_back(a.Id);
  std::map<int64_t, std::vector<model::AlbumGroup>> groups;
  // On failure the error goes back with the cards already set but the groups untouched.
  if (auto e = model::AlbumJoinGroup::GetGroupByAlbumIds(d, ids, groups); !e.ok()) return e;
  for (auto& a : rows) {
    // The list is moved out, so album ids must be unique within `rows`: a second row with the same
    // id would get an emptied list.
    if (auto it = groups.find(a.Id); it != groups.end()) a.Group = std::move(it->second);
    else a.Group.clear();
  }
  return {};
}

}  // namespace

const api::Policy<model::Album>& AlbumClass::Policy() {
  static const api::Policy<model::Album> p{
      .route = "album",
      .in = {"uid"},
      .like = {"title", "content", "remark", "image"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<params::Album, model::Album>(),
      .order = "serial desc, id desc",
      .complete = AlbumCompletion,
      .complete_shared = true,
  };
  return p;
}

api::Routes AlbumClass::GenRoute() const {
  return api::Standard<model::Album, params::Album, params::AlbumFind>(Policy(), "相册 API");
}

}  // namespace control
