// What the schema itself guarantees: cascades, SET NULL, RESTRICT, the
// constraints that refuse bad rows, and one time text for every writer.
#include <regex>

#include "raw_sqlite.h"
#include "store_fixture.h"

namespace tavio::test {
namespace {

using RelationsTest = StoreTest;
using Ids = std::vector<std::string>;

// Exercises the foreign keys, uniqueness rules and checks that SQLite enforces, by deleting or
// inserting rows and reading the tables afterwards. Rows come from the fixture's builders and the
// repositories, or from plain SQL for tables such as the drama and publishing ones. Where a
// statement must be refused, the error text is compared with SQLite's own message, and snapshot
// reads the file through a second connection before and after to show that nothing changed. The
// last test turns to the stored times and checks that repository calls and column defaults write
// the same form.
TEST_F(RelationsTest, DeletingAProjectTakesEverythingThatHangsOnIt) {
  project("p1");
  project("keep");
  character("p1", "c1", "甲");
  shot("p1", "s1");
  asset("p1", "a1", "character-reference", "image/png", "a.png");
  task("p1", "t1", "normalize_segment", "succeeded");
  task("p1", "t2", "compose_normalized", "pending");
  task("keep", "k1", "compose", "pending");
  ASSERT_TRUE(db->exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES ('t2', 't1')"));
  // This finding refers to the storyboard as well as the project, so it hangs on p1 by two paths.
  ASSERT_TRUE(work->ReplaceRisks("p1", {{.ID = "r1", .StoryboardID = "s1", .Message = "m"}}));
  for (const char* t :
       {"clone_documents", "studio_documents", "studio_summaries", "hot_drama_documents", "hot_drama_summaries"})
    ASSERT_TRUE(db->exec(std::string("INSERT INTO ") + t + " (project_id) VALUES ('p1')"));
  // The draft names p1 in two columns, and each has to become NULL for the project to be deleted
  // and the draft to stay.
  ASSERT_TRUE(db->exec("INSERT INTO publish_drafts (id, title, project_id, source_project_id, video_path) "
                       "VALUES ('d1', 'draft', 'p1', 'p1', 'v.mp4')"));

  ASSERT_TRUE(projects->DeleteProject("p1"));
  // The result is one line of seven values. Tasks are listed by id and not counted, so "k1" shows
  // that the other project's task survived; with no task left, group_concat would be NULL and so
  // would the whole line. The last sum has its own parentheses because || binds tighter than + in
  // SQLite.
  const char* perTable =
      "SELECT (SELECT COUNT(*) FROM characters) || ',' || (SELECT COUNT(*) FROM storyboards) || ',' || "
      "(SELECT COUNT(*) FROM assets) || ',' || (SELECT group_concat(id) FROM tasks) || ',' || "
      "(SELECT COUNT(*) FROM task_dependencies) || ',' || (SELECT COUNT(*) FROM risk_findings) || ',' || "
      "((SELECT COUNT(*) FROM clone_documents) + (SELECT COUNT(*) FROM studio_documents) + "
      "(SELECT COUNT(*) FROM studio_summaries) + (SELECT COUNT(*) FROM hot_drama_documents) + "
      "(SELECT COUNT(*) FROM hot_drama_summaries))";
  EXPECT_EQ(rows(perTable), Ids{"0,0,0,k1,0,0,0"});
  // Drafts stay, without their project.
  EXPECT_EQ(rows("SELECT id, project_id, source_project_id FROM publish_drafts"), Ids{"d1|NULL|NULL"});
}

TEST_F(RelationsTest, AssetOutlivesItsCharacterAndEdgesGoWithTheirTask) {
  project("p1");
  character("p1", "c1", "甲");
  // The fixture's asset builder has no parameter for a character, so this asset is built by hand.
  store::Asset a{.ID = "a1", .ProjectID = "p1", .CharacterID = "c1", .Kind = "character-reference",
                 .Path = "a.png", .MIMEType = "image/png"};
  ASSERT_TRUE(work->AddAsset(&a));
  ASSERT_TRUE(work->DeleteCharacter("p1", "c1"));
  EXPECT_EQ(rows("SELECT id, character_id FROM assets"), Ids{"a1|NULL"});
  // The store reads the NULL column back as an empty string, so callers see no difference between
  // a lost character and none.
  EXPECT_EQ(work->GetAsset("p1", "a1").value()->CharacterID, "");

  task("p1", "t1", "normalize_segment", "succeeded");
  task("p1", "t2", "compose_normalized", "pending");
  ASSERT_TRUE(db->exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES ('t2', 't1')"));
  // The deleted task is the one depended on, so this shows the edge going from that side, while
  // the project deletion above removed both of its ends.
  ASSERT_TRUE(db->exec("DELETE FROM tasks WHERE id = 't1'"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM task_dependencies"), Ids{"0"});
}

// A series project with one episode (its video asset, recognition state,
// event, analysis and one frame) and one clip project made from it.
void seedSeries(StoreTest& t) {
  t.project("series", "viral-drama");
  t.project("clip", "viral-drama");
  t.asset("series", "ep-video", "source-video", "video/mp4", "e.mp4");
  t.asset("series", "frame-image", "reference-image", "image/jpeg", "f.jpg");
  // The order of the statements follows the references: the series comes before its episode, and
  // the episode before its recognition state and its frame. The projects and assets they name were
  // created above.
  ASSERT_TRUE(t.db->execScript(
      "INSERT INTO drama_series (project_id) VALUES ('series');"
      "INSERT INTO drama_episodes (id, series_id, asset_id, sequence_num, title, duration_seconds, sha256) "
      "  VALUES ('e1', 'series', 'ep-video', 1, '第1集', 60, 'abc');"
      "INSERT INTO drama_events (series_id, message) VALUES ('series', '导入');"
      "INSERT INTO drama_asr_tasks (episode_id) VALUES ('e1');"
      "INSERT INTO drama_analysis (series_id) VALUES ('series');"
      "INSERT INTO drama_frames (id, series_id, episode_id, asset_id, seconds) VALUES ('f1', 'series', 'e1', "
      "  'frame-image', 1.5);"
      "INSERT INTO drama_videos (project_id, series_id, document_json) VALUES ('clip', 'series', '{}');"));
}

TEST_F(RelationsTest, SeriesWithClipsCannotBeDeletedUntilTheClipsAreGone) {
  seedSeries(*this);
  // The snapshot uses a separate connection, which sees only committed data, so equal snapshots
  // mean that the refused delete left nothing behind in the file.
  auto before = snapshot(file);

  auto refused = projects->DeleteProject("series");
  // The clip's row in drama_videos points at the series and blocks the delete. The series' other
  // rows would go with it, but a failed statement is undone as a whole, so they stay too.
  EXPECT_EQ(errText(refused), "FOREIGN KEY constraint failed");
  EXPECT_EQ(snapshot(file), before);

  // Deleting the clip project removes its drama_videos row, which was the reference in the way;
  // the same delete of the series then succeeds.
  ASSERT_TRUE(projects->DeleteProject("clip"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM drama_videos"), Ids{"0"});
  ASSERT_TRUE(projects->DeleteProject("series"));
  // Counts cannot be negative, so a sum of 0 proves that each of the six tables is empty.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM drama_series) + (SELECT COUNT(*) FROM drama_episodes) + "
                 "(SELECT COUNT(*) FROM drama_events) + (SELECT COUNT(*) FROM drama_asr_tasks) + "
                 "(SELECT COUNT(*) FROM drama_analysis) + (SELECT COUNT(*) FROM drama_frames)"),
            Ids{"0"});
}

TEST_F(RelationsTest, DeletingAnEpisodesVideoAssetTakesTheEpisodeAndItsFrames) {
  seedSeries(*this);
  // The frame goes with its own image while the episode still exists. The second delete then takes
  // the episode through its video asset, and the recognition state through the episode.
  ASSERT_TRUE(work->DeleteAsset("series", "frame-image"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM drama_frames"), Ids{"0"});
  ASSERT_TRUE(work->DeleteAsset("series", "ep-video"));
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM drama_episodes) + (SELECT COUNT(*) FROM drama_asr_tasks)"), Ids{"0"});
}

TEST_F(RelationsTest, ConstraintsRefuseBadRows) {
  project("p1");
  shot("p1", "s1");
  task("p1", "t1", "compose", "pending");
  // These rows are what the statements below collide with: a1 holds the number N1 while a2 keeps
  // an empty one, the job has the account key "k", and episode e1 has number 1 and hash h1. The
  // shot created above got number 1 in the same way.
  ASSERT_TRUE(db->execScript(
      "INSERT INTO assets (id, project_id, kind, path) VALUES ('a1', 'p1', 'k', 'p'), ('a2', 'p1', 'k', 'p');"
      "UPDATE assets SET asset_no = 'N1' WHERE id = 'a1';"
      "INSERT INTO publish_drafts (id, title, video_path) VALUES ('d1', 't', 'v');"
      "INSERT INTO manual_publish_tasks (draft_id, video_path, file_name, title, drama_name, caption, tags, episode,"
      "  platform, account, account_key) VALUES ('d1', 'v', 'f', 't', 'd', 'c', 'g', 1, 'douyin', 'a', 'k');"
      "INSERT INTO drama_series (project_id) VALUES ('p1');"
      "INSERT INTO drama_episodes (id, series_id, asset_id, sequence_num, title, duration_seconds, sha256)"
      "  VALUES ('e1', 'p1', 'a1', 1, 't', 1, 'h1');"));
  // Each statement breaks one rule and is valid otherwise, so the message names exactly that
  // constraint. The second job differs in video, episode and account but repeats the key "k", so
  // it is account_key that counts. Of the two episode cases, number 2 with h1 clashes only by
  // hash, and number 1 with h2 only by number.
  struct Case {
    const char* name;
    const char* sql;
    const char* error;
  } cases[] = {
      {"same shot number", "INSERT INTO storyboards (id, project_id, sequence_num, duration_seconds) "
                           "VALUES ('s2', 'p1', 1, 1)",
       "UNIQUE constraint failed: storyboards.project_id, storyboards.sequence_num"},
      {"same non-empty asset number", "INSERT INTO assets (id, project_id, asset_no, kind, path) "
                                      "VALUES ('a3', 'p1', 'N1', 'k', 'p')",
       "UNIQUE constraint failed: assets.asset_no"},
      {"status outside the six", "INSERT INTO tasks (id, project_id, kind, status, idempotency_key) "
                                 "VALUES ('t2', 'p1', 'k', 'done', 'i2')",
       "CHECK constraint failed: status IN ('pending','running','retry_wait','succeeded','failed','canceled')"},
      {"same idempotency key", "INSERT INTO tasks (id, project_id, kind, status, idempotency_key) "
                               "VALUES ('t2', 'p1', 'k', 'pending', 'idem-t1')",
       "UNIQUE constraint failed: tasks.idempotency_key"},
      {"task waits for itself", "INSERT INTO task_dependencies VALUES ('t1', 't1')",
       "CHECK constraint failed: task_id <> depends_on_task_id"},
      {"character of a missing project", "INSERT INTO characters (id, project_id, name) VALUES ('c', 'nope', 'n')",
       "FOREIGN KEY constraint failed"},
      {"draft episode 10000", "UPDATE publish_drafts SET episode = 10000",
       "CHECK constraint failed: episode BETWEEN 0 AND 9999"},
      {"draft negative duration", "UPDATE publish_drafts SET duration_ms = -1",
       "CHECK constraint failed: duration_ms>=0"},
      {"draft checked 2", "UPDATE publish_drafts SET checked = 2", "CHECK constraint failed: checked IN (0,1)"},
      {"second job for draft, platform and account",
       "INSERT INTO manual_publish_tasks (draft_id, video_path, file_name, title, drama_name, caption, tags, episode,"
       " platform, account, account_key) VALUES ('d1', 'v2', 'f', 't', 'd', 'c', 'g', 2, 'douyin', 'b', 'k')",
       "UNIQUE constraint failed: manual_publish_tasks.draft_id, manual_publish_tasks.platform, "
       "manual_publish_tasks.account_key"},
      {"same file twice in a series",
       "INSERT INTO drama_episodes (id, series_id, asset_id, sequence_num, title, duration_seconds, sha256)"
       " VALUES ('e2', 'p1', 'a2', 2, 't', 1, 'h1')",
       "UNIQUE constraint failed: drama_episodes.series_id, drama_episodes.sha256"},
      {"two episodes with one number",
       "INSERT INTO drama_episodes (id, series_id, asset_id, sequence_num, title, duration_seconds, sha256)"
       " VALUES ('e2', 'p1', 'a2', 1, 't', 1, 'h2')",
       "UNIQUE constraint failed: drama_episodes.series_id, drama_episodes.sequence_num"},
  };
  auto before = snapshot(file);
  for (const auto& c : cases) {
    auto r = db->exec(c.sql);
    // This must stop the test on an unexpected success, because the next line reads an error that
    // would not be there.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(snapshot(file), before);
  // Empty asset numbers do not collide; a new job gets an ISO time.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM assets WHERE asset_no = ''"), Ids{"1"});
  // The seed insert gave no created_at, so this text comes from the column's default. It has
  // milliseconds and a "Z", unlike the form that the next test requires, which is why this table
  // is not in that test's list.
  EXPECT_TRUE(std::regex_match(rows("SELECT created_at FROM manual_publish_tasks").at(0),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(RelationsTest, EveryStoredTimeHasTheDatabaseFormWhoeverWroteIt) {
  store::Project p = project("p1");
  // This is 18250 days after 1970-01-01. Fifty calendar years would be 18262 days because of 12
  // leap days, so the date is 12 days before 2020-01-01, that is 2019-12-20.
  p.LastOpenedAt = timefmt::TimePoint{} + std::chrono::hours(24 * 365 * 50) + std::chrono::microseconds(123456);
  ASSERT_TRUE(projects->UpdateProject(p));  // bound by the program, fraction dropped
  EXPECT_EQ(rows("SELECT last_opened_at FROM projects"), Ids{"2019-12-20 00:00:00"});
  character("p1", "c1", "甲");
  shot("p1", "s1");
  shot("p1", "s2");
  // Reordering and attaching change rows that already exist, so the times checked below are not
  // only those of fresh inserts.
  ASSERT_TRUE(work->ReorderStoryboards("p1", {"s2", "s1"}));
  asset("p1", "a1", "reference-image", "image/png", "a.png");
  ASSERT_TRUE(work->AttachAssetToStoryboard("p1", "a1", "s1", "first_frame"));
  ASSERT_TRUE(work->ReplaceRisks("p1", {{.ID = "r1", .Message = "m"}}));
  task("p1", "t1", "compose", "pending");  // database defaults
  // regex_match has to cover the whole text, so a fraction, a "T" or a zone suffix makes a value
  // fail.
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  struct Col {
    const char* table;
    const char* column;
  } cols[] = {{"projects", "created_at"},   {"projects", "updated_at"},    {"projects", "last_opened_at"},
              {"characters", "created_at"}, {"characters", "updated_at"},  {"storyboards", "created_at"},
              {"storyboards", "updated_at"}, {"assets", "created_at"},     {"assets", "updated_at"},
              {"risk_findings", "created_at"}, {"tasks", "created_at"},    {"tasks", "updated_at"},
              {"schema_migrations", "applied_at"}};
  for (const auto& c : cols) {
    auto values = rows(std::string("SELECT ") + c.column + " FROM " + c.table);
    // With no rows the inner loop would check nothing and the column would seem to pass. A NULL is
    // returned as the text "NULL" and fails the pattern, so last_opened_at had to be set above.
    ASSERT_FALSE(values.empty()) << c.table;
    for (const auto& v : values) EXPECT_TRUE(std::regex_match(v, form)) << c.table << "." << c.column << " = " << v;
  }
}

}  // namespace
}  // namespace tavio::test
