#pragma once
// The table list of the main database, in migration order.
#include "db/migrate.h"

namespace model {

// A fresh entry per table, in migration order (the experience awards last).
db::ModelList Tables();
// Hands the list to the migration layer (`db::Tables`, `InitTable`, `InitTablesSync`).
void RegisterTables();

}  // namespace model
