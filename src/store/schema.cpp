/*
 * Brings an SQLite file of any earlier version up to the current schema inside one transaction.
 * The stored user_version decides which numbered steps still run; each step adds its columns
 * first, then repairs old rows, then creates the indexes that depend on both. A last group of
 * statements runs on every open whatever the version, so its texts have to tolerate tables and
 * rows that already exist. The constants hold the SQL and the column lists, the helpers do the
 * repairs that need values computed per row, and the version number is written last, just before
 * the commit.
 */
#include "store/schema.h"

#include <string>

#include "core/format.h"
#include "core/utf8.h"
#include "store/studio_repo.h"

namespace tavio::store {

namespace {

// ---- Statements of the steps. Fixed texts only.

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  duration TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '',
  cover_image TEXT NOT NULL DEFAULT '',
  output_path TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_projects_category ON projects(category);
CREATE INDEX IF NOT EXISTS idx_projects_status ON projects(status);
CREATE TABLE IF NOT EXISTS storyboards (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  sequence_num INTEGER NOT NULL,
  duration_seconds REAL NOT NULL,
  shot_type TEXT NOT NULL DEFAULT '',
  camera_movement TEXT NOT NULL DEFAULT '',
  scene_description TEXT NOT NULL DEFAULT '',
  first_frame_image TEXT NOT NULL DEFAULT '',
  voiceover_text TEXT NOT NULL DEFAULT '',
  speaker_character TEXT NOT NULL DEFAULT '',
  audio_path TEXT NOT NULL DEFAULT '',
  video_path TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_storyboards_project ON storyboards(project_id, sequence_num);
CREATE TABLE IF NOT EXISTS characters (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  avatar_image TEXT NOT NULL DEFAULT '',
  voice_sample_path TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_characters_project ON characters(project_id);
CREATE TABLE IF NOT EXISTS publish_videos (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  drama_name TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  local_path TEXT NOT NULL DEFAULT '',
  posted_to TEXT NOT NULL DEFAULT '未发布',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS download_history (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  video_url TEXT NOT NULL,
  local_file_path TEXT NOT NULL,
  file_size_bytes INTEGER NOT NULL DEFAULT 0,
  downloaded_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Rows that existed before the column was added hold NULL in updated_at; they take their creation
// time. The NULL test leaves a time that is already set alone.
constexpr std::string_view kStep2Backfill = R"sql(
UPDATE storyboards SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE characters SET updated_at = created_at WHERE updated_at IS NULL;
)sql";

// The unique index on asset_no covers just the non-empty numbers, so many assets may keep the
// default '' while two equal real numbers are refused. An idempotency_key is unique across the
// whole table, not per project, so a second task with the same key fails on insert. Deleting a
// character keeps its assets and clears their character_id, whereas deleting a project is declared
// to take its assets, tasks and findings along.
constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  asset_no TEXT NOT NULL DEFAULT '',
  character_id TEXT,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  mime_type TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
  FOREIGN KEY (character_id) REFERENCES characters(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_assets_project_kind ON assets(project_id, kind);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_remote_no ON assets(asset_no) WHERE asset_no <> '';
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_no TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending','running','retry_wait','succeeded','failed','canceled')),
  payload_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT NOT NULL DEFAULT '',
  idempotency_key TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  next_attempt_at TIMESTAMP,
  lease_until TIMESTAMP,
  remote_task_no TEXT NOT NULL DEFAULT '',
  simulation INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(idempotency_key),
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_tasks_claim ON tasks(status, next_attempt_at, lease_until, created_at);
CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project_id, created_at DESC);
CREATE TABLE IF NOT EXISTS task_dependencies (
  task_id TEXT NOT NULL,
  depends_on_task_id TEXT NOT NULL,
  PRIMARY KEY (task_id, depends_on_task_id),
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (depends_on_task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  CHECK(task_id <> depends_on_task_id)
);
CREATE TABLE IF NOT EXISTS risk_findings (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  storyboard_id TEXT,
  severity TEXT NOT NULL DEFAULT 'warning',
  category TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  suggestion TEXT NOT NULL DEFAULT '',
  selected INTEGER NOT NULL DEFAULT 0,
  simulation INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
  FOREIGN KEY (storyboard_id) REFERENCES storyboards(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_risk_project ON risk_findings(project_id, created_at);
)sql";

// The project backfill of steps 4 and 5.
constexpr std::string_view kProjectBackfill = R"sql(
UPDATE projects SET
  workflow_status = CASE WHEN workflow_status = '' THEN status ELSE workflow_status END,
  last_opened_at = COALESCE(NULLIF(last_opened_at, ''), NULLIF(updated_at, ''), created_at),
  settings_json = CASE WHEN settings_json IS NULL OR settings_json = '' THEN '{}' ELSE settings_json END;
)sql";

// Needs the sort_order column and storyboards without duplicate numbers: creating the unique index
// fails on a project with two equal sequence numbers, which would undo the whole migration. That
// is why step4 renumbers before it runs this text.
constexpr std::string_view kStep4Indexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_storyboards_project_sequence_unique ON storyboards(project_id, sequence_num);
CREATE INDEX IF NOT EXISTS idx_characters_project_sort ON characters(project_id, sort_order, id);
)sql";

// The ledger first appears in this step, so the rows for versions 1 to 4 are entered after the
// fact and their applied_at is the time of step 5. The ledger is a record only: migrate decides
// from user_version and does not read this table.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO schema_migrations(version, name) VALUES
  (1, 'base_schema'),
  (2, 'stage2_columns'),
  (3, 'stage3_tables'),
  (4, 'stage3_workbench'),
  (5, 'migration_ledger');
)sql";

// Unlike asset_no in step 3, remote_task_no is indexed without being unique, so several tasks may
// share a number. Tasks with an empty number stay out of the index.
constexpr std::string_view kStep5Rest = R"sql(
UPDATE characters SET status = 'active' WHERE status = '';
CREATE INDEX IF NOT EXISTS idx_tasks_remote_no ON tasks(remote_task_no) WHERE remote_task_no <> '';
)sql";

// The storyboard index names assets.storyboard_id, which kStep6Assets adds, so that list has to be
// applied before this text. A draft outlives its projects: deleting one sets project_id or
// source_project_id to NULL instead of removing the draft.
constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS publish_drafts (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  project_id TEXT,
  source_project_id TEXT,
  video_path TEXT NOT NULL,
  drama_name TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft' CHECK(status IN ('draft','ready','archived')),
  checked INTEGER NOT NULL DEFAULT 0 CHECK(checked IN (0,1)),
  selected INTEGER NOT NULL DEFAULT 0 CHECK(selected IN (0,1)),
  duration_ms INTEGER NOT NULL DEFAULT 0 CHECK(duration_ms>=0),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE SET NULL,
  FOREIGN KEY (source_project_id) REFERENCES projects(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_publish_drafts_status ON publish_drafts(status, created_at);
CREATE INDEX IF NOT EXISTS idx_publish_drafts_source_project ON publish_drafts(source_project_id, created_at);
CREATE TABLE IF NOT EXISTS publish_accounts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  daily_limit INTEGER NOT NULL DEFAULT 1 CHECK(daily_limit>=0),
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_assets_storyboard ON assets(project_id, storyboard_id);
INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (6, 'stage4_offline_models');
)sql";

constexpr std::string_view kStep7 = R"sql(
UPDATE tasks SET
  progress = CASE
    WHEN status = 'succeeded' THEN 1
    WHEN progress < 0 THEN 0
    WHEN progress > 1 THEN 1
    ELSE progress END,
  cancel_requested = CASE WHEN status = 'canceled' THEN 1 ELSE 0 END;
INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (7, 'stage4_task_state');
)sql";

// Clears checked and selected on every draft, so drafts marked before this step have to be marked
// again. The COALESCE calls fill only NULL values: a source project that is already set stays, and
// a missing one is taken from project_id. The indexes use sort_order and source_asset_id, so the
// column lists of step 8 must be applied first.
constexpr std::string_view kStep8Rest = R"sql(
UPDATE assets SET
  updated_at = COALESCE(updated_at, created_at),
  metadata_json = CASE WHEN metadata_json IS NULL OR metadata_json = '' THEN '{}' ELSE metadata_json END;
UPDATE publish_drafts SET
  checked = 0,
  selected = 0,
  status = CASE WHEN status IN ('draft','ready','archived') THEN status ELSE 'draft' END,
  source_project_id = COALESCE(source_project_id, project_id),
  updated_at = COALESCE(updated_at, created_at);
CREATE INDEX IF NOT EXISTS idx_assets_project_sort ON assets(project_id, sort_order, id);
CREATE INDEX IF NOT EXISTS idx_storyboards_source_asset ON storyboards(project_id, source_asset_id);
CREATE INDEX IF NOT EXISTS idx_publish_drafts_source_project ON publish_drafts(source_project_id, created_at);
INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (8, 'stage4_corrections');
)sql";

// Steps 9 and 10 create without skipping: an existing table or ledger row
// fails the step.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE drama_series (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  source_path TEXT NOT NULL DEFAULT '',
  plot TEXT NOT NULL DEFAULT '',
  analysis_status TEXT NOT NULL DEFAULT 'awaiting_ai',
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE drama_episodes (
  id TEXT PRIMARY KEY,
  series_id TEXT NOT NULL REFERENCES drama_series(project_id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  sequence_num INTEGER NOT NULL,
  title TEXT NOT NULL,
  duration_seconds REAL NOT NULL,
  transcript_json TEXT NOT NULL DEFAULT '[]',
  sha256 TEXT NOT NULL,
  UNIQUE(series_id, sha256),
  UNIQUE(series_id, sequence_num)
);
CREATE TABLE drama_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  series_id TEXT NOT NULL REFERENCES drama_series(project_id) ON DELETE CASCADE,
  level TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_drama_events_series ON drama_events(series_id, id);
CREATE TABLE drama_videos (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  series_id TEXT NOT NULL REFERENCES drama_series(project_id) ON DELETE RESTRICT,
  revision INTEGER NOT NULL DEFAULT 1,
  document_json TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_drama_videos_series ON drama_videos(series_id, created_at);
INSERT INTO schema_migrations(version, name) VALUES (9, 'drama_library_and_creation');
)sql";

// The episode is the primary key, so an episode has at most one speech job row; starting another
// job for it means updating or replacing that row. The row is declared to go when its episode is
// deleted.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE drama_asr_tasks (
  episode_id TEXT PRIMARY KEY REFERENCES drama_episodes(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'queued',
  request_id TEXT NOT NULL DEFAULT '',
  object_key TEXT NOT NULL DEFAULT '',
  region TEXT NOT NULL DEFAULT '',
  bucket TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO schema_migrations(version, name) VALUES (10, 'drama_speech_recognition');
)sql";

// Has no version test of its own and is run on every open, hence the IF NOT EXISTS and OR IGNORE
// throughout. The unique pair permits one frame per episode at a given position, so storing the
// same second twice fails unless the writer handles the conflict.
constexpr std::string_view kStep11 = R"sql(
CREATE TABLE IF NOT EXISTS drama_analysis (
  series_id TEXT PRIMARY KEY REFERENCES drama_series(project_id) ON DELETE CASCADE,
  document_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS drama_frames (
  id TEXT PRIMARY KEY,
  series_id TEXT NOT NULL REFERENCES drama_series(project_id) ON DELETE CASCADE,
  episode_id TEXT NOT NULL REFERENCES drama_episodes(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  seconds REAL NOT NULL,
  UNIQUE(episode_id, seconds)
);
INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (11, 'drama_analysis_and_frames');
)sql";

// Indexes that the fixed schema lacks, created when missing on every open.
// They change no table and no version, so older files gain them on their next
// open and older readers of the file are unaffected.
constexpr std::string_view kEveryOpenIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_tasks_claim_queue ON tasks(created_at) WHERE status IN ('pending','retry_wait');
)sql";

// Holds its own copy of the draft's texts and no foreign key on draft_id, so a task stays readable
// after its draft is changed or deleted. The unique triple permits one task per draft, platform
// and account key. Times are written as '2024-01-02T03:04:05.678Z', while CURRENT_TIMESTAMP in
// other tables gives '2024-01-02 03:04:05'; comparing the two as text misorders times of the same
// day, because a space sorts before 'T'.
constexpr std::string_view kManualPublishTasks = R"sql(
CREATE TABLE IF NOT EXISTS manual_publish_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id TEXT NOT NULL,
  video_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  title TEXT NOT NULL,
  drama_name TEXT NOT NULL,
  caption TEXT NOT NULL,
  tags TEXT NOT NULL,
  episode INTEGER NOT NULL,
  platform TEXT NOT NULL,
  account TEXT NOT NULL,
  account_key TEXT NOT NULL,
  work_url TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  published_at TEXT NOT NULL DEFAULT '',
  UNIQUE(draft_id, platform, account_key)
);
CREATE INDEX IF NOT EXISTS idx_manual_publish_tasks_video ON manual_publish_tasks(video_path);
)sql";

// The project id is the key, so a project has at most one such document and saving again must
// update the row rather than insert a second one.
constexpr std::string_view kCloneDocuments = R"sql(
CREATE TABLE IF NOT EXISTS clone_documents (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  document_json TEXT NOT NULL DEFAULT '{}'
);
)sql";
// StudioRepo::SaveDocument names project_id in its ON CONFLICT clause, which SQLite accepts only
// while that column is the primary key or otherwise unique.
constexpr std::string_view kStudioDocuments = R"sql(
CREATE TABLE IF NOT EXISTS studio_documents (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  document_json TEXT NOT NULL DEFAULT '{}'
);
)sql";
// What a list shows of each studio document (whether it is a video made from
// a brief), written with the document, so that a list never reads the
// documents. Documents stored before the table existed are summarised once
// when the file is opened (summariseStudioDocuments).
constexpr std::string_view kStudioSummaries = R"sql(
CREATE TABLE IF NOT EXISTS studio_summaries (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  creation_video INTEGER NOT NULL DEFAULT 0
);
)sql";
// Has to exist before kHotDramaSummaries runs, because the INSERT in that text reads this table.
constexpr std::string_view kHotDramaDocuments = R"sql(
CREATE TABLE IF NOT EXISTS hot_drama_documents (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  document_json TEXT NOT NULL DEFAULT '{}'
);
)sql";
// What a list shows of each comic-drama document (its teaching stage, 0 for
// none, and whether it is the built-in example), written with the document,
// so that a list never reads the documents. A document stored before the
// table existed is summarised here once, from its text; an unreadable one
// gets no row and lists as it would without a teaching record.
constexpr std::string_view kHotDramaSummaries = R"sql(
CREATE TABLE IF NOT EXISTS hot_drama_summaries (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  teaching_stage INTEGER NOT NULL DEFAULT 0,
  teaching_example INTEGER NOT NULL DEFAULT 0
);
INSERT INTO hot_drama_summaries(project_id, teaching_stage, teaching_example)
SELECT d.project_id,
  CASE WHEN json_type(d.document_json, '$.teaching.stage') = 'integer'
    THEN json_extract(d.document_json, '$.teaching.stage') ELSE 0 END,
  json_type(d.document_json, '$.teaching.example') IS 'true'
