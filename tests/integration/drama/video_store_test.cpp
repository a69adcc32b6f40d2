// The video half of the drama store: the revision rule and composing guard
// of every writer, the project row it mirrors, composition queueing, the
// rename carried through a series, and ordered deletion.
#include "core/crypto.h"
#include "drama_store_fixture.h"

namespace tavio::test {
namespace {

// Runs the drama repository against a real database and checks what each writer leaves behind.
// Every test starts from the series proj_s, adds videos to it, writes through the repository and
// then reads the result back, often with plain SQL so that the check does not rest on the code
// under test. Refusals are checked by error text and by unchanged rows. The derived rename fixture
// adds two characters, a plot, two videos and an analysis that mention the same name, so one
// rename can be followed through all of them.
class DramaVideoStoreTest : public DramaStoreTest {
 public:
  void SetUp() override {
    DramaStoreTest::SetUp();
    series("proj_s");
  }
  // Reads the column by SQL instead of going through GetVideo, so the check sees the stored number
  // itself.
  std::int64_t revisionOf(const std::string& id) {
    return scalar("SELECT revision FROM drama_videos WHERE project_id = ?", {id});
  }
  // Unwraps both the result and the optional inside it, so call it only for a project that exists.
  store::Project projectRow(const std::string& id) { return projects->GetProject(id).value().value(); }
};

// The hash covers one flat list of shots. Two segments without shots therefore hash like no
// segments at all, as the text "[]".
TEST_F(DramaVideoStoreTest, ShotlessVideoHashesTheEmptyList) {
  store::DramaVideo v;
  v.Segments.resize(2);
  EXPECT_EQ(store::riskHash(v), crypto::sha256Hex("[]"));
  EXPECT_EQ(store::riskHash(v), store::hashJSON(json::array()));
  // The shot goes into the second segment, yet the hashed text is a plain one-element array with
  // no trace of the segment. Key order and compact spacing are part of the hash, so changing
  // either would change the hash of every video that has shots.
  v.Segments[1].Shots.push_back({"shot_1", 0, 3, "", "", ""});
  EXPECT_EQ(store::riskHash(v),
            crypto::sha256Hex(R"([{"id":"shot_1","start_seconds":0,"end_seconds":3,"speaker":"","dialogue":"","prompt":""}])"));
}

TEST_F(DramaVideoStoreTest, ColumnsOverrideTheStoredIdentity) {
  video("proj_s", "proj_v");
  // Plants a document that disagrees with its row: the document says id x, series y and revision
  // 99, while the revision column says 5. The read must return the column values.
  ASSERT_OK(db->exec("UPDATE drama_videos SET document_json = json_set(document_json, '$.id', 'x', "
                     "'$.series_id', 'y', '$.revision', 99), revision = 5 WHERE project_id = 'proj_v'"));
  auto v = repo->GetVideo("proj_v");
  ASSERT_TRUE(v) << errText(v);
  EXPECT_EQ(v->ID, "proj_v");
  EXPECT_EQ(v->SeriesID, "proj_s");
  EXPECT_EQ(v->Revision, 5);
  EXPECT_EQ(errText(repo->GetVideo("proj_none")), "视频项目不存在");
  // An unknown key in the stored document makes the whole read fail; it is not skipped.
  ASSERT_OK(db->exec("UPDATE drama_videos SET document_json = json_set(document_json, '$.surprise', 1)"));
  EXPECT_FALSE(repo->GetVideo("proj_v"));
}

TEST_F(DramaVideoStoreTest, SaveTakesTheNewestRevisionOnlyAndResetsTheProject) {
  auto v = video("proj_s", "proj_v");
  // Only the column moves to 3. The save below is accepted because it carries 3 as well, and it
  // returns 3 + 1 = 4.
  ASSERT_OK(db->exec("UPDATE drama_videos SET revision = 3 WHERE project_id = 'proj_v'"));
  // Gives the project a finished film first, so that the reset to the editing state and the
  // cleared output path show up after the save.
  ASSERT_OK(db->exec("UPDATE projects SET output_path = 'projects/proj_v/exports/final-2.mp4', status = '已出片', "
                     "workflow_status = 'completed' WHERE id = 'proj_v'"));
  v.Revision = 3;
  v.Title = "新标题";
  v.DurationSeconds = 30;
  v.Synopsis = "梗概";
  v.Script = "剧本";
  auto saved = repo->SaveVideo(v);
  ASSERT_TRUE(saved) << errText(saved);
  EXPECT_EQ(saved->Revision, 4);
  EXPECT_EQ(saved->Title, "新标题");
  auto p = projectRow("proj_v");
  EXPECT_EQ(p.Title, "新标题");
  EXPECT_EQ(p.Duration, "30 秒");
  EXPECT_EQ(p.Summary, "梗概");
  EXPECT_EQ(p.Script, "剧本");
  EXPECT_EQ(p.Status, "准备素材");
  EXPECT_EQ(p.WorkflowStatus, "editing");
  EXPECT_EQ(p.OutputPath, "");

  const std::string before = text("SELECT document_json FROM drama_videos WHERE project_id = 'proj_v'");
  struct Refusal {
    const char* name;
    std::function<void(store::DramaVideo&)> change;
    const char* text;
  };
  // The stored revision is 4 by now. Each row breaks one condition: revision 3 is one behind, the
  // series differs, or the id has no row.
  const std::vector<Refusal> refusals = {
      {"stale revision", [](store::DramaVideo& d) { d.Revision = 3; }, "内容已在其他操作中更新，请重新打开后再编辑"},
      {"other series", [](store::DramaVideo& d) { d.SeriesID = "proj_other"; }, "视频所属剧集不匹配"},
      {"missing video", [](store::DramaVideo& d) { d.ID = "proj_gone"; }, "sql: no rows in result set"},
  };
  for (const auto& r : refusals) {
    // Starts again from the accepted copy, so apart from the title only the row's own change
    // differs and it alone can cause the refusal.
    auto d = *saved;
    d.Title = "不该保存";
    r.change(d);
    EXPECT_EQ(errText(repo->SaveVideo(d)), r.text) << r.name;
    EXPECT_EQ(revisionOf("proj_v"), 4) << r.name;
    EXPECT_EQ(text("SELECT document_json FROM drama_videos WHERE project_id = 'proj_v'"), before) << r.name;
    EXPECT_EQ(projectRow("proj_v").Title, "新标题") << r.name;
  }
}

TEST_F(DramaVideoStoreTest, ActiveTaskRefusesEveryWriterUntilItEnds) {
  auto v = video("proj_s", "proj_v");
  auto t = task("proj_v");
  EXPECT_EQ(errText(repo->SaveVideo(v)), "视频正在合成，请完成或取消任务后再编辑");
  EXPECT_EQ(errText(repo->QueueComposition(v, {})), "视频正在合成，请完成或取消任务后再编辑");
  EXPECT_EQ(errText(repo->DeleteProjects({"proj_v"})), "视频正在合成，请完成或取消任务后再编辑");
  // Still 1 after three refused writers, so the copy in v stays current and can be saved once the
  // task is cancelled, giving revision 2.
  EXPECT_EQ(revisionOf("proj_v"), 1);
  ASSERT_OK(tasks->Cancel(t.ID));
  auto saved = repo->SaveVideo(v);
  ASSERT_TRUE(saved) << errText(saved);
  EXPECT_EQ(saved->Revision, 2);
}

TEST_F(DramaVideoStoreTest, QueueingStoresTasksAndMarksTheProjectComposing) {
  auto v = video("proj_s", "proj_v");
  // An old output path makes it visible that queueing clears it.
  ASSERT_OK(db->exec("UPDATE projects SET output_path = 'old.mp4' WHERE id = 'proj_v'"));
  // The tasks leave status, attempts, provider and project unset; the checks below expect them
  // filled in once stored.
  store::Task first, second;
  first.ID = "task_a";
  first.Kind = "compose_normalized";
  first.PayloadJSON = R"({"a":1})";
  first.IdempotencyKey = "task_a";
  // The copy needs its own id and its own idempotency key, since a key already in use makes
  // queueing fail.
  second = first;
  second.ID = "task_b";
  second.IdempotencyKey = "task_b";
  // Each entry pairs a task with the ids it depends on: task_b waits for task_a.
  ASSERT_OK(repo->QueueComposition(v, {{first, {}}, {second, {"task_a"}}}));
  auto stored = repo->VideoTasks("proj_v");
  ASSERT_TRUE(stored) << errText(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].ID, "task_b");  // newest first
  for (const auto& t : *stored) {
    EXPECT_EQ(t.Status, "pending");
    EXPECT_EQ(t.MaxAttempts, 1);
    EXPECT_EQ(t.Provider, "local");
    EXPECT_EQ(t.ProjectID, "proj_v");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_dependencies WHERE task_id = 'task_b' AND depends_on_task_id = 'task_a'"),
            1);
  auto p = projectRow("proj_v");
  EXPECT_EQ(p.Status, "合成中");
  EXPECT_EQ(p.WorkflowStatus, "composing");
  EXPECT_EQ(p.OutputPath, "");
  // Queueing changes the project row but does not count as an edit, so the video's revision stays
  // at 1.
  EXPECT_EQ(revisionOf("proj_v"), 1);

