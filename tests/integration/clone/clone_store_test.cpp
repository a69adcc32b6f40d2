// The clone document and the clone shot list over a real database file.
#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "core/crypto.h"
#include "core/json.h"
#include "store/clone_repo.h"
#include "store/clone_timeline.h"
#include "workspace/clone_revision.h"

namespace tavio::test {
namespace {

using store::CloneDocument;

// Fixture for the stored clone document. Reads and writes go through repo, while stored() looks at
// the raw column, so a test can tell the text on disk from what the reader makes of it.
class CloneDocumentTest : public StoreTest {
 public:
  void SetUp() override {
    // The base set-up comes first: the repo is built on db and project() writes its row there.
    StoreTest::SetUp();
    repo = std::make_unique<store::CloneRepo>(db);
    project("p1", "video-clone");
  }
  std::string stored(const std::string& pid) {
    auto r = rows("SELECT document_json FROM clone_documents WHERE project_id = ?", {pid});
    return r.empty() ? "<none>" : r.front();
  }
  std::unique_ptr<store::CloneRepo> repo;
};

// A project without a row reads as an empty document, not as an error, and that same value can be
// saved back as it is.
TEST_F(CloneDocumentTest, AProjectWithoutADocumentReadsEmptyAndSavesOnlySourceAndTranscript) {
  auto doc = repo->Document("p1");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->Transcript.empty());
  EXPECT_FALSE(doc->Analysis);
  EXPECT_FALSE(doc->Rewrite);
  ASSERT_TRUE(repo->SaveDocument("p1", *doc));
  // Unset optional fields such as url, duration, analysis and rewrite leave no key. The platform,
  // the fetch time and the transcript are written even when empty: an unset time as year 1, no
  // cues as [] and not null.
  EXPECT_EQ(stored("p1"), R"({"source":{"platform":"","fetched_at":"0001-01-01T00:00:00Z"},"transcript":[]})");
}

// Absent, null and unknown keys are tolerated: a null or missing transcript gives zero cues, a
// null analysis counts as none, and the extra "x" inside a cue does not cost that cue.
TEST_F(CloneDocumentTest, StoredDocumentsReadLeniently) {
  struct Case {
    const char* name;
    const char* json;
    size_t cues;
    bool analysis;
  };
  const Case cases[] = {
      {"null transcript", R"({"source":{"platform":"local"},"transcript":null})", 0, false},
      {"missing transcript", R"({"source":{"platform":"local"}})", 0, false},
      {"unknown keys", R"({"extra":1,"transcript":[{"start_seconds":1,"end_seconds":2,"text":"a","x":0}]})", 1, false},
      {"null analysis", R"({"analysis":null,"transcript":[]})", 0, false},
      {"analysis", R"({"analysis":{"summary":"s","created_at":"2026-01-02T03:04:05.5Z"}})", 0, true},
  };
  for (const auto& c : cases) {
    // Raw SQL puts the text in place, so the reader can meet forms SaveDocument does not produce.
    // OR REPLACE lets each case take over p1's row.
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO clone_documents (project_id, document_json) VALUES ('p1', ?)",
                         {c.json}));
    auto doc = repo->Document("p1");
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->Transcript.size(), c.cues) << c.name;
    EXPECT_EQ(doc->Analysis.has_value(), c.analysis) << c.name;
  }
}

// Leniency ends at wrong types: broken JSON, text where a list or number belongs, a fractional
// revision and a time that does not parse each fail the read instead of falling back to defaults.
TEST_F(CloneDocumentTest, UnreadableDocumentsAreErrors) {
  for (const char* bad : {"{", R"({"transcript":"text"})", R"({"source":{"duration":"long"}})",
                          R"({"rewrite":{"revision":1.5}})", R"({"analysis":{"created_at":"yesterday"}})"}) {
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO clone_documents (project_id, document_json) VALUES ('p1', ?)",
                         {bad}));
    EXPECT_FALSE(repo->Document("p1")) << bad;
  }
}

