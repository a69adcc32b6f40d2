// The connection discipline: one connection, transactions that hold it,
// refusal instead of self-deadlock, and the statement helpers.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "store/db.h"
#include "test_env.h"

namespace tavio::store {
namespace {

std::shared_ptr<DB> openScratch() {
  auto db = OpenDB(test::tempDir("db") / "tavio_data.db");
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  EXPECT_TRUE((*db)->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, at TIMESTAMP)"));
  return *db;
}

std::int64_t countRows(DB& db) { return db.queryInt("SELECT COUNT(*) FROM t").value(); }

TEST(Transactions, CommitKeepsAndFailureRollsBack) {
  auto db = openScratch();
  ASSERT_TRUE(withTx(*db, [](Tx& tx) -> Status {
    TRY_STATUS(tx.exec("INSERT INTO t (k) VALUES (?)", {"kept"}));
    return {};
  }));
  auto st = withTx(*db, [](Tx& tx) -> Status {
    TRY_STATUS(tx.exec("INSERT INTO t (k) VALUES (?)", {"dropped"}));
    return fail(Error("stop"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t (k) VALUES (?)", {"never committed"}));
  }  // destroyed while open: rolled back
  EXPECT_EQ(db->queryText("SELECT group_concat(k) FROM t").value(), "kept");
}

TEST(Transactions, StatementOutsideTheOpenTransactionOfTheSameThreadIsRefused) {
  auto db = openScratch();
  auto st = withTx(*db, [&](Tx& tx) -> Status {
    TRY_STATUS(tx.exec("INSERT INTO t (k) VALUES ('a')"));
    auto inner = db->exec("INSERT INTO t (k) VALUES ('b')");
    EXPECT_FALSE(inner);
    EXPECT_TRUE(is(inner.error(), ErrTxReentry));
    auto nested = db->begin();
    EXPECT_FALSE(nested);
    return {};
  });
  ASSERT_TRUE(st);
  // The same holds inside a query's row callback; statements through the Tx are fine there.
  auto q = db->query("SELECT k FROM t", {}, [&](const Row&) -> Status {
    auto inner = db->queryInt("SELECT 1");
    EXPECT_FALSE(inner);
    return {};
  });
  EXPECT_TRUE(q);
  EXPECT_TRUE(withTx(*db, [&](Tx& tx) -> Status {
    return tx.query("SELECT k FROM t", {}, [&](const Row& r) -> Status {
      TRY_STATUS(tx.exec("UPDATE t SET v = ? WHERE k = ?", {"seen", r.text(0)}));
      return {};
    });
  }));
  EXPECT_EQ(db->queryText("SELECT v FROM t WHERE k = 'a'").value(), "seen");
  EXPECT_EQ(countRows(*db), 1);
}

TEST(Transactions, OtherThreadsWaitUntilTheTransactionEnds) {
  auto db = openScratch();
  std::promise<void> started;
  std::future<std::int64_t> seen;
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t (k) VALUES ('uncommitted')"));
    seen = std::async(std::launch::async, [&] {
      started.set_value();
      return countRows(*db);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give the reader a chance to cut in
    tx->rollback();
  }
  // Had the reader run inside the open transaction it would have seen the row.
  EXPECT_EQ(seen.get(), 0);
}

TEST(Statements, HelpersAndValues) {
  auto db = openScratch();
  using namespace std::chrono;
  timefmt::TimePoint t = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9} + milliseconds{700};
  ASSERT_TRUE(db->exec("INSERT INTO t (k, v, at) VALUES (?, ?, ?)", {"x", nullIfEmpty(" \t"), t}));
  EXPECT_EQ(db->queryText("SELECT at FROM t").value(), "2024-02-29 23:05:09");
  EXPECT_EQ(db->queryInt("SELECT v IS NULL FROM t").value(), 1);
  ASSERT_TRUE(db->exec("UPDATE t SET v = ? WHERE k = ?", {nullIfEmpty(" kept "), "x"}));
  EXPECT_EQ(db->queryText("SELECT v FROM t").value(), " kept ");
  ASSERT_TRUE(db->queryRow("SELECT at, v FROM t", {}, [&](const Row& r) -> Status {
    EXPECT_EQ(r.time(0), floor<seconds>(t));
    EXPECT_FALSE(r.time(1));
    return {};
  }));

  auto none = db->queryInt("SELECT 1 FROM t WHERE k = 'missing'");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoRows));
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");

  auto unchanged = requireChanged(db->exec("UPDATE t SET v = 'y' WHERE k = 'missing'"), "不存在");
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(), "不存在");
  EXPECT_TRUE(requireChanged(db->exec("UPDATE t SET v = v WHERE k = 'x'"), "不存在"));  // same values still count

  auto dup = db->exec("INSERT INTO t (k) VALUES (?)", {"x"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(isSQLiteCode(dup.error(), SQLITE_CONSTRAINT));

  EXPECT_FALSE(db->exec("INSERT INTO t (k) VALUES (?)", {}));       // missing argument
  EXPECT_FALSE(db->exec("SELECT 1; DELETE FROM t"));                // one statement per call
  EXPECT_EQ(countRows(*db), 1);
}

// The database files the process holds open (the connection's file, log and
// shared memory).
int openFilesBelow(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// Statements are kept by their text between runs: each run still sees its
// own parameters, a run nested in a row callback of the same text gets its
// own statement, no kept statement holds a read open after its run, a kept
// statement follows schema changes made by another connection, and closing
// lets go of the file.
TEST(Statements, KeptStatementsBehaveAsFreshOnes) {
  const auto dir = test::tempDir("kept");
  const auto file = dir / "tavio_data.db";
  auto opened = OpenDB(file);
  ASSERT_TRUE(opened) << opened.error().message();
  auto db = *opened;
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db->exec("INSERT INTO t (k, v) VALUES (?, ?)", {k, k}));
  const char* byKey = "SELECT v FROM t WHERE k = ?";
  EXPECT_EQ(db->queryText(byKey, {"a"}).value(), "a");
  EXPECT_EQ(db->queryText(byKey, {"c"}).value(), "c");
  EXPECT_TRUE(is(db->queryText(byKey, {"z"}).error(), ErrNoRows));

  const char* all = "SELECT * FROM t ORDER BY k";
  std::string outer, inner;
  ASSERT_TRUE(withTx(*db, [&](Tx& tx) -> Status {
    return tx.query(all, {}, [&](const Row& r) -> Status {
      outer += r.text(0);
      return tx.query(all, {}, [&](const Row& in) -> Status {
        inner += in.text(0);
        return {};
      });
    });
  }));
  EXPECT_EQ(outer, "abc");
  EXPECT_EQ(inner, "abcabcabc");

  // Stopped by its callback at the first row, the run leaves no read open:
  // another connection can still empty the log completely.
  auto stopped = db->query(all, {}, [](const Row&) -> Status { return fail(Error("enough")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  int logFrames = -1, moved = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &moved), SQLITE_OK)
      << sqlite3_errmsg(raw);
  EXPECT_EQ(logFrames, 0);

  // Changed and then dropped by the other connection.
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'new'", nullptr, nullptr, nullptr), SQLITE_OK);
  int columns = 0;
  ASSERT_TRUE(db->queryRow(all, {}, [&](const Row& r) -> Status {
    columns = r.columns();
    return {};
  }));
  EXPECT_EQ(columns, 3);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE t", nullptr, nullptr, nullptr), SQLITE_OK);
  auto gone = db->queryText(byKey, {"a"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such table: t");
  sqlite3_close(raw);

  EXPECT_GT(openFilesBelow(dir), 0);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(openFilesBelow(dir), 0);
}

TEST(Statements, ClosedDatabaseRefusesStatements) {
  auto db = openScratch();
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  auto r = db->exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDBClosed));
}

}  // namespace
}  // namespace tavio::store
