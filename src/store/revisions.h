// The revision of a record as the page sees it: a project with every row that
// names it (its characters, storyboards, assets, findings, tasks and
// documents; a series with its episodes, events, frames, drama videos and
// their speech jobs). Each write to any of those rows raises the record's
// counter in the same statement as the write (temporary triggers of the one
// connection, so nothing of it is stored in the file); a write rolled back
// takes its count back with it, and no reader sees the count in between (a
// transaction holds the connection).
//
//   TRY(std::string rev, store::recordRevision(*db, projectID));   // "8812345.17.2"
//
// The revision also holds the file's data version, which moves when another
// connection (a tool beside the program) commits. A revision equal to one read
// earlier means that no row of the record changed since; the text differs
// between two openings of the database.
//
// Each write also stamps its row with the count it brought the record to
// (kept with the counters, in memory), so that a reader polled with an older
// revision can answer only the rows written since:
//
//   TRY(auto rows, store::recordChangesSince(*db, projectID, since, 500));
//   if (!rows) ... answer in full ... else for (auto& [table, key] : *rows) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace tavio::store {

// Sets up the counters on a freshly opened connection (after the schema).
Status watchRecords(DB& db);

Result<std::string> recordRevision(Querier& q, std::string_view id);

// A row of a record written (or deleted) since a revision: its table and key.
struct RowChange {
  std::string Table;
  std::string Key;
};

// The rows of the record written since the revision `since` (read earlier
// from recordRevision, of this opening; anything after its third part is
// ignored), oldest write first. Nothing when the rows cannot tell it: a
// revision of another opening or unreadable, a commit of another connection
// since, or more than `limit` rows.
Result<std::optional<std::vector<RowChange>>> recordChangesSince(Querier& q, std::string_view id,
                                                                std::string_view since, std::size_t limit);

}  // namespace tavio::store
