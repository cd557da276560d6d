#pragma once
// The version check and the online upgrade: asks the version service which newer program,
// management application ("admin") and theme ("temp") exist, and replaces them from the
// signed archives it names (see service/upgrade.h). A program upgrade then hands the process
// over to the new executable through the hand-over step the process registered
// (server::HandOver).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/base.h"
#include "api/entry.h"
#include "api/resource.h"
#include "model/extra.h"
#include "service/upgrade.h"

namespace control {

// Query of latest.
struct VersionLatest {
  bool IsLatest = false;
  std::string TempNo;
  std::string TempVersion;
  std::string AdminNo;
  std::string AdminVersion;
  static const utils::Record& Describe();
};

// Body of upgrade.
struct VersionUpgrade {
  std::string Scene = "temp";
  bool IsLatest = false;
  static const utils::Record& Describe();
};

// One call of the version service's Latest.
struct LatestQuery {
  bool IsLatest = false;
  std::string TempNo, TempVersion, AdminNo, AdminVersion, SystemVersion;
};
struct LatestReply {
  std::string Msg;
  int64_t Code = 0;
  std::string Data;  // JSON text of an extra::LatestResp when Code is 200
};
// The call itself (the gRPC client, given by the process; tests give their own).
using LatestCaller = std::function<utils::Error(const LatestQuery&, LatestReply&)>;
// The trial start of the swapped-in program (default: server::Restart.TryStart on the serving
// listener); an error undoes the upgrade and is its answer.
using TrialStep = std::function<utils::Error(const std::string& executable)>;

class DeviceClass final : public api::API, public api::BaseClass {
 public:
  api::Routes GenRoute() const override;
  void latest(server::Context& ctx) const;
  void upgrade(server::Context& ctx) const;

  void SetCaller(LatestCaller caller) const;
  // Replaces the trial start (tests); an empty step restores the default.
  void SetTrial(TrialStep trial) const;
  // The running program's path, taken at start (after a swap /proc/self/exe names a deleted file).
  void SetExecutable(std::string path) const;
  // Whether an upgrade (with its hand-over) is still running.
  bool Busy() const { return busy_.load(); }

 private:
  // The upgrade of the chosen steps; an error answer or the versions to store.
  api::Answer Run(const VersionUpgrade& in) const;
  // After a program swap: the hand-over, and the old program back when it fails.
  void Restart(service::ProgramSwap swap, std::string old_version) const;
  utils::Error Call(const LatestQuery& q, LatestReply& out) const;

  mutable std::mutex mu_;
  mutable LatestCaller caller_;       // guarded by mu_
  mutable TrialStep trial_;           // guarded by mu_
  mutable std::string executable_;    // guarded by mu_
  mutable std::atomic<bool> busy_{false};
};
inline const DeviceClass Device;

}  // namespace control
