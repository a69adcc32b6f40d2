/*
 * Keeps users, SMS codes, sessions, tasks, idempotency records and uploads in one SQLite database
 * behind a single connection. Store::open configures the connection and creates the tables before
 * handing out the Store, so callers never meet a database without its schema. After that each
 * operation holds mu_ from its first SQL call to its last, since error text, change counts and the
 * last row id belong to the connection and another thread's statement would overwrite them. Values
 * go in through Stmt::bind and rows come back through a reader that copies them into plain
 * structs, so nothing returned points into SQLite. An empty optional means no row (or, from
 * createUser, a phone already taken), while a failed Result means that SQLite reported an error.
 */
#include "store.h"

#include <sqlite3.h>

#include <variant>
#include <vector>

#include "core/format.h"
#include "core/timefmt.h"

namespace tavio::demo {

namespace {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

// sqlite3_errmsg describes the latest call on the connection, so build the error under the same
// lock and before anything else runs on `db`.
Error dbError(sqlite3* db, std::string_view what) {
  return Error(format("数据库错误（%s）：%s", what, sqlite3_errmsg(db)));
}

// One prepared statement; finalised on destruction.
class Stmt {
 public:
  // A constructor has no status to return, so a failed prepare leaves st_ null and callers test
  // ok() before binding. Only the first statement of `sql` is compiled, which is why migrate runs
  // the schema with sqlite3_exec instead.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // Two copies would finalise the same sqlite3_stmt twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Binds by position: SQLite numbers parameters from 1, while the columns read by i64 and text
  // start at 0. The list must follow the order of the question marks in the SQL.
  Stmt& bind(std::initializer_list<Value> values) {
    int i = 1;
    for (const auto& v : values) {
      if (std::holds_alternative<std::nullptr_t>(v)) sqlite3_bind_null(st_, i);
      else if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(st_, i, *n);
      else {
        const auto& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite take its own copy. The values may be gone before step
        // runs: in tasksWithRender the list dies at the end of the bind statement and the stepping
        // comes later. Passing the length keeps any zero bytes inside the string.
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      ++i;
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  std::int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
  // A NULL column reads as an empty string, so the two can't be told apart here. The text is
  // fetched before its byte count, because the fetch may convert the value and change its length.
  std::string text(int col) {
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The one row a query finds, read by `read`, or nullopt.
template <class T, class Read>
Result<std::optional<T>> queryOne(sqlite3* db, const std::string& sql, std::initializer_list<Value> values, Read read,
                                  const char* what) {
  // `read` runs while the statement is still alive and must copy what it needs, as Stmt::text
  // does. Rows after the first are ignored; the queries passed here look up a primary key or
  // unique column, so there is at most one.
  Stmt st(db, sql.c_str());
  if (!st.ok()) return fail(dbError(db, what));
  int rc = st.bind(values).step();
  if (rc == SQLITE_DONE) return std::optional<T>();
  if (rc != SQLITE_ROW) return fail(dbError(db, what));
  return std::optional<T>(read(st));
}

// Success means that the statement ran, not that it changed a row: an UPDATE whose WHERE matches
// nothing also returns OK. Callers that need to know check sqlite3_changes, as putIdempotency
// does.
Status execOne(sqlite3* db, const char* sql, std::initializer_list<Value> values, const char* what) {
  Stmt st(db, sql);
  if (!st.ok()) return fail(dbError(db, what));
  int rc = st.bind(values).step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(dbError(db, what));
  return {};
}

// Runs once, on a database that has no schema yet. The tables are created without IF NOT EXISTS,
// so a clash with existing tables fails the whole migration. Expiry and send times are integers
// because code compares them with numbers; the created, issued and updated times are text from
// timefmt::nowDB.
constexpr const char* kSchema = R"sql(
CREATE TABLE users(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  password_salt TEXT NOT NULL DEFAULT '',
  kdf_iterations INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE sms_codes(
  phone TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  last_sent_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions(
  sid TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_fingerprint TEXT NOT NULL DEFAULT '',
  device_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  issued_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tasks(
  task_no TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  operation TEXT NOT NULL,
  project_type TEXT NOT NULL,
  status TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  polls INTEGER NOT NULL DEFAULT 0,
  duration INTEGER NOT NULL DEFAULT 0,
  prompt TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  media_size INTEGER NOT NULL DEFAULT 0,
  media_sha256 TEXT NOT NULL DEFAULT '',
  render TEXT NOT NULL DEFAULT 'none',
  input_asset TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE INDEX tasks_render ON tasks(render);
CREATE TABLE idempotency(
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL,
  key TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  ref TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(user_id, endpoint, key));
CREATE TABLE uploads(
  asset_no TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  filename TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at TEXT NOT NULL);
)sql";

// Stored in the database as user_version. Raising it needs an upgrade step in migrate as well:
// with 2 here, a version 1 database would be given the full kSchema again and fail on the existing
// users table.
constexpr int kSchemaVersion = 1;

// The order is a contract with readTask, which reads by index: polls is the eighth name, so it is
// column 7 there. Add new columns to both together.
constexpr const char* kTaskColumns =
    "task_no, user_id, kind, operation, project_type, status, progress, polls, duration, prompt, result, "
    "error_code, error_message, media_size, media_sha256, render, input_asset, provider";

// Fills Task by position, so its members must be declared in the order of kTaskColumns. Swapping
// two string members would still compile and silently mix up their contents.
Task readTask(Stmt& st) {
  auto i = [&](int c) { return static_cast<int>(st.i64(c)); };
  return Task{st.text(0), st.i64(1),  st.text(2),  st.text(3),  st.text(4),  st.text(5),  i(6),
              i(7),       i(8),       st.text(9),  st.text(10), st.text(11), st.text(12), st.i64(13),
              st.text(14), st.text(15), st.text(16), st.text(17)};
}

// Relies on the column order of the SELECT in Store::upload, from asset_no at 0 to expires_at at
// 8.
Upload readUpload(Stmt& st) {
  return Upload{st.text(0), st.i64(1), st.text(2), st.text(3), st.text(4),
                st.i64(5),  st.text(6), st.text(7), st.i64(8)};
}

// Relies on the column order of kUserColumns.
User readUser(Stmt& st) {
  return User{st.i64(0), st.text(1), st.text(2), st.text(3), static_cast<int>(st.i64(4))};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it holds the message; it is
    // null only when memory ran out. The message is copied into the error before the close below
    // frees the handle.
    Error e(format("无法打开数据库 %s：%s", path.string(), db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return fail(e);
  }
  // From here the Store owns the connection, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Store> s(new Store(db));
  // Waits up to 5000 ms for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys is off by default in SQLite and is set per connection; without it the REFERENCES
  // and ON DELETE CASCADE clauses of the schema would do nothing. It also has no effect inside a
  // transaction, so it comes before migrate.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(dbError(db, "pragma"));
  }
  TRY_STATUS(s->migrate());
  return s;
}

// sqlite3_close refuses to close while statements are open. Each Stmt is local to one method, so
// none is left by now.
Store::~Store() { sqlite3_close(db_); }

// Brings the database to kSchemaVersion. A new file reports user_version 0 and gets the schema, 1
// returns at once, and 2 or more is refused, since a newer program may have laid out the tables
// differently.
Status Store::migrate() {
  std::lock_guard lock(mu_);
  Stmt v(db_, "PRAGMA user_version");
  if (!v.ok() || v.step() != SQLITE_ROW) return fail(dbError(db_, "user_version"));
  std::int64_t version = v.i64(0);
  if (version == kSchemaVersion) return {};
  if (version > kSchemaVersion) return fail(format("数据库版本 %d 比本程序新，无法使用", version));
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(dbError(db_, "begin"));
  std::string sql = std::string(kSchema) + format("PRAGMA user_version=%d;", kSchemaVersion);
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Taken before the ROLLBACK, which would replace the connection's error message.
    Error e = dbError(db_, "schema");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(e);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(dbError(db_, "commit"));
  return {};
}

// Unlike kTaskColumns this is the whole head of the query, and its trailing space lets a WHERE
// clause be appended directly.
constexpr const char* kUserColumns = "SELECT id, phone, password_hash, password_salt, kdf_iterations FROM users ";

Result<std::optional<User>> Store::userByPhone(const std::string& phone) {
  std::lock_guard lock(mu_);
  return queryOne<User>(db_, std::string(kUserColumns) + "WHERE phone = ?", {phone}, readUser, "user");
}

Result<std::optional<User>> Store::userById(std::int64_t id) {
  std::lock_guard lock(mu_);
  return queryOne<User>(db_, std::string(kUserColumns) + "WHERE id = ?", {id}, readUser, "user");
}

// Ignores u.id and returns a copy carrying the id SQLite assigned. When the phone is already
// registered it returns nullopt and leaves the existing user untouched, so two registrations
// racing for one phone can't both succeed.
Result<std::optional<User>> Store::createUser(const User& u) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO users(phone, password_hash, password_salt, kdf_iterations, created_at) VALUES(?,?,?,?,?) "
          "ON CONFLICT(phone) DO NOTHING");
  if (!st.ok()) return fail(dbError(db_, "create user"));
  if (st.bind({u.phone, u.passwordHash, u.passwordSalt, std::int64_t{u.kdfIterations}, timefmt::nowDB()}).step() !=
      SQLITE_DONE)
    return fail(dbError(db_, "create user"));
  // DO NOTHING still ends in SQLITE_DONE, so the change count is what reveals the conflict. It
  // must be checked before the row id below, which after a skipped insert would belong to an
  // earlier one.
  if (sqlite3_changes(db_) == 0) return std::optional<User>();
  User out = u;
  out.id = sqlite3_last_insert_rowid(db_);
  return std::optional<User>(out);
}

// Expired codes are returned too, including those ended by deleteSmsCode, so the caller has to
// compare expiresAt with the current time.
Result<std::optional<SmsCode>> Store::smsCode(const std::string& phone) {
  std::lock_guard lock(mu_);
  return queryOne<SmsCode>(
      db_, "SELECT phone, code_hash, expires_at, last_sent_at FROM sms_codes WHERE phone = ?", {phone},
      [](Stmt& st) { return SmsCode{st.text(0), st.text(1), st.i64(2), st.i64(3)}; }, "sms");
}

// Decides between the stored code and the new one `c`, and returns whichever now stands. Reading
// and writing under one lock keeps two simultaneous sends for a phone from both seeing the old
// row.
Result<SmsCode> Store::claimSmsSend(const SmsCode& c, std::int64_t window) {
  std::lock_guard lock(mu_);
  {
    // The inner block finalises this SELECT before the write, so the upsert starts its own
    // transaction instead of upgrading a read that is still open.
    Stmt st(db_, "SELECT code_hash, expires_at, last_sent_at FROM sms_codes WHERE phone = ?");
    if (!st.ok()) return fail(dbError(db_, "sms"));
    int rc = st.bind({c.phone}).step();
    if (rc == SQLITE_ROW) {
      SmsCode held{c.phone, st.text(0), st.i64(1), st.i64(2)};
      // With a window of 60 and a held code sent at 1000 and expiring at 1300, the same hash at
      // 1030 returns the held row (30 < 60, 1300 > 1030), and at 1060 it is written anew. A
      // different hash or an expired code is written whatever the window.
      if (held.codeHash == c.codeHash && c.lastSentAt - held.lastSentAt < window && held.expiresAt > c.lastSentAt)
        return held;
    } else if (rc != SQLITE_DONE) {
      return fail(dbError(db_, "sms"));
    }
  }
  TRY_STATUS(execOne(db_,
                 "INSERT INTO sms_codes(phone, code_hash, expires_at, last_sent_at, attempts) VALUES(?,?,?,?,0) "
                 "ON CONFLICT(phone) DO UPDATE SET code_hash=excluded.code_hash, expires_at=excluded.expires_at, "
                 "last_sent_at=excluded.last_sent_at, attempts=0",
                 {c.phone, c.codeHash, c.expiresAt, c.lastSentAt}, "sms"));
  return c;
}

// Keeps the row and only sets its expiry to 0. claimSmsSend then sees an expired code and stores
// the next one without waiting for the window.
Status Store::deleteSmsCode(const std::string& phone) {
  std::lock_guard lock(mu_);
  return execOne(db_, "UPDATE sms_codes SET expires_at = 0 WHERE phone = ?", {phone}, "sms");
}

// `revoked` is not written and takes its default of 0. The user must exist, or the foreign key
// rejects the row.
Status Store::createSession(const Session& s, const std::string& fingerprint, const std::string& deviceName,
                            const std::string& platform) {
  std::lock_guard lock(mu_);
  return execOne(db_,
                 "INSERT INTO sessions(sid, user_id, device_fingerprint, device_name, platform, issued_at, "
                 "expires_at) VALUES(?,?,?,?,?,?,?)",
                 {s.sid, s.userId, fingerprint, deviceName, platform, timefmt::nowDB(), s.expiresAt}, "session");
}

// Finds expired and revoked sessions as well; judging expiresAt and the revoked flag is left to
// the caller.
Result<std::optional<Session>> Store::session(const std::string& sid) {
  std::lock_guard lock(mu_);
  return queryOne<Session>(
      db_, "SELECT sid, user_id, expires_at, revoked FROM sessions WHERE sid = ?", {sid},
      [](Stmt& st) { return Session{st.text(0), st.i64(1), st.i64(2), st.i64(3) != 0}; }, "session");
}

Status Store::insertTask(const Task& t) {
  std::lock_guard lock(mu_);
  // Read once so that created_at and updated_at are equal on a new task.
  std::string now = timefmt::nowDB();
  return execOne(db_,
                 "INSERT INTO tasks(task_no, user_id, kind, operation, project_type, status, progress, polls, "
                 "duration, prompt, result, error_code, error_message, media_size, media_sha256, render, "
                 "input_asset, provider, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                 {t.taskNo, t.userId, t.kind, t.operation, t.projectType, t.status, std::int64_t{t.progress},
                  std::int64_t{t.polls}, std::int64_t{t.duration}, t.prompt, t.result, t.errorCode, t.errorMessage,
                  t.mediaSize, t.mediaSha256, t.render, t.inputAsset, t.provider, now, now},
                 "insert task");
}

Result<std::optional<Task>> Store::task(const std::string& taskNo) {
  std::lock_guard lock(mu_);
  return queryOne<Task>(db_, std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE task_no = ?", {taskNo},
                        readTask, "task");
}

// Leaves polls and the render and media columns alone, so saving an older copy of a task can't
// undo a countPoll or an updateRender made in between.
Status Store::updateTask(const Task& t) {
  std::lock_guard lock(mu_);
  return execOne(db_,
                 "UPDATE tasks SET status=?, progress=?, result=?, error_code=?, error_message=?, updated_at=? "
                 "WHERE task_no=?",
                 {t.status, std::int64_t{t.progress}, t.result, t.errorCode, t.errorMessage, timefmt::nowDB(),
                  t.taskNo},
                 "update task");
}

// The counterpart of updateTask for the render and media columns; apart from updated_at the two
// write no column in common.
Status Store::updateRender(const Task& t) {
  std::lock_guard lock(mu_);
  return execOne(db_, "UPDATE tasks SET render=?, media_size=?, media_sha256=?, updated_at=? WHERE task_no=?",
                 {t.render, t.mediaSize, t.mediaSha256, timefmt::nowDB(), t.taskNo}, "update task");
}

// The increment happens in SQL and the row is read back under the same lock, so each call sees its
// own count: a task at 2 comes back with polls 3. An unknown task updates nothing and yields
// nullopt.
Result<std::optional<Task>> Store::countPoll(const std::string& taskNo) {
  std::lock_guard lock(mu_);
  TRY_STATUS(execOne(db_, "UPDATE tasks SET polls = polls + 1 WHERE task_no = ?", {taskNo}, "poll"));
  return queryOne<Task>(db_, std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE task_no = ?", {taskNo},
                        readTask, "task");
}

Result<std::vector<Task>> Store::tasksWithRender(const std::string& render) {
  std::lock_guard lock(mu_);
  std::string sql = std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE render = ? ORDER BY created_at";
  Stmt st(db_, sql.c_str());
  if (!st.ok()) return fail(dbError(db_, "tasks"));
  st.bind({render});
  std::vector<Task> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(readTask(st));
  // The loop also stops on an error, so this check keeps a partly read list from passing for the
  // full one.
  if (rc != SQLITE_DONE) return fail(dbError(db_, "tasks"));
  return out;
}

Result<std::optional<Idempotency>> Store::idempotency(std::int64_t userId, const std::string& endpoint,
                                                      const std::string& key) {
  std::lock_guard lock(mu_);
  return queryOne<Idempotency>(
      db_, "SELECT request_digest, ref FROM idempotency WHERE user_id = ? AND endpoint = ? AND key = ?",
      {userId, endpoint, key}, [](Stmt& st) { return Idempotency{st.text(0), st.text(1)}; }, "idempotency");
}

// True only for the call that stored the record. False means the user, endpoint and key already
// had one, which is left as it was; the caller can read it with idempotency().
Result<bool> Store::putIdempotency(std::int64_t userId, const std::string& endpoint, const std::string& key,
                                   const Idempotency& rec) {
  std::lock_guard lock(mu_);
  Stmt st(db_,
          "INSERT INTO idempotency(user_id, endpoint, key, request_digest, ref, created_at) VALUES(?,?,?,?,?,?) "
          "ON CONFLICT DO NOTHING");
  if (!st.ok() || st.bind({userId, endpoint, key, rec.requestDigest, rec.ref, timefmt::nowDB()}).step() != SQLITE_DONE)
    return fail(dbError(db_, "idempotency"));
  return sqlite3_changes(db_) == 1;
}

// Overwrites the digest and ref but keeps created_at. It never inserts, so a missing record stays
// missing and the status is still OK.
Status Store::replaceIdempotency(std::int64_t userId, const std::string& endpoint, const std::string& key,
                                 const Idempotency& rec) {
  std::lock_guard lock(mu_);
  return execOne(db_, "UPDATE idempotency SET request_digest=?, ref=? WHERE user_id=? AND endpoint=? AND key=?",
                 {rec.requestDigest, rec.ref, userId, endpoint, key}, "idempotency");
}

Status Store::insertUpload(const Upload& u) {
  std::lock_guard lock(mu_);
  return execOne(db_,
                 "INSERT INTO uploads(asset_no, user_id, purpose, filename, content_type, size, sha256, state, "
                 "expires_at, created_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
                 {u.assetNo, u.userId, u.purpose, u.filename, u.contentType, u.size, u.sha256, u.state, u.expiresAt,
                  timefmt::nowDB()},
                 "upload");
}

Result<std::optional<Upload>> Store::upload(const std::string& assetNo) {
  std::lock_guard lock(mu_);
  return queryOne<Upload>(db_,
                          "SELECT asset_no, user_id, purpose, filename, content_type, size, sha256, state, "
                          "expires_at FROM uploads WHERE asset_no = ?",
                          {assetNo}, readUpload, "upload");
}

Status Store::setUploadState(const std::string& assetNo, const std::string& state) {
  std::lock_guard lock(mu_);
  return execOne(db_, "UPDATE uploads SET state = ? WHERE asset_no = ?", {state, assetNo}, "upload");
}

// Reopens an upload with new file details, keeping its owner and purpose. The state test sits in
// the UPDATE itself, so a completed upload can't be reopened; that case also returns OK, with the
// row unchanged.
Status Store::regrant(const Upload& u) {
  std::lock_guard lock(mu_);
  return execOne(db_,
                 "UPDATE uploads SET filename=?, content_type=?, size=?, sha256=?, state='granted', expires_at=? "
                 "WHERE asset_no=? AND state <> 'completed'",
                 {u.filename, u.contentType, u.size, u.sha256, u.expiresAt, u.assetNo}, "upload");
}

// Moves only the expiry, whatever the upload's state; the file details and the state stay as they
// are, unlike in regrant.
Status Store::refreshGrant(const std::string& assetNo, std::int64_t expiresAt) {
  std::lock_guard lock(mu_);
  return execOne(db_, "UPDATE uploads SET expires_at=? WHERE asset_no=?", {expiresAt, assetNo}, "upload");
}

}  // namespace tavio::demo
