// The migration chain on real files: a new file, a reopen, a newer file, and
// older files built by SQL as earlier versions of the program left them.
#include <gtest/gtest.h>

#include "expected_schema.h"
#include "raw_sqlite.h"
#include "store/db.h"
#include "test_env.h"

namespace tavio::test {
namespace {

namespace fs = std::filesystem;

TableShape readShape(RawSqlite& db, const std::string& table) {
  TableShape s;
  for (const auto& r : db.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk "
                               "FROM pragma_table_info('" + table + "')"))
    s.columns.insert(r);
  // Each row arrives as "name|unique|origin|partial" and is cut from the left. For example,
  // "idx_assets_remote_no|1|c|1" gives the name, unique 1, origin c for an index made by CREATE
  // INDEX, and partial 1.
  for (const auto& r : db.rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table + "')")) {
    std::string name = r.substr(0, r.find('|'));
    std::string rest = r.substr(name.size() + 1);
    std::string unique = rest.substr(0, rest.find('|'));
    rest = rest.substr(unique.size() + 1);
    std::string origin = rest.substr(0, rest.find('|'));
    std::string partial = rest.substr(origin.size() + 1);
    std::string cols;
    // index_xinfo also lists the rowid that SQLite appends to an index; key = 1 leaves only the
    // declared columns. Their order matters in an index, so they are joined by seqno:
    // idx_tasks_project becomes "project_id,created_at DESC".
    for (const auto& c : db.rows("SELECT name, \"desc\" FROM pragma_index_xinfo('" + name + "') WHERE key = 1 "
                                 "ORDER BY seqno")) {
      if (!cols.empty()) cols += ',';
      cols += c.substr(0, c.find('|'));
      if (c.substr(c.find('|') + 1) == "1") cols += " DESC";
    }
    if (origin == "pk") continue;  // the primary key is in the columns already
    // SQLite generates the name of an index that backs a UNIQUE constraint, so only its columns
    // are compared. The constraint on tasks becomes "UNIQUE|idempotency_key", while a named index
    // keeps its name and flags.
    if (origin == "u")
      s.indexes.insert("UNIQUE|" + cols);
    else
      s.indexes.insert(name + "|" + unique + "|" + partial + "|" + cols);
  }
  // A foreign key reads as "project_id->projects(id)|CASCADE", so a changed delete rule fails the
  // comparison as well as a changed target.
  for (const auto& r :
       db.rows("SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ')|' || on_delete "
               "FROM pragma_foreign_key_list('" + table + "')"))
    s.foreignKeys.insert(r);
  return s;
}

// The common end state for files that were created, upgraded or repaired. It reads through its own
// raw connection, so it judges what is on disk and not what the store reports. A new migration
// step has to raise the version and extend the ledger here, and the expected schema where it
// changes tables; the tests that spell out 11 or 12 must move with it.
void expectCurrentSchema(const fs::path& file) {
  RawSqlite db(file);
  EXPECT_EQ(db.one("PRAGMA user_version"), "11");
  std::set<std::string> tables;
  // SQLite's internal tables are left out because they depend on features in use, not on the
  // migrations.
  for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
    tables.insert(t);
  std::set<std::string> want;
  for (const auto& [name, _] : expectedSchema()) want.insert(name);
  // Whole sets are compared, so a leftover table fails just as a missing one does.
  EXPECT_EQ(tables, want);
  for (const auto& [name, shape] : expectedSchema()) {
    SCOPED_TRACE(name);
    TableShape got = readShape(db, name);
    EXPECT_EQ(got.columns, shape.columns);
    EXPECT_EQ(got.indexes, shape.indexes);
    EXPECT_EQ(got.foreignKeys, shape.foreignKeys);
  }
  // The ledger lists all steps, also for a file that was upgraded from before the ledger existed.
  // The upgrade therefore has to record the earlier steps it didn't run itself.
  std::vector<std::string> ledger = db.rows("SELECT version, name FROM schema_migrations ORDER BY version");
  EXPECT_EQ(ledger, (std::vector<std::string>{
                        "1|base_schema", "2|stage2_columns", "3|stage3_tables", "4|stage3_workbench",
                        "5|migration_ledger", "6|stage4_offline_models", "7|stage4_task_state",
                        "8|stage4_corrections", "9|drama_library_and_creation", "10|drama_speech_recognition",
                        "11|drama_analysis_and_frames"}));
}