  // A failing task in the list leaves nothing of the batch.
  auto v2 = video("proj_s", "proj_w");
  store::Task dup = first;
  dup.ID = "task_c";
  EXPECT_FALSE(repo->QueueComposition(v2, {{dup, {}}}));  // idempotency key taken
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks WHERE project_id = 'proj_w'"), 0);
  EXPECT_EQ(projectRow("proj_w").WorkflowStatus, "待导入");
}

// Prepares every place a name can occur. 林晚 stands in the plot, in the other character's
// description, in one video's synopsis and shot, in the other video's title only, and across the
// analysis.
class DramaRenameTest : public DramaVideoStoreTest {
 public:
  void SetUp() override {
    DramaVideoStoreTest::SetUp();
    for (auto [id, name, desc] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"char_lin", "林晚", "女主"}, {"char_gu", "顾沉", "林晚的未婚夫"}}) {
      store::Character c;
      c.ID = id;
      c.ProjectID = "proj_s";
      c.Name = name;
      c.Description = desc;
      ASSERT_OK(work->CreateCharacter(&c));
    }
    ASSERT_OK(repo->SetPlot("proj_s", "林晚被赶出门，林晚回来了"));
    quoting = video("proj_s", "proj_q");
    quoting.Synopsis = "林晚复仇";
    quoting.Segments[0].Shots[0].Speaker = "林晚";
    quoting.Segments[0].Shots[0].Dialogue = "我林晚回来了";
    // The review lets the tests see whether a rename drops it. The repository keeps it on save
    // although "hash" is not the real hash of the shots.
    quoting.RiskReview = store::DramaRiskReview{"hash", {}};
    // Keeps the returned copy because the save raised the revision, and later checks count from
    // that number.
    quoting = repo->SaveVideo(quoting).value();
    silent = video("proj_s", "proj_n");
    silent.Title = "林晚的故事";  // the title is never searched
    silent.RiskReview = store::DramaRiskReview{"hash", {}};
    silent = repo->SaveVideo(silent).value();
    store::DramaAnalysis a;
    a.Plot = "林晚";
    a.Episodes.push_back({"episode_1", "h", "林晚哭了", {{"林晚", "林晚本人"}}, {"林晚对顾沉"}, {{0, 1, "林晚"}}, ""});
    ASSERT_OK(repo->SaveAnalysis("proj_s", a));
  }
  // Builds the character as submitted, with its new name; the old name travels separately. The
  // default description still holds the old name, which lets the test show that the submitted text
  // is rewritten too.
  store::Character renamed(const std::string& name, const std::string& desc = "林晚本人") {
    store::Character c;
    c.ID = "char_lin";
    c.ProjectID = "proj_s";
    c.Name = name;
    c.Description = desc;
    return c;
  }
  store::DramaVideo quoting, silent;
};

