/*
 * Checks the service that creates, updates and reads workspaces, using a database and a folder
 * tree under root. Input is trimmed and validated, then gets its ID and defaults before it is
 * stored; the tests compare the returned record with the rows and folders left behind. Refused
 * input is followed by row counts in several tests, to show that nothing was written. The clone
 * revision functions are also called directly, on storyboards that are never stored.
 */
#include "core/crypto.h"
#include "core/id.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "fixture.h"
#include "workspace/clone_revision.h"

using namespace tavio;
using namespace tavio::test;

using ServiceTest = WorkspaceFixture;

TEST_F(ServiceTest, NewIDsAreFreshRandomHex) {
  std::string a = NewID("asset"), b = NewID("asset");
  EXPECT_NE(a, b);
  // Six characters of "asset_" and 32 hex digits make 38. The search below starts at index 6 to
  // skip the prefix, whose letters are not all hex.
  ASSERT_EQ(a.size(), 6 + 32u);
  EXPECT_TRUE(a.starts_with("asset_"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 6), std::string::npos);
}

TEST_F(ServiceTest, ProjectDirAcceptsOnlyPlainIDs) {
  // Dots, slashes and spaces are refused, as is an empty ID, so an accepted ID names a folder
  // directly below projects.
  for (const char* bad : {"", "a.b", "../x", "a b"}) {
    auto d = work->ProjectDir(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message(), "无效项目 ID");
  }
  auto d = work->ProjectDir("proj_0a1b-C");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, root / "projects" / "proj_0a1b-C");
  // ProjectDir only works out the path; it creates nothing.
  EXPECT_FALSE(fs::exists(*d));
}

TEST_F(ServiceTest, CreateProjectChecksAndNormalisesTheRecord) {
  std::string t120, t121;
  // This character takes three bytes in UTF-8, so the title is 360 bytes long. Its acceptance
  // shows that the limit counts characters and not bytes.
  for (int i = 0; i < 120; ++i) t120 += "片";
  t121 = t120 + "名";
  struct Row {
    std::string category, title, duration;
    const char* want;  // nullptr: created
  };
  // Durations must match exactly: "60 秒" with the space passes and "60秒" without it does not, and
  // the unit is case-sensitive.
  const Row rows[] = {
      {" img-to-video ", t120, "60 秒", nullptr},
      {"long-video", "  长片  ", "60s", nullptr},
      {"drama", "x", "60s", "项目分类不受支持"},
      {"long-video", t121, "60s", "项目名称不能为空且不能超过 120 字"},
      {"long-video", "   ", "60s", "项目名称不能为空且不能超过 120 字"},
      {"long-video", "x", "60秒", "项目时长不受支持"},
      {"long-video", "x", "60S", "项目时长不受支持"},
      {"long-video", "x", "2m", "项目时长不受支持"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.category + "/" + r.title + "/" + r.duration);
    store::Project p;
    // An ID given by the caller is replaced by a fresh one. Both created rows pass the same ID,
    // which would clash if it were kept.
    p.ID = "proj_given";
    p.Category = r.category;
    p.Title = r.title;
    p.Duration = r.duration;
    auto got = work->CreateProject(p);
    if (r.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->ID.starts_with("proj_"));
    EXPECT_NE(got->ID, "proj_given");
    EXPECT_EQ(got->Status, "准备素材");
    EXPECT_EQ(got->WorkflowStatus, "准备素材");
    EXPECT_EQ(got->AspectRatio, "9:16");
    EXPECT_EQ(got->Category, utf8::trim(r.category));
    EXPECT_EQ(got->Title, utf8::trim(r.title));
    for (auto sub : workspace::kProjectSubfolders)
      EXPECT_TRUE(fs::is_directory(root / "projects" / got->ID / std::string(sub))) << sub;
  }
  auto n = db->queryInt("SELECT COUNT(*) FROM projects");
  ASSERT_TRUE(n);
  // Only the first two rows create a project; the six refused ones must leave no record.
  EXPECT_EQ(*n, 2);
}

TEST_F(ServiceTest, CreatedProjectStoresTheCanonicalSettingsOfItsCategory) {
  auto p = newProject("img-to-video");
  // Compares the whole text, so the order of the keys and the defaults filled in are both fixed
  // here.
  EXPECT_EQ(p.SettingsJSON,
            R"({"aspect_ratio":"9:16","target_duration_seconds":60,"segment_duration_seconds":5,"style":"写实","subtitles_enabled":true,"image_asset_id":"","motion_prompt":"","generation_duration_seconds":5})");
  store::Project bad;
  bad.Category = "img-to-video";
  bad.Title = "x";
  bad.Duration = "60s";
  // The known key is aspect_ratio. An unknown one is refused, not dropped.
  bad.SettingsJSON = R"({"aspect":"1:1"})";
  auto got = work->CreateProject(bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("项目设置无效: "));
}

TEST_F(ServiceTest, FailedInsertLeavesNeitherRowNorFolder) {
  // The trigger makes SQLite abort the insert, so creation fails at the database step after valid
  // input has passed the checks.
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  store::Project p;
  p.Category = "long-video";
  p.Title = "x";
  p.Duration = "60s";
  auto got = work->CreateProject(p);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("refused"), std::string::npos);
  fs::path projectsDir = root / "projects";
  // Either outcome will do: the projects folder was never made, or it is empty again.
  EXPECT_TRUE(!fs::exists(projectsDir) || fs::is_empty(projectsDir));
}

