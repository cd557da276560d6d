#pragma once
// The system dashboard: a snapshot of the host (service::Monitor), answered as JSON or, on
// request, as an event stream with a fresh snapshot every 3 seconds. Streams whose ticks fall
// due together share one snapshot, taken on the shared executor.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "api/base.h"
#include "server/stream.h"

namespace control {

class DashboardClass final : public api::API, public api::BaseClass {
 public:
  static constexpr std::chrono::milliseconds kSample{100};
  static constexpr std::chrono::seconds kTick{3};

  api::Routes GenRoute() const override;
  void INDEX(server::Context& ctx) const;
  // Takes a snapshot and writes it as one `stats` frame into each of `streams`; a stream whose
  // write fails is closed.
  void SendStream(const std::vector<std::shared_ptr<server::Stream>>& streams) const;

 private:
  // Asks for a frame for `s` from the next shared snapshot.
  void Due(std::shared_ptr<server::Stream> s) const;

  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<server::Stream>> due_;  // GUARDED_BY(mu_)
  mutable bool taking_ = false;                               // GUARDED_BY(mu_): a snapshot job runs
};
inline const DashboardClass Dashboard;

}  // namespace control
