#include "store/revisions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/format.h"

namespace tavio::store {

namespace {

// The columns that name the record a row belongs to: the project itself, its
// storyboards, assets, tasks and documents, a series' episodes, events and
// frames, a drama video of its series, a draft of its source.
constexpr const char* kOwnerColumns[] = {"project_id", "series_id", "source_project_id"};

// A row of this table belongs to the record its key expression names.
struct Owner {
  std::string table;
  std::string key;  // SQL over NEW./OLD. (the prefix is put in at `%s`)
};

// One owner key and the row it stamps, both SQL over NEW. or OLD, and what
// else must hold for the stamp to be written (SQL; empty: nothing).
struct Stamp {
  std::string scope;
  std::string row;
  std::string also;
};

std::string triggerSQL(const std::string& name, const char* when, const std::string& table,
                       const std::vector<Stamp>& stamps) {
  std::string body;
  for (const auto& s : stamps) {
    const std::string where = " WHERE " + s.scope + " IS NOT NULL" + (s.also.empty() ? "" : " AND " + s.also);
    body += "INSERT INTO record_revisions(scope, n) SELECT " + s.scope + ", 1" + where +
            " ON CONFLICT(scope) DO UPDATE SET n = n + 1;";
    body += "INSERT INTO record_changes(scope, tbl, row_key, n) SELECT " + s.scope + ", '" + table + "', CAST(" + s.row +
            " AS TEXT), (SELECT n FROM record_revisions WHERE scope = " + s.scope + ")" + where +
            " ON CONFLICT(scope, tbl, row_key) DO UPDATE SET n = excluded.n;";
  }
  return "CREATE TEMP TRIGGER IF NOT EXISTS " + name + " AFTER " + when + " ON main." + table + " BEGIN " + body +
         " END";
}

std::string withRow(const std::string& key, const char* row) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "%s") == 0) {
      out += row;
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

// "opening.count.data_version" (a read's own live part after it ignored).
struct ParsedRevision {
  std::int64_t opening = 0, count = 0, version = 0;
};

std::optional<ParsedRevision> parseRevision(std::string_view text) {
  ParsedRevision p;
  std::int64_t* parts[] = {&p.opening, &p.count, &p.version};
  for (std::int64_t* part : parts) {
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, *part);
    if (ec != std::errc() || at == text.data() || (at != end && *at != '.')) return std::nullopt;
    text = text.substr(static_cast<std::size_t>(at - text.data()) + (at != end ? 1 : 0));
    if (at == end && part != parts[2]) return std::nullopt;
  }
  return p;
}

}  // namespace

