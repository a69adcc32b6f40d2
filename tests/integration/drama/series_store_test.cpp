// The series half of the drama store: series rows and their order, the event
// log window, episodes with transcripts, recognition rows, the analysis
// document and the recovery after an interrupted start.
#include <cmath>
#include <limits>

#include "drama_store_fixture.h"

namespace tavio::test {
namespace {

using store::DramaCue;

// Checks the store beneath the series page directly on the repositories, with no app or service
// between. Tests insert rows through the fixture's builders, call one repository method and read
// the result back, sometimes with plain SQL to see what was really stored or to plant a value the
// repository would not write. Much of it concerns what a refused or interrupted write leaves
// behind: the transcript and the recognition state change together or not at all, and a restart
// turns running states into ones that can be resumed.
TEST_F(DramaStoreTest, MissingSeriesIsReportedInItsOwnWords) {
  auto list = repo->ListSeries();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(errText(repo->GetSeries("proj_none")), "剧集不存在");
  EXPECT_EQ(errText(repo->SetPlot("proj_none", "x")), "剧集不存在");
  EXPECT_EQ(errText(repo->SetAnalysisState("proj_none", "importing")), "剧集不存在");
}

TEST_F(DramaStoreTest, SeriesReadBackWithProjectTitleAndNewestFirstTiesById) {
  series("proj_b");
  series("proj_a");
  series("proj_c");
  // All three rows get the same time first, then proj_c a later one. The rows were inserted as b,
  // a, c, so a before b in the result shows that equal times are ordered by id and not by
  // insertion.
  ASSERT_OK(db->exec("UPDATE drama_series SET created_at = '2026-01-01 10:00:00'"));
  ASSERT_OK(db->exec("UPDATE drama_series SET created_at = '2026-01-02 10:00:00' WHERE project_id = 'proj_c'"));
  auto list = repo->ListSeries();
  ASSERT_TRUE(list) << errText(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "proj_c");
  EXPECT_EQ((*list)[1].ID, "proj_a");
  EXPECT_EQ((*list)[2].ID, "proj_b");

  auto s = repo->GetSeries("proj_a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Title, "标题 proj_a");
  EXPECT_EQ(s->SourcePath, "/videos/proj_a");
  EXPECT_EQ(s->AnalysisStatus, "awaiting_ai");
  // SQLite's text with a space comes out in JSON with T and Z, as a UTC time.
  EXPECT_EQ(json::encode(toJson(*s)).find("\"created_at\":\"2026-01-01T10:00:00Z\"") != std::string::npos, true);
  // A series can be created once per project; a second path does not replace the first.
  EXPECT_FALSE(repo->CreateSeries("proj_a", "/again"));
}

TEST_F(DramaStoreTest, EventsKeepTheNewestFiveHundredOldestFirst) {
  series("proj_s");
  series("proj_other");
  // An event of another series, which must not take a place in this series' window.
  ASSERT_OK(repo->AddEvent("proj_other", "info", "别的剧"));
  for (int i = 1; i <= 600; ++i) ASSERT_OK(repo->AddEvent("proj_s", "info", "事件 " + std::to_string(i)));
  auto events = repo->Events("proj_s");
  ASSERT_TRUE(events) << errText(events);
  ASSERT_EQ(events->size(), 500u);
  // 600 events less the newest 500 leaves out 1 to 100, so the window opens at 101.
  EXPECT_EQ(events->front().Message, "事件 101");
  EXPECT_EQ(events->back().Message, "事件 600");
  EXPECT_LT(events->front().ID, events->back().ID);
}

TEST_F(DramaStoreTest, EpisodesAreUniqueByContentAndNumber) {
  series("proj_s");
  // Number 2 is added before number 1, so the order read back below comes from the number.
  auto e1 = episode("proj_s", 2);
  auto e0 = episode("proj_s", 1);
  // The copy gets a new id and the free number 3, which leaves the content hash as the one thing
  // that clashes.
  auto sameHash = e1;
  sameHash.ID = NewID("episode");
  sameHash.Sequence = 3;
  EXPECT_FALSE(repo->AddEpisode(sameHash));
  // The reverse: a new hash, but number 2 is taken.
  auto sameNumber = e1;
  sameNumber.ID = NewID("episode");
  sameNumber.SHA256 = "other";
  EXPECT_FALSE(repo->AddEpisode(sameNumber));

  auto eps = repo->Episodes("proj_s");
  ASSERT_TRUE(eps) << errText(eps);
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[0].ID, e0.ID);
  EXPECT_TRUE((*eps)[0].Transcript.empty());
  EXPECT_FALSE((*eps)[0].ASR.has_value());
  // An episode without a recognition row leaves the key out of its JSON instead of writing null.
  EXPECT_EQ(json::encode(toJson((*eps)[0])).find("\"asr\""), std::string::npos);

  // A transcript that is not a list of cues fails the whole read.
  ASSERT_OK(db->exec("UPDATE drama_episodes SET transcript_json = '{}' WHERE id = ?", {e1.ID}));
  EXPECT_FALSE(repo->Episodes("proj_s"));
}

// Starting recognition again must not repeat finished work: completed and no_audio rows stay,
// while failed episodes and those without a row are queued.
TEST_F(DramaStoreTest, PrepareKeepsFinishedRowsAndQueuesTheRest) {
  series("proj_s");
  auto done = episode("proj_s", 1), silent = episode("proj_s", 2), failed = episode("proj_s", 3),
       fresh = episode("proj_s", 4);
  ASSERT_OK(repo->SaveASRTask({done.ID, "completed", "", "", "", "", ""}));
  ASSERT_OK(repo->SaveASRTask({silent.ID, "no_audio", "", "", "", "", ""}));
  ASSERT_OK(repo->SaveASRTask({failed.ID, "failed", "识别失败", "", "", "", ""}));
  ASSERT_OK(repo->PrepareASR("proj_s"));

  struct Want {
    std::string id, state, lastError;
  };
  for (const auto& w : std::vector<Want>{{done.ID, "completed", ""},
                                         {silent.ID, "no_audio", ""},
                                         {failed.ID, "queued", ""},
                                         {fresh.ID, "queued", ""}}) {
    auto row = repo->ASRTask(w.id);
    // Two levels to check: whether the read worked, and whether the episode has a row.
    ASSERT_TRUE(row && row->has_value()) << w.id;
    EXPECT_EQ((*row)->State, w.state) << w.id;
    // The failed row began with an error text; queuing it again clears that text.
    EXPECT_EQ((*row)->LastError, w.lastError) << w.id;
  }
  EXPECT_EQ(repo->GetSeries("proj_s")->AnalysisStatus, "asr_running");
  auto eps = repo->Episodes("proj_s");
  ASSERT_TRUE(eps);
  // last_error is written even when empty, while the other empty fields are left out.
  EXPECT_EQ(json::encode(toJson(eps->front().ASR.value())),
            R"({"episode_id":")" + done.ID + R"(","state":"completed","last_error":""})");
}

// Cues are checked as a whole before anything is stored: finite times, none below zero, no end
// before its start, starts that do not go backwards, and ends at most two seconds past the
// duration. With 10 seconds, 12 is accepted and 12.01 refused.
TEST_F(DramaStoreTest, CompletedRecognitionChecksItsCues) {
  series("proj_s");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<DramaCue> cues;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"overlap allowed", {{0, 3, "a"}, {2, 5, "b"}}, true},
      {"start before previous start", {{2, 3, "a"}, {1, 4, "b"}}, false},
      {"end at duration plus two", {{0, 12, "a"}}, true},
      {"end past duration plus two", {{0, 12.01, "a"}}, false},
      {"negative start", {{-0.5, 1, "a"}}, false},
      {"start after end", {{3, 2, "a"}}, false},
      {"infinite end", {{0, inf, "a"}}, false},
      {"not a number", {{nan, 1, "a"}}, false},
      {"no cues", {}, true},
  };
  for (const auto& c : cases) {
    // The case's place in the table gives the episode number, 1 to 9, as a number may not occur
    // twice in a series. It needs c to be a reference into cases; a copy would have another
    // address.
    auto e = episode("proj_s", static_cast<int>(&c - &cases[0]) + 1, 10);
    // Starts from a half-done row with an error text, so success must clear the text and a refusal
    // must leave the state as it was.
    ASSERT_OK(repo->SaveASRTask({e.ID, "recognizing", "半途", "", "", "", ""}));
    auto st = repo->CompleteASR({e.ID, "completed", "", "", "", "", ""}, c.cues, 10);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    const std::string stored = text("SELECT transcript_json FROM drama_episodes WHERE id = ?", {e.ID});
    const std::string state = text("SELECT state FROM drama_asr_tasks WHERE episode_id = ?", {e.ID});
    if (c.ok) {
      EXPECT_EQ(state, "completed") << c.name;
      EXPECT_EQ(text("SELECT last_error FROM drama_asr_tasks WHERE episode_id = ?", {e.ID}), "") << c.name;
      // The episode just added has the highest number so far, so it is the last in the list.
      EXPECT_EQ(repo->Episodes("proj_s")->back().Transcript.size(), c.cues.size()) << c.name;
    } else {
      EXPECT_EQ(errText(st), "台词时间戳超出视频范围") << c.name;
      // An empty list is what a new episode holds, so nothing of the refused cues was written.
      EXPECT_EQ(stored, "[]") << c.name;
      EXPECT_EQ(state, "recognizing") << c.name;
    }
  }
  EXPECT_EQ(text("SELECT transcript_json FROM drama_episodes WHERE sequence_num = 1"),
            R"([{"start_seconds":0,"end_seconds":3,"text":"a"},{"start_seconds":2,"end_seconds":5,"text":"b"}])");
  EXPECT_EQ(errText(repo->CompleteASR({"episode_gone", "completed", "", "", "", "", ""}, {}, 10)), "剧集视频不存在");
  // Number 99 keeps clear of the numbers the cases used. The episode exists but has no recognition
  // row.
  auto lone = episode("proj_s", 99);
  EXPECT_EQ(errText(repo->CompleteASR({lone.ID, "completed", "", "", "", "", ""}, {{0, 1, "x"}}, 10)),
            "识别任务不存在");
  // The cue itself was valid, yet it is not stored: without a row to complete, the transcript
  // stays untouched too.
  EXPECT_EQ(text("SELECT transcript_json FROM drama_episodes WHERE id = ?", {lone.ID}), "[]");
}

