/*
 * Saves one named setting row, updating or creating it as needed, and merges partial settings into
 * stored ones.
 */
#include "api/control/setting_row.h"

#include "db/model.h"
#include "model/base.h"

namespace control::setting {

utils::Error Write(const db::DB& db, const std::string& no, const std::string& remark, int64_t uid,
                   const utils::Value& payload, const std::optional<std::string>& value, model::Config& row) {
  row = model::Config{};
  auto found = db::Query<model::Config>(db).Eq("no", utils::Value(no)).First(row);
  if (found.ok()) {
    // An existing row keeps its owner and remark; just the listed columns are written.
    row.Json = payload;
    std::vector<std::string> columns{"json"};
    if (value) {
      row.Value_ = *value;
      columns.emplace_back("value");
    }
    if (auto e = db::Update(db, row, columns); !e.ok()) return e;
  } else {
    // Only "not found" may lead to a create; after any other read error the row might already
    // exist.
    if (!db::IsNotFound(found)) return found;
    row = model::Config{};
    row.No = no;
    row.Uid = uid;
    row.Remark = remark;
    row.Json = payload;
    if (value) row.Value_ = *value;
    if (auto e = db::Create(db, row); !e.ok()) return e;
  }
  model::CacheDropTags({"config"});
  return {};
}

// Laying {a:{y:3}} over {a:{x:1,y:2}} gives {a:{x:1,y:3}}; arrays are replaced whole.
utils::Value Merge(utils::Value base, const utils::Value& over) {
  if (!base.is_object() || !over.is_object()) return over;
  auto& b = base.as_object();
  for (const auto& [k, v] : over.get_object()) {
    auto* have = b.if_contains(k);
    b[k] = have ? Merge(*have, v) : v;
  }
  return base;
}

}  // namespace control::setting
