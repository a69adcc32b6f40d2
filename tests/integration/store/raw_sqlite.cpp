/*
 * Runs SQL directly on its own SQLite handle and reports errors with ADD_FAILURE, which marks the
 * test as failed but lets it go on. Reading is built in layers: rows turns a result into text
 * lines, one takes the first of them, and snapshot uses both to flatten a whole file.
 */
#include "raw_sqlite.h"

#include <gtest/gtest.h>

namespace tavio::test {

RawSqlite::RawSqlite(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &h_) != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(h_);
}

// SQLite normally returns a handle even when opening fails, so it has to be closed in that case
// too; a null handle is a harmless no-op.
RawSqlite::~RawSqlite() { sqlite3_close_v2(h_); }

void RawSqlite::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << "fixture SQL failed: " << (msg ? msg : "?") << "\n" << sql;
  }
  sqlite3_free(msg);
}

std::vector<std::string> RawSqlite::rows(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(h_) << "\n" << sql;
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) line += '|';
      const auto* t = sqlite3_column_text(st, i);
      // The text belongs to the statement and is valid only until the next step, so it is copied
      // into line at once.
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  return out;
}

std::string RawSqlite::one(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() ? std::string("<no row>") : r.front();
}

std::vector<std::string> snapshot(const std::filesystem::path& path) {
  RawSqlite db(path);
  std::vector<std::string> out;
  out.push_back("user_version=" + db.one("PRAGMA user_version"));
  for (const auto& line : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
    out.push_back(line);
  for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // A fixed row order is needed for two snapshots to be comparable line by line.
    for (const auto& r : db.rows("SELECT * FROM \"" + t + "\" ORDER BY rowid")) out.push_back(t + ": " + r);
  }
  return out;
}

}  // namespace tavio::test
