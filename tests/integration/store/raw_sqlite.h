// A second, plain SQLite connection for tests: builds fixture files by SQL and
// inspects files that the store wrote, independently of the store's own code.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavio::test {

class RawSqlite {
 public:
  explicit RawSqlite(const std::filesystem::path& path);
  ~RawSqlite();
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  // Runs statements; fails the test on an error.
  void exec(const std::string& sql);
  // Every row, each column as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql);
  std::string one(const std::string& sql);

 private:
  sqlite3* h_ = nullptr;
};

// Everything a file holds: version, schema texts and every row of every table,
// for "nothing changed" comparisons.
std::vector<std::string> snapshot(const std::filesystem::path& path);

}  // namespace tavio::test