// Runs the migrations and lets go of the file, so that the raw reads and snapshots that follow
// don't compete with an open store. The returned handle is already closed; callers use the result
// only to see whether opening succeeded. EXPECT is used because ASSERT can't appear in a function
// that returns a value.
Result<std::shared_ptr<store::DB>> openAndClose(const fs::path& file) {
  auto db = store::OpenDB(file);
  if (db) EXPECT_TRUE((*db)->Close());
  return db;
}

// A file as the program left it at version 3: the base tables with the
// columns of step 2, the tables of step 3, no ledger yet. Written here by hand.
const char* kVersion3 = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, category TEXT NOT NULL, title TEXT NOT NULL, status TEXT NOT NULL,
  duration TEXT NOT NULL, prompt TEXT NOT NULL DEFAULT '', cover_image TEXT NOT NULL DEFAULT '',
  output_path TEXT NOT NULL DEFAULT '', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, summary TEXT NOT NULL DEFAULT '', script TEXT NOT NULL DEFAULT '',
  style TEXT NOT NULL DEFAULT '', aspect_ratio TEXT NOT NULL DEFAULT '9:16');
CREATE INDEX idx_projects_category ON projects(category);
CREATE INDEX idx_projects_status ON projects(status);
CREATE TABLE storyboards (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, sequence_num INTEGER NOT NULL,
  duration_seconds REAL NOT NULL, shot_type TEXT NOT NULL DEFAULT '', camera_movement TEXT NOT NULL DEFAULT '',
  scene_description TEXT NOT NULL DEFAULT '', first_frame_image TEXT NOT NULL DEFAULT '',
  voiceover_text TEXT NOT NULL DEFAULT '', speaker_character TEXT NOT NULL DEFAULT '',
  audio_path TEXT NOT NULL DEFAULT '', video_path TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP, subtitle_text TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
CREATE INDEX idx_storyboards_project ON storyboards(project_id, sequence_num);
CREATE TABLE characters (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', avatar_image TEXT NOT NULL DEFAULT '',
  voice_sample_path TEXT NOT NULL DEFAULT '', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
CREATE INDEX idx_characters_project ON characters(project_id);
CREATE TABLE publish_videos (id TEXT PRIMARY KEY, title TEXT NOT NULL, drama_name TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '', local_path TEXT NOT NULL DEFAULT '', posted_to TEXT NOT NULL DEFAULT '未发布',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE download_history (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, video_url TEXT NOT NULL,
  local_file_path TEXT NOT NULL, file_size_bytes INTEGER NOT NULL DEFAULT 0,
  downloaded_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE assets (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, asset_no TEXT NOT NULL DEFAULT '',
  character_id TEXT, kind TEXT NOT NULL, path TEXT NOT NULL, mime_type TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
  FOREIGN KEY (character_id) REFERENCES characters(id) ON DELETE SET NULL);
CREATE INDEX idx_assets_project_kind ON assets(project_id, kind);
CREATE UNIQUE INDEX idx_assets_remote_no ON assets(asset_no) WHERE asset_no <> '';
CREATE TABLE tasks (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, task_no TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending','running','retry_wait','succeeded','failed','canceled')),
  payload_json TEXT NOT NULL DEFAULT '{}', result_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT NOT NULL DEFAULT '', idempotency_key TEXT NOT NULL, attempt INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3, next_attempt_at TIMESTAMP, lease_until TIMESTAMP,
  remote_task_no TEXT NOT NULL DEFAULT '', simulation INTEGER NOT NULL DEFAULT 0, provider TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(idempotency_key), FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
CREATE INDEX idx_tasks_claim ON tasks(status, next_attempt_at, lease_until, created_at);
CREATE INDEX idx_tasks_project ON tasks(project_id, created_at DESC);
CREATE TABLE task_dependencies (task_id TEXT NOT NULL, depends_on_task_id TEXT NOT NULL,
  PRIMARY KEY (task_id, depends_on_task_id),
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (depends_on_task_id) REFERENCES tasks(id) ON DELETE CASCADE, CHECK(task_id <> depends_on_task_id));
CREATE TABLE risk_findings (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, storyboard_id TEXT,
  severity TEXT NOT NULL DEFAULT 'warning', category TEXT NOT NULL DEFAULT '', message TEXT NOT NULL,
  suggestion TEXT NOT NULL DEFAULT '', selected INTEGER NOT NULL DEFAULT 0, simulation INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT '', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
  FOREIGN KEY (storyboard_id) REFERENCES storyboards(id) ON DELETE CASCADE);
CREATE INDEX idx_risk_project ON risk_findings(project_id, created_at);
INSERT INTO projects (id, category, title, status, duration, created_at, updated_at) VALUES
  ('p1', 'img-to-video', 'One', '准备素材', '30s', '2024-01-01 10:00:00', '2024-01-02 10:00:00'),
  ('p2', 'long-video', 'Two', '已出片', '60s', '2024-01-03 10:00:00', NULL);
INSERT INTO storyboards (id, project_id, sequence_num, duration_seconds, created_at) VALUES
  ('s-c', 'p1', 2, 1, '2024-01-01 10:00:02'),
  ('s-a', 'p1', 2, 1, '2024-01-01 10:00:01'),
  ('s-b', 'p1', 7, 1, '2024-01-01 10:00:00'),
  ('t-1', 'p2', 5, 1, '2024-01-01 10:00:00');
INSERT INTO characters (id, project_id, name, created_at) VALUES
  ('c-z', 'p1', 'Z', '2024-01-01 09:00:00'),
  ('c-b', 'p1', 'B', '2024-01-01 09:00:01'),
  ('c-a', 'p1', 'A', '2024-01-01 09:00:01'),
  ('d-1', 'p2', 'D', '2024-01-01 09:00:00');
INSERT INTO tasks (id, project_id, kind, status, idempotency_key) VALUES
  ('k1', 'p1', 'compose', 'succeeded', 'i1'), ('k2', 'p1', 'compose', 'canceled', 'i2');
PRAGMA user_version = 3;
)sql";

TEST(Migration, NewFileGetsTheWholeCurrentSchemaAndLedger) {
  // None of the folders below the temporary one exist yet, so opening must create the whole path.
  fs::path file = tempDir("new") / "nested" / "folder" / "tavio_data.db";
  ASSERT_TRUE(openAndClose(file));
  expectCurrentSchema(file);
  RawSqlite db(file);
  // WAL mode is stored in the database file, so this second connection sees what the store set.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

TEST(Migration, ReopeningChangesNothing) {
  fs::path file = tempDir("reopen") / "tavio_data.db";
  ASSERT_TRUE(openAndClose(file));
  {
    // The rows give the second open something it could damage, such as the shot number that an
    // upgrade would recompute. The block closes this connection before the snapshot is taken.
    RawSqlite db(file);
    db.exec("INSERT INTO projects (id, category, title, status, duration) VALUES ('p', 'c', 't', 's', 'd');"
            "INSERT INTO storyboards (id, project_id, sequence_num, duration_seconds) VALUES ('s', 'p', 1, 2.5);");
  }
  auto before = snapshot(file);
  ASSERT_TRUE(openAndClose(file));
  EXPECT_EQ(snapshot(file), before);
}

// A file of the current version written before the index of waiting tasks
// existed gains it on open, and nothing else changes.
TEST(Migration, CurrentFileWithoutTheWaitingTasksIndexGainsItAndKeepsItsVersion) {
  fs::path file = tempDir("every-open") / "tavio_data.db";
  ASSERT_TRUE(openAndClose(file));
  {
    RawSqlite db(file);
    // user_version stays at 11, so no numbered step is due. The index can only return through work
    // that is done on every open, whatever the version.
    db.exec("DROP INDEX idx_tasks_claim_queue;"
            "INSERT INTO projects (id, category, title, status, duration) VALUES ('p', 'c', 't', 's', 'd');"
            "INSERT INTO tasks (id, project_id, kind, status, idempotency_key)"
            " VALUES ('k', 'p', 'x', 'pending', 'k');");
  }
  auto before = snapshot(file);
  ASSERT_TRUE(openAndClose(file));
  // The index's columns and flags are checked here, because its line is removed from the
  // comparison below.
  expectCurrentSchema(file);
  auto after = snapshot(file);
  // Once the one expected addition is taken out, the rest must match exactly, including the ledger
  // and the waiting task.
  std::erase_if(after, [](const std::string& line) { return line.starts_with("index|idx_tasks_claim_queue|"); });
  EXPECT_EQ(after, before);
}

// A current file whose documents were stored before the store kept their
// list summaries: each readable one is summarised as its whole document
// reads, once (a second open changes nothing); an unreadable one is left
// without a summary and so lists as a document without what it summarises.
TEST(Migration, DocumentsStoredBeforeTheirSummariesAreSummarisedOnce) {
  // The id serves as the project id too, and it names the situation the document stands for.
  struct Doc {
    std::string id;
    std::string json;
  };
  struct Case {
    const char* kind;
    const char* category;
    const char* documents;  // the documents' table
    const char* summaries;  // the summaries' table
    const char* select;     // its rows in id order
    std::vector<Doc> docs;
    std::vector<std::string> want;
  };
  // The smallest document that counts as made from a brief: one prompt item whose type is
  // creation-video. Other rows reuse it with one thing changed.
  const std::string brief = R"({"prompts":{"items":[{"id":"confirmed","type":"creation-video","prompt":"p"}]},"clips":[]})";
  // A missing row and a row of zeros mean different things: the first is an unreadable document,
  // the second a readable one with nothing to report. In comic dramas, "quoted" has strings where
  // a number and a boolean belong, yet it still gets 0|0; only "broken" gets no row. Studio
  // documents are stricter: the string "8" as a duration, or text after the closing brace, leaves
  // no row even though the prompts would qualify. "model-batch" gets 0 because it holds two items,
  // not one.
  const Case cases[] = {
      {"comic dramas", "hot-drama", "hot_drama_documents", "hot_drama_summaries",
       "SELECT project_id, teaching_stage, teaching_example FROM hot_drama_summaries ORDER BY project_id",
       {{"plain", R"({"topic":{"word":"w"},"episodes":[]})"},
        {"empty", "{}"},
        {"stage2", R"({"episodes":[],"teaching":{"stage":2,"character":{},"scene":{}}})"},
        {"example", R"({"teaching":{"stage":1,"example":true}})"},
        {"nulled", R"({"teaching":null})"},
        {"quoted", R"({"teaching":{"stage":"3","example":"yes"}})"},
        {"broken", "{not json"}},
       {"empty|0|0", "example|1|1", "nulled|0|0", "plain|0|0", "quoted|0|0", "stage2|2|0"}},
      // A video made from a brief: its prompt batch is the brief's one confirmed prompt.
      {"studio documents", "img-to-video", "studio_documents", "studio_summaries",
       "SELECT project_id, creation_video FROM studio_summaries ORDER BY project_id",
       {{"brief", brief},
        {"brief-extra-keys", R"({"idea":"x","later":{"a":1},"prompts":{"items":[{"type":"creation-video"}],"x":2}})"},
        {"empty", "{}"},
        {"null-prompts", R"({"prompts":null})"},
        {"model-batch", R"({"prompts":{"items":[{"type":"creation-video"},{"type":"faithful"}]}})"},
        {"other-type", R"({"prompts":{"items":[{"type":"faithful"}]}})"},
        {"wrong-type", R"({"duration_seconds":"8","prompts":{"items":[{"type":"creation-video"}]}})"},
        {"trailing", brief + " trailing"},
        {"broken", "{not json"}},
       {"brief|1", "brief-extra-keys|1", "empty|0", "model-batch|0", "null-prompts|0", "other-type|0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each kind starts from its own new file, so rows from one can't hide a fault in the other.
    fs::path file = tempDir("summaries") / "tavio_data.db";
    ASSERT_TRUE(openAndClose(file));
    {
      RawSqlite db(file);
      // Dropping the table brings back the state before summaries existed, while the version stays
      // current. The next open has to recreate the table and fill it from the stored documents.
      db.exec(std::string("DROP TABLE ") + c.summaries + ";");
      for (const Doc& d : c.docs) {
        db.exec("INSERT INTO projects (id, category, title, status, duration) VALUES ('" + d.id + "', '" + c.category +
                "', 't', 's', 'd');");
        db.exec(std::string("INSERT INTO ") + c.documents + " (project_id, document_json) VALUES ('" + d.id + "', '" +
                d.json + "');");
      }
    }
    ASSERT_TRUE(openAndClose(file));
    expectCurrentSchema(file);
    // The ids are inserted in a different order from the expected list, so the query sorts them to
    // keep the comparison stable.
    EXPECT_EQ(RawSqlite(file).rows(c.select), c.want);
    auto before = snapshot(file);
    // Here the summaries table exists and the unreadable documents still have no row. A further
    // open must not add rows for them or rewrite the finished ones.
    ASSERT_TRUE(openAndClose(file));
    EXPECT_EQ(snapshot(file), before);
  }
}

TEST(Migration, NewerFileIsRefusedAndLeftAsItWas) {
  fs::path file = tempDir("newer") / "tavio_data.db";
  {
    RawSqlite db(file);
    // Version 12 is one above the newest known step, the smallest number that must be refused. The
    // file holds only a foreign table, so any step that ran before the version check would show up
    // in the snapshot.
    db.exec("CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept'); PRAGMA user_version = 12;");
  }
  auto before = snapshot(file);
  auto r = store::OpenDB(file);
  ASSERT_FALSE(r);
  // The message names both versions, so the expected text changes whenever a step is added.
  EXPECT_EQ(r.error().message(), "数据库版本 12 高于客户端支持的最新版本 11，拒绝打开");
  EXPECT_EQ(snapshot(file), before);
}

TEST(Migration, VersionThreeFileIsUpgradedRenumberedAndBackfilled) {
  fs::path file = tempDir("v3") / "tavio_data.db";
  {
    RawSqlite db(file);
    // The script sets user_version to 3 at its end, so opening starts with step 4 and must not
    // repeat the steps that made these tables.
    db.exec(kVersion3);
  }
  ASSERT_TRUE(openAndClose(file));
  expectCurrentSchema(file);
  RawSqlite db(file);
  // Old numbers 2, 2, 7 become 1, 2, 3 by (old number, creation time, id).
  EXPECT_EQ(db.rows("SELECT id, sequence_num FROM storyboards WHERE project_id = 'p1' ORDER BY sequence_num"),
            (std::vector<std::string>{"s-a|1", "s-c|2", "s-b|3"}));
  // Numbering restarts in each project: the only shot of p2 had number 5 and becomes 1.
  EXPECT_EQ(db.one("SELECT sequence_num FROM storyboards WHERE id = 't-1'"), "1");
  // Sort order by (created_at, id) within each project.
  EXPECT_EQ(db.rows("SELECT id, sort_order, status FROM characters ORDER BY project_id, sort_order"),
            (std::vector<std::string>{"c-z|1|active", "c-a|2|active", "c-b|3|active", "d-1|1|active"}));
  // The workflow status is copied from the old status. The last opening time comes from updated_at
  // and falls back to created_at: p1 gets January 2, while p2, whose updated_at is NULL, gets its
  // creation time of January 3.
  EXPECT_EQ(db.rows("SELECT id, workflow_status, last_opened_at, settings_json FROM projects ORDER BY id"),
            (std::vector<std::string>{"p1|准备素材|2024-01-02 10:00:00|{}", "p2|已出片|2024-01-03 10:00:00|{}"}));
  // The new columns are derived from the old status: a succeeded task counts as fully done with
  // progress 1.0, and a canceled one gets its cancel flag set. Defaults alone would leave both at
  // zero.
  EXPECT_EQ(db.rows("SELECT id, progress, cancel_requested FROM tasks ORDER BY id"),
            (std::vector<std::string>{"k1|1.0|0", "k2|0.0|1"}));
  // Stage-2 timestamps were already there; stage-8 asset fields have defaults.
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM storyboards WHERE updated_at IS NULL"), "4");
}

// SQLite ignores letter case in column names, so adding summary beside SUMMARY would fail as a
// duplicate and stop the chain. The check for existing columns has to ignore case too.
TEST(Migration, ColumnPresentUnderAnotherLetterCaseIsNotAddedAgain) {
  fs::path file = tempDir("case") / "tavio_data.db";
  {
    RawSqlite db(file);
    // No version is set, so it is 0 and the whole chain runs over a projects table that already
    // exists.
    db.exec("CREATE TABLE projects (id TEXT PRIMARY KEY, category TEXT NOT NULL, title TEXT NOT NULL,"
            " status TEXT NOT NULL, duration TEXT NOT NULL, prompt TEXT NOT NULL DEFAULT '',"
            " cover_image TEXT NOT NULL DEFAULT '', output_path TEXT NOT NULL DEFAULT '',"
            " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
            " SUMMARY TEXT NOT NULL DEFAULT '');");
  }
  ASSERT_TRUE(openAndClose(file));
  RawSqlite db(file);
  // One row in the old spelling shows that the column was neither added twice nor renamed. The
  // full schema check isn't used here because it compares names by exact case and would reject
  // SUMMARY.
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('projects') WHERE lower(name) = 'summary'"),
            std::vector<std::string>{"SUMMARY"});
  EXPECT_EQ(db.one("PRAGMA user_version"), "11");
}

// A failing step leaves nothing of the chain: neither steps that ran before
// it in the same open nor the version.
TEST(Migration, FileThatAlreadyHoldsTheDramaSeriesTableIsRefusedUnchanged) {
  struct Case {
    const char* name;
    int version;
  };
  // In the first case step 9 is the first to run, so there is little to undo. In the second, five
  // steps have already succeeded when it fails, and their new columns and tables must disappear
  // again. That holds only if the whole chain shares one transaction.
  for (const Case& c : {Case{"version 8", 8}, Case{"version 3, steps 4 to 8 run first", 3}}) {
    SCOPED_TRACE(c.name);
    fs::path file = tempDir("drama") / "tavio_data.db";
    if (c.version == 8) {
      // A version 8 file: the current schema without what steps 9 to 11 and
      // the every-open group add, except a leftover drama_series table.
      ASSERT_TRUE(openAndClose(file));
      RawSqlite db(file);
      // drama_series is deliberately not in this list; it is the table that step 9 collides with.
      // The ledger rows and the version are set back together, so the file is consistent as
      // version 8. The project row shows that user data survives the refusal.
      db.exec("DROP TABLE drama_frames; DROP TABLE drama_analysis; DROP TABLE drama_asr_tasks;"
              "DROP TABLE drama_videos; DROP TABLE drama_events; DROP TABLE drama_episodes;"
              "DROP TABLE manual_publish_tasks; DROP TABLE clone_documents; DROP TABLE studio_documents;"
              "DROP TABLE studio_summaries;"
              "DROP TABLE hot_drama_documents; DROP TABLE hot_drama_summaries; DROP INDEX idx_tasks_claim_queue;"
              "DELETE FROM schema_migrations WHERE version >= 9;"
              "INSERT INTO projects (id, category, title, status, duration) VALUES ('p', 'c', 't', 's', 'd');"
              "PRAGMA user_version = 8;");
    } else {
      RawSqlite db(file);
      db.exec(kVersion3);
      // One column is enough, since the collision is over the table's name and not its shape.
      db.exec("CREATE TABLE drama_series (project_id TEXT PRIMARY KEY);");
    }
    auto before = snapshot(file);
    auto r = store::OpenDB(file);
    ASSERT_FALSE(r);
    // The text is SQLite's own, which shows that the failure came from creating the table and not
    // from an earlier check.
    EXPECT_EQ(r.error().message(), "table drama_series already exists");
    // The snapshot would reveal a partial upgrade, such as tables from step 4 or a raised version.
    EXPECT_EQ(snapshot(file), before);
  }
}

TEST(Migration, FileThatIsNoDatabaseFailsAtTheJournalMode) {
  fs::path file = tempDir("garbage") / "tavio_data.db";
  // The content must not be empty: SQLite takes an empty file for a new database and would fill
  // it.
  std::string junk(4096, 'x');
  writeFile(file, junk);
  auto r = store::OpenDB(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PRAGMA journal_mode=WAL: file is not a database");
  // A file that isn't a database may be something the user needs, so its bytes must be unchanged
  // after the refusal.
  EXPECT_EQ(readFile(file), junk);
}

TEST(Migration, FolderThatCannotBeMadeIsReported) {
  fs::path dir = tempDir("blocked");
  // A plain file stands where a folder is needed, so no folder can be created below it, whatever
  // the permissions are.
  writeFile(dir / "file", "x");
  auto r = store::OpenDB(dir / "file" / "sub" / "tavio_data.db");
  ASSERT_FALSE(r);
  // The error names the path component that blocks, not the full folder that was asked for, which
  // points the user at the actual obstacle. The ending is the POSIX text for that system error.
  EXPECT_EQ(r.error().message(), "mkdir " + (dir / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace tavio::test
