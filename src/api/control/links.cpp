#include "api/control/links.h"

#include "service/links.h"
#include "utils/background.h"

namespace control {
namespace params {

const utils::Record& Links::Describe() {
  using R = Links;
  static const auto r = utils::Record::Make<R>(
      "Links", UTILS_FIELD(R, Id), UTILS_FIELD(R, Nickname),
      UTILS_FIELD(R, Describe_), UTILS_FIELD(R, Url), UTILS_FIELD(R, Avatar),
      UTILS_FIELD(R, Target), UTILS_FIELD(R, Group), UTILS_FIELD(R, Serial),
      UTILS_FIELD(R, State).Validate("enum=links-state"), UTILS_FIELD(R, Remark),
      UTILS_FIELD(R, Json).Default("Null"), UTILS_FIELD(R, Text).Default("Null"));
  return r;
}

const utils::Record& LinksFind::Describe() {
  using F = LinksFind;
  static const auto r = utils::Record::Make<F>(
      "LinksFind", API_LIST_HEAD(F, LinksClass::Policy().order), UTILS_FIELD(F, Uid),
      UTILS_FIELD(F, Nickname), UTILS_FIELD(F, Describe_),
      UTILS_FIELD(F, Url), UTILS_FIELD(F, Target), UTILS_FIELD(F, State),
      UTILS_FIELD(F, Remark), UTILS_FIELD(F, CreateTime),
      UTILS_FIELD(F, UpdateTime), API_LIST_TAIL(F));
  return r;
}

}  // namespace params

bool LinksClass::WebAddress(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

namespace {

// The groups of a whole page in one go; a failure leaves the links without groups.
utils::Error LinkGroups(server::Context&, const db::DB& d, std::vector<model::Links>& rows) {
  std::vector<int64_t> ids;
  for (const auto& l : rows) ids.push_back(l.Id);
  std::map<int64_t, std::vector<model::LinksGroup>> groups;
  if (auto e = model::LinksJoinGroup::GetGroupByLinksIds(d, ids, groups); !e.ok()) groups.clear();
  for (auto& l : rows) {
    if (auto it = groups.find(l.Id); it != groups.end()) l.Group = std::move(it->second);
    else l.Group.clear();
  }
  return {};
}

// Visitors are shown these addresses: only web addresses, never script or data ones.
api::Refusal LinkAddress(server::Context&, const db::DB&, api::Change<model::Links>& c) {
  bool sent = std::find(c.columns.begin(), c.columns.end(), "url") != c.columns.end();
  if ((c.verb == api::Verb::kCreate || sent) && !LinksClass::WebAddress(c.row.Url))
    return {400, "url 必须以 http:// 或 https:// 开头！", R"({"id":0})"};
  return {};
}

// The written links go to the link check as the table now holds them; the queue is offered
// them without waiting, so no thread is held by a busy check.
void CheckWritten(server::Context&, const db::DB&, const api::Written& w) {
  if (w.verb != api::Verb::kCreate && w.verb != api::Verb::kUpdate) return;
  utils::Background.Go([ids = w.ids] {
    auto d = db::MainDB.Client();
    if (!d) return;
    std::vector<utils::Value> wanted(ids.begin(), ids.end());
    std::vector<model::Links> rows;
    if (auto e = db::Query<model::Links>(d).Unscoped().In("id", wanted).Find(rows); !e.ok()) return;
    for (const auto& l : rows) service::channel::Links().Offer({l.Id, l.Url, l.State, l.Ping});
  });
}

}  // namespace

const api::Policy<model::Links>& LinksClass::Policy() {
  static const api::Policy<model::Links> p{
      .route = "links",
      .in = {"uid", "target", "state"},
      .like = {"nickname", "describe", "url", "remark"},
      .between = {"create_time", "update_time"},
      // the record binds `state` (checked) and `remark`, but neither is written: the state is the
      // link check's
      .fields = api::WriteColumns<params::Links, model::Links>({.except = {"state", "remark"}}),
      .order = "serial desc, id desc",
      .complete = LinkGroups,
      .complete_shared = true,
      .writes = api::Writes::kSignedIn,
      .before_write = LinkAddress,
      .after_write = CheckWritten,
  };
  return p;
}

api::Routes LinksClass::GenRoute() const {
  auto r = api::Standard<model::Links, params::Links, params::LinksFind>(Policy(), "友链 API");
  // reordering is the site's choice, not the link owners'
  api::SetAccess(r, "PUT", "sort", api::kGranted);
  return r;
}

}  // namespace control
