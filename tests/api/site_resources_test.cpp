// Badges, levels, albums and their groups, banners, notices, friend links and their groups
// through the whole /api/ chain on each engine: the cached lists each controller drops, the level
// lookup after level writes, the checks of the write records, the completions of the reads, and
// the link check that never holds a request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/control/album.h"
#include "api/control/album_group.h"
#include "api/control/banner.h"
#include "api/control/links.h"
#include "api/control/links_group.h"
#include "api/control/placard.h"
#include "api/control/users_badge.h"
#include "api/control/users_level.h"
#include "api/controller_fixture.h"
#include "cache/lookups.h"
#include "core/env.h"
#include "service/fake_sites.h"
#include "service/links.h"

namespace {

using utils::Value;
using Json = std::string;

// The order carries meaning: the cache test pairs each route with the one after it and wraps at
// the end, so links is paired with users-badge. A route added here must also be mounted in SetUp
// and given a live row in that test, since an empty list does not answer with the success message.
const char* const kRoutes[] = {"users-badge", "users-level", "album-group", "album",
                               "banner",      "placard",     "links-group", "links"};

class SiteApi : public apitest::ControllerTest {
 protected:
  void SetUp() override {
    CacheModelTest::SetUp();
    // A skip or a fatal failure inside the base step returns from that step alone, so it has to be
    // looked at here before controllers are mounted on a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::pair<std::string, std::string>> writes;
    for (const char* r : kRoutes) {
      if (std::string(r) == "links") continue;  // open to the signed-in; its sort stays ungranted
      // Seven routes times four verbs give 28 pairs. They are made without asking whether a
      // controller has the verb, so users-badge and users-level get a sort pair even though a test
      // below expects no such route entry.
      for (auto [m, k] : {std::pair{"POST", "create"}, {"PUT", "update"}, {"PUT", "sort"}, {"DELETE", "remove"}})
        writes.emplace_back(m, std::string(r) + "/" + k);
    }
    Mount({&control::UsersBadge, &control::UsersLevel, &control::AlbumGroup, &control::Album, &control::Banner,
           &control::Placard, &control::LinksGroup, &control::Links},
          writes);
    if (HasFatalFailure()) return;
    // Tests that want a cached answer ask for it with cache=true. Others insert or trash rows
    // directly and read them straight after, which a list cached by default would spoil.
    ApiCache(false);
  }