FROM hot_drama_documents d
WHERE NOT EXISTS (SELECT 1 FROM hot_drama_summaries s WHERE s.project_id = d.project_id)
  AND json_valid(d.document_json);
)sql";

// ---- Column lists of the column rule.

const ColumnDefs kStep2Projects = {
    {"summary", "TEXT NOT NULL DEFAULT ''"},
    {"script", "TEXT NOT NULL DEFAULT ''"},
    {"style", "TEXT NOT NULL DEFAULT ''"},
    {"aspect_ratio", "TEXT NOT NULL DEFAULT '9:16'"},
};
// updated_at is added without a default because SQLite does not let ALTER TABLE add a column
// defaulting to CURRENT_TIMESTAMP to a table with rows. It therefore has to stay nullable, and
// kStep2Backfill fills the old rows.
const ColumnDefs kStep2Storyboards = {
    {"updated_at", "TIMESTAMP"},
    {"subtitle_text", "TEXT NOT NULL DEFAULT ''"},
    {"prompt", "TEXT NOT NULL DEFAULT ''"},
};
const ColumnDefs kStep2Characters = {
    {"updated_at", "TIMESTAMP"},
};
// The defaults double as marks for kProjectBackfill: an empty workflow_status means "take it from
// status", and a NULL last_opened_at means "take it from updated_at, or else created_at".
const ColumnDefs kStep4Projects = {
    {"workflow_status", "TEXT NOT NULL DEFAULT ''"},
    {"last_opened_at", "TIMESTAMP"},
    {"settings_json", "TEXT NOT NULL DEFAULT '{}'"},
};
const ColumnDefs kStep4Storyboards = {
    {"negative_prompt", "TEXT NOT NULL DEFAULT ''"},
    {"end_frame_image", "TEXT NOT NULL DEFAULT ''"},
    {"voice_id", "TEXT NOT NULL DEFAULT ''"},
    {"error_message", "TEXT NOT NULL DEFAULT ''"},
};
// A sort_order of 0 marks a character that has no place yet; backfillCharacterSortOrder replaces
// it in the same step.
const ColumnDefs kStep4Characters = {
    {"sort_order", "INTEGER NOT NULL DEFAULT 0"},
    {"status", "TEXT NOT NULL DEFAULT 'active'"},
};
// storyboard_id is a plain text column without REFERENCES, so the database neither checks it nor
// clears it when the storyboard is deleted.
const ColumnDefs kStep6Assets = {
    {"storyboard_id", "TEXT"},
    {"original_name", "TEXT NOT NULL DEFAULT ''"},
    {"duration_seconds", "REAL NOT NULL DEFAULT 0"},
    {"width", "INTEGER NOT NULL DEFAULT 0"},
    {"height", "INTEGER NOT NULL DEFAULT 0"},
};
// Step 7 repairs the values of both columns, so they must be added before it. The column itself
// sets no range on progress; keeping it between 0 and 1 is left to the writers.
const ColumnDefs kStep6Tasks = {
    {"progress", "REAL NOT NULL DEFAULT 0"},
    {"cancel_requested", "INTEGER NOT NULL DEFAULT 0"},
};
// updated_at is nullable for the same reason as in step 2; kStep8Rest fills it from created_at.
const ColumnDefs kStep8Assets = {
    {"sort_order", "INTEGER NOT NULL DEFAULT 0"},
    {"metadata_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"updated_at", "TIMESTAMP"},
};
const ColumnDefs kStep8Storyboards = {
    {"source_asset_id", "TEXT"},
    {"source_start_seconds", "REAL NOT NULL DEFAULT 0"},
    {"source_duration_seconds", "REAL NOT NULL DEFAULT 0"},
};
// A publish_drafts table made by kStep6 has all of these already, and then the list adds nothing.
// It matters for a table of that name that was there before step 6, which IF NOT EXISTS left as it
// was.
const ColumnDefs kStep8PublishDrafts = {
    {"source_project_id", "TEXT"},
    {"checked", "INTEGER NOT NULL DEFAULT 0"},
    {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
};
// Adding a NOT NULL column to a table with rows needs a non-null default, and the 0 here also
// meets the CHECK. An episode outside 0 to 9999 is refused by the database at the time of the
// write.
const ColumnDefs kManualPublishDraftColumns = {
    {"file_name", "TEXT NOT NULL DEFAULT ''"},
    {"caption", "TEXT NOT NULL DEFAULT ''"},
    {"episode", "INTEGER NOT NULL DEFAULT 0 CHECK(episode BETWEEN 0 AND 9999)"},
};

// The error of st wrapped as "<prefix>: <cause>", keeping the cause.
Status wrapped(Status st, std::string_view prefix) {
  // A success passes through untouched, so a call can stand directly inside TRY_STATUS.
  if (st) return st;
  return fail(errorf("%s: %w", prefix, st.error()));
}

// Characters with a sort order of 0 or less get 1 plus the number of the
// project's characters before them in (created_at, id) order.
Status backfillCharacterSortOrder(Tx& tx) {
  // The new values are collected first and written after the query has ended, so the updates do
  // not change the table under the running SELECT.
  std::vector<std::pair<std::string, std::int64_t>> updates;
  TRY_STATUS(tx.query(
      "SELECT id, sort_order, ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY created_at, id) FROM characters",
      {}, [&](const Row& r) -> Status {
        // The row number counts all characters of the project, including those that keep their
        // order: stored orders 0, 5, 0 become 1, 5, 3. A computed number can equal a kept one (0,
        // 1 becomes 1, 1), which is allowed since the sort index is not unique and has the id as
        // its last column.
        if (r.int64(1) <= 0) updates.emplace_back(r.text(0), r.int64(2));
        return {};
      }));
  for (const auto& [id, n] : updates) {
    TRY_STATUS(tx.exec("UPDATE characters SET sort_order = ? WHERE id = ?", {n, id}));
  }
  return {};
}

// Every project's storyboards numbered 1..n in (sequence_num, created_at, id)
// order. Rows pass through negative numbers first, so the result is the same
// whether or not a unique index exists already.
Status renumberStoryboards(Tx& tx) {
  // Equal sequence numbers are told apart by creation time and then id, so 3, 3, 7 becomes 1, 2, 3
  // and the order is the same on each run.
  std::vector<std::pair<std::string, std::int64_t>> order;
  TRY_STATUS(tx.query(
      "SELECT id, ROW_NUMBER() OVER (PARTITION BY project_id ORDER BY sequence_num, created_at, id) "
      "FROM storyboards",
      {}, [&](const Row& r) -> Status {
        order.emplace_back(r.text(0), r.int64(1));
        return {};
      }));
  for (const auto& [id, n] : order) {
    // Writing the final number at once could collide while the unique index exists: with 0 and 1
    // stored, the first row would need 1 while the second still holds it. The negative value is a
    // parking place for the first pass.
    TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = ? WHERE id = ?", {-n, id}));
  }
  // Row numbers start at 1, so after the first pass each storyboard holds a negative number and
  // this one statement turns them all positive.
  TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = -sequence_num WHERE sequence_num < 0"));
  return {};
}

// The order is fixed: the backfills use the new columns, and the renumbering has to remove
// duplicates before the unique index is created.
Status step4(Tx& tx) {
  TRY_STATUS(wrapped(addMissingColumns(tx, "projects", kStep4Projects), "migration 4 projects"));
  TRY_STATUS(wrapped(addMissingColumns(tx, "storyboards", kStep4Storyboards), "migration 4 storyboards"));
  TRY_STATUS(wrapped(addMissingColumns(tx, "characters", kStep4Characters), "migration 4 characters"));
  // Grouped in a lambda so that a failure in any of the four parts gets the same prefix from one
  // wrapped call.
  auto rest = [&]() -> Status {
    TRY_STATUS(tx.execScript(kProjectBackfill));
    TRY_STATUS(backfillCharacterSortOrder(tx));
    TRY_STATUS(renumberStoryboards(tx));
    return tx.execScript(kStep4Indexes);
  };
  return wrapped(rest(), "migration 4 backfill/index");
}

// Runs the project backfill a second time for files that were already at version 4 and may have
// gained projects with empty values since. Values that are filled in are kept, so directly after
// step 4 the repeat changes nothing.
Status step5(Tx& tx) {
  auto body = [&]() -> Status {
    TRY_STATUS(tx.execScript(kStep5));
    TRY_STATUS(tx.execScript(kProjectBackfill));
    return tx.execScript(kStep5Rest);
  };
  return wrapped(body(), "migration 5");
}

Status setVersion(Tx& tx, int v) {
  // The version is a number of this program, never input.
  return tx.execScript("PRAGMA user_version = " + std::to_string(v));
}

}  // namespace

Result<bool> columnExists(Tx& tx, std::string_view table, std::string_view column) {
  bool found = false;
  TRY_STATUS(tx.query("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Row& r) -> Status {
    // SQLite treats column names that differ only in ASCII case as the same, so an exact
    // comparison would miss an existing column and the ALTER TABLE after it would fail.
    if (!found && utf8::equalFoldASCII(r.text(1), column)) found = true;
    return {};
  }));
  return found;
}