TEST_F(DramaStoreTest, AnalysisDocumentDefaultsAndRoundTrips) {
  series("proj_s");
  // A series with no analysis saved reads as an empty document, not as an error.
  auto empty = repo->Analysis("proj_s");
  ASSERT_TRUE(empty) << errText(empty);
  EXPECT_EQ(json::encode(toJson(*empty)), R"({"episodes":[],"plot":""})");

  store::DramaAnalysis a;
  a.Plot = "剧情";
  store::DramaEpisodeAnalysis ep;
  ep.EpisodeID = "episode_1";
  ep.Summary = "摘要";
  ep.Timeline.push_back({1.5, 3, "冲突"});
  a.Episodes.push_back(ep);
  a.Portraits.push_back({"frame_1", "林晚", "女主", {0.1, 0.2, 0.3, 0.4}});
  ASSERT_OK(repo->SaveAnalysis("proj_s", a));
  // A second save for the same series replaces the first document.
  a.Error = "第 2 集分析失败：超时";
  ASSERT_OK(repo->SaveAnalysis("proj_s", a));
  auto back = repo->Analysis("proj_s");
  ASSERT_TRUE(back) << errText(back);
  // Comparing the encoded forms covers every field that is written, the portrait's box of four
  // numbers included.
  EXPECT_EQ(json::encode(toJson(*back)), json::encode(toJson(a)));

  // The program's own document is read strictly.
  ASSERT_OK(db->exec("UPDATE drama_analysis SET document_json = ? WHERE series_id = 'proj_s'",
                     {R"({"episodes":[{"episode_id":"e","extra":1}],"plot":""})"}));
  // One unknown key inside an episode is enough to fail the whole read.
  EXPECT_FALSE(repo->Analysis("proj_s"));
}

