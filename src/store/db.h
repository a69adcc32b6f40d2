// The one database of the program: a single SQLite connection behind a
// non-recursive mutex, statements with bound parameters only, and explicit
// transactions.
//
// How to use it:
//
//   auto db = store::OpenDB(dir / "tavio_data.db");        // Result<std::shared_ptr<DB>>
//   auto r  = db->exec("UPDATE projects SET title = ? WHERE id = ?", {title, id});
//   if (!r) return fail(r.error());                          // r->changes: rows matched
//   db->query("SELECT id, title FROM projects WHERE category = ?", {cat},
//             [&](const store::Row& row) -> Status { ids.push_back(row.text(0)); return {}; });
//   withTx(*db, [&](store::Tx& tx) -> Status {              // BEGIN .. COMMIT / ROLLBACK
//     TRY(auto n, tx.queryInt("SELECT COUNT(*) FROM tasks WHERE project_id = ?", {pid}));
//     return requireChanged(tx.exec("DELETE FROM tasks WHERE id = ?", {tid}), "任务不存在");
//   });
//
// Rules:
// - Outside a transaction every call on `DB` is one statement that takes the
//   connection for its own duration.
// - A `Tx` holds the connection from BEGIN to COMMIT/ROLLBACK. Statements
//   that belong to the transaction go through the `Tx` (it is a `Querier` like
//   `DB`). A call on `DB` from the thread that holds an open `Tx` would wait
//   for itself; it is refused with `ErrTxReentry` instead. Other threads wait.
// - A `Tx` that is destroyed without `commit()` rolls back. A `Tx` belongs to
//   the thread that began it; do not hand it to another thread.
// - Values reach SQL only as bound parameters (`?`); SQL text is always fixed
//   text of the program. `execScript` runs several fixed statements without
//   parameters (schema work).
// - Times are stored as "YYYY-MM-DD HH:MM:SS" UTC text: binding a TimePoint
//   binds that text, and `Row::time` reads it back. Statements that set a
//   time to "now" use CURRENT_TIMESTAMP, which writes the same form.
// - A query row callback may run further statements through the same `Tx`.
// - Statements are prepared once per SQL text and kept for the next run of
//   the same text (a bounded number of them); each run leaves its statement
//   reset, so no statement holds the file between runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavio::store {

// The store's no-row error: a single-row read found nothing.
inline const ErrorId ErrNoRows{"sql: no rows in result set"};
// A statement on a closed database.
inline const ErrorId ErrDBClosed{"sql: database is closed"};
// A statement on `DB` issued by the thread that holds the connection (an open
// `Tx`, or a query whose row callback is running).
inline const ErrorId ErrTxReentry{"sql: statement outside the open transaction of this thread"};
// A statement on a `Tx` that was committed or rolled back.
inline const ErrorId ErrTxDone{"sql: transaction has already been committed or rolled back"};

// The engine's own failure: the message is SQLite's text (for example
// "UNIQUE constraint failed: tasks.idempotency_key"); the detail carries the
// result codes. Find it with `as<SQLiteError>(err)`.
struct SQLiteError : ErrorDetail {
  int code = 0;      // primary result code (SQLITE_CONSTRAINT, ...)
  int extended = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};
// True when err is an engine failure with this primary result code
// (SQLITE_CONSTRAINT, SQLITE_BUSY, ... of <sqlite3.h>).
bool isSQLiteCode(const Error& err, int code);

// One bound parameter value.
class Param {
 public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
  Param() = default;                                   // NULL
  Param(std::nullptr_t) {}                             // NULL
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(const char* s) : v_(std::string(s ? s : "")) {}
  Param(bool b) : v_(std::int64_t(b ? 1 : 0)) {}
  Param(double d) : v_(d) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Param(T i) : v_(static_cast<std::int64_t>(i)) {}
  // The database time text of t (UTC).
  Param(timefmt::TimePoint t) : v_(timefmt::dbTime(t)) {}
  // An empty optional binds NULL.
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }
  const Value& value() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Value v_;
};
using Params = std::vector<Param>;

// NULL when s is empty or white space only, else s unchanged (not trimmed).
Param nullIfEmpty(std::string_view s);

// One result row, valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  bool isNull(int i) const;
  std::string text(int i) const;  // NULL reads as ""
  std::optional<std::string> optText(int i) const;
  std::int64_t int64(int i) const;  // NULL reads as 0
  int integer(int i) const;
  double real(int i) const;
  bool flag(int i) const;  // non-zero
  // A database time text read as a UTC time; NULL, empty or unreadable text
  // gives nothing.
  std::optional<timefmt::TimePoint> time(int i) const;

 private:
  sqlite3_stmt* st_;
};
using RowFn = std::function<Status(const Row&)>;

