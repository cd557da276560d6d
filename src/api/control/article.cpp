#include "api/control/article.h"

#include "api/authors.h"
#include "api/control/flat.h"
#include "cache/held.h"
#include "cache/users.h"
#include "model/logs.h"
#include "model/visits.h"
#include "utils/background.h"
#include "utils/hash.h"

namespace control {

namespace params {

const utils::Record& TakeArticle::Describe() {
  static const auto r = utils::Record::Make<TakeArticle>(
      "TakeArticle", UTILS_FIELD(TakeArticle, Id), UTILS_FIELD(TakeArticle, Password),
      API_LIST_TAIL(TakeArticle));
  return r;
}

const utils::Record& ArticleFind::Describe() {
  static const auto r = utils::Record::Make<ArticleFind>(
      "ArticleFind", API_LIST_HEAD(ArticleFind, ArticleClass::Policy().order),
      UTILS_FIELD(ArticleFind, Title), UTILS_FIELD(ArticleFind, Abstract),
      UTILS_FIELD(ArticleFind, Content), UTILS_FIELD(ArticleFind, Editor),
      UTILS_FIELD(ArticleFind, Top), UTILS_FIELD(ArticleFind, Audit),
      UTILS_FIELD(ArticleFind, CreateTime), UTILS_FIELD(ArticleFind, UpdateTime),
      UTILS_FIELD(ArticleFind, Fields),
      API_LIST_TAIL(ArticleFind));
  return r;
}

const utils::Record& ArticleCommentAuth::Describe() {
  static const auto r = utils::Record::Make<ArticleCommentAuth>(
      "ArticleCommentAuth", UTILS_FIELD(ArticleCommentAuth, Allow).Default("yes"),
      UTILS_FIELD(ArticleCommentAuth, Show).Default("yes"));
  return r;
}

const utils::Record& ArticleConfig::Describe() {
  static const auto r = utils::Record::Make<ArticleConfig>(
      "ArticleConfig", UTILS_FIELD(ArticleConfig, Comment),
      UTILS_FIELD(ArticleConfig, Editor).Default("markdown").Validate("enum=editor"),
      UTILS_FIELD(ArticleConfig, Password));
  return r;
}

const utils::Record& Article::Describe() {
  static const auto r = utils::Record::Make<Article>(
      "Article", UTILS_FIELD(Article, Id).Validate("numeric"),
      UTILS_FIELD(Article, Title).Validate("max=128"),
      UTILS_FIELD(Article, Abstract).Validate("max=512"), UTILS_FIELD(Article, Content),
      UTILS_FIELD(Article, Covers), UTILS_FIELD(Article, Tags),
      UTILS_FIELD(Article, Groups), UTILS_FIELD(Article, Top).Validate("enum=top"),
      UTILS_FIELD(Article, Status).Validate("enum=article-status"),
      UTILS_FIELD(Article, Serial).Validate("numeric"),
      UTILS_FIELD(Article, Remark).Validate("max=256"),
      UTILS_FIELD(Article, Visible).Default("everyone").Validate("enum=article-visible"),
      UTILS_FIELD(Article, Config),
      UTILS_FIELD(Article, CreateTime).Validate("timestamp"), UTILS_FIELD(Article, Json),
      UTILS_FIELD(Article, Text));
  return r;
}

const utils::Record& ArticleVisible::Describe() {
  static const auto r = utils::Record::Make<ArticleVisible>(
      "ArticleVisible", UTILS_FIELD(ArticleVisible, Visible).Validate("enum=article-visible"));
  return r;
}

}  // namespace params

namespace {

using model::Article;
using utils::Value;

// Who asked, taken from the request before the reply for the work that follows it.
model::logs::ExpRequest Reader(const server::Context& ctx, int64_t id) {
  return {api::User(ctx).Id, ctx.ip, std::string(ctx.Header("User-Agent")), "article", id};
}

// create: the covers come whole, `visible` (checked against its enumeration) and the password of
// `config`; tags and groups are not used and the other settings are the defaults. update:
// `visible`, `config` (an edit that sends the password back empty keeps the stored one: replies
// blank it), `covers` when sent, and the time of the last edit. Either way an article is not
// made password-protected without a password: it would be public while its author thinks not.
api::Refusal BeforeWrite(server::Context&, const db::DB&, api::Change<Article>& c) {
  const auto& rec = c.record.As<params::Article>();
  auto protect_without_password = [&] {
    return c.params.contains("visible") && c.row.Visible == "password" && c.row.Config_.Password.empty();
  };
  static constexpr std::string_view kNeedsPassword = "文章密码保护，需要密码！";
  if (c.verb == api::Verb::kCreate) {
    c.row.Covers = rec.Covers;
    params::ArticleVisible visible{rec.Visible};
    if (auto bad = api::Verify(visible)) return {bad->code, bad->msg};
    c.row.Visible = rec.Visible;
    c.row.Config_.Password = rec.Config.Password;
    if (protect_without_password()) return {400, std::string(kNeedsPassword)};
    return {};
  }
  if (c.params.contains("visible")) {
    c.row.Visible = rec.Visible;
    c.columns.push_back("visible");
  }
  if (c.params.contains("config")) {
    std::string password = rec.Config.Password.empty() ? c.row.Config_.Password : rec.Config.Password;
    c.row.Config_ = {{rec.Config.Comment.Allow, rec.Config.Comment.Show}, rec.Config.Editor, password};
    c.columns.push_back("config");
  }
  if (protect_without_password()) return {400, std::string(kNeedsPassword)};
  if (c.params.contains("covers")) {
    c.row.Covers = rec.Covers;
    c.columns.push_back("covers");
  }
  c.row.LastUpdate = db::NowSeconds();
  c.columns.push_back("last_update");
  return {};
}

// Once an update is written the tag and group links follow the request, in the background (an
// absent or empty list leaves them as they are).
void LinkAfterUpdate(server::Context& ctx, const api::Change<Article>& c) {
  const auto& rec = c.record.As<params::Article>();
  if (rec.Tags.empty() && rec.Groups.empty()) return;
  Article row;
  row.Id = c.row.Id;
  utils::Background.Go([tags = rec.Tags, groups = rec.Groups, uid = api::User(ctx).Id, manage = api::Manage(ctx), row] {
    auto d = db::MainDB.Client();
    model::LogIfFailed("article tags not linked", model::ArticleJoinTags::ReplaceJoinByTagsIds(d, tags, uid, manage, row));
    model::LogIfFailed("article groups not linked",
                       model::ArticleJoinGroup::ReplaceJoinByGroupIds(d, groups, uid, manage, row));
  });
}

// After a delete for good the links of the deleted articles go.
void AfterWrite(server::Context&, const db::DB&, const api::Written& w) {
  if (w.verb != api::Verb::kDelete && w.verb != api::Verb::kClear) return;
  utils::Background.Go([ids = w.ids] {
    auto d = db::MainDB.Client();
    model::LogIfFailed("article tag links not dropped", model::ArticleJoinTags::DelJoinByTagsIds(d, ids));
    model::LogIfFailed("article group links not dropped", model::ArticleJoinGroup::DelJoinByArticleIds(d, ids));
  });
}

// The lists, and take: one article with everything a reader sees. The password stays until
// take's visibility check, and so in the cached copy, against which a cached take is checked;
// every failed take answers 400.
api::Policy<Article> MakePolicy() {
  return {
      .route = "article",
      .in = {"uid", "status"},
      .like = {"title", "abstract", "remark", "content"},
      .equal = {"top"},
      .between = {"create_time", "update_time", "last_update"},
      // create and update write `config`, `covers` and `visible` themselves (the password needs
      // care, covers come whole); `top` and `status` are managers'; a request may date its article
      .fields = api::WriteColumns<params::Article, Article>(
          {.except = {"covers", "top", "status", "visible", "config"}, .extra = {"create_time"}}),
      .order = "serial desc, id desc",
      .complete = [](server::Context& ctx, const db::DB& d,
                     std::vector<Article>& rows) { return ArticleClass::CompleteListed(d, api::User(ctx).Id, rows); },
      .complete_take =
          [](server::Context& ctx, const db::DB& d, std::vector<Article>& rows) -> utils::Error {
        return ArticleClass::CompleteListed(d, api::User(ctx).Id, rows, true);
      },
      .scopes = [](server::Context& ctx, db::Scopes& scopes) { ArticleClass::VisibleTo(api::User(ctx).Id, scopes); },
      .prepare =
          [](db::Query<Article>& q) {
            q.Preload(&Article::Groups);
            q.Preload(&Article::Tags);
          },
      // take refuses instead what the lists leave out (`visible`)
      .take_unscoped = true,
      .omit = {"content"},
      .manage_fields = {"top", "status"},
      // the text of protected articles is not searched for their readers
      .manage_filters = {"content"},
      .visible = [](server::Context& ctx, Article& a) -> api::Refusal {
        std::string password = std::move(a.Config_.Password);
        a.Config_.Password.clear();
        // only a protected article reads the password given
        params::TakeArticle in;
        if (a.Visible == "password") {
          server::CoreRequest req(ctx);
          std::ignore = core::Params.Smart(req, &in);  // take bound the same keys already; a bad password reads as none
        }
        auto refusal = ArticleClass::checkVisible(api::User(ctx).Id, in.Password, a.Visible, password, a.Uid);
        if (refusal.code == 0) return {};
        return {refusal.code, refusal.msg, utils::Json.Encode(Value(utils::Map{{"visible", a.Visible}}))};
      },
      .take_failure = 400,
      // counted after the reply, which shows the visits from before; the count is written by
      // the visits timer, never by the read
      .viewed =
          [](server::Context& ctx, const Article& a) {
            model::Visits.Articles.Add(a.Id);
            if (api::User(ctx).Id == 0) return;  // an anonymous reader earns nothing
            auto reader = Reader(ctx, a.Id);
            utils::Background.Go([reader = std::move(reader)] {
              model::LogIfFailed("visit award not stored",
                                 model::logs::ExpAward.Write(db::MainDB.Client(), reader, Value("visit"), Value()).second);
            });
          },
      .verify_create = false,
      .before_write = BeforeWrite,
      .after_update = LinkAfterUpdate,
      .after_write = AfterWrite,
  };
}

}  // namespace

void ArticleClass::VisibleTo(int64_t viewer, db::Scopes& scopes) {
  scopes.push_back([viewer](db::Statement& st) {
    st.Where(std::string("(") + st.Column("visible") + " <> ? OR " + st.Column("uid") + " = ?)", {Value("myself"), Value(viewer)});
  });
}

const utils::Value* ArticleClass::NamedArticles(const server::Context& ctx) {
  // the binder keeps the last of the keys one camel form names: the check must read that one,
  // or a request could have an open article checked and another one's comments listed
  const utils::Value* named = nullptr;
  for (const auto& kv : ctx.params)
    if (utils::Cases.Camel(utils::Value(kv.key())) == "articleId") named = &kv.value();
  return named;
}

utils::Error ArticleClass::ArticlesRefusal(server::Context& ctx, const db::DB& d, Refusal& out, std::string& visible) {
  out = {};
  visible.clear();
  const auto* named = NamedArticles(ctx);
  if (!named) return {};
  std::vector<Value> ids;
  for (const auto& id : utils::Unity.Ids(*named)) ids.push_back(id);
  if (ids.empty()) return {};
  std::vector<model::Article> rows;
  if (auto e = db::Query<model::Article>(d).Unscoped().In("id", ids).Order("id").Find(rows); !e.ok()) return e;
  std::string given;
  if (const auto* pw = ctx.params.if_contains("password")) given = utils::cast::String(*pw);
  for (const auto& a : rows) {
    out = checkVisible(api::User(ctx).Id, given, a.Visible, a.Config_.Password, a.Uid);
    if (out.code != 0) {
      visible = a.Visible;
      return {};
    }
  }
  return {};
}

// A listed article as the viewer sees it: computed result, author card, no password.
utils::Error ArticleClass::CompleteListed(const db::DB& d, int64_t viewer, std::vector<model::Article>& rows,
                                          bool keep_password) {
  api::AuthorCards(rows);
  std::vector<model::ArticleResult> results;
  // the site's comment defaults, held in memory: every listed page reads them
  static cache::HeldSetting<model::ConfigArticleJson> held_site("ARTICLE");
  std::shared_ptr<const cache::HeldSetting<model::ConfigArticleJson>::Value> site;
  const model::ConfigArticleJson* payload = held_site.Get(site).ok() ? &site->payload : nullptr;
  if (auto e = model::Article::GenResults(d, viewer, rows, results, payload); !e.ok()) return e;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& a = rows[i];
    if (!keep_password) a.Config_.Password.clear();
    a.Result = results[i];
  }
  return {};
}

