/*
 * Fills operation-log records from write requests and awards experience points within a daily
 * allowance. A log record takes what the caller preset through SetBind and SetUid first and
 * derives the rest from the path, the parameters and the signed-in user. An award looks up its
 * scene, then locks the user, counts the day's awards, stores the new one and raises the total in
 * one transaction. Refusals carry a common mark, by which callers tell them from database errors.
 */
#include "model/logs.h"

#include "core/comm.h"
#include "core/params.h"
#include "db/dialect.h"
#include "model/exp.h"
#include "utils/regex.h"
#include "utils/text.h"
#include <chrono>
#include <tuple>

namespace model::logs {

namespace {

// The id a write request names, bound from its parameters.
struct BoundId {
  int64_t Id = 0;
  static const utils::Record& Describe() {
    static const auto r = utils::Record::Make<BoundId>("Id", UTILS_FIELD(BoundId, Id).Comment("主键"));
    return r;
  }
};

// Reads through to a request that the log fill must not change (a reply may still be using
// it); values the address lookup stores are dropped.
class ReadOnlyRequest : public core::Request {
 public:
  explicit ReadOnlyRequest(const core::Request& r) : r_(r) {}
  std::string Method() const override { return r_.Method(); }
  std::string Path() const override { return r_.Path(); }
  std::string_view Header(std::string_view name) const override { return r_.Header(name); }
  std::string_view Cookie(std::string_view name) const override { return r_.Cookie(name); }
  std::string Query(std::string_view name) const override { return r_.Query(name); }
  std::string_view PeerAddress() const override { return r_.PeerAddress(); }
  utils::Value Get(std::string_view key) const override { return r_.Get(key); }
  void Set(std::string_view, utils::Value) override {}
  void Reply(int, std::string_view, std::string) override {}

