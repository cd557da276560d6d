#pragma once
// The template-version catalogue ("/ThemeVersionServer.Control/Latest", service side only): for
// an installation's template, management application and program version it tells which newer
// versions the catalogue of the second database offers, each honouring its rule on the program
// version. Every call reads the catalogue afresh.
#include <string>
#include <string_view>
#include <vector>

#include "model/extra.h"
#include "rpc/api.h"
#include "server/temp/version/version.pb.h"

namespace rpc {

class VersionClass final : public API {
 public:
  void Route(server::GrpcServer& grpc) const override;

  // The answer (msg "ok", code 200, data the JSON of extra::LatestResp). Read failures count as
  // no rows; without a connected second database the call fails as an internal error.
  server::GrpcStatus Latest(const ThemeVersionServer::LatestParams& in, ThemeVersionServer::Response& out) const;
  // The best version of template `id` whose rule accepts `version` and whose number is not
  // older than it; an empty row (id 0) when there is none.
  extra::TempVersion Newest(const db::DB& d, int64_t id, const std::string& version) const;
  // Whether the rule `way` over `items` accepts the program version. The comparisons are those
  // the catalogue's rows were written for: "gte" accepts a program up to the listed version.
  bool ComputeLibs(const std::vector<std::string>& items, std::string_view way, std::string_view version) const;
  // Of the rows not older than `floor`, the newest; of equal numbers the last one.
  extra::TempVersion GetMaxVersion(std::string_view floor, const std::vector<extra::TempVersion>& rows) const;
};
inline const VersionClass Version;

}  // namespace rpc