const api::Policy<model::Article>& ArticleClass::Policy() {
  static const api::Policy<model::Article> p = MakePolicy();
  return p;
}

api::Routes ArticleClass::GenRoute() const {
  using P = params::ArticleFind;
  auto r = api::Standard<model::Article, params::Article, P>(Policy(), "文章 API");
  api::DropEntry(r, "PUT", "sort");
  api::AddEntry(r, {.verb = "GET", .key = "flat", .name = "扁平结构", .access = api::kCommon,
                    .handler = api::On(this, &ArticleClass::flat)});
  api::AddEntry(r, {.verb = "GET", .key = "favorite", .name = "获取收藏列表", .access = api::kLogin,
                    .handler = api::On(this, &ArticleClass::GetFavorite)});
  api::AddEntry(r, {.verb = "POST", .key = "like", .name = "点赞/点踩/取消", .access = api::kLogin,
                    .handler = api::On(this, &ArticleClass::like)});
  api::AddEntry(r, {.verb = "POST", .key = "favorite", .name = "收藏/取消收藏", .access = api::kLogin,
                    .handler = api::On(this, &ArticleClass::SetFavorite)});
  return r;
}

ArticleClass::Refusal ArticleClass::checkVisible(int64_t viewer, const std::string& given, const std::string& visible,
                                                 const std::string& password, int64_t author) {
  if (visible == "login" && viewer == 0) return {412, "登录可见！"};
  // managers are not exempt: a private article is its author's alone
  if (visible == "myself" && (viewer == 0 || viewer != author)) return {412, "私密文章，仅自己可见！"};
  if (visible == "password") {
    if (given.empty()) return {412, "文章密码保护，需要密码！"};
    // an empty stored password matches nothing
    if (password.empty() || !utils::Hash.Equal(given, password)) return {400, "密码错误！"};
  }
  return {};
}