  static std::string Text(const Value& v) { return utils::Json.Encode(v); }
  // The rows of a list answer: find's data.data, rows' data.
  static const Value& List(const Value& v) {
    // The function returns a reference, so the fallback needs static storage. An error or a 204
    // reads as this empty list, which makes Column give an empty string. Otherwise the reference
    // points into v, so the answer must outlive its use; a temporary Call result lasts to the end
    // of the full expression.
    static const Value none = Value(boost::json::array());
    if (!v.is_object() || Code(v) != 200) return none;
    const Value& d = v.at("data");
    return d.is_object() ? d.at("data") : d;
  }
  // One key of every row of a list answer, joined by commas.
  static std::string Column(const Value& v, const char* key) {
    std::string out;
    // The comma depends on the text joined so far, not on the row's index: "a" and "b" give "a,b",
    // while an empty first value followed by "x" gives just "x".
    for (const auto& r : List(v).get_array()) out += (out.empty() ? "" : ",") + utils::cast::String(r.at(key));
    return out;
  }
  // An empty token stands for the manager, so an anonymous create has to go through Call directly.
  // A refused create is recorded as a non-fatal failure and returns 0, and the test runs on; a
  // caller that builds on the id can assert that it is not 0.
  int64_t Created(const std::string& route, const std::string& body, const std::string& token = "") {
    auto v = Call("POST", "/api/" + route + "/create", token.empty() ? manager_ : token, body);
    EXPECT_EQ(Code(v), 200) << route << " " << body << " " << Text(v);
    return Code(v) == 200 ? utils::cast::Int64(v.at("data").at("id")) : 0;
  }
  template <db::Model T>
  T Row(int64_t id) {
    T row;
    // Unscoped also finds trashed rows. The check is not fatal, so a missing row comes back as a
    // default-built record.
    EXPECT_TRUE(db::Query<T>(db_).Unscoped().Eq("id", Value(id)).First(row).ok()) << id;
    return row;
  }
  // Deletes through the scoped query, which hides the row from ordinary reads but leaves it in the
  // table for withTrashed and onlyTrashed. A failed assertion here leaves this helper, not the
  // calling test.
  template <db::Model T>
  void Trash(int64_t id) {
    ASSERT_TRUE(db::Query<T>(db_).Eq("id", Value(id)).Delete().ok());
  }
  // The ids are pasted into the JSON array as they come, so "4,7" names two rows. An id that
  // matches no row still answers 200, which lets the cache tests trigger a write without changing
  // the data.
  Value Remove(const std::string& route, const std::string& ids, const std::string& token = "") {
    return Call("DELETE", "/api/" + route + "/remove", token.empty() ? manager_ : token, R"({"ids":[)" + ids + "]}");
  }
};

// ---- every controller ----

TEST_P(SiteApi, ACachedFindOutlivesAnotherControllersWriteButNotItsOwn) {
  // one live row in each table (levels and link groups have their seeded ones)
  model::UsersBadge badge;
  badge.Name = "b";
  badge.Uid = 1;
  Insert(badge);
  model::AlbumGroup ag;
  ag.Name = "g";
  Insert(ag);
  model::Album album;
  album.Title = "a";
  Insert(album);
  model::Banner banner;
  banner.Image = "/x.png";
  Insert(banner);
  model::Placard placard;
  placard.Title = "p";
  Insert(placard);
  model::Links link;
  link.Url = "http://127.0.0.1:9/";
  Insert(link);

  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    const std::string route = kRoutes[i], other = kRoutes[(i + 1) % std::size(kRoutes)];
    const std::string target = "/api/" + route + "/find?cache=true";
    ASSERT_EQ(Msg(Call("GET", target)), "数据请求成功！") << route;
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！（来自缓存）") << route;
    // author cards and groups depend on the row alone: every viewer shares the entry
    EXPECT_EQ(Msg(Call("GET", target, alice_)), "数据请求成功！（来自缓存）") << route;
    // No row has this id, so the data stays as it is and just the dropping of cached lists is
    // observed: the neighbour's write must leave this entry alone, and the route's own write that
    // follows must drop it.
    EXPECT_EQ(Code(Remove(other, "987654")), 200) << other;
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！（来自缓存）") << route << " after a write to " << other;
    EXPECT_EQ(Code(Remove(route, "987654")), 200) << route;
    EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！") << route << " after its own write";
  }
}

// ---- levels ----

TEST_P(SiteApi, ALevelAddedBetweenOthersIsWhatTheLookupGivesNext) {
  Empty<model::UsersLevel>();
  for (auto [value, exp] : {std::pair{1, 0}, {3, 1000}}) {
    model::UsersLevel l;
    l.Value_ = value;
    l.Name = "LV" + std::to_string(value);
    l.Exp = exp;
    Insert(l);
  }
  model::UsersLevelItems got;
  // With thresholds 0 and 1000, 600 points have reached LV1 and lie below LV3. Had the create
  // below not dropped the cached list, the same lookup would give this pair again.
  ASSERT_TRUE(cache::UsersLevel.GetBetweenByExp(600, got).ok());  // the list is cached now
  EXPECT_EQ(got.Curr.Name, "LV1");
  EXPECT_EQ(got.Next.Name, "LV3");

  int64_t mid = Created("users-level", R"({"name":"LV2","value":2,"exp":500,"avatar":"/lv2.png"})");
  EXPECT_EQ(Row<model::UsersLevel>(mid).Avatar, "/lv2.png");  // a writable column beyond the record
  ASSERT_TRUE(cache::UsersLevel.GetBetweenByExp(600, got).ok());
  // The thresholds are now 0, 500 and 1000: 600 lies between LV2 and LV3, while 499 is one point
  // short of LV2 and so falls back to LV1 with LV2 next.
  EXPECT_EQ(got.Curr.Name, "LV2");
  EXPECT_EQ(got.Next.Name, "LV3");
  ASSERT_TRUE(cache::UsersLevel.GetBetweenByExp(499, got).ok());
  EXPECT_EQ(got.Curr.Name, "LV1");
  EXPECT_EQ(got.Next.Name, "LV2");

  // the default order: the highest level first, equal levels newest first
  int64_t twin = Created("users-level", R"({"name":"LV3b","value":3,"exp":1200})");
  ASSERT_NE(twin, 0);
  for (const char* verb : {"find", "rows"}) {
    auto v = Call("GET", std::string("/api/users-level/") + verb);
    EXPECT_EQ(Column(v, "name"), "LV3b,LV3,LV2,LV1") << verb << " " << Text(v);
  }
  auto take = Call("GET", "/api/users-level/take?id=" + std::to_string(mid));
  EXPECT_FALSE(take.at("data").as_object().contains("user")) << Text(take);
  for (const api::API* c : std::vector<const api::API*>{&control::UsersLevel, &control::UsersBadge})
    for (const auto& e : c->GenRoute().entries) EXPECT_NE(e.key, "sort") << c->GenRoute().name;
}

