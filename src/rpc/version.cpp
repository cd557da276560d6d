/*
 * Answers version queries from the rows of the extra database. Latest() finds the newest system
 * row, derives the floor version from it, then has Newest() pick one row for the template and one
 * for the admin application: read the bound rows, keep those whose rule accepts the floor, take
 * the highest number. An Id of 0 stands for "no row" on the whole path.
 */
#include "rpc/version.h"

#include "server/temp/version/version.grpc.pb.h"
#include "utils/text.h"

namespace rpc {

namespace {

// 1 when a is older than b, -1 when newer, 0 when equal.
int Cmp(std::string_view a, std::string_view b) { return utils::Version.Compare(utils::Value(a), utils::Value(b)); }

// A null `bind_id` leaves that condition out, so system rows are found by type alone. A failed
// read clears the list, so that a partial result is not used.
std::vector<extra::TempVersion> Versions(const db::DB& d, std::string_view bind_type, const int64_t* bind_id) {
  std::vector<extra::TempVersion> rows;
  db::Query<extra::TempVersion> q(d);
  if (bind_id) q.Eq("bind_id", utils::Value(*bind_id));
  if (!q.Eq("bind_type", utils::Value(bind_type)).Find(rows).ok()) rows.clear();
  return rows;
}

extra::Temp TempOf(const db::DB& d, const std::string& no, std::string_view attr) {
  extra::Temp t;
  if (!db::Query<extra::Temp>(d).Eq("no", utils::Value(no)).Eq("attr", utils::Value(attr)).First(t).ok()) t = {};
  return t;
}

}  // namespace

// An empty list accepts nothing, not even for "latest", and an unknown `way` is refused too. "eq"
// compares the text itself, the other comparisons go through Cmp(), which gives 1 when its first
// argument is older. For "between" with 1.2.0 and 1.4.0, program 1.3.0 yields 1 and 1 and is
// accepted; 1.5.0 yields 1 and -1 and is not.
bool VersionClass::ComputeLibs(const std::vector<std::string>& items, std::string_view way,
                               std::string_view version) const {
  if (items.empty()) return false;
  const std::string& first = items.front();
  if (way == "in") {
    for (const auto& item : items)
      if (Cmp(item, version) == 0) return true;
    return false;
  }
  if (way == "eq") return first == version;
  if (way == "gt") return Cmp(first, version) == -1;
  if (way == "gte") return Cmp(first, version) <= 0;
  if (way == "lt") return Cmp(first, version) == 1;
  if (way == "lte") return Cmp(first, version) >= 0;
  if (way == "between") return items.size() >= 2 && Cmp(first, version) >= 0 && Cmp(version, items[1]) >= 0;
  return way == "latest";
}

extra::TempVersion VersionClass::GetMaxVersion(std::string_view floor,
                                               const std::vector<extra::TempVersion>& rows) const {
  const extra::TempVersion* best = nullptr;
  for (const auto& row : rows) {
    // Drops rows older than the floor; an equal one stays. With floor 1.3 and rows 1.2, 1.4, 1.3
    // the first is skipped, 1.4 is taken, and 1.3 does not replace it.
    if (Cmp(row.Number, floor) == 1) continue;
    if (!best || Cmp(row.Number, best->Number) <= 0) best = &row;
  }
  return best ? *best : extra::TempVersion{};
}

// `version` serves twice: each row's rule is tested against it, and it is the floor for the row's
// own number.
extra::TempVersion VersionClass::Newest(const db::DB& d, int64_t id, const std::string& version) const {
  std::vector<extra::TempVersion> kept;
  for (auto& row : Versions(d, "temp", &id)) {
    std::vector<std::string> items;
    for (const auto& item : utils::Unity.Keys(utils::Value(row.Libs), "[^|]+"))
      items.push_back(utils::cast::String(item));
    if (ComputeLibs(items, row.LibWay, version)) kept.push_back(std::move(row));
  }
  return GetMaxVersion(version, kept);
}

server::GrpcStatus VersionClass::Latest(const ThemeVersionServer::LatestParams& in,
                                        ThemeVersionServer::Response& out) const {
  db::DB d = db::ExtraDB.Client();
  if (!d) {
    core::Log.Error({{"method", "Latest"}}, "版本服务没有可用的 extra 数据库连接");
    return InternalError();
  }
  extra::TempVersion system = GetMaxVersion(in.systemversion(), Versions(d, "system", nullptr));
  extra::Temp temp = TempOf(d, in.tempno(), "front");
  extra::Temp admin = TempOf(d, in.adminno(), "admin");
  // With the latest flag, templates are judged as if the program were updated already: from 1.0.0
  // with a system row 1.4.0 the floor is 1.4.0. Without the flag or such a row it stays 1.0.0.
  std::string floor = in.islatest() && system.Id != 0 ? system.Number : in.systemversion();

  extra::LatestResp resp;
  resp.Temp.Info = Newest(d, temp.Id, floor);
  resp.Temp.IsExist = temp.Id != 0;
  resp.Temp.IsUpdate = resp.Temp.Info.Id != 0;
  resp.Admin.Info = Newest(d, admin.Id, floor);
  resp.Admin.IsExist = admin.Id != 0;
  resp.Admin.IsUpdate = resp.Admin.Info.Id != 0;
  resp.System.IsExist = true;
  resp.System.IsUpdate = system.Id != 0;
  // Moved last, because the floor and IsUpdate are read from `system` before.
  resp.System.Info = std::move(system);

  out.set_msg("ok");
  out.set_code(200);
  out.set_data(utils::Json.Encode(resp));
  return {};
}

void VersionClass::Route(server::GrpcServer& grpc) const {
  Unary<ThemeVersionServer::LatestParams, ThemeVersionServer::Response>(
      grpc, MethodName<ThemeVersionServer::Control>("Latest"),
      [this](const server::GrpcCall&, const ThemeVersionServer::LatestParams& in, ThemeVersionServer::Response& out) {
        return Latest(in, out);
      });
}

}  // namespace rpc
