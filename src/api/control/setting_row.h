#pragma once
// The site-wide setting rows that access-control routes write ("SYSTEM_SAFETY_API", "IPS"):
// the write itself and the drop of every cached setting row, so that the request chain applies
// the change from the next request on.
#include <cstdint>
#include <optional>
#include <string>

#include "db/engine.h"
#include "model/config.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace control::setting {

// Writes `payload` (and `value` when given) into the live row `no`; a missing row is created
// with the owner `uid` and `remark`. The cached setting rows are dropped once it is written.
// `row` receives the row as written.
[[nodiscard]] utils::Error Write(const db::DB& db, const std::string& no, const std::string& remark, int64_t uid,
                                 const utils::Value& payload, const std::optional<std::string>& value,
                                 model::Config& row);

// `over` laid over `base` member by member (objects merged at every depth, anything else
// replaced).
utils::Value Merge(utils::Value base, const utils::Value& over);

}  // namespace control::setting