struct ExecResult {
  std::int64_t changes = 0;       // rows the statement matched and wrote
  std::int64_t lastInsertId = 0;  // rowid of the last insert on the connection
};

// What both the database (one statement at a time) and an open transaction offer.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement; rows it returns are ignored.
  virtual Result<ExecResult> exec(std::string_view sql, const Params& params = {}) = 0;
  // Runs one statement and calls fn for every row; an error of fn stops the
  // iteration and is returned.
  virtual Status query(std::string_view sql, const Params& params, const RowFn& fn) = 0;
  // Runs fixed statements separated by semicolons, without parameters.
  virtual Status execScript(std::string_view sql) = 0;

  // fn for the first row only; ErrNoRows when there is none.
  Status queryRow(std::string_view sql, const Params& params, const RowFn& fn);
  // The first column of the first row; ErrNoRows when there is none.
  Result<std::int64_t> queryInt(std::string_view sql, const Params& params = {});
  Result<std::string> queryText(std::string_view sql, const Params& params = {});
  // Every row through scan.
  template <class T>
  Result<std::vector<T>> queryAll(std::string_view sql, const Params& params,
                                  const std::function<Result<T>(const Row&)>& scan) {
    std::vector<T> out;
    auto st = query(sql, params, [&](const Row& r) -> Status {
      auto v = scan(r);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!st) return std::unexpected(std::move(st).error());
    return out;
  }
};

// True when a text value of any column of any table holds `text` (a file's
// name or an id that some record still names). Reads every table: for the
// rare question at start, not for a request.
Result<bool> mentionedAnywhere(Querier& q, std::string_view text);

// The mark of this database among those that may share a storage root: 32
// hex digits drawn from the database file's path, the same at every open of
// that file and another for any other file (a copy elsewhere included).
Result<std::string> databaseMark(Querier& q);

class DB;

// An open transaction. Move-only; rolls back when destroyed while open.
class Tx final : public Querier {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Result<ExecResult> exec(std::string_view sql, const Params& params = {}) override;
  Status query(std::string_view sql, const Params& params, const RowFn& fn) override;
  Status execScript(std::string_view sql) override;
  using Querier::queryAll;

  // COMMIT; on failure the transaction is rolled back and closed.
  Status commit();
  // ROLLBACK; a failure of the rollback itself is not reported.
  void rollback();
  bool open() const { return db_ != nullptr; }

 private:
  friend class DB;
  Tx(DB* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}
  void release();
  DB* db_;
  std::unique_lock<std::mutex> lock_;
};

// The open database.
class DB final : public Querier {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<ExecResult> exec(std::string_view sql, const Params& params = {}) override;
  Status query(std::string_view sql, const Params& params, const RowFn& fn) override;
  Status execScript(std::string_view sql) override;
  using Querier::queryAll;

  // BEGIN: waits for the connection, then holds it until the Tx ends.
  Result<Tx> begin();
  // Closes the connection (waits for an open transaction to end). Closing a
  // closed database is no error.
  Status Close();
  // The connection handle for the repositories of every feature.
  DB& Conn() { return *this; }
  bool closed() const;

 private:
  friend class Tx;
  friend Result<std::shared_ptr<DB>> OpenDB(const std::filesystem::path& path);
  explicit DB(sqlite3* h) : h_(h) {}
  std::unique_lock<std::mutex> lockFromOutside(Status& refusal);

  sqlite3* h_;
  // Prepared statements by their SQL text, kept (reset, bindings cleared) for
  // the next run of the same text; guarded by mu_ like the handle.
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
  mutable std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mu_, if any
};

// Opens (creating) the database file, sets the connection up and brings the
// schema to the current version.
Result<std::shared_ptr<DB>> OpenDB(const std::filesystem::path& path);
inline Status Close(const std::shared_ptr<DB>& db) { return db ? db->Close() : Status{}; }

// The schema version this program builds and accepts at most.
inline constexpr int kSchemaVersion = 11;

// Runs fn in one transaction: commit when fn succeeds (the commit's error is
// returned), roll back when it fails (fn's error is returned).
Status withTx(DB& db, const std::function<Status(Tx&)>& fn);

// The error of a write statement, or `message` when it matched no row.
Status requireChanged(const Result<ExecResult>& r, std::string_view message);

// The largest sequence_num of the project's storyboards plus one (1 when none).
Result<int> nextSequence(Querier& q, std::string_view projectID);

}  // namespace tavio::store