// ---- badges ----

TEST_P(SiteApi, BadgesStoreTheirHoldersAsAnIdListAndShowTheCreatorOnTakeOnly) {
  AddUser(5);
  int64_t id = Created("users-badge", R"({"name":"金牌","uids":[3,5],"image":"/gold.png"})");
  ASSERT_NE(id, 0);
  // The list [3,5] is stored as text with a bar on both ends, so a search for "|3|" finds holder 3
  // and does not hit 13 or 35.
  EXPECT_EQ(Row<model::UsersBadge>(id).Uids, "|3|5|");
  auto take = Call("GET", "/api/users-badge/take?id=" + std::to_string(id));
  EXPECT_EQ(take.at("data").at("uids"), "|3|5|");
  EXPECT_EQ(take.at("data").at("user").at("id"), 1) << Text(take);
  auto find = Call("GET", "/api/users-badge/find");
  ASSERT_EQ(Code(find), 200) << Text(find);
  EXPECT_EQ(List(find).at(0).at("user").at("id"), 0) << Text(find);

  // Thirteen characters are refused and twelve pass, although those twelve take 36 bytes in UTF-8:
  // the limit counts characters, not bytes. The refused name must leave no row, so the count below
  // is 2.
  auto longer = Call("POST", "/api/users-badge/create", manager_, R"({"name":"一二三四五六七八九十一二三"})");
  EXPECT_EQ(Code(longer), 400);
  EXPECT_NE(Msg(longer).find("12"), std::string::npos) << Msg(longer);
  Created("users-badge", R"({"name":"一二三四五六七八九十一二"})");
  EXPECT_EQ(CountAll<model::UsersBadge>(true), 2);

  // find filters by the creator, rows does not
  EXPECT_EQ(Code(Call("GET", "/api/users-badge/find?uid=7")), 204);
  EXPECT_EQ(List(Call("GET", "/api/users-badge/find?uid=1")).get_array().size(), 2u);
  EXPECT_EQ(List(Call("GET", "/api/users-badge/rows?uid=7")).get_array().size(), 2u);
}

// ---- albums and album groups ----

TEST_P(SiteApi, AlbumsShowTheirCreatorAndLiveGroupsOnEveryRead) {
  auto group = [&](const char* name) {
    model::AlbumGroup g;
    g.Name = name;
    g.Uid = 3;
    return Insert(g).Id;
  };
  int64_t live = group("live"), other = group("other"), gone = group("gone");
  Trash<model::AlbumGroup>(gone);
  model::Album a;
  a.Title = "joined";
  a.Uid = 2;
  a.Serial = 2;
  int64_t joined = Insert(a).Id;
  a.Title = "alone";
  a.Serial = 1;
  int64_t alone = Insert(a).Id;
  // The join rows name all three groups, the trashed one included, so the read has to filter by
  // the group's own state and cannot go by the join table alone.
  for (int64_t g : {other, live, gone}) {
    model::AlbumJoinGroup j;
    j.FromId = joined;
    j.ToId = g;
    Insert(j);
  }
  auto take = Call("GET", "/api/album/take?id=" + std::to_string(joined));
  ASSERT_EQ(Code(take), 200) << Text(take);
  EXPECT_EQ(take.at("data").at("user").at("id"), 2);
  EXPECT_EQ(take.at("data").at("group").get_array().size(), 2u) << Text(take);
  EXPECT_EQ(Text(Call("GET", "/api/album/take?id=" + std::to_string(alone)).at("data").at("group")), "[]");
  for (const char* verb : {"find", "rows"}) {
    auto v = Call("GET", std::string("/api/album/") + verb);
    ASSERT_EQ(Column(v, "title"), "joined,alone") << verb << " " << Text(v);
    const auto& rows = List(v);
    std::string names;
    for (const auto& g : rows.at(0).at("group").get_array()) names += utils::cast::String(g.at("name")) + ";";
    EXPECT_TRUE(names == "other;live;" || names == "live;other;") << verb << " " << names;
    EXPECT_EQ(Text(rows.at(1).at("group")), "[]") << verb;
    EXPECT_EQ(rows.at(1).at("user").at("id"), 2) << verb;
  }
  // groups show their creator too; rows ignores the creator filter, find does not
  EXPECT_EQ(List(Call("GET", "/api/album-group/find")).at(0).at("user").at("id"), 3);
  EXPECT_EQ(Code(Call("GET", "/api/album-group/find?uid=9")), 204);
  EXPECT_EQ(List(Call("GET", "/api/album-group/rows?uid=9")).get_array().size(), 2u);
  // The rows verb of album groups ignores uid and returns both live groups; the one of albums
  // applies the filter and finds nothing for user 9.
  EXPECT_EQ(Code(Call("GET", "/api/album/rows?uid=9")), 204);

  // tags and groups of a write are checked, not written
  int64_t made = Created("album", R"({"title":"new","tags":[1,2],"group":[)" + std::to_string(live) + "]}");
  ASSERT_NE(made, 0);
  EXPECT_EQ(Text(Call("GET", "/api/album/take?id=" + std::to_string(made)).at("data").at("group")), "[]");
  EXPECT_EQ(Code(Call("POST", "/api/album/create", manager_, R"({"title":")" + std::string(129, 'x') + R"("})")), 400);
}

