/*
 * Describes how article tag requests are bound and hands the work on them to shared code. One
 * Policy states the route, filters, written columns and order of the table; GenRoute builds the
 * standard routes from it and adds a handler of its own for the articles joined to a tag. The list
 * query takes its order from the same Policy, so the two cannot drift apart.
 */
#include "api/control/article_tags.h"

#include "api/control/article_joins.h"

namespace control {

const utils::Record& Tags::Describe() {
  static const auto r = utils::Record::Make<Tags>(
      "Tags", UTILS_FIELD(Tags, Id), UTILS_FIELD(Tags, Name),
      UTILS_FIELD(Tags, Describe_), UTILS_FIELD(Tags, Avatar),
      UTILS_FIELD(Tags, BindType).Validate("enum=tags-bind-type"),
      UTILS_FIELD(Tags, Serial), UTILS_FIELD(Tags, Remark),
      UTILS_FIELD(Tags, Json), UTILS_FIELD(Tags, Text));
  return r;
}

const utils::Record& TagsFind::Describe() {
  // The first call may build the Policy as well, so the Policy must not come back here while it is
  // being built.
  static const auto r = utils::Record::Make<TagsFind>(
      "TagsFind", API_LIST_HEAD(TagsFind, ArticleTagsClass::Policy().order),
      UTILS_FIELD(TagsFind, Uid), UTILS_FIELD(TagsFind, Name),
      UTILS_FIELD(TagsFind, Describe_), UTILS_FIELD(TagsFind, BindType),
      UTILS_FIELD(TagsFind, Remark), UTILS_FIELD(TagsFind, CreateTime),
      UTILS_FIELD(TagsFind, UpdateTime),
      API_LIST_TAIL(TagsFind));
  return r;
}

const utils::Record& ArticleTagsJoins::Describe() {
  static const auto r = utils::Record::Make<ArticleTagsJoins>(
      "ArticleTagsJoins", API_LIST_HEAD(ArticleTagsJoins, joins::kOrder),
      UTILS_FIELD(ArticleTagsJoins, TagId).Validate("required,numeric"),
      UTILS_FIELD(ArticleTagsJoins, Uid), UTILS_FIELD(ArticleTagsJoins, Title),
      UTILS_FIELD(ArticleTagsJoins, Abstract), UTILS_FIELD(ArticleTagsJoins, Content),
      UTILS_FIELD(ArticleTagsJoins, Remark),
      UTILS_FIELD(ArticleTagsJoins, CreateTime),
      UTILS_FIELD(ArticleTagsJoins, UpdateTime),
      API_LIST_TAIL(ArticleTagsJoins));
  return r;
}

// Higher serials come first and equal ones fall back to the newer id: rows with serial and id (5,
// 1), (0, 20), (5, 9) are listed as 9, 1, 20.
const api::Policy<model::ArticleTags>& ArticleTagsClass::Policy() {
  // The table has no bind_type column: the write record still checks bindType against its
  // enumeration, but nothing stores or filters it.
  static const api::Policy<model::ArticleTags> p{
      .route = "article-tags",
      .in = {"uid"},
      .like = {"name", "describe", "remark"},
      .between = {"create_time", "update_time"},
      .fields = api::WriteColumns<Tags, model::ArticleTags>(),
      .order = "serial desc, id desc",
  };
  return p;
}

api::Routes ArticleTagsClass::GenRoute() const {
  auto r = api::Standard<model::ArticleTags, Tags, TagsFind>(Policy(), "文章标签 API");
  api::AddEntry(r, {.verb = "GET", .key = "joins", .name = "关联标签的文章", .access = api::kCommon,
                    .handler = api::On(this, &ArticleTagsClass::joins)});
  return r;
}

void ArticleTagsClass::joins(server::Context& ctx, const db::DB& d) const {
  // Built at the first request and shared by later ones, so it must hold nothing that belongs to
  // one caller.
  static const auto policy = joins::Articles("article-tags");
  joins::Serve<ArticleTagsJoins, model::ArticleJoinTags>(ctx, d, policy, &ArticleTagsJoins::TagId, "tag_id");
}

}  // namespace control