TEST_F(DramaRenameTest, RenameReachesQuotingVideosPlotDescriptionsAndAnalysis) {
  ASSERT_OK(repo->UpdateDramaCharacter(renamed("苏晚"), "林晚"));
  auto q = repo->GetVideo("proj_q").value();
  // One step up, although synopsis, speaker and dialogue all changed.
  EXPECT_EQ(q.Revision, quoting.Revision + 1);
  EXPECT_FALSE(q.RiskReview.has_value());
  EXPECT_EQ(q.Synopsis, "苏晚复仇");
  EXPECT_EQ(q.Segments[0].Shots[0].Speaker, "苏晚");
  EXPECT_EQ(q.Segments[0].Shots[0].Dialogue, "我苏晚回来了");
  EXPECT_EQ(projectRow("proj_q").Summary, "苏晚复仇");
  auto n = repo->GetVideo("proj_n").value();
  // The name in the title alone does not make this video part of the rename, so its revision and
  // review survive.
  EXPECT_EQ(n.Revision, silent.Revision);
  EXPECT_TRUE(n.RiskReview.has_value());
  EXPECT_EQ(n.Title, "林晚的故事");

  EXPECT_EQ(repo->GetSeries("proj_s")->Plot, "苏晚被赶出门，苏晚回来了");
  auto chars = work->ListCharacters("proj_s").value();
  for (const auto& c : chars) {
    if (c.ID == "char_gu") EXPECT_EQ(c.Description, "苏晚的未婚夫");
    if (c.ID == "char_lin") {
      EXPECT_EQ(c.Name, "苏晚");
      EXPECT_EQ(c.Description, "苏晚本人");
    }
  }
  auto a = repo->Analysis("proj_s").value();
  EXPECT_EQ(a.Plot, "苏晚");
  EXPECT_EQ(a.Episodes[0].Summary, "苏晚哭了");
  EXPECT_EQ(a.Episodes[0].Characters[0].Name, "苏晚");
  EXPECT_EQ(a.Episodes[0].Characters[0].Description, "苏晚本人");
  EXPECT_EQ(a.Episodes[0].Conflicts[0], "苏晚对顾沉");
  EXPECT_EQ(a.Episodes[0].Timeline[0].Text, "林晚");  // timeline texts stay
}

