/*
 * Runs SQL on one SQLite connection that threads share through a mutex. DB calls take the lock for
 * one statement or script, while a Tx keeps it from begin until commit or rollback; statements
 * from both end up in run, which binds, steps and recycles prepared statements. The id of the
 * thread holding the lock is kept beside it, so a DB statement issued inside that thread's own
 * transaction or row callback is refused with ErrTxReentry instead of deadlocking. Inside a
 * transaction, work has to go through the Tx. OpenDB prepares the connection and brings the schema
 * up to date before handing it out.
 */
#include "store/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"
#include "store/revisions.h"
#include "store/schema.h"

namespace tavio::store {

namespace {

// The message belongs to the latest call on the handle, so build the error before making another.
// The low byte of an extended code is the primary one: 2067, a unique violation, gives 2067 & 0xff
// = 19, SQLITE_CONSTRAINT.
Error engineError(sqlite3* h, int rc) {
  Error e(h != nullptr ? std::string(sqlite3_errmsg(h)) : std::string(sqlite3_errstr(rc)));
  auto d = std::make_shared<SQLiteError>();
  d->extended = h != nullptr ? sqlite3_extended_errcode(h) : rc;
  d->code = d->extended & 0xff;
  e.withDetail(std::move(d));
  return e;
}

using StmtCache = std::unordered_map<std::string, sqlite3_stmt*>;

// The program's SQL texts are fixed, so a few dozen cover them all; texts
// beyond the bound are prepared for each run.
constexpr std::size_t kMaxCachedStatements = 128;

// The statement of one run: taken from the cache (or prepared by the run),
// and afterwards reset, its bindings cleared, and put back, unless it may not
// be kept or a nested run of the same text put its own back first.
struct StmtGuard {
  StmtCache* cache = nullptr;
  std::string sql;
  sqlite3_stmt* st = nullptr;
  // Stays false until the text has proved to be a single statement, so a rejected one is finalized
  // and not cached.
  bool keep = false;
  ~StmtGuard() {
    if (st == nullptr) return;
    sqlite3_reset(st);
    // Texts are bound without a copy, so a cached statement must not keep pointers into arguments
    // that are gone after the run.
    sqlite3_clear_bindings(st);
    if (keep && cache != nullptr && cache->size() < kMaxCachedStatements && cache->emplace(sql, st).second) return;
    sqlite3_finalize(st);
  }
};

// A trailing SQL comment is not blank by this test and counts as further text.
bool onlyBlanksOrSemicolons(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (*p != ';' && *p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return false;
  }
  return true;
}

// Takes the kept statement of the text or prepares it, binds, steps through
// every row and reports the changes. The caller holds the connection.
Result<ExecResult> run(sqlite3* h, StmtCache& cache, std::string_view sql, const Params& params, const RowFn* fn) {
  if (h == nullptr) return fail(ErrDBClosed);
  StmtGuard g{&cache, std::string(sql)};
  int rc = SQLITE_OK;
  if (auto it = cache.find(g.sql); it != cache.end()) {
    g.st = it->second;
    g.keep = true;
    // Taken out while in use, so a row callback that runs the same text through the Tx prepares
    // its own statement and does not disturb the rows being stepped here.
    cache.erase(it);
  } else {
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    rc = sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &g.st, &tail);
    if (rc != SQLITE_OK) return fail(engineError(h, rc));
    if (g.st == nullptr) return fail(Error("sql: empty statement"));
    // SQLite prepares only the first statement and would silently leave the rest unrun, so
    // anything but blanks and semicolons after it is an error.
    if (tail != nullptr && tail < sql.data() + sql.size() &&
        !onlyBlanksOrSemicolons(std::string(tail, sql.data() + sql.size()).c_str()))
      return fail(Error("sql: more than one statement in one call"));
    g.keep = true;
  }
  int want = sqlite3_bind_parameter_count(g.st);
  // SQLite reports the highest parameter number, so a repeated ?1 counts once: the storyboard
  // update in DeleteAsset uses ?1 four times and wants three arguments.
  if (want != static_cast<int>(params.size()))
    return fail(Error(format("sql: expected %d arguments, got %d", want, params.size())));
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const auto& v = params[i].value();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(g.st, idx);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(g.st, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(g.st, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_STATIC avoids a copy; params belongs to the caller and outlives the run.
      rc = sqlite3_bind_text64(g.st, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(engineError(h, rc));
  }
  for (;;) {
    rc = sqlite3_step(g.st);
    if (rc == SQLITE_ROW) {
      if (fn != nullptr) {
        Row row(g.st);
        auto st = (*fn)(row);
        // An error from the callback ends the run early; the guard then resets the half-read
        // statement.
        if (!st) return fail(std::move(st).error());
      }
      continue;
    }
    if (rc == SQLITE_DONE) break;
    return fail(engineError(h, rc));
  }
  ExecResult r;
  // Both numbers describe the connection's latest write, so they mean nothing after a SELECT.
  r.changes = sqlite3_changes64(h);
  r.lastInsertId = sqlite3_last_insert_rowid(h);
  return r;
}

Status runScript(sqlite3* h, std::string_view sql) {
  if (h == nullptr) return fail(ErrDBClosed);
  // sqlite3_exec needs a zero-terminated text. It stops at the first failing statement, and
  // outside a transaction the earlier ones stay in effect.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(h, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = engineError(h, rc);
    if (msg != nullptr) {
      Error withText(msg);
      withText.withDetail(e.detail());
      e = std::move(withText);
    }
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

// mkdir -p with mode 0755 for every folder it makes.
Status makeFolders(const std::filesystem::path& dir) {
  // For a/b/c this tries a, a/b and a/b/c in turn. An empty path, the parent of a bare file name,
  // needs no folder.
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    // Creating first and looking afterwards means a folder made meanwhile by another process is no
    // error.
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat sb {};
    if (err == EEXIST && ::stat(cur.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
    // The name exists but is no folder, which ENOTDIR tells the user better than "exists".
    if (err == EEXIST) err = ENOTDIR;
    return fail(Error(format("mkdir %s: %s", cur.string(), files::errnoText(err))));
  }
  return {};
}

}  // namespace

// Compares the primary code, so SQLITE_CONSTRAINT matches unique and foreign key violations alike.
bool isSQLiteCode(const Error& err, int code) {
  const auto* d = as<SQLiteError>(err);
  return d != nullptr && d->code == code;
}

// Whitespace alone also counts as empty; other text is bound as given, not trimmed.
Param nullIfEmpty(std::string_view s) {
  if (utf8::trimSpace(s).empty()) return Param();
  return Param(s);
}

// ---- Row

int Row::columns() const { return sqlite3_column_count(st_); }
bool Row::isNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
// The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL reads as
// an empty string; use optText to tell them apart.
std::string Row::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}
std::optional<std::string> Row::optText(int i) const {
  if (isNull(i)) return std::nullopt;
  return text(i);
}
std::int64_t Row::int64(int i) const { return sqlite3_column_int64(st_, i); }
int Row::integer(int i) const { return static_cast<int>(sqlite3_column_int64(st_, i)); }
double Row::real(int i) const { return sqlite3_column_double(st_, i); }
bool Row::flag(int i) const { return sqlite3_column_int64(st_, i) != 0; }
// Tries the database's own time format, then RFC 3339. NULL and empty text both give no value.
std::optional<timefmt::TimePoint> Row::time(int i) const {
  if (isNull(i)) return std::nullopt;
  std::string s = text(i);
  if (s.empty()) return std::nullopt;
  if (auto t = timefmt::parseDB(s)) return t;
  return timefmt::parseRFC3339(s);
}

// ---- Querier helpers

Status Querier::queryRow(std::string_view sql, const Params& params, const RowFn& fn) {
  // Later rows are still stepped through and ignored, so a query that may match many should carry
  // its own LIMIT.
  bool seen = false;
  auto st = query(sql, params, [&](const Row& r) -> Status {
    if (seen) return {};
    seen = true;
    return fn(r);
  });
  if (!st) return st;
  if (!seen) return fail(ErrNoRows);
  return {};
}

// A NULL value reads as 0, while no row at all is ErrNoRows.
Result<std::int64_t> Querier::queryInt(std::string_view sql, const Params& params) {
  std::int64_t v = 0;
  auto st = queryRow(sql, params, [&](const Row& r) -> Status {
    v = r.int64(0);
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return v;
}

Result<std::string> Querier::queryText(std::string_view sql, const Params& params) {
  std::string v;
  auto st = queryRow(sql, params, [&](const Row& r) -> Status {
    v = r.text(0);
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return v;
}

namespace {
// Names cannot be bound as parameters, so they are quoted, with inner quotes doubled: a"b becomes
// "a""b".
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}
}  // namespace

// Depends on the file's path, not its contents, so a moved database gets another mark. The hash is
// cut from 64 to 32 hex digits.
Result<std::string> databaseMark(Querier& q) {
  std::string file;
  TRY_STATUS(q.query("SELECT file FROM pragma_database_list WHERE name = 'main'", {}, [&](const Row& r) -> Status {
    file = r.text(0);
    return {};
  }));
  return crypto::sha256Hex("tavio-database:" + file).substr(0, 32);
}

// Searches all columns of the tables, one table at a time, for text as a case-sensitive substring.
// Names are collected before the next query starts, since a DB refuses calls from inside a row
// callback. All column tests share the single parameter ?1.
Result<bool> mentionedAnywhere(Querier& q, std::string_view text) {
  std::vector<std::string> tables;
  TRY_STATUS(q.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
                     [&](const Row& r) -> Status {
                       tables.push_back(r.text(0));
                       return {};
                     }));
  for (const auto& t : tables) {
    std::string where;
    TRY_STATUS(q.query("SELECT name FROM pragma_table_info(?)", {t}, [&](const Row& r) -> Status {
      if (!where.empty()) where += " OR ";
      where += "instr(CAST(" + quotedName(r.text(0)) + " AS TEXT), ?1) > 0";
      return {};
    }));
    if (where.empty()) continue;
    bool found = false;
    TRY_STATUS(q.query("SELECT 1 FROM " + quotedName(t) + " WHERE " + where + " LIMIT 1", {std::string(text)},
                       [&](const Row&) -> Status {
                         found = true;
                         return {};
                       }));
    if (found) return true;
  }
  return false;
}

// ---- DB

DB::~DB() { (void)Close(); }

std::unique_lock<std::mutex> DB::lockFromOutside(Status& refusal) {
  // std::mutex cannot be locked twice by one thread, so this must come before the lock. Only a
  // thread itself stores its own id, so the comparison is reliable without the mutex.
  if (owner_.load() == std::this_thread::get_id()) {
    refusal = fail(ErrTxReentry);
    return {};
  }
  std::unique_lock<std::mutex> lk(mu_);
  owner_.store(std::this_thread::get_id());
  return lk;
}

namespace {
// Clears the owner mark before the lock is released.
struct OwnerReset {
  std::atomic<std::thread::id>& owner;
  ~OwnerReset() { owner.store(std::thread::id{}); }
};
}  // namespace

Result<ExecResult> DB::exec(std::string_view sql, const Params& params) {
  Status refusal;
  auto lk = lockFromOutside(refusal);
  if (!refusal) return std::unexpected(std::move(refusal).error());
  // Declared after lk and so destroyed before it: the mark is cleared while the mutex is still
  // held and cannot wipe out the next owner's.
  OwnerReset reset{owner_};
  return run(h_, stmts_, sql, params, nullptr);
}

Status DB::query(std::string_view sql, const Params& params, const RowFn& fn) {
  Status refusal;
  auto lk = lockFromOutside(refusal);
  if (!refusal) return refusal;
  OwnerReset reset{owner_};
  auto r = run(h_, stmts_, sql, params, &fn);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Status DB::execScript(std::string_view sql) {
  Status refusal;
  auto lk = lockFromOutside(refusal);
  if (!refusal) return refusal;
  OwnerReset reset{owner_};
  return runScript(h_, sql);
}

// No OwnerReset here, because on success the mark and the lock pass to the Tx; on failure the mark
// is cleared by hand.
Result<Tx> DB::begin() {
  Status refusal;
  auto lk = lockFromOutside(refusal);
  if (!refusal) return std::unexpected(std::move(refusal).error());
  auto r = run(h_, stmts_, "BEGIN", {}, nullptr);
  if (!r) {
    owner_.store(std::thread::id{});
    return std::unexpected(std::move(r).error());
  }
  return Tx(this, std::move(lk));
}

Status DB::Close() {
  Status refusal;
  auto lk = lockFromOutside(refusal);
  if (!refusal) return refusal;
  OwnerReset reset{owner_};
  if (h_ == nullptr) return {};
  // Cached statements are finalized first, as sqlite3_close_v2 keeps the connection alive while
  // any remain. Closing twice is harmless.
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  int rc = sqlite3_close_v2(h_);
  if (rc != SQLITE_OK) return fail(engineError(h_, rc));
  h_ = nullptr;
  return {};
}

bool DB::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return h_ == nullptr;
}

// ---- Tx

Tx::Tx(Tx&& o) noexcept : db_(o.db_), lock_(std::move(o.lock_)) { o.db_ = nullptr; }

// A Tx that was committed, rolled back or moved from has a null db_; any other is rolled back,
// also when an exception unwinds.
Tx::~Tx() {
  if (db_ != nullptr) rollback();
}

// Clears the mark before unlocking, for the same reason as OwnerReset. The null db_ makes later
// calls answer ErrTxDone.
void Tx::release() {
  if (db_ != nullptr) db_->owner_.store(std::thread::id{});
  db_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

Result<ExecResult> Tx::exec(std::string_view sql, const Params& params) {
  if (db_ == nullptr) return fail(ErrTxDone);
  return run(db_->h_, db_->stmts_, sql, params, nullptr);
}

Status Tx::query(std::string_view sql, const Params& params, const RowFn& fn) {
  if (db_ == nullptr) return fail(ErrTxDone);
  auto r = run(db_->h_, db_->stmts_, sql, params, &fn);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Status Tx::execScript(std::string_view sql) {
  if (db_ == nullptr) return fail(ErrTxDone);
  return runScript(db_->h_, sql);
}

Status Tx::commit() {
  if (db_ == nullptr) return fail(ErrTxDone);
  auto r = run(db_->h_, db_->stmts_, "COMMIT", {}, nullptr);
  if (!r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open; autocommit
    // 0 shows that. Without the rollback the next BEGIN on this connection would fail.
    if (sqlite3_get_autocommit(db_->h_) == 0) (void)run(db_->h_, db_->stmts_, "ROLLBACK", {}, nullptr);
    release();
    return std::unexpected(std::move(r).error());
  }
  release();
  return {};
}

void Tx::rollback() {
  if (db_ == nullptr) return;
  // Some errors make SQLite roll back by itself, and then there is nothing left to undo.
  if (db_->h_ != nullptr && sqlite3_get_autocommit(db_->h_) == 0)
    (void)run(db_->h_, db_->stmts_, "ROLLBACK", {}, nullptr);
  release();
}

// ---- Shared helpers

Status withTx(DB& db, const std::function<Status(Tx&)>& fn) {
  // The connection stays locked until fn returns, so keep slow work out of it. fn must not commit
  // itself, or the commit below reports ErrTxDone.
  TRY(Tx tx, db.begin());
  auto st = fn(tx);
  if (!st) {
    tx.rollback();
    return st;
  }
  return tx.commit();
}

// Separates a failed statement, whose error is passed on, from one that ran but matched no row,
// which gets the given message.
Status requireChanged(const Result<ExecResult>& r, std::string_view message) {
  if (!r) return std::unexpected(r.error());
  if (r->changes == 0) return fail(Error(std::string(message)));
  return {};
}

// Gaps are not filled: 1, 2, 5 gives 6, and an empty project gives 1. Run it in the same Tx as the
// insert, or another writer may take the number.
Result<int> nextSequence(Querier& q, std::string_view projectID) {
  TRY(auto n, q.queryInt("SELECT COALESCE(MAX(sequence_num), 0) + 1 FROM storyboards WHERE project_id = ?",
                         {projectID}));
  return static_cast<int>(n);
}

// ---- Opening

Result<std::shared_ptr<DB>> OpenDB(const std::filesystem::path& path) {
  TRY_STATUS(files::checkPath(path.string()));
  TRY_STATUS(makeFolders(path.parent_path()));
  sqlite3* h = nullptr;
  // SQLite's own connection mutex is switched off, since DB already serialises access with mu_.
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = engineError(h, rc);
    // A failed open may still return a handle that needs closing, after its message has been read.
    sqlite3_close_v2(h);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(h, 1);
  std::shared_ptr<DB> db(new DB(h));
  // Foreign keys are enforced per connection and must be switched on at each opening, outside a
  // transaction. A locked file is retried for up to 5000 milliseconds.
  for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000"}) {
    auto r = db->exec(pragma);
    if (!r) {
      (void)db->Close();
      return fail(errorf("%s: %w", pragma, r.error()));
    }
  }
  // watchRecords runs only after migrate has succeeded; if either fails, the connection is closed
  // and no DB is returned.
  auto st = migrate(*db);
  if (st) st = watchRecords(*db);
  if (!st) {
    (void)db->Close();
    return std::unexpected(std::move(st).error());
  }
  return db;
}

}  // namespace tavio::store