TEST_P(SiteApi, AlbumPicturesAreStoredWithTheStoragePlaceholder) {
  auto domain = [](const char* d) {
    core::Env.Update([d](core::types::EnvConfig& c) {
      c.Storage.Oss.Domain = d;
      return true;
    });
  };
  domain("https://cdn.test");
  int64_t id = Created("album", R"({"title":"p","image":"https://cdn.test/p.png"})");
  int64_t g = Created("album-group", R"({"name":"g","covers":"https://cdn.test/c.png"})");
  Settle();
  // The address is written under one domain and read under another. An answer with the new domain
  // shows that the stored text does not hold the first one and that the read fills in whatever is
  // configured at the time.
  domain("https://cdn2.test");
  EXPECT_EQ(Call("GET", "/api/album/take?id=" + std::to_string(id)).at("data").at("image"), "https://cdn2.test/p.png");
  EXPECT_EQ(Call("GET", "/api/album-group/take?id=" + std::to_string(g)).at("data").at("covers"),
            "https://cdn2.test/c.png");
}

TEST_P(SiteApi, SortAtTheTopAndAmongEqualSerials) {
  for (const char* route : {"album-group", "album"}) {
    std::string title = std::string(route) == "album" ? "title" : "name";
    int64_t high = Created(route, R"({")" + title + R"(":"high","serial":5})");
    int64_t low = Created(route, R"({")" + title + R"(":"low","serial":3})");
    // With serials 5 and 3 nothing stands above "high", and the sort answers 201 with a message of
    // its own. Once "low" is raised to 5 as well, a shared top serial no longer counts as being
    // first: the same sort answers 200 and the list begins with "high".
    auto top = Call("PUT", std::string("/api/") + route + "/sort", manager_, R"({"id":)" + std::to_string(high) + "}");
    EXPECT_EQ(Code(top), 201) << route;
    EXPECT_EQ(Msg(top), "已经是第一个了！") << route;
    auto again = Call("PUT", std::string("/api/") + route + "/update", manager_,
                      R"({"id":)" + std::to_string(low) + R"(,"serial":5})");
    ASSERT_EQ(Code(again), 200) << Text(again);
    auto tie = Call("PUT", std::string("/api/") + route + "/sort", manager_, R"({"id":)" + std::to_string(high) + "}");
    EXPECT_EQ(Code(tie), 200) << route << " " << Text(tie);
    EXPECT_EQ(Msg(tie), "OK了！") << route;
    auto list = Call("GET", std::string("/api/") + route + "/find");
    EXPECT_EQ(utils::cast::Int64(List(list).at(0).at("id")), high) << route << " " << Text(list);
  }
}

// ---- banners ----

TEST_P(SiteApi, BannerWritesAreChecked) {
  auto none = Call("POST", "/api/banner/create", manager_, R"({"title":"t","bindType":"url"})");
  EXPECT_EQ(Text(none), R"({"msg":"轮播图片不能为空！","code":400,"data":null})");
  EXPECT_EQ(CountAll<model::Banner>(true), 0);

  int64_t id = Created("banner", R"({"title":"t","image":"/a.png","bindId":13})");
  auto row = Row<model::Banner>(id);
  EXPECT_EQ(row.BindId, 13);
  EXPECT_EQ(row.BindType, "url");
  EXPECT_EQ(row.Target, "_blank");
  EXPECT_EQ(row.Scene, "all");
  // The values sit around the limits: twelve nines pass as bindId and the next number fails.
  // startTime takes 0 and a ten-digit value but refuses nine digits and thirteen, the length of a
  // time in milliseconds. A number sent as a string is accepted.
  struct Case {
    const char* extra;
    int64_t code;
  } cases[] = {
      {R"("bindId":999999999999)", 200},   {R"("bindId":1000000000000)", 400}, {R"("bindId":"12")", 200},
      {R"("serial":13)", 200},             {R"("serial":1000000000000)", 400}, {R"("startTime":0)", 200},
      {R"("startTime":123456789)", 400},   {R"("startTime":1700000000)", 200}, {R"("startTime":1700000000000)", 400},
      {R"("endTime":1700000000000)", 400}, {R"("scene":"home")", 200},         {R"("scene":"nowhere")", 400},
      {R"("target":"_top")", 400},         {R"("bindType":"product")", 200},
  };
  for (const auto& c : cases) {
    auto v = Call("POST", "/api/banner/create", manager_, R"({"image":"/b.png",)" + std::string(c.extra) + "}");
    EXPECT_EQ(Code(v), c.code) << c.extra << " " << Text(v);
  }
  // an update may empty the picture
  auto emptied = Call("PUT", "/api/banner/update", manager_, R"({"id":)" + std::to_string(id) + R"(,"image":""})");
  EXPECT_EQ(Code(emptied), 200) << Text(emptied);
  EXPECT_EQ(Row<model::Banner>(id).Image, "");
}

TEST_P(SiteApi, BannerListsFilterByTheirWindowAndScene) {
  struct Slide {
    const char* title;
    int64_t start, end;
    const char* scene;
  } slides[] = {
      {"now", 1000, 3000, "home"},
      {"later", 2500, 4000, "all"},
      {"open", 1000, 0, "all"},
      {"over", 1500, 1800, "article"},
  };
  for (const auto& s : slides) {
    model::Banner b;
    b.Title = s.title;
    b.StartTime = s.start;
    b.EndTime = s.end;
    b.Scene = s.scene;
    b.Image = "/i.png";
    Insert(b);
  }
  // In the first query the start must lie in 0 to 2000 and the end at 2000 or later, the 0 leaving
  // that range open above. "now" (1000, 3000) fits; "later" starts at 2500, "over" ends at 1800,
  // and "open" drops out because its stored end 0 is compared as a plain number. The title filter
  // matches inside a word, as "at" in "later".
  struct Case {
    const char* query;
    const char* titles;
  } cases[] = {
      {"startTime=0,2000&endTime=2000,0&order=id%20asc", "now"},
      {"scene[]=home&scene[]=all&order=id%20asc", "now,later,open"},
      {"scene=article", "over"},
      {"title=at&order=id%20asc", "later"},
  };
  for (const auto& c : cases) {
    auto v = Call("GET", std::string("/api/banner/find?") + c.query);
    EXPECT_EQ(Column(v, "title"), c.titles) << c.query << " " << Text(v);
  }
}

// ---- notices ----

TEST_P(SiteApi, NoticesTakeTheirDefaultsAndTheBannerBindTypes) {
  int64_t id = Created("placard", R"({"title":"t","content":"c"})");
  auto row = Row<model::Placard>(id);
  EXPECT_EQ(row.Scene, "window");
  EXPECT_EQ(row.BindType, "url");
  EXPECT_EQ(row.Target, "_blank");
  EXPECT_EQ(Code(Call("POST", "/api/placard/create", manager_, R"({"title":"p","bindType":"product"})")), 200);
  auto bad = Call("POST", "/api/placard/create", manager_, R"({"title":"x","bindType":"x"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_NE(Msg(bad).find("bindType"), std::string::npos) << Msg(bad);
  Created("placard", R"({"title":"custom","scene":"custom","code":"top-bar"})");
  EXPECT_EQ(Column(Call("GET", "/api/placard/find?scene=custom&code=top-bar"), "title"), "custom");
}

// ---- friend links ----

class SiteLinks : public SiteApi {
 protected:
  void SetUp() override {
    SiteApi::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // loopback peers: the switch for outgoing requests to private addresses
    core::Env.ProxyPrivate = true;
    // The worker outlives a single test, so its store and limits are set before Start and its
    // running counter is read as a baseline: with 40 checks done earlier, WaitChecked(2) waits for
    // 42.
    auto& worker = service::channel::Links();
    worker.SetStore(service::ModelLinkStore());
    service::LinkCheckLimits quick;
    quick.Timeout = std::chrono::seconds(5);
    worker.SetLimits(quick);
    worker.Start();
    checked_ = worker.Checked();
  }
  void TearDown() override {
    // The order matters. The held peer is let go first, since the checks stuck on it hold up the
    // rest; then the outstanding checks are waited for while the tables still exist. The
    // private-address switch closes after them, because they go to loopback.
    sites_.Hold(false);
    // no check of this test may write into the next one's table
    WaitChecked(offered_);
    core::Env.ProxyPrivate = false;
    SiteApi::TearDown();
  }
  // Waits until the worker has checked `n` links since the test began.
  bool WaitChecked(std::size_t n) {
    // The deadline turns a lost check into a false result rather than a hang. Tests assert on it;
    // TearDown ignores it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service::channel::Links().Checked() - checked_ < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The text in more is pasted behind the url value, so it has to begin with a comma. offered_ has
  // to follow the number of checks handed to the worker, so a test that writes a link through Call
  // or Created adds one itself: too few lets TearDown go on early, too many makes it wait out the
  // full minute.
  int64_t Link(const std::string& path, const std::string& token, const std::string& more = "") {
    ++offered_;
    return Created("links", R"({"nickname":"n","url":")" + sites_.Url(path) + "\"" + more + "}", token);
  }
  testfake::FakeSites sites_;
  std::size_t checked_ = 0, offered_ = 0;
};

TEST_P(SiteLinks, ANewLinkTakesTheStoredDefaultsWhateverItSends) {
  sites_.Hold(true);  // its check waits, so the stored state is still the first one
  int64_t id = Link("/hold", alice_, R"(,"state":"online","remark":"r","group":[1,2],"position":"top","check":"ok")");
  ASSERT_NE(id, 0);
  auto row = Row<model::Links>(id);
  EXPECT_EQ(row.Uid, 2);
  EXPECT_EQ(row.State, "wait");
  EXPECT_EQ(row.Check, "wait");
  EXPECT_EQ(row.Position, "sidebar");
  EXPECT_EQ(row.Target, "_blank");
  EXPECT_EQ(row.Remark, "");
  EXPECT_EQ(CountAll<model::LinksJoinGroup>(true), 0);
  // The state is validated although it would not be stored: "gone" is refused, while "online"
  // above passed and was replaced by the default. A refused write offers no check, so offered_
  // stays as it is.
  auto bad = Call("POST", "/api/links/create", alice_, R"({"url":"http://a.test/","state":"gone"})");
  EXPECT_EQ(Code(bad), 400);
  EXPECT_NE(Msg(bad).find("state"), std::string::npos) << Msg(bad);
  EXPECT_EQ(Code(Call("POST", "/api/links/create", "", R"({"url":"http://a.test/"})")), 401);
}

TEST_P(SiteLinks, OnlyWebAddressesAreStored) {
  sites_.Hold(true);
  int64_t id = Link("/hold", alice_);
  struct Case {
    const char* url;
    int64_t code;
  } cases[] = {
      {"javascript:alert(1)", 400}, {"JavaScript:alert(1)", 400}, {"data:text/html,x", 400}, {"ftp://a.test/", 400},
      {"http://", 400},             {"", 400},                    {"//a.test/", 400},
  };
  for (const auto& c : cases) {
    auto made = Call("POST", "/api/links/create", alice_, R"({"url":")" + std::string(c.url) + R"("})");
    EXPECT_EQ(Code(made), c.code) << c.url << " " << Text(made);
    auto upd = Call("PUT", "/api/links/update", alice_, R"({"id":)" + std::to_string(id) + R"(,"url":")" + c.url + R"("})");
    EXPECT_EQ(Code(upd), c.code) << c.url << " " << Text(upd);
  }
  EXPECT_EQ(Row<model::Links>(id).Url, sites_.Url("/hold"));
  EXPECT_EQ(CountAll<model::Links>(true), 1);
  // any case of the scheme; an update without an address keeps the stored one
  EXPECT_EQ(Code(Call("PUT", "/api/links/update", alice_, R"({"id":)" + std::to_string(id) + R"(,"nickname":"m"})")), 200);
  ++offered_;
  std::string upper = sites_.Url("/fast");
  upper.replace(0, 4, "HTTP");
  EXPECT_NE(Created("links", R"({"url":")" + upper + R"("})", alice_), 0);
  ++offered_;
}

TEST_P(SiteLinks, TheCheckMarksLinksOnlineOrOffline) {
  int64_t up = Link("/fast", alice_);
  int64_t down = Link("/404", alice_);  // any answer is online
  ASSERT_TRUE(WaitChecked(2));
  EXPECT_EQ(Row<model::Links>(up).State, "online");
  EXPECT_TRUE(Row<model::Links>(up).Ping.ends_with("ms") || Row<model::Links>(up).Ping.ends_with("s"));
  EXPECT_EQ(Row<model::Links>(down).State, "online");
  // a closed port is offline; an update is checked again
  int port = 0;
  // Listening and closing at once yields a port that was free a moment ago and now refuses
  // connections, so the check fails quickly instead of running into the timeout.
  int fd = testfake::Listen(port);
  ::close(fd);
  auto moved = Call("PUT", "/api/links/update", alice_,
                    R"({"id":)" + std::to_string(down) + R"(,"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/"})");
  ASSERT_EQ(Code(moved), 200) << Text(moved);
  ++offered_;
  ASSERT_TRUE(WaitChecked(3));
  EXPECT_EQ(Row<model::Links>(down).State, "offline");
  EXPECT_FALSE(Row<model::Links>(down).Ping.empty());
  auto read = Call("GET", "/api/links/take?id=" + std::to_string(up));
  EXPECT_EQ(read.at("data").at("state"), "online") << Text(read);
}

TEST_P(SiteLinks, WritesAnswerWhileTheCheckWaitsOnASlowPeer) {
  sites_.Hold(true);
  Link("/hold", alice_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The writes below prove something only while the worker is stuck, so the test first waits until
  // the held peer has seen its request.
  while (sites_.Hits("/hold") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sites_.Hits("/hold"), 1);
  // more than the queue holds: every write answers, each after its background work is done
  for (int i = 0; i < 25; ++i) EXPECT_NE(Link("/fast", i % 2 ? alice_ : bob_), 0) << i;
  // No fast peer was asked during the 25 writes, as their checks queue behind the held one. After
  // the release 1 + 25 = 26 checks must finish and 25 fast requests must have arrived, so a full
  // queue loses nothing.
  EXPECT_EQ(sites_.Hits("/fast"), 0);
  sites_.Hold(false);
  ASSERT_TRUE(WaitChecked(26));
  EXPECT_EQ(sites_.Hits("/fast"), 25);
  int64_t waiting = 0;
  ASSERT_TRUE(db::Query<model::Links>(db_).Eq("state", Value("wait")).Count(waiting).ok());
  EXPECT_EQ(waiting, 0);
}

TEST_P(SiteLinks, OwnersWriteTheirOwnLinksAndOnlyGrantedCallersSort) {
  sites_.Hold(true);
  int64_t mine = Link("/hold", alice_);
  std::string id = std::to_string(mine);
  EXPECT_EQ(Text(Call("PUT", "/api/links/update", bob_, R"({"id":)" + id + R"(,"nickname":"x"})")),
            R"({"msg":"无权限！","code":403,"data":{"id":0}})");
  EXPECT_EQ(Text(Remove("links", id, bob_)), R"({"msg":"无权限！","code":403,"data":{"ids":[]}})");
  EXPECT_EQ(Code(Call("PUT", "/api/links/update", alice_, R"({"id":)" + id + R"(,"nickname":"x"})")), 200);
  ++offered_;
  // SetUp leaves links out of the granted writes, so being the owner is not enough to sort, while
  // the manager gets through.
  EXPECT_EQ(Code(Call("PUT", "/api/links/sort", alice_, R"({"id":)" + id + "}")), 403);
  EXPECT_EQ(Code(Call("PUT", "/api/links/sort", manager_, R"({"id":)" + id + "}")), 200);
  EXPECT_EQ(Row<model::Links>(mine).Nickname, "x");
}

TEST_P(SiteLinks, LinksReadWithTheirLiveGroups) {
  sites_.Hold(true);
  int64_t joined = Link("/hold", alice_), alone = Link("/hold", alice_);
  auto group = [&](const char* name) {
    model::LinksGroup g;
    g.Name = name;
    return Insert(g).Id;
  };
  int64_t a = group("a"), b = group("b"), gone = group("gone");
  Trash<model::LinksGroup>(gone);
  for (int64_t g : {a, b, gone}) {
    model::LinksJoinGroup j;
    j.FromId = joined;
    j.ToId = g;
    Insert(j);
  }
  auto take = Call("GET", "/api/links/take?id=" + std::to_string(joined));
  EXPECT_EQ(take.at("data").at("group").get_array().size(), 2u) << Text(take);
  EXPECT_EQ(Text(Call("GET", "/api/links/take?id=" + std::to_string(alone)).at("data").at("group")), "[]");
  auto find = Call("GET", "/api/links/find?order=id%20asc");
  ASSERT_EQ(Code(find), 200) << Text(find);
  EXPECT_EQ(List(find).at(0).at("group").get_array().size(), 2u);
  EXPECT_EQ(Text(List(find).at(1).at("group")), "[]");
}

// ---- link groups: flat ----

TEST_P(SiteApi, FlatListsTheLinkGroups) {
  auto fresh = Call("GET", "/api/links-group/flat");
  EXPECT_EQ(Text(fresh),
            R"({"msg":"数据请求成功！","code":200,"data":[{"value":1,"label":"默认分组","avatar":"","subtitle":"默认分组"}]})");
  Empty<model::LinksGroup>();
  EXPECT_EQ(Text(Call("GET", "/api/links-group/flat")), R"({"msg":"无数据！","code":204,"data":[]})");
  // The insertion order b, c, a differs from both alphabetical orders, so an ignored order can be
  // told from an applied one.
  for (const char* name : {"b", "c", "a"}) Created("links-group", R"({"name":")" + std::string(name) + R"(","describe":"d"})");
  struct Case {
    const char* query;
    const char* labels;
  } cases[] = {
      {"", "b,c,a"},
      {"?order=name%20desc", "c,b,a"},
      {"?order=name%20ASC", "a,b,c"},
      {"?order=NAME%20asc", "b,c,a"},
      {"?order=nope%20desc", "b,c,a"},
      {"?order=name%20desc;drop", "b,c,a"},
      {"?order=describe%20desc,%20id%20desc", "a,c,b"},
  };
  // A direction in capitals is accepted, a column in capitals is not. An unknown column or
  // trailing text drops the whole order, and the list falls back to b, c, a. In the last case
  // describe is the same for the three rows, so the descending id decides: a, c, b.
  for (const auto& c : cases) {
    auto v = Call("GET", std::string("/api/links-group/flat") + c.query);
    EXPECT_EQ(Column(v, "label"), c.labels) << c.query << " " << Text(v);
  }
  EXPECT_EQ(List(Call("GET", "/api/links-group/flat")).at(0).at("subtitle"), "d");
}

TEST_P(SiteApi, FlatKeepsTheTrashForManagers) {
  int64_t gone = Created("links-group", R"({"name":"gone"})");
  Trash<model::LinksGroup>(gone);
  EXPECT_EQ(Text(Call("GET", "/api/links-group/flat?onlyTrashed=true", alice_)), R"({"msg":"无权限！","code":403,"data":null})");
  EXPECT_EQ(Column(Call("GET", "/api/links-group/flat?onlyTrashed=true", manager_), "label"), "gone");
  EXPECT_EQ(Column(Call("GET", "/api/links-group/flat?withTrashed=true", alice_), "label"), "默认分组");
  EXPECT_EQ(Column(Call("GET", "/api/links-group/flat?withTrashed=true", manager_), "label"), "默认分组,gone");
}

TEST_P(SiteApi, FlatIsCachedUntilALinkGroupWrite) {
  const std::string target = "/api/links-group/flat?cache=true";
  EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！");
  EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！（来自缓存）");
  // A link write must leave this entry alone. Creating a group must drop it, or the new label
  // would be missing from the next answer.
  EXPECT_EQ(Code(Remove("links", "987654")), 200);
  EXPECT_EQ(Msg(Call("GET", target)), "数据请求成功！（来自缓存）");
  Created("links-group", R"({"name":"new"})");
  auto v = Call("GET", target);
  EXPECT_EQ(Msg(v), "数据请求成功！");
  EXPECT_EQ(Column(v, "label"), "默认分组,new");
}

// A parameterized suite runs only for the fixture it is instantiated with, so SiteLinks needs its
// own line even though it derives from SiteApi.
CACHE_ENGINES(SiteApi);
CACHE_ENGINES(SiteLinks);

}  // namespace