TEST_F(ServiceTest, UpdateProjectKeepsCreationTimeAndChecksAgain) {
  auto p = newProject("long-video");
  auto stored = projects->GetProject(p.ID);
  ASSERT_TRUE(stored && *stored);
  store::Project edit = **stored;
  // The caller's creation time must be ignored in favour of the stored one.
  edit.CreatedAt = timefmt::TimePoint{};
  edit.Title = " 新标题 ";
  // Empty settings mean "keep what is stored", as the check below shows; they do not reset the
  // project to defaults.
  edit.SettingsJSON = "";
  edit.Prompt = "提示";
  auto got = work->UpdateProject(edit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CreatedAt, (*stored)->CreatedAt);
  EXPECT_EQ(got->Title, "新标题");
  EXPECT_EQ(got->Prompt, "提示");
  EXPECT_EQ(got->SettingsJSON, (*stored)->SettingsJSON);

  edit.Category = "drama";
  auto badCategory = work->UpdateProject(edit);
  ASSERT_FALSE(badCategory);
  EXPECT_EQ(badCategory.error().message(), "项目分类必须是六类工作流之一");

  store::Project ghost = edit;
  ghost.ID = "proj_missing";
  // The category is made valid again so that the unknown ID is the reason for the refusal.
  ghost.Category = "long-video";
  auto missing = work->UpdateProject(ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "项目不存在");
  auto n = db->queryInt("SELECT COUNT(*) FROM projects");
  EXPECT_EQ(*n, 1);
}

TEST_F(ServiceTest, GetWorkspaceMarksOpenedAndCarriesCloneRevisionsOnlyForClones) {
  auto missing = work->GetWorkspace("proj_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "项目不存在");

  auto clone = newProject("video-clone");
  auto before = projects->GetProject(clone.ID);
  ASSERT_TRUE(before && *before);
  EXPECT_FALSE((*before)->LastOpenedAt);
  // A fixed past time makes any later touch visible. Neither adding a storyboard nor opening the
  // workspace may move it.
  ASSERT_TRUE(db->exec("UPDATE projects SET updated_at = '2020-01-01 00:00:00' WHERE id = ?", {clone.ID}));

  store::Storyboard sb;
  sb.ProjectID = clone.ID;
  sb.DurationSeconds = 3;
  auto added = work->AddStoryboard(sb);
  ASSERT_TRUE(added) << added.error().message();

  auto w = work->GetWorkspace(clone.ID);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->Project.LastOpenedAt);
  EXPECT_EQ(timefmt::dbTime(w->Project.UpdatedAt), "2020-01-01 00:00:00");
  EXPECT_EQ(w->CloneRevision, workspace::CloneTimelineRevision(w->Storyboards));
  EXPECT_EQ(w->CloneRevision.size(), 64u);
  EXPECT_EQ(w->CloneCutRevision, "");  // no storyboard has a source yet

  Json doc = workspace::toJson(*w);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The comparison includes order: clone_revision comes first, ahead of project, although the keys
  // are not sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"clone_revision", "project", "characters", "storyboards", "assets",
                                             "risk_findings", "tasks"}));
  // A project without characters must give an empty array, not null.
  EXPECT_TRUE(doc["characters"].is_array());

  auto plain = newProject("long-video");
  auto pw = work->GetWorkspace(plain.ID);
  ASSERT_TRUE(pw);
  Json pdoc = workspace::toJson(*pw);
  // For other categories the key is left out altogether, not written as an empty string.
  EXPECT_FALSE(pdoc.contains("clone_revision"));
  EXPECT_EQ(pdoc.begin().key(), "project");
}

TEST_F(ServiceTest, CloneCutRevisionCoversOnlyStoryboardsWithASource) {
  store::Storyboard a, b;
  a.ID = "shot_a";
  a.SourceAssetID = "asset_s";
  a.SourceStartSeconds = 1.5;
  a.SourceDurationSeconds = 2;
  b.ID = "shot_b";
  // The revision is the first 32 hex digits of the SHA-256 of this compact JSON. Storyboard b has
  // no source and is skipped, and the length 2 is written without a decimal point; another key
  // name or number format would change the value.
  std::string want = crypto::sha256Hex(R"([{"ID":"shot_a","Source":"asset_s","Start":1.5,"Length":2}])").substr(0, 32);
  EXPECT_EQ(workspace::CloneCutRevision({a, b}), want);
  // With no source at all the answer is empty, not the hash of an empty list.
  EXPECT_EQ(workspace::CloneCutRevision({b}), "");
}

TEST_F(ServiceTest, CharactersAndStoryboardsAreCheckedAndNumbered) {
  auto p = newProject("long-video");
  store::Character c;
  c.ProjectID = p.ID;
  c.Name = "  ";
  auto blank = work->AddCharacter(c);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "人物名称不能为空");
  c.Name = " 小明 ";
  auto added = work->AddCharacter(c);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->ID.starts_with("char_"));
  EXPECT_EQ(added->Name, "小明");
  // The name is valid by now, so the project ID is what gets refused.
  c.ProjectID = "a.b";
  EXPECT_EQ(work->AddCharacter(c).error().message(), "无效项目 ID");

  store::Storyboard s;
  s.ProjectID = p.ID;
  for (double bad : {0.0, -1.0, 300.5}) {
    s.DurationSeconds = bad;
    auto got = work->AddStoryboard(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "分镜时长必须大于 0 且不超过 300 秒");
  }
  // The upper bound itself is allowed: 300 passes where 300.5 did not.
  s.DurationSeconds = 300;
  // With no sequence number set, the service gives the next free one, so the same record added
  // twice becomes 1 and 2.
  auto first = work->AddStoryboard(s);
  auto second = work->AddStoryboard(s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->SequenceNum, 1);
  EXPECT_EQ(second->SequenceNum, 2);
  EXPECT_EQ(first->Status, "pending");
  EXPECT_TRUE(first->ID.starts_with("shot_"));
  s.SequenceNum = 2;
  EXPECT_FALSE(work->AddStoryboard(s));  // the number is taken
}