TEST_F(CloneDocumentTest, AFullDocumentRoundTripsWithItsKeysInOrder) {
  CloneDocument d;
  d.Source.Platform = "douyin";
  d.Source.URL = "https://v.douyin.com/x/";
  d.Source.Duration = 12.5;
  d.Source.AssetID = "a1";
  d.Source.FetchedAt = timefmt::parseRFC3339("2026-03-04T05:06:07.25Z");
  d.TranscriptAsset = "a1";
  d.TranscriptState = "done";
  d.Transcript = {{0, 1.5, "你好"}};
  d.FramesRevision = "f00d";
  store::CloneAnalysis a;
  a.TimelineRevision = "f00d";
  a.Highlights = {"h"};
  a.Structure = {{"开场", 1, 2, "抓人"}};
  a.Shots = {{"s1", "街头", "推", "台词", "主角"}};
  d.Analysis = a;
  store::CloneRewrite r;
  r.Revision = 3;
  r.Tags = {"t1", "t2"};
  r.Shots = {{"s1", true, "sc", "dia", "tx", "pr"}};
  d.Rewrite = r;
  ASSERT_TRUE(repo->SaveDocument("p1", d));
  const std::string first = stored("p1");
  // rfind with position 0 matches only at the start, so this is a prefix check: it pins the key
  // order and number forms up to the first cue's text. The rest is covered by the second save
  // below.
  EXPECT_EQ(first.rfind(R"({"source":{"platform":"douyin","url":"https://v.douyin.com/x/","duration":12.5,)"
                        R"("asset_id":"a1","fetched_at":"2026-03-04T05:06:07.25Z"},"transcript_asset":"a1",)"
                        R"("transcript_state":"done","transcript":[{"start_seconds":0,"end_seconds":1.5,)",
                        0),
            0u)
      << first;
  auto back = repo->Document("p1");
  ASSERT_TRUE(back) << back.error().message();
  // Saving what was read must give the identical text, so a field lost or altered in reading would
  // show without each being compared.
  ASSERT_TRUE(repo->SaveDocument("p1", *back));
  EXPECT_EQ(stored("p1"), first);
  // The second save replaced the row instead of adding one.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clone_documents"), std::vector<std::string>{"1"});
}

TEST_F(CloneDocumentTest, DeletingTheProjectRemovesItsDocument) {
  ASSERT_TRUE(repo->SaveDocument("p1", CloneDocument{}));
  ASSERT_TRUE(projects->DeleteProject("p1"));
  EXPECT_EQ(stored("p1"), "<none>");
}

// ---- the shot list

class CloneTimelineTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    timeline = std::make_unique<store::CloneTimelineRepo>(db);
    project("p1", "video-clone");
  }
  // A pending shot over the source from start to start + length, so cut("B", 2, 3) covers seconds
  // 2 to 5. The shot's own duration and its source duration are the same length.
  store::Storyboard cut(const std::string& id, double start, double length, const std::string& prompt = "") {
    store::Storyboard s;
    s.ID = id;
    s.ProjectID = "p1";
    s.DurationSeconds = length;
    s.SourceAssetID = "src";
    s.SourceStartSeconds = start;
    s.SourceDurationSeconds = length;
    s.Prompt = prompt;
    s.Status = "pending";
    return s;
  }
  std::vector<store::Storyboard> list() { return work->ListStoryboards("p1").value(); }
  // The payload is set by a separate update as plain text, so it may be something that is not
  // JSON.
  void shotTask(const std::string& id, const std::string& payload, const std::string& status = "running") {
    task("p1", id, "clone_shot_video", status);
    ASSERT_TRUE(db->exec("UPDATE tasks SET payload_json = ? WHERE id = ?", {payload, id}));
  }
  // A finished clip for shot A. Its source, bounds 0 and 2 and prompt "p" repeat cut("A", 0, 2,
  // "p"); change one side alone and the clip no longer belongs to the shot.
  store::CloneShotVideo video(const std::string& taskID) {
    return {"p1", "A", taskID, "src", 0, 2, "p", "projects/p1/clone-shots/A.mp4"};
  }
  std::unique_ptr<store::CloneTimelineRepo> timeline;
};

TEST_F(CloneTimelineTest, RevisionsOfAnEmptyList) {
  EXPECT_EQ(workspace::CloneCutRevision({}), "");
  EXPECT_EQ(workspace::CloneTimelineRevision({}), crypto::sha256Hex("[]"));
}

TEST_F(CloneTimelineTest, APromptChangesOnlyTheTimelineRevisionABoundaryBoth) {
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2), cut("B", 2, 3)}));
  const auto base = list();
  auto prompt = base;
  prompt[0].Prompt = "new";
  auto bound = base;
  // One millisecond is enough to change both revisions.
  bound[0].SourceDurationSeconds = 2.001;
  EXPECT_EQ(workspace::CloneCutRevision(prompt), workspace::CloneCutRevision(base));
  EXPECT_NE(workspace::CloneTimelineRevision(prompt), workspace::CloneTimelineRevision(base));
  EXPECT_NE(workspace::CloneCutRevision(bound), workspace::CloneCutRevision(base));
  EXPECT_NE(workspace::CloneTimelineRevision(bound), workspace::CloneTimelineRevision(base));
  EXPECT_EQ(workspace::CloneCutRevision(base).size(), 32u);
}

