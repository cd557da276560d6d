// Filling the operation-log record from a request.
#include <gtest/gtest.h>

#include "core/request.h"
#include "model/logs.h"
#include "utils/record.h"

namespace modeltest {
namespace {

using utils::Value;

// Fills operation-log records from hand-built requests and compares the record's fields with
// expected values. JSON literals pass through ParseJson and are stored in the request under
// "params" and "user", where the record picks them up. Order counts: the request is completed
// first, then SetBind and SetUid run if a case asks for them, and Write comes last, so a case can
// show that Write keeps earlier values. The remaining tests cover the client address, the two
// setters and the signed-in user separately.
utils::Value ParseJson(const char* text) {
  Value v;
  if (text != nullptr) {
    EXPECT_TRUE(utils::Json.Parse(text, v).ok()) << text;
  }
  return v;
}

// Rows are positional initialisers, so a new field must go into every row at the same place.
struct LogCase {
  const char* name;
  const char* method;
  const char* path;
  const char* params;  // JSON text of the merged parameters; nullptr: none stored
  const char* user;    // JSON text of the signed-in user; nullptr: nobody
  // A null scene leaves the choice to Write: "/api/article/remove" is then expected to give
  // "remove".
  Value scene;
  // A bind or uid set by the handler before Write.
  Value preset_bind_id, preset_bind_type, preset_uid;
  // Expected record.
  const char* want_method;
  const char* want_scene;
  // A bound id is stored between bars, so 7 becomes "|7|"; an empty string means nothing was
  // bound.
  const char* want_bind_id;
  const char* want_bind_type;
  const char* want_params;  // "" when Params stays empty
  const char* want_ip;
  const char* want_agent;
  int64_t want_uid;
  // Also decides whether title and content are expected: 0 means both stay empty.
  int64_t want_code;
};

TEST(LogWrite, FillsFromRequest) {
  // In the row with preset values, path, params and user alone would give "article", "|7|" and 12.
  // The presets 40, "tags" and "5" win, so "|40|", "tags" and 5 are expected.
  const LogCase cases[] = {
      {"get fills method and api only", "get", "/api/article/rows", R"({"id":7})", R"({"id":3})", Value("rows"),
       {}, {}, {}, "GET", "", "", "", "", "", "", 0, 0},
      {"sign-in keeps its password out", "POST", "/api/comm/sign-in", R"({"account":"a","password":"secret"})",
       nullptr, {}, {}, {}, {}, "POST", "", "", "comm", "", "198.51.100.4", "agent/1", 0, 200},
      {"sign-up keeps its password out", "POST", "/api/comm/sign-up", R"({"password":"secret"})", nullptr,
       Value("sign-up"), {}, {}, {}, "POST", "sign-up", "", "comm", "", "198.51.100.4", "agent/1", 0, 200},
      {"route, last word and bound id from the path", "DELETE", "/api/article/remove", R"({"id":7})",
       R"({"id":12,"nickname":"n"})", {}, {}, {}, {}, "DELETE", "remove", "|7|", "article", R"({"id":7})",
       "198.51.100.4", "agent/1", 12, 200},
      {"lower-case method, id as text", "put", "/api/users/update", R"({"id":"9","nickname":"x"})", nullptr,
       Value("edit"), {}, {}, {}, "PUT", "edit", "|9|", "users", R"({"id":"9","nickname":"x"})", "198.51.100.4",
       "agent/1", 0, 200},
      {"handler's bind and uid are kept", "POST", "/api/article/create", R"({"id":7})", R"({"id":12})",
       Value("create"), Value(int64_t{40}), Value("tags"), Value("5"), "POST", "create", "|40|", "tags",
       R"({"id":7})", "198.51.100.4", "agent/1", 5, 200},
      {"no id, no params, no route", "POST", "/upload", nullptr, nullptr, {}, {}, {}, {}, "POST", "", "", "", "",
       "198.51.100.4", "agent/1", 0, 200},
      {"id 0 binds nothing", "PATCH", "/api/links/sort", R"({"id":0})", nullptr, {}, {}, {}, {}, "PATCH", "sort",
       "", "links", R"({"id":0})", "198.51.100.4", "agent/1", 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::MapRequest req;
    req.method = c.method;
    req.path = c.path;
    req.peer = "198.51.100.4:50123";
    req.headers["user-agent"] = "agent/1";
    if (c.params != nullptr) req.Set("params", ParseJson(c.params));
    if (c.user != nullptr) req.Set("user", ParseJson(c.user));

    model::logs::Log log;
    // Skipped when both presets are null, so that Write has to derive the binding from path and
    // params.
    if (!c.preset_bind_id.is_null() || !c.preset_bind_type.is_null())
      log.SetBind(c.preset_bind_id, c.preset_bind_type);
    if (!c.preset_uid.is_null()) log.SetUid(c.preset_uid);
    // Every row passes 200, yet the GET row expects code 0, as it keeps only method and path.
    log.Write(req, c.scene, "标题", "内容", 200);

    EXPECT_EQ(log.Method, c.want_method);
    EXPECT_EQ(log.Api, c.path);
    EXPECT_EQ(log.Scene, c.want_scene);
    EXPECT_EQ(log.BindId, c.want_bind_id);
    EXPECT_EQ(log.BindType, c.want_bind_type);
    // Empty here means a null value, not empty text. The sign-in and sign-up rows rely on this:
    // their request holds a password, and Params must stay null.
    if (*c.want_params == '\0') EXPECT_TRUE(log.Params.is_null()) << utils::Json.Encode(log.Params);
    else EXPECT_EQ(utils::cast::String(log.Params), c.want_params);
    EXPECT_EQ(log.Ip, c.want_ip);
    EXPECT_EQ(log.Agent, c.want_agent);
    EXPECT_EQ(log.Uid, c.want_uid);
    EXPECT_EQ(log.Code, c.want_code);
    EXPECT_EQ(log.Title, c.want_code ? "标题" : "");
    EXPECT_EQ(log.Content, c.want_code ? "内容" : "");
    // Filling the record leaves the request as it was.
    EXPECT_TRUE(req.Get("ip").is_null());
    // The 200 given to Write belongs to the record alone and must not become the response status.
    EXPECT_EQ(req.status, 0);
  }
}

TEST(LogWrite, ClientAddressFromTrustedProxy) {
  core::MapRequest req;
  req.method = "POST";
  req.path = "/api/article/save";
  req.peer = "127.0.0.1:40000";
  // the client wrote the first item itself; the loopback proxy appended the address it saw
  req.headers["X-Forwarded-For"] = "10.0.0.1, 203.0.113.9";
  model::logs::Log log;
  log.Write(req, Value("save"), "", "", 200);
  EXPECT_EQ(log.Ip, "203.0.113.9");

  req.peer = "198.51.100.4:1";  // not a proxy: its forwarding header is not believed
  // A fresh record is used, so the address from the first Write can't affect this result. The
  // header is still set; only the peer differs.
  model::logs::Log direct;
  direct.Write(req, Value("save"), "", "", 200);
  EXPECT_EQ(direct.Ip, "198.51.100.4");
}

TEST(LogSetters, BindAndUid) {
  struct Case {
    Value id, type;
    const char* want_id;
    const char* want_type;
  };
  const Case cases[] = {
      {Value(int64_t{0}), Value("users"), "", "users"},
      {Value(""), Value(), "", ""},
      {Value(int64_t{7}), Value("article"), "|7|", "article"},
      {Value("ab"), Value(int64_t{3}), "|ab|", "3"},
      {Value(2.5), Value("x"), "|2.5|", "x"},
  };
  for (const auto& c : cases) {
    model::logs::Log log;
    // Comparing addresses proves that the setter returns the record itself and not a copy, which
    // chained calls depend on.
    EXPECT_EQ(&log.SetBind(c.id, c.type), &log);
    EXPECT_EQ(log.BindId, c.want_id) << utils::Json.Encode(c.id);
    EXPECT_EQ(log.BindType, c.want_type) << utils::Json.Encode(c.type);
  }
  model::logs::Log log;
  EXPECT_EQ(log.SetUid(Value("42")).Uid, 42);
  // A second call replaces the first: 42 becomes 8. Text and integers are both accepted.
  EXPECT_EQ(log.SetUid(Value(int64_t{8})).Uid, 8);
}

// One log serves all three lookups, so the result must follow the request's current "user" value.
// A missing user and a value of the wrong kind both give Id 0.
TEST(LogSignIn, UserFromContext) {
  core::MapRequest req;
  model::logs::Log log;
  EXPECT_EQ(log.GetSignInInfo(req).Id, 0);
  req.Set("user", ParseJson(R"({"id":15,"nickname":"n","email":"a@b.c"})"));
  auto user = log.GetSignInInfo(req);
  EXPECT_EQ(user.Id, 15);
  EXPECT_EQ(user.Nickname, "n");
  req.Set("user", Value("not a user"));
  EXPECT_EQ(log.GetSignInInfo(req).Id, 0);
}

}  // namespace
}  // namespace modeltest
