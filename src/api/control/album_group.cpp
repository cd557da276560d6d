#include "api/control/album_group.h"

#include "api/author_cards.h"

namespace control {
namespace params {

const utils::Record& AlbumGroup::Describe() {
  using R = AlbumGroup;
  static const auto r = utils::Record::Make<R>(
      "AlbumGroup", UTILS_FIELD(R, Id).Json("id"), UTILS_FIELD(R, Name).Json("name"),
      UTILS_FIELD(R, Describe_).Json("describe"), UTILS_FIELD(R, Covers).Json("covers"),
      UTILS_FIELD(R, Serial).Json("serial"), UTILS_FIELD(R, Remark).Json("remark"),
      UTILS_FIELD(R, Json).Json("json").Default("Null"), UTILS_FIELD(R, Text).Json("text").Default("Null"));
  return r;
}

const utils::Record& AlbumGroupFind::Describe() {
  using F = AlbumGroupFind;
  static const auto r = utils::Record::Make<F>(
      "AlbumGroupFind", API_LIST_HEAD(F, "serial desc, id desc"), UTILS_FIELD(F, Uid).Json("uid"),
      UTILS_FIELD(F, Name).Json("name"), UTILS_FIELD(F, Describe_).Json("describe"),
      UTILS_FIELD(F, Remark).Json("remark"), UTILS_FIELD(F, CreateTime).Json("createTime"),
      UTILS_FIELD(F, UpdateTime).Json("updateTime"), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

namespace {

utils::Error AlbumGroupCards(server::Context&, const db::DB&, std::vector<model::AlbumGroup>& rows) {
  auto cards = api::AuthorsOf(rows);
  for (auto& g : rows)
    if (const auto* card = cards.Of(g.Uid)) g.User = *card;
  return {};
}

}  // namespace

const api::Policy<model::AlbumGroup>& AlbumGroupClass::Policy() {
  static const api::Policy<model::AlbumGroup> p{
      .route = "album-group",
      .in = {"uid"},
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = {"name", "describe", "covers", "serial", "remark", "json", "text"},
      .order = "serial desc, id desc",
      .complete = AlbumGroupCards,
      .complete_shared = true,
  };
  return p;
}

api::Routes AlbumGroupClass::GenRoute() const {
  using M = model::AlbumGroup;
  using F = params::AlbumGroupFind;
  auto r = api::Standard<M, params::AlbumGroup, F>(Policy(), "相册分组 API");
  // rows lists every creator's groups: no creator filter
  auto rows = std::make_shared<api::Policy<M>>(Policy());
  rows->in.clear();
  api::SetHandler(r, "GET", "rows",
                  api::Serve([rows](server::Context& c, const db::DB& d) { return api::Rows<M, F>(c, *rows, d); }));
  return r;
}

}  // namespace control
