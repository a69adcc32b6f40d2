#include "store/revisions.h"

#include <algorithm>
#include <cstdint>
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

std::string triggerSQL(const std::string& name, const char* when, const std::string& table,
                       const std::vector<std::string>& keys) {
  std::string body;
  for (const auto& k : keys)
    body += "INSERT INTO record_revisions(scope, n) SELECT " + k + ", 1 WHERE " + k +
            " IS NOT NULL ON CONFLICT(scope) DO UPDATE SET n = n + 1;";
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

}  // namespace

Status watchRecords(DB& db) {
  std::random_device rd;
  // Two openings of the database never share a revision.
  std::int64_t opening = (static_cast<std::int64_t>(rd()) << 20) ^ rd();
  TRY_STATUS(db.execScript(
      "CREATE TEMP TABLE IF NOT EXISTS record_revisions (scope TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID"));
  TRY_STATUS(db.exec("INSERT OR REPLACE INTO temp.record_revisions(scope, n) VALUES ('', ?)", {opening}));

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
  // One trigger per table and change; a table with two owner columns bumps both.
  std::vector<std::string> done;
  for (const auto& o : owners) {
    if (std::ranges::find(done, o.table) != done.end()) continue;
    done.push_back(o.table);
    std::vector<std::string> keys;
    for (const auto& p : owners)
      if (p.table == o.table) keys.push_back(p.key);
    std::vector<std::string> fresh, old, both;
    for (const auto& k : keys) {
      fresh.push_back(withRow(k, "NEW"));
      old.push_back(withRow(k, "OLD"));
    }
    both = fresh;
    both.insert(both.end(), old.begin(), old.end());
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

}  // namespace tavio::store