Status addMissingColumns(Tx& tx, std::string_view table, const ColumnDefs& columns) {
  for (const auto& [name, def] : columns) {
    TRY(bool exists, columnExists(tx, table, name));
    // An existing column is kept as it is, whatever its type, default or constraints; only the
    // name is compared. A changed definition in a list therefore has no effect on files that
    // already have the column.
    if (exists) continue;
    auto st = tx.execScript("ALTER TABLE " + std::string(table) + " ADD COLUMN " + name + " " + def);
    if (!st) return fail(errorf("add %s.%s: %w", table, name, st.error()));
  }
  return {};
}

// Expects a file that has passed step 5, since the steps write to the ledger table. Each block
// tests the version the one before it set: 5 runs all three, 6 runs the last two and gives 8, and
// 8 or more comes back unchanged.
Result<int> migrateStage4(Tx& tx, int version) {
  if (version < 6) {
    TRY_STATUS(wrapped(addMissingColumns(tx, "assets", kStep6Assets), "migration 6 assets"));
    TRY_STATUS(wrapped(addMissingColumns(tx, "tasks", kStep6Tasks), "migration 6 tasks"));
    TRY_STATUS(wrapped(tx.execScript(kStep6), "migration 6"));
    version = 6;
  }
  if (version < 7) {
    TRY_STATUS(wrapped(tx.execScript(kStep7), "migration 7"));
    version = 7;
  }
  if (version < 8) {
    TRY_STATUS(wrapped(addMissingColumns(tx, "assets", kStep8Assets), "migration 8 assets"));
    TRY_STATUS(wrapped(addMissingColumns(tx, "storyboards", kStep8Storyboards), "migration 8 storyboards"));
    // Must come before kStep8Rest, which updates checked and source_project_id and indexes the
    // latter.
    TRY_STATUS(wrapped(addMissingColumns(tx, "publish_drafts", kStep8PublishDrafts), "migration 8 publish drafts"));
    TRY_STATUS(wrapped(tx.execScript(kStep8Rest), "migration 8"));
    version = 8;
  }
  return version;
}