void ArticleClass::flat(server::Context& ctx, const db::DB& d) const {
  server::CoreRequest req(ctx);
  params::Flat in;
  if (auto b = core::Params.Smart(req, &in); !b.Error.ok()) return api::Send(ctx, {400, b.Error.message()});
  if (!api::Manage(ctx)) {
    if (in.OnlyTrashed) return api::Send(ctx, {403, "无权限！"});
    in.WithTrashed = false;
  }
  // the author sees his own private articles: one viewer's list is nobody else's
  auto slot = api::resource::Slot(ctx, api::resource::KeysOf(params::Flat::Describe()), true);
  api::resource::Cached list;
  bool hit = false;
  auto failed = api::resource::CachedRead(slot, "article", list, hit, [&](api::resource::Cached& out) -> std::optional<api::Answer> {
    db::Query<model::Article> q(d);
    if (in.OnlyTrashed) q.OnlyTrashed();
    else if (in.WithTrashed) q.Unscoped();
    db::Scopes scopes;
    VisibleTo(api::User(ctx).Id, scopes);
    db::ApplyScopes(q, scopes);
    q.Apply([](const db::DB& d, const db::Schema&, db::detail::Spec& spec) {
      spec.select = d.dialect().Quote("id") + ", " + d.dialect().Quote("title");
    });
    api::ApplyOrder(q, Value(in.Order), "id asc");
    db::Rows raw;
    std::vector<model::FlatArticle> items;
    if (auto e = q.Raw(raw); !e.ok()) return api::resource::ReadFailure(e);
    if (auto e = db::ScanRows(raw, items); !e.ok()) return api::resource::ReadFailure(e);
    out.n = out.count = static_cast<int64_t>(items.size());
    out.rows = utils::ApiJson.Encode(items);
    return std::nullopt;
  });
  if (failed) return api::Send(ctx, *failed);
  if (list.n == 0) return api::Send(ctx, {204, "无数据！" + api::resource::Suffix(hit), "[]"});
  api::Send(ctx, {200, "数据请求成功！" + api::resource::Suffix(hit), std::move(list.rows)});
}

}  // namespace control
