// Projects on a real database file.
#include <regex>

#include "core/json.h"
#include "store_fixture.h"

namespace tavio::test {
namespace {

using ProjectRepoTest = StoreTest;

// Checks the project repository from two sides: each test calls it, then looks at both the value
// it returns and the row it left in the projects table. The fixture's builders create the starting
// rows, and direct UPDATE statements replace the stored times where a test needs known ones. Two
// tests take workspaceRows before and after a batch of calls that must change nothing, and compare
// the two lists. Error texts are compared in full through errText, so a change of wording in the
// store shows up here.
TEST_F(ProjectRepoTest, CreateFillsBlankDefaultsAndReturnsTheStoredTimes) {
  store::Project p;
  p.ID = "p1";
  p.Category = "img-to-video";
  p.Title = "标题";
  p.Status = "准备素材";
  // Whitespace counts as blank: this value is replaced by the one in Status, just as the single
  // space in AspectRatio gives way to 9:16.
  p.WorkflowStatus = " \t ";
  p.SettingsJSON = "";
  p.AspectRatio = " ";
  p.Duration = "30s";
  ASSERT_TRUE(projects->CreateProject(&p));
  EXPECT_EQ(p.WorkflowStatus, "准备素材");
  EXPECT_EQ(p.SettingsJSON, "{}");
  EXPECT_EQ(p.AspectRatio, "9:16");
  // SQLite yields 1 for a true comparison, so the two trailing 1s say that both times are equal
  // and that last_opened_at is NULL in a new row.
  EXPECT_EQ(rows("SELECT workflow_status, settings_json, aspect_ratio, created_at = updated_at, "
                 "last_opened_at IS NULL FROM projects"),
            std::vector<std::string>{"准备素材|{}|9:16|1|1"});
  // CreateProject also puts the stored time into p, so the caller needs no second read to know it.
  EXPECT_EQ(timefmt::dbTime(p.CreatedAt), rows("SELECT created_at FROM projects").at(0));

  // The second call fails on the id alone, and SQLite's own message comes through unchanged.
  auto again = projects->CreateProject(&p);
  EXPECT_EQ(errText(again), "UNIQUE constraint failed: projects.id");
  EXPECT_EQ(errText(projects->CreateProject(nullptr)), "项目不能为空");
}

TEST_F(ProjectRepoTest, MissingProjectGivesTheOperationsOwnAnswer) {
  project("p1");
  auto before = workspaceRows();
  auto got = projects->GetProject("nope");
  // A missing project is not an error: the result is a success that holds an empty optional. This
  // is why later reads unwrap twice, first the result and then the optional.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  store::Project ghost = projects->GetProject("p1").value().value();
  ghost.ID = "nope";
  // The calls run while this array is being filled, so all of them are finished before the loop
  // compares texts. The wrong-category row uses the existing p1, which shows that SetProjectOutput
  // matches on id and category together.
  struct Case {
    const char* name;
    Status result;
    const char* want;
  } cases[] = {
      {"UpdateProject", projects->UpdateProject(ghost), "项目不存在"},
      {"SetProjectOutput", projects->SetProjectOutput("nope", "img-to-video", "x.mp4"), "项目不存在"},
      {"SetProjectOutput wrong category", projects->SetProjectOutput("p1", "long-video", "x.mp4"), "项目不存在"},
      {"UpdateProjectSettings", projects->UpdateProjectSettings("nope", "{}"), "项目不存在"},
      {"UpdateProjectStatus", projects->UpdateProjectStatus("nope", "x"), "<ok>"},
      {"TouchLastOpened", projects->TouchLastOpened("nope"), "<ok>"},
      {"DeleteProject", projects->DeleteProject("nope"), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.result), c.want) << c.name;
  EXPECT_EQ(workspaceRows(), before);
}

TEST_F(ProjectRepoTest, UpdateWritesTheRecordAndTouchLeavesUpdatedAtAlone) {
  project("p1");
  // Stored times have whole seconds, so a touch in the same second as the insert could not be told
  // apart. Moving both times back to 2020 makes any newly written time visible.
  ASSERT_TRUE(db->exec("UPDATE projects SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(projects->TouchLastOpened("p1"));
  auto p = projects->GetProject("p1").value().value();
  EXPECT_EQ(timefmt::dbTime(p.UpdatedAt), "2020-01-01 00:00:00");
  ASSERT_TRUE(p.LastOpenedAt.has_value());
  EXPECT_GT(*p.LastOpenedAt, p.UpdatedAt);

  p.Title = "新标题";
  p.WorkflowStatus = "";  // no defaults on update
  using namespace std::chrono;
  // The 250 milliseconds are lost on writing, as the expected text 01:00:00 shows.
  p.LastOpenedAt = sys_days{year{2023} / 7 / 1} + hours{1} + milliseconds{250};
  ASSERT_TRUE(projects->UpdateProject(p));
  // p still carries the 2020 UpdatedAt, so a later updated_at proves that UpdateProject sets the
  // time itself and does not copy it from the record.
  EXPECT_EQ(rows("SELECT title, workflow_status, last_opened_at, updated_at > '2020-01-01 00:00:00' FROM projects"),
            std::vector<std::string>{"新标题||2023-07-01 01:00:00|1"});
}

TEST_F(ProjectRepoTest, WorkflowOutputIsRecordedOnlyForTheNewestRunningTaskOfItsKind) {
  project("p1", "img-to-video");
  // These two rows are inserted back to back without a created_at, so they can share the same
  // second. The later insert must still count as the newer task.
  task("p1", "old", "image_to_video", "running");
  task("p1", "new", "image_to_video", "running");
  task("p1", "other-kind", "compose", "running");
  task("p1", "asked-to-cancel", "clone_shot_video", "running", true);
  task("p1", "waiting", "video_replacement", "pending");
  auto before = workspaceRows();
  const char* refused = "生成任务已取消、项目已删除或已有更新的生成任务";
  // The cases vary one condition at a time. For example, "new" is the newest running
  // image_to_video task and is refused only because the category passed is not that of p1.
  struct Case {
    const char* name;
    const char* task;
    const char* category;
    const char* kind;
  } cases[] = {
      {"a newer task of the kind was queued", "old", "img-to-video", "image_to_video"},
      {"cancellation requested", "asked-to-cancel", "img-to-video", "clone_shot_video"},
      {"project of another category", "new", "long-video", "image_to_video"},
      {"task not running", "waiting", "img-to-video", "video_replacement"},
      {"task of another kind", "other-kind", "img-to-video", "image_to_video"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(projects->SetWorkflowVideoOutput("p1", c.task, c.category, c.kind, "out.mp4")), refused)
        << c.name;
  }
  EXPECT_EQ(errText(projects->SetImageVideoOutput("nope", "new", "out.mp4")), refused);
  EXPECT_EQ(workspaceRows(), before);

  // The same task that was refused under the wrong category is accepted here, and the call sets
  // both status columns along with the path.
  ASSERT_TRUE(projects->SetImageVideoOutput("p1", "new", "projects/p1/exports/final.mp4"));
  EXPECT_EQ(rows("SELECT output_path, status, workflow_status FROM projects"),
            std::vector<std::string>{"projects/p1/exports/final.mp4|已出片|completed"});
}

TEST_F(ProjectRepoTest, ListsAndCountsLeaveOutDramaClipsAndSeriesAsTheyShould) {
  project("series", "viral-drama");
  project("clip", "viral-drama");
  project("plain", "viral-drama");
  project("other", "long-video");
  // All three viral-drama projects look alike in the projects table; only these rows make one a
  // series and one a clip, while "plain" has neither.
  ASSERT_TRUE(db->exec("INSERT INTO drama_series (project_id) VALUES ('series')"));
  ASSERT_TRUE(db->exec("INSERT INTO drama_videos (project_id, series_id, document_json) VALUES ('clip', 'series', '{}')"));
  // The series was inserted first but gets the oldest date and "plain" the newest, so the expected
  // order, plain before series, cannot come from insertion order.
  ASSERT_TRUE(db->exec("UPDATE projects SET created_at = CASE id WHEN 'series' THEN '2024-01-01 00:00:00' "
                       "WHEN 'plain' THEN '2024-01-03 00:00:00' ELSE '2024-01-02 00:00:00' END"));
  ASSERT_TRUE(projects->SetProjectOutput("other", "long-video", "x.mp4"));
  ASSERT_TRUE(projects->UpdateProjectStatus("plain", "completed"));

  auto list = projects->ListProjectsByCategory("viral-drama").value();
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"plain", "series"}));
  EXPECT_EQ(projects->ListAllProjects().value().size(), 4u);