// Both recoveries are run as after a restart, over one series stopped in its import, one stopped
// in recognition and one that was idle.
TEST_F(DramaStoreTest, RestartTurnsInterruptedRunsIntoResumableStates) {
  series("proj_import");
  series("proj_asr");
  series("proj_idle");
  ASSERT_OK(repo->SetAnalysisState("proj_import", "importing"));
  ASSERT_OK(repo->SetAnalysisState("proj_asr", "asr_running"));
  auto open = episode("proj_asr", 1), done = episode("proj_asr", 2), queued = episode("proj_asr", 3);
  ASSERT_OK(repo->SaveASRTask({open.ID, "recognizing", "", "", "", "", ""}));
  ASSERT_OK(repo->SaveASRTask({done.ID, "completed", "", "", "", "", ""}));
  ASSERT_OK(repo->SaveASRTask({queued.ID, "queued", "", "", "", "", ""}));

  ASSERT_OK(repo->RecoverInterruptedImports());
  ASSERT_OK(repo->RecoverInterruptedASR());

  EXPECT_EQ(repo->GetSeries("proj_import")->AnalysisStatus, "import_failed");
  auto events = repo->Events("proj_import");
  ASSERT_TRUE(events);
  // Just the recovery's own entry, which tells the user that the import can be continued.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().Level, "error");
  EXPECT_EQ(events->front().Message, "上次导入已中断，请继续导入；已完成的集数会保留");
  EXPECT_EQ(repo->GetSeries("proj_asr")->AnalysisStatus, "asr_paused");
  EXPECT_EQ(repo->GetSeries("proj_idle")->AnalysisStatus, "awaiting_ai");
  // A series that was not running gets neither a new state nor an event.
  EXPECT_TRUE(repo->Events("proj_idle")->empty());
  // A row still waiting in the queue is paused like the one being recognised, since the run that
  // would have reached it is gone.
  for (const auto& id : {open.ID, queued.ID}) {
    auto row = repo->ASRTask(id).value().value();
    EXPECT_EQ(row.State, "paused");
    EXPECT_EQ(row.LastError, "上次识别已中断，点击继续识别恢复");
  }
  // Finished work keeps its state and gets no error text.
  EXPECT_EQ(repo->ASRTask(done.ID).value()->State, "completed");
  EXPECT_EQ(repo->ASRTask(done.ID).value()->LastError, "");
}

