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
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "store/db.h"

namespace tavio::store {

// Sets up the counters on a freshly opened connection (after the schema).
Status watchRecords(DB& db);

Result<std::string> recordRevision(Querier& q, std::string_view id);

}  // namespace tavio::store
