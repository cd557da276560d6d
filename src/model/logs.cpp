#include "model/logs.h"

#include "db/dialect.h"

namespace model::logs {

const utils::Record& Log::Describe() {
  static const auto r = utils::Record::Make<Log>("Log", {
      UTILS_FIELD(Log, Id).Json("id"), UTILS_FIELD(Log, Uid).Json("uid"), UTILS_FIELD(Log, Scene).Json("scene"),
      UTILS_FIELD(Log, Api).Json("api"), UTILS_FIELD(Log, Method).Json("method"), UTILS_FIELD(Log, Code).Json("code"),
      UTILS_FIELD(Log, Title).Json("title"), UTILS_FIELD(Log, Content).Json("content"),
      UTILS_FIELD(Log, BindId).Json("bindId"), UTILS_FIELD(Log, BindType).Json("bindType"),
      UTILS_FIELD(Log, Params).Json("params"), UTILS_FIELD(Log, Ip).Json("ip"), UTILS_FIELD(Log, Agent).Json("agent"),
      UTILS_FIELD(Log, CreateTime).Json("createTime"), UTILS_FIELD(Log, UpdateTime).Json("updateTime"),
      UTILS_FIELD(Log, DeleteTime).Json("deleteTime"), UTILS_FIELD(Log, Result).Json("result"),
      UTILS_FIELD(Log, User).Json("user"),
  });
  return r;
}

Log& Log::SetBind(const utils::Value& bind_id, const utils::Value& bind_type) {
  if (!utils::Is.Empty(bind_id)) BindId = "|" + utils::cast::String(bind_id) + "|";
  BindType = bind_type.is_null() ? "" : utils::cast::String(bind_type);
  return *this;
}

Log& Log::SetUid(const utils::Value& uid) {
  Uid = utils::cast::Int64(uid);
  return *this;
}

const utils::Record& ExpConfig::Describe() {
  static const auto r = utils::Record::Make<ExpConfig>("ExpConfig", {
      UTILS_FIELD(ExpConfig, Scene).Json("scene"), UTILS_FIELD(ExpConfig, Name).Json("name"),
      UTILS_FIELD(ExpConfig, Value).Json("value"), UTILS_FIELD(ExpConfig, Count).Json("count")});
  return r;
}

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
  return {};
}

std::pair<ExpConfig, Error> ExpClass::Write(const ExpRequest& req, const utils::Value& scene,
                                            const utils::Value& content) const {
  if (req.Uid == 0) return {ExpConfig{}, Error("请先登录！")};
  model::Exp award;
  award.Uid = req.Uid;
  award.Ip = req.Ip;
  award.Agent = req.Agent;
  award.BindType = req.BindType;
  award.BindId = req.BindId;
  award.Scene = scene.is_null() ? "" : utils::cast::String(scene);
  award.Content = content.is_null() ? "" : utils::cast::String(content);
  ExpConfig config = GetConfig(award.Scene);
  if (config.Count <= 0) return {config, Error("本日" + config.Name + "奖励经验值次数已经用完了！")};
  award.Value_ = config.Value;
  if (award.Content.empty()) award.Content = config.Name + "奖励";
  auto d = Client();
  if (!d) return {config, {}};
  (void)d.Transaction([&](const db::DB& tx) -> Error {
    if (auto e = db::Create(tx, award)) return e;
    const auto& q = tx.dialect();
    return tx.Exec("UPDATE " + q.Quote(UsersDisplay{}.TableName()) + " SET " + q.Quote("exp") + " = " +
                       q.Quote("exp") + " + ?, " + q.Quote("update_time") + " = ? WHERE " + q.Quote("uid") +
                       " = ? AND " + q.Quote("delete_time") + " = 0",
                   {Value(static_cast<int64_t>(config.Value)), Value(db::NowSeconds()), Value(req.Uid)});
  });
  return {config, {}};
}

int64_t ExpClass::CountSince(int64_t uid, const std::string& scene, int64_t since) const {
  int64_t n = 0;
  if (auto d = Client())
    (void)db::Query<model::Exp>(d)
        .Eq("uid", Value(uid))
        .Eq("scene", Value(scene))
        .Where("`create_time` >= ?", {Value(since)})
        .Count(n);
  return n;
}

}  // namespace model::logs