 private:
  // A reference, not a copy: the wrapped request has to outlive this view.
  const core::Request& r_;
};

// The first group of `pattern` in `text`; "" without a match.
std::string FirstGroup(std::string_view pattern, const std::string& text) {
  // A pattern that does not compile is treated like one that does not match.
  auto re = utils::regex::Compile(pattern);
  std::string group;
  if (!re || !RE2::PartialMatch(text, *re, &group)) return {};
  return group;
}

// The bar form of a bound id, "|%v|".
std::string BarId(const utils::Value& id) { return "|" + utils::FormatV(id) + "|"; }

}  // namespace

const utils::Record& Log::Describe() {
  static const auto r = utils::Record::Make<Log>("Log",
      UTILS_FIELD(Log, Id), UTILS_FIELD(Log, Uid), UTILS_FIELD(Log, Scene),
      UTILS_FIELD(Log, Api), UTILS_FIELD(Log, Method), UTILS_FIELD(Log, Code),
      UTILS_FIELD(Log, Title), UTILS_FIELD(Log, Content),
      UTILS_FIELD(Log, BindId), UTILS_FIELD(Log, BindType),
      UTILS_FIELD(Log, Params), UTILS_FIELD(Log, Ip), UTILS_FIELD(Log, Agent),
      UTILS_FIELD(Log, CreateTime), UTILS_FIELD(Log, UpdateTime),
      UTILS_FIELD(Log, DeleteTime), UTILS_FIELD(Log, Result),
      UTILS_FIELD(Log, User));
  return r;
}

// Id 12 becomes "|12|". An empty id leaves BindId as it was, whereas BindType is overwritten each
// time, with "" for null.
Log& Log::SetBind(const utils::Value& bind_id, const utils::Value& bind_type) {
  if (!utils::Is.Empty(bind_id)) BindId = BarId(bind_id);
  BindType = bind_type.is_null() ? "" : utils::cast::String(bind_type);
  return *this;
}

Log& Log::SetUid(const utils::Value& uid) {
  Uid = utils::cast::Int64(uid);
  return *this;
}

Users Log::GetSignInInfo(const core::Request& ctx) const {
  Users user;
  auto v = ctx.Get("user");
  if (v.is_null()) return user;
  // A stored value that is no user record counts as nobody signed in.
  if (!utils::Json.Unmarshal(v, user).ok()) return Users{};
  return user;
}

void Log::Write(const core::Request& ctx, const utils::Value& scene, const std::string& title,
                const std::string& content, int64_t code) {
  Method = utils::ToUpper(ctx.Method());
  Api = ctx.Path();
  // Stops after Method and Api are set, which the header promises for a GET.
  if (Method == "GET") return;

  // The address lookup may store values in the request it is given; the view discards them.
  ReadOnlyRequest view(ctx);
  Ip = core::Comm.ClientIP(view);
  Agent = ctx.Header("User-Agent");
  // The sign-in and sign-up parameters carry passwords.
  if (Api != "/api/comm/sign-in" && Api != "/api/comm/sign-up") {
    auto params = ctx.Get("params");
    if (!params.is_null()) Params = utils::Value(utils::Json.Encode(params));
  }
  // For /api/comment/create this gives "comment", and the scene below becomes "create". A type set
  // earlier is kept.
  if (BindType.empty()) BindType = FirstGroup(R"(^/api/(\w+)/.*$)", Api);
  if (utils::Is.Empty(scene)) {
    // The last segment must consist of word characters only, so a path ending in sign-in does not
    // match and Scene keeps its previous value.
    if (auto last = FirstGroup(R"(^/api/.*?/(\w+)$)", Api); !last.empty()) Scene = last;
  } else {
    Scene = utils::cast::String(scene);
  }
  if (BindId.empty()) {
    // Reached only when SetBind gave no id. Zero counts as no id, so "|0|" is never written here.
    BoundId bound;
    std::ignore = core::Params.Smart(ctx, &bound);  // a request without an id leaves it empty
    if (bound.Id != 0) BindId = BarId(utils::Value(bound.Id));
  }
  Code = code;
  Title = title;
  Content = content;
  if (Uid == 0) Uid = GetSignInInfo(ctx).Id;
}

const utils::Record& ExpConfig::Describe() {
  static const auto r = utils::Record::Make<ExpConfig>("ExpConfig",
      UTILS_FIELD(ExpConfig, Scene), UTILS_FIELD(ExpConfig, Name),
      UTILS_FIELD(ExpConfig, Value), UTILS_FIELD(ExpConfig, Count));
  return r;
}

// Each row is scene, display name, points per award and awards per day: "like" gives 1 point up to
// 10 times, "check-in" 30 points once.
const std::vector<ExpConfig>& ExpClass::Scenes() const {
  static const std::vector<ExpConfig> scenes = {
      {"like", "点赞", 1, 10},   {"collect", "收藏", 1, 10}, {"visit", "访问", 1, 10},
      {"share", "分享", 1, 10},  {"comment", "评论", 1, 10}, {"sign-in", "登录", 5, 1},
      {"check-in", "签到", 30, 1},
  };
  return scenes;
}

ExpConfig ExpClass::GetConfig(const std::string& scene) const {
  for (const auto& s : Scenes())
    if (s.Scene == scene) return s;
  // An unknown scene gets a config with Count 0, which Write turns into a refusal.
  return {};
}

namespace {

// The cause every refusal of an award carries, so callers can tell it from a database failure.
const Error& RefusalMark() {
  static const Error mark("exp: award refused");
  return mark;
}
Error Refusal(const std::string& text) { return Error::Wrap(text, RefusalMark()); }

}  // namespace

// Compares by the mark's message, which Refusal wraps into the error, so the wording shown to the
// user can change freely.
bool ExpClass::Refused(const Error& e) { return !e.ok() && e.Is(RefusalMark().message()); }

// Sets id to the value it already has: the write is there for the lock. It must run inside a
// transaction, or the lock ends with the statement.
Error ExpClass::Lock(const db::DB& tx, int64_t uid) const {
  // Writing the row itself, not reading it FOR UPDATE, locks on all three engines alike.
  return db::Query<Users>(tx).Unscoped().Eq("id", Value(uid)).Update("id", Value(uid));
}

// Returns the scene's config together with the error, also when the allowance is spent; only a
// request without a user gets an empty config.
std::pair<ExpConfig, Error> ExpClass::Write(const db::DB& d, const ExpRequest& req, const utils::Value& scene,
                                            const utils::Value& content) const {
  if (req.Uid == 0) return {ExpConfig{}, Refusal("请先登录！")};
  model::Exp award;
  award.Uid = req.Uid;
  award.Ip = req.Ip;
  award.Agent = req.Agent;
  award.BindType = req.BindType;
  award.BindId = req.BindId;
  award.Scene = scene.is_null() ? "" : utils::cast::String(scene);
  award.Content = content.is_null() ? "" : utils::cast::String(content);
  ExpConfig config = GetConfig(award.Scene);
  auto spent = [&] {
    return Refusal(award.Scene == "check-in" ? "今天已经签到过了！" : "本日" + config.Name + "奖励经验值次数已经用完了！");
  };
  // Covers unknown scenes before a transaction is opened.
  if (config.Count <= 0) return {config, spent()};
  award.Value_ = config.Value;
  if (award.Content.empty()) award.Content = config.Name + "奖励";
  // The order matters: lock, then day, then count. Were the count taken before the lock, two
  // concurrent requests could both see 9 of 10 awards and both store one.
  auto err = d.Transaction([&](const db::DB& tx) -> Error {
    if (auto e = Lock(tx, req.Uid); !e.ok()) return e;
    // the day on the clock of the stored award times, read once the lock is held
    auto today = utils::Get.TodayTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(db::NowSeconds())));
    int64_t given = 0;
    if (auto e = CountSince(tx, req.Uid, award.Scene, today.start, given); !e.ok()) return e;
    // With a Count of 10, a user with 9 awards today gets the tenth; with 10 the request is
    // refused.
    if (given >= config.Count) return spent();
    if (auto e = db::Create(tx, award); !e.ok()) return e;
    const auto& q = tx.dialect();
    // The addition is done by the database, so no total read earlier can overwrite a newer one. It
    // shares the transaction with the insert, so a failure here must undo the stored award too.
    // The values bind in order: points, update time, user id.
    return tx.Exec("UPDATE " + q.Quote(UsersDisplay{}.TableName()) + " SET " + q.Quote("exp") + " = " +
                       q.Quote("exp") + " + ?, " + q.Quote("update_time") + " = ? WHERE " + q.Quote("uid") +
                       " = ? AND " + q.Quote("delete_time") + " = 0",
                   {Value(static_cast<int64_t>(config.Value)), Value(db::NowSeconds()), Value(req.Uid)});
  });
  return {config, err};
}

// The lower bound is inclusive: an award stored exactly at the start of the day counts towards
// that day. n is zeroed first, so a failed count does not leave an old number.
Error ExpClass::CountSince(const db::DB& tx, int64_t uid, const std::string& scene, int64_t since, int64_t& n) const {
  n = 0;
  return db::Query<model::Exp>(tx)
      .Eq("uid", Value(uid))
      .Eq("scene", Value(scene))
      .Where("`create_time` >= ?", {Value(since)})
      .Count(n);
}

}  // namespace model::logs