Status watchRecords(DB& db) {
  std::random_device rd;
  // Two openings of the database never share a revision.
  std::int64_t opening = (static_cast<std::int64_t>(rd()) << 20) ^ rd();
  // The stamps live in the temporary database and every write of a record
  // writes them: kept in memory (with the connection's other temporary
  // tables and sorts), they cost a write no file writes of their own.
  TRY_STATUS(db.execScript("PRAGMA temp_store = MEMORY"));
  TRY_STATUS(db.execScript(
      "CREATE TEMP TABLE IF NOT EXISTS record_revisions (scope TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID"));
  TRY_STATUS(db.exec("INSERT OR REPLACE INTO temp.record_revisions(scope, n) VALUES ('', ?)", {opening}));
  // The last count at which each row of a record was written (deleted rows
  // too), so that a reader can tell which rows changed since a revision.
  TRY_STATUS(db.execScript(
      "CREATE TEMP TABLE IF NOT EXISTS record_changes (scope TEXT NOT NULL, tbl TEXT NOT NULL, row_key TEXT, "
      "n INTEGER NOT NULL, PRIMARY KEY (scope, tbl, row_key)) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS temp.record_changes_since ON record_changes(scope, n)"));

  std::vector<Owner> owners = {{"projects", "%s.id"},
                               {"drama_asr_tasks", "(SELECT series_id FROM drama_episodes WHERE id = %s.episode_id)"}};
  std::vector<std::string> tables;
  TRY_STATUS(db.query("SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                      {}, [&](const Row& r) -> Status {
                        tables.push_back(r.text(0));
                        return {};
                      }));
  for (const auto& t : tables) {
    std::vector<std::string> cols;
    TRY_STATUS(db.query("SELECT name FROM pragma_table_info(?)", {t}, [&](const Row& r) -> Status {
      cols.push_back(r.text(0));
      return {};
    }));
    for (const auto& c : cols)
      for (const char* owner : kOwnerColumns)
        if (c == owner) owners.push_back({t, "%s." + c});
  }
  // One trigger per table and change; a table with two owner columns bumps
  // both. Each write also stamps its row (by its single key column, else its
  // rowid) with the count it brought the record to.
  std::vector<std::string> done;
  for (const auto& o : owners) {
    if (std::ranges::find(done, o.table) != done.end()) continue;
    done.push_back(o.table);
    std::vector<std::string> keyColumns;
    TRY_STATUS(db.query("SELECT name FROM pragma_table_info(?) WHERE pk > 0", {o.table}, [&](const Row& r) -> Status {
      keyColumns.push_back(r.text(0));
      return {};
    }));
    const std::string row = keyColumns.size() == 1 ? "%s." + keyColumns[0] : std::string("%s.rowid");
    std::vector<Stamp> fresh, old;
    for (const auto& p : owners) {
      if (p.table != o.table) continue;
      fresh.push_back({withRow(p.key, "NEW"), withRow(row, "NEW")});
      old.push_back({withRow(p.key, "OLD"), withRow(row, "OLD")});
    }
    // An update stamps the row as it was only where that names another
    // record or key than the row as it is: the same record and key are
    // stamped once, by the new row (a stamp is the scheduler's cost on
    // every task write).
    std::vector<Stamp> both = fresh;
    for (std::size_t i = 0; i < old.size(); ++i)
      both.push_back({old[i].scope, old[i].row,
                      "(" + old[i].scope + " IS NOT " + fresh[i].scope + " OR " + old[i].row + " IS NOT " + fresh[i].row + ")"});
    TRY_STATUS(db.execScript(triggerSQL("record_rev_ins_" + o.table, "INSERT", o.table, fresh)));
    TRY_STATUS(db.execScript(triggerSQL("record_rev_upd_" + o.table, "UPDATE", o.table, both)));
    TRY_STATUS(db.execScript(triggerSQL("record_rev_del_" + o.table, "DELETE", o.table, old)));
  }
  return {};
}

Result<std::string> recordRevision(Querier& q, std::string_view id) {
  return q.queryText(
      "SELECT (SELECT n FROM temp.record_revisions WHERE scope = '') || '.' || "
      "COALESCE((SELECT n FROM temp.record_revisions WHERE scope = ?), 0) || '.' || "
      "(SELECT data_version FROM pragma_data_version)",
      {id});
}

Result<std::optional<std::vector<RowChange>>> recordChangesSince(Querier& q, std::string_view id,
                                                                std::string_view since, std::size_t limit) {
  using Answer = std::optional<std::vector<RowChange>>;
  auto then = parseRevision(since);
  if (!then) return Answer();
  TRY(std::string nowText, recordRevision(q, id));
  auto now = parseRevision(nowText);
  // Another opening, another writer, or a count this opening never gave.
  if (!now || now->opening != then->opening || now->version != then->version || then->count > now->count)
    return Answer();
  std::vector<RowChange> rows;
  bool over = false;
  TRY_STATUS(q.query("SELECT tbl, row_key FROM temp.record_changes WHERE scope = ? AND n > ? ORDER BY n LIMIT ?",
                     {id, then->count, static_cast<std::int64_t>(limit) + 1}, [&](const Row& r) -> Status {
                       if (rows.size() == limit) {
                         over = true;
                         return {};
                       }
                       rows.push_back({r.text(0), r.text(1)});
                       return {};
                     }));
  if (over) return Answer();
  return Answer(std::move(rows));
}

}  // namespace tavio::store