TEST_F(CloneTimelineTest, ReplacingSwapsRenumbersAndDeletes) {
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2), cut("B", 2, 3)}));
  // A and B trade places: each takes the number the other still holds, so the replacement has to
  // cope with the clash while renumbering.
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("B", 0, 3), cut("A", 3, 2)}));
  EXPECT_EQ(order("p1"), (std::vector<std::string>{"B", "A"}));
  auto swapped = list();
  EXPECT_EQ(swapped[1].SourceStartSeconds, 3);
  // A is kept with new bounds, B is absent and so deleted, and C is a new row at position 2.
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 5), cut("C", 5, 1)}));
  EXPECT_EQ(order("p1"), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(list()[1].Status, "pending");
  EXPECT_EQ(list()[1].VideoPath, "");
}

TEST_F(CloneTimelineTest, AFailedReplacementLeavesThePreviousList) {
  project("p2", "video-clone");
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2), cut("B", 2, 3)}));
  auto other = cut("X", 0, 1);
  other.ProjectID = "p2";
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p2", {other}));
  // Taken once both projects have their lists. The failed call must restore this state, including
  // A's length of 2 and shot B.
  const auto before = workspaceRows();
  // "X" belongs to another project: its insert fails after A was renumbered.
  EXPECT_FALSE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 1), cut("X", 1, 4)}));
  EXPECT_EQ(workspaceRows(), before);
}

TEST_F(CloneTimelineTest, ClipWritesRefuseAMissingOrChangedShot) {
  ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2, "p")}));
  // Shot A exists, but the clip was cut from another source asset, so the write is refused.
  EXPECT_EQ(errText(timeline->SetCloneShotFile("p1", "A", "other", "projects/p1/x.mp4")), "镜头已删除或原视频已更换");
  EXPECT_EQ(errText(timeline->ClearCloneShotVideo("p1", "Z")), "镜头不存在");
  ASSERT_TRUE(timeline->SetCloneShotFile("p1", "A", "src", "projects/p1/x.mp4"));
  EXPECT_EQ(rows("SELECT status, video_path FROM storyboards"),
            std::vector<std::string>{"generated|projects/p1/x.mp4"});
  ASSERT_TRUE(timeline->ClearCloneShotVideo("p1", "A"));
  EXPECT_EQ(rows("SELECT status, video_path FROM storyboards"), std::vector<std::string>{"pending|"});
}

// Each case starts from a clip that fits shot A and task t1, then changes one thing. A pending t2
// for the same shot is enough to displace t1, while one whose ShotID is B is not.
TEST_F(CloneTimelineTest, AGeneratedClipIsAttachedOnlyForTheCurrentShotAndNewestRunningTask) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* taskID;
    bool attached;
  };
  const Case cases[] = {
      {"current", [] {}, "t1", true},
      {"start moved", [&] { ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0.5, 2, "p")})); }, "t1",
       false},
      {"prompt changed", [&] { ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2, "q")})); }, "t1",
       false},
      {"newer task for the shot", [&] { shotTask("t2", R"({"ShotID":"A"})", "pending"); }, "t1", false},
      {"newer task for another shot", [&] { shotTask("t2", R"({"ShotID":"B"})", "pending"); }, "t1", true},
      {"cancel requested", [&] { ASSERT_TRUE(db->exec("UPDATE tasks SET cancel_requested = 1 WHERE id = 't1'")); },
       "t1", false},
      {"task finished", [&] { ASSERT_TRUE(db->exec("UPDATE tasks SET status = 'failed' WHERE id = 't1'")); }, "t1",
       false},
      {"unknown task", [] {}, "nope", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->exec("DELETE FROM tasks"));
    // Besides restoring the bounds and prompt, this must bring A back to pending: after a case
    // that attached its clip, the next one expects an unattached shot.
    ASSERT_TRUE(timeline->ReplaceCloneTimeline("p1", {cut("A", 0, 2, "p")}));
    shotTask("t1", R"({"ShotID":"A","Prompt":"p"})");
    // A pending task with an unreadable payload stands beside t1 in every case. The first case
    // still attaches, so such a row must not make the write fail.
    shotTask("t0", "not json", "pending");
    c.arrange();
    auto st = timeline->SetCloneShotVideo(video(c.taskID));
    // Every refusal gives the same message, so it does not tell which condition failed; the case
    // name does.
    EXPECT_EQ(errText(st), c.attached ? "<ok>" : "镜头已删除或生成任务已取消") << c.name;
    // A refused clip must also leave the row as it was.
    EXPECT_EQ(rows("SELECT status FROM storyboards WHERE id = 'A'"),
              std::vector<std::string>{c.attached ? "generated" : "pending"})
        << c.name;
  }
}

}  // namespace
}  // namespace tavio::test