TEST_F(DramaStoreTest, FramesAreUniquePerInstantAndOrderedByEpisodeText) {
  series("proj_s");
  auto e1 = episode("proj_s", 1), e2 = episode("proj_s", 2);
  // All frames share one asset, so the refusal below comes from the episode and the instant.
  auto asset = e1.AssetID;
  ASSERT_OK(repo->AddFrame({"frame_b", "proj_s", e2.ID, asset, 4}));
  ASSERT_OK(repo->AddFrame({"frame_c", "proj_s", e1.ID, asset, 9}));
  ASSERT_OK(repo->AddFrame({"frame_a", "proj_s", e1.ID, asset, 2}));
  // A new id does not help: this episode already has a frame at instant 2.
  EXPECT_FALSE(repo->AddFrame({"frame_d", "proj_s", e1.ID, asset, 2}));
  auto frames = repo->Frames("proj_s");
  ASSERT_TRUE(frames);
  std::vector<std::string> ids;
  for (const auto& f : *frames) ids.push_back(f.ID);
  // Episode ids are generated, so which sorts first is not known beforehand and the expected list
  // is chosen from the comparison. Episode numbers play no part. Within the first episode frame_a
  // at 2 precedes frame_c at 9, although it was added later.
  const bool e1First = e1.ID < e2.ID;
  const std::vector<std::string> want =
      e1First ? std::vector<std::string>{"frame_a", "frame_c", "frame_b"}
              : std::vector<std::string>{"frame_b", "frame_a", "frame_c"};
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace tavio::test