TEST_F(DramaRenameTest, RefusedRenamesChangeNothing) {
  store::Character twin;
  twin.ID = "char_twin";
  twin.ProjectID = "proj_s";
  twin.Name = "苏晚";
  ASSERT_OK(work->CreateCharacter(&twin));
  // Joins documents, revisions, plot and characters into one string, so a partial write in any of
  // them shows as a difference.
  auto snapshot = [&] {
    return text("SELECT group_concat(document_json || revision, '|') FROM drama_videos") +
           repo->GetSeries("proj_s")->Plot + text("SELECT group_concat(name || description, '|') FROM characters");
  };
  const std::string before = snapshot();
  struct Case {
    const char* name;
    store::Character c;
    std::string oldName;
    std::string text;
  };
  // The twin already holds 苏晚, which blocks the first case. The second asks for the free name 沈晚,
  // so only the wrong old name can refuse it.
  const std::vector<Case> cases = {
      {"new name taken", renamed("苏晚"), "林晚", "存在同名人物，请先消除重名再同步改名"},
      {"stale old name", renamed("沈晚"), "林晚晚", "内容已在其他操作中更新，请重新打开后再编辑"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(repo->UpdateDramaCharacter(c.c, c.oldName)), c.text) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // A second character bearing the old name.
  ASSERT_OK(db->exec("UPDATE characters SET name = '林晚' WHERE id = 'char_twin'"));
  const std::string withTwin = snapshot();
  EXPECT_EQ(errText(repo->UpdateDramaCharacter(renamed("沈晚"), "林晚")), "存在同名人物，请先消除重名再同步改名");
  EXPECT_EQ(snapshot(), withTwin);

  // A composing video that quotes the name aborts the whole rename.
  ASSERT_OK(db->exec("DELETE FROM characters WHERE id = 'char_twin'"));
  // The twin is gone and 沈晚 is free, so the running task on the quoting video is the one obstacle
  // left.
  task("proj_q", "running");
  const std::string composing = snapshot();
  EXPECT_EQ(errText(repo->UpdateDramaCharacter(renamed("沈晚"), "林晚")), "视频正在合成，请完成或取消任务后再编辑");
  EXPECT_EQ(snapshot(), composing);
}

TEST_F(DramaRenameTest, SameNameOnlyUpdatesTheDescription) {
  ASSERT_OK(repo->UpdateDramaCharacter(renamed("林晚", "新的描述"), "林晚"));
  // With old and new name equal no text needs replacing, so the quoting video is not saved again.
  EXPECT_EQ(repo->GetVideo("proj_q")->Revision, quoting.Revision);
  auto chars = work->ListCharacters("proj_s").value();
  EXPECT_EQ(chars[0].Description, "新的描述");
}

TEST_F(DramaVideoStoreTest, DeletionRunsLastToFirstAndIsRefusedWhole) {
  video("proj_s", "proj_a");
  video("proj_s", "proj_b");
  auto running = task("proj_a", "running");
  // Ids are handled from the back, so proj_a, with its running task, comes after proj_b. The count
  // of 3 (one series, two videos) shows that proj_b was not lost.
  EXPECT_EQ(errText(repo->DeleteProjects({"proj_s", "proj_a", "proj_b"})), "视频正在合成，请完成或取消任务后再编辑");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 3);
  ASSERT_OK(tasks->Cancel(running.ID));
  // The series cannot go before its videos.
  EXPECT_FALSE(repo->DeleteProjects({"proj_b", "proj_s"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 3);
  ASSERT_OK(repo->DeleteProjects({"proj_s", "proj_a", "proj_b"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM drama_series"), 0);
  // The cancelled task's row goes with its project.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace tavio::test