// Version 8 runs both steps, 9 runs only step 10, and 10 or more returns at once. This version
// test is what keeps the plain CREATE TABLE statements from running twice and failing.
Result<int> migrateDrama(Tx& tx, int version) {
  if (version >= 10) return version;
  if (version < 9) TRY_STATUS(tx.execScript(kStep9));
  TRY_STATUS(tx.execScript(kStep10));
  return 10;
}

// Alters publish_drafts, so it can only run once step 6 has created that table; after that it may
// be repeated freely, as existing columns and tables are skipped.
Status ensureManualPublishSchema(Tx& tx) {
  TRY_STATUS(addMissingColumns(tx, "publish_drafts", kManualPublishDraftColumns));
  return tx.execScript(kManualPublishTasks);
}

Status migrate(DB& db) {
  // Every early return below leaves without reaching the commit, which is what makes the chain all
  // or nothing. A new step has to use this tx and must not commit by itself.
  TRY(Tx tx, db.begin());
  // A newly created file reports 0 and so goes through every step, the same path an old file takes
  // from its own version onward.
  TRY(std::int64_t v, tx.queryInt("PRAGMA user_version"));
  // Tested before anything is written, so a file from a newer program is refused unchanged. A
  // version equal to kSchemaVersion passes and goes on to the every-open group.
  if (v > kSchemaVersion)
    return fail(Error(format("数据库版本 %d 高于客户端支持的最新版本 %d，拒绝打开", v, kSchemaVersion)));
  if (v < 1) {
    TRY_STATUS(wrapped(tx.execScript(kStep1), "migration 1"));
    v = 1;
  }
  if (v < 2) {
    TRY_STATUS(addMissingColumns(tx, "projects", kStep2Projects));
    TRY_STATUS(addMissingColumns(tx, "storyboards", kStep2Storyboards));
    TRY_STATUS(addMissingColumns(tx, "characters", kStep2Characters));
    TRY_STATUS(wrapped(tx.execScript(kStep2Backfill), "backfill stage-2 timestamps"));
    v = 2;
  }
  if (v < 3) {
    TRY_STATUS(wrapped(tx.execScript(kStep3), "migration 3"));
    v = 3;
  }
  if (v < 4) {
    TRY_STATUS(step4(tx));
    v = 4;
  }
  if (v < 5) {
    TRY_STATUS(step5(tx));
    v = 5;
  }
  // The cast cannot lose anything: by now v is at least 5 and at most kSchemaVersion.
  TRY(int stage4, migrateStage4(tx, static_cast<int>(v)));
  // The version returned is not needed, because the number written at the end is kSchemaVersion
  // whichever steps ran.
  TRY(int drama, migrateDrama(tx, stage4));
  (void)drama;
  // The every-open group: each statement creates or inserts only what is missing.
  TRY_STATUS(tx.execScript(kStep11));
  TRY_STATUS(wrapped(tx.execScript(kEveryOpenIndexes), "create missing indexes"));
  TRY_STATUS(wrapped(ensureManualPublishSchema(tx), "initialize local publishing"));
  TRY_STATUS(wrapped(tx.execScript(kCloneDocuments), "initialize video clone documents"));
  TRY_STATUS(wrapped(tx.execScript(kStudioDocuments), "initialize hand-off documents"));
  TRY_STATUS(wrapped(tx.execScript(kStudioSummaries), "initialize studio summaries"));
  // Reads studio_documents and writes studio_summaries, so both tables have to be created above.
  // Documents that cannot be read are passed over there and do not stop the file from opening.
  TRY_STATUS(wrapped(summariseStudioDocuments(tx), "summarize studio documents"));
  TRY_STATUS(wrapped(tx.execScript(kHotDramaDocuments), "initialize hot drama documents"));
  TRY_STATUS(wrapped(tx.execScript(kHotDramaSummaries), "summarize hot drama documents"));
  // Also covers step 11, which has no version test: a file at 10 skips the numbered steps, gets
  // the every-open group and leaves with the current number. Raising kSchemaVersion without adding
  // a step would mark files as upgraded with nothing done.
  TRY_STATUS(setVersion(tx, kSchemaVersion));
  return tx.commit();
}

}  // namespace tavio::store
