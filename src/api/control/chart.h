#pragma once
// The runtime chart: twenty figures of the server process itself (threads, processors, the
// allocator's memory figures), computed at most once every 5 seconds and answered as JSON or,
// on request, as an event stream of fresh figures. Figures the allocator does not keep (the
// collector's cycles and pauses, allocation counts, pointer lookups) are 0.
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "api/base.h"
#include "server/stream.h"
#include "utils/mutex.h"

namespace control {

struct Perf {
  std::string No;
  std::string Name;
  utils::Value Value;
  std::string Unit;
  static const utils::Record& Describe();
};

class ChartClass final : public api::API, public api::BaseClass {
 public:
  static constexpr std::chrono::seconds kFresh{5};
  static constexpr std::chrono::seconds kTick{5};

  api::Routes GenRoute() const override;
  void Performance(server::Context& ctx) const;

  // The figures, computed anew when the last ones are 5 s old or more (process clock). A list
  // handed out is never changed afterwards.
  std::shared_ptr<const std::vector<Perf>> GetPerf() const;
  // Writes one `stats` frame; false when the write failed.
  bool SendStream(server::Stream& s) const;

 private:
  mutable utils::Mutex perfMutex;
  mutable std::shared_ptr<const std::vector<Perf>> lastPerf GUARDED_BY(perfMutex);
  mutable std::chrono::system_clock::time_point lastUpdate GUARDED_BY(perfMutex){};
};
inline const ChartClass Chart;

}  // namespace control
