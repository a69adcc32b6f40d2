// The migration chain that builds and upgrades the schema (version 11), and
// its column rule. Every table of the program is created here and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace tavio::store {

// Column name and its definition (type and constraints).
using ColumnDefs = std::vector<std::pair<std::string, std::string>>;

// The whole chain in one transaction; on any failure nothing of it remains.
Status migrate(DB& db);

// Adds each listed column that the table lacks (names compared without
// regard to letter case). Table, column names and definitions become SQL
// text: pass only fixed names of the program, never input.
Status addMissingColumns(Tx& tx, std::string_view table, const ColumnDefs& columns);
Result<bool> columnExists(Tx& tx, std::string_view table, std::string_view column);

// Steps 6 to 8 and 9 to 10 of the chain; each gives the version reached.
Result<int> migrateStage4(Tx& tx, int version);
Result<int> migrateDrama(Tx& tx, int version);
Status ensureManualPublishSchema(Tx& tx);

}  // namespace tavio::store
