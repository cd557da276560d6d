#pragma once
// The system dashboard: a snapshot of the host (service::Monitor), answered as JSON or, on
// request, as an event stream with a fresh snapshot every 3 seconds. Snapshots are taken on the
// shared executor, one at a time: streams whose ticks fall due together share one, and a plain
// read waits (holding no handler thread) for the next one begun after it came, shared by every
// read that came meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/base.h"
#include "api/deferred.h"
#include "server/stream.h"
#include "utils/mutex.h"

namespace control {

class DashboardClass final : public api::API, public api::BaseClass {
 public:
  static constexpr std::chrono::milliseconds kSample{100};
  static constexpr std::chrono::seconds kTick{3};

  DashboardClass() = default;
  // Waits for a snapshot job under way, which answers through this object to the end.
  ~DashboardClass() override;
  DashboardClass(const DashboardClass&) = delete;
  DashboardClass& operator=(const DashboardClass&) = delete;

  api::Routes GenRoute() const override;
  void INDEX(server::Context& ctx) const;
  // Snapshots taken by the shared job since the start.
  uint64_t Samples() const { return samples_.load(); }

 private:
  // Asks for a frame for `s` from the next shared snapshot.
  void Due(std::shared_ptr<server::Stream> s) const;
  // Asks for the answer of a plain read from the next snapshot begun after it.
  void Due(api::Deferred reader) const;
  // Starts the snapshot job unless it runs; called with `taking_` just set.
  void Start() const;
  // The snapshot job: one snapshot after another until nothing is due.
  void Take() const;

  mutable utils::Mutex mu_;
  mutable std::vector<std::shared_ptr<server::Stream>> due_ GUARDED_BY(mu_);
  mutable std::vector<api::Deferred> readers_ GUARDED_BY(mu_);
  mutable bool taking_ GUARDED_BY(mu_) = false;  // a snapshot job runs
  mutable utils::CondVar idle_;                    // the snapshot job ended
  mutable std::atomic<uint64_t> samples_{0};
};
inline const DashboardClass Dashboard;

}  // namespace control
