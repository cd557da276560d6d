#pragma once
// A controller mounted on the whole /api/ chain over one engine and the cache, with a manager
// (user 1) and two editors (users 2 and 3) who hold the controller's write rules without the
// manager right, and one call that runs a request through the engine.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/route.h"
#include "cache/model_fixture.h"
#include "core/comm.h"
#include "model/auth.h"
#include "utils/hash.h"

namespace apitest {

using cachetest::kNow;
using utils::Value;

class ControllerTest : public cachetest::CacheModelTest {
 protected:
  // Mounts `c` under /api/<name>/, with the signing key in the settings file, and grants the
  // editors the rules of `writes` (method, key).
  void Mount(const api::API& c, const std::string& name,
             const std::vector<std::pair<const char*, const char*>>& writes) {
    std::vector<std::pair<std::string, std::string>> rules;
    for (auto [m, k] : writes) rules.emplace_back(m, name + "/" + k);
    Mount(std::vector<const api::API*>{&c}, rules);
  }
  // Several controllers at once; the editors' rules as (method, "<name>/<key>").
  void Mount(const std::vector<const api::API*>& cs, const std::vector<std::pair<std::string, std::string>>& writes) {
    coretest::WriteFile("config/i18n/zh-cn.json", "{}");
    // in the settings file too: the stored site address is written to it and read back
    core::Env.Update([](core::types::EnvConfig& cfg) {
      cfg.Crypt.Jwt.Key = "QUEN-JWT-TESTKEY-0123456789abcd";
      cfg.Crypt.Jwt.Expired = 3600;
      return true;
    });
    ASSERT_TRUE(api::Route(engine_, cs).ok());
    Settle();
    ASSERT_TRUE(model::FlushTaskGenRoute(model::Client()).ok());
    Settle();
    manager_ = TokenOf(AddUser(1));
    AddUser(2);
    AddUser(3);
    std::string rules = "|";
    for (const auto& [m, path] : writes) rules += std::to_string(model::AuthRules::GenHash(m, "/api/" + path)) + "|";
    model::AuthGroup g;
    g.Name = "editors";
    g.Uids = "|2|3|";
    g.Rules = rules;
    Insert(g);
    c_->Tags({"auth-group"}).Delete();
    Settle();
    alice_ = TokenOf(users_[2]);
    bob_ = TokenOf(users_[3]);
  }

  // The API cache setting, in the settings file as well.
  void ApiCache(bool on) {
    core::Env.Update([on](core::types::EnvConfig& c) {
      c.Cache.Api = on;
      return true;
    });
  }
  model::Users AddUser(int64_t id) {
    model::Users u;
    u.Id = id;
    u.Account = "user" + std::to_string(id);
    u.Password = "$2a$04$hash-of-user-" + std::to_string(id);
    u.Status = "normal";
    u.SignInTime = kNow - 100;
    users_[id] = Insert(u);
    return users_[id];
  }
  std::string TokenOf(const model::Users& u) {
    core::types::JwtData d;
    d.Uid = u.Id;
    d.Hash = utils::Hash.Sum32(u.Password);
    d.Status = u.Status;
    d.SignInTime = u.SignInTime;
    d.Expired = kNow + 3600;
    return core::Comm.JwtCreate(d).Value;
  }

  // One request through the engine; the envelope parsed.
  Value Call(const std::string& method, const std::string& target, const std::string& token = "",
             const std::string& body = "", const std::string& host = "site.test") {
    server::Request r;
    r.method = method;
    r.SetTarget(target);
    r.remote_addr = "203.0.113.9:5000";
    r.remote_ip = "203.0.113.9";
    r.host = host;
    r.headers.Add("Host", host);
    if (!token.empty()) r.headers.Add("Authorization", "Bearer " + token);
    if (!body.empty()) {
      r.headers.Add("Content-Type", "application/json");
      r.body = body;
    }
    server::Context ctx(std::move(r));
    engine_.Serve(ctx);
    Settle();
    Value v;
    EXPECT_TRUE(utils::Json.Parse(ctx.response().body, v).ok()) << ctx.response().body;
    return v;
  }
  static int64_t Code(const Value& v) { return v.is_object() ? utils::cast::Int64(v.at("code")) : -1; }
  static std::string Msg(const Value& v) { return v.is_object() ? utils::cast::String(v.at("msg")) : ""; }

  server::Engine engine_;
  std::map<int64_t, model::Users> users_;
  std::string manager_, alice_, bob_;
};

}  // namespace apitest