  // The two counts differ in what they leave out: the drama count takes series and plain, the
  // total takes clip, plain and other.
  auto stats = projects->GetProjectStats().value();
  EXPECT_EQ(stats.DramaCount, 2);     // series and plain, not the clip
  EXPECT_EQ(stats.TotalProjects, 3);  // clip counted, series not
  EXPECT_EQ(stats.OutputCount, 2);    // "已出片" and "completed"
  EXPECT_EQ(json::encode(store::toJson(stats)), R"({"drama_count":2,"total_projects":3,"output_count":2})");
}

TEST_F(ProjectRepoTest, PageJsonHasColumnKeysRfc3339TimesAndNoLastOpenedWhenNone) {
  project("p1");
  // Fixed times allow the whole JSON text to be compared, and they show the stored form gaining a
  // "T" and a "Z".
  ASSERT_TRUE(db->exec("UPDATE projects SET created_at = '2024-05-06 07:08:09', updated_at = '2024-05-06 07:08:10'"));
  auto p = projects->GetProject("p1").value().value();
  EXPECT_EQ(json::encode(store::toJson(p)),
            R"({"id":"p1","category":"img-to-video","title":"标题 p1","status":"准备素材",)"
            R"("workflow_status":"准备素材","settings_json":"{}","duration":"30s","prompt":"","cover_image":"",)"
            R"("output_path":"","summary":"","script":"","style":"","aspect_ratio":"9:16",)"
            R"("created_at":"2024-05-06T07:08:09Z","updated_at":"2024-05-06T07:08:10Z"})");
  ASSERT_TRUE(projects->TouchLastOpened("p1"));
  p = projects->GetProject("p1").value().value();
  Json j = store::toJson(p);
  ASSERT_TRUE(j.contains("last_opened_at"));
  EXPECT_TRUE(std::regex_match(j["last_opened_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Comparing the encoded texts covers each key in one check, including the optional
  // last_opened_at that the touch above has filled.
  auto back = store::projectFromJson(json::parse(json::encode(j)).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(store::toJson(*back)), json::encode(j));
  auto bad = store::projectFromJson(json::parse(R"({"ID":"x","created_at":"yesterday"})").value());
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace tavio::test
