// Plot analysis of a series: per-episode answers read strictly, entries kept
// per episode and reused while the transcript is unchanged, the first failed
// episode ending the run, and the composed series plot.
#include <gtest/gtest.h>

#include "model_fixture.h"

namespace tavio::test {
namespace {

// Drives drama::Analyze over series whose episodes already have transcripts and checks both the
// returned document and the stored one. Each test builds a series, adds episodes, marks them
// transcribed and then runs the analysis with a demo service or with scripted answers. Entries
// saved by one run are the input of the next, which is how reuse and resuming are tested. The
// shared mutexes matter as well: one test edits the stored document during a model call, and
// another holds the model lock to force a refusal.
class Analysis : public ModelFixture {};

// Returns a pointer into the given document, so the document must outlive it. Null means the
// document has no entry for the episode, which is how a test tells that a run never reached it.
const store::DramaEpisodeAnalysis* entryOf(const store::DramaAnalysis& a, const std::string& episodeID) {
  for (const auto& e : a.Episodes)
    if (e.EpisodeID == episodeID) return &e;
  return nullptr;
}

TEST_F(Analysis, DemoServiceAnalysesOnceAndASecondRunReusesTheEntries) {
  std::string s = newSeries();
  auto e1 = episode(s, 1, 3.0);
  auto e2 = episode(s, 2, 1.0, /*audio=*/false);
  transcribed(e1, {{0.2, 1.0, "你怎么来了"}, {1.0, 2.0, "我来找你"}, {2.0, 2.8, "快走"}});
  // An episode without sound counts as finished. It gets a fixed summary and costs no model call,
  // hence one recorded call for two episodes.
  transcribed(e2, {}, store::ASRNoAudio);

  Recorder rec;
  auto first = drama::Analyze(deps(), ctx, s, rec.wrap(demo()));
  ASSERT_TRUE(first) << errText(first);
  ASSERT_EQ(rec.calls.size(), 1u) << "no model call for an episode without lines";
  EXPECT_EQ(rec.calls[0].task, "plot");
  // Compares the first 200 bytes only, enough to pin the episode number, the length printed with
  // three decimals (3.0 becomes 3.000) and the start of the answer format.
  EXPECT_EQ(rec.calls[0].prompt.substr(0, 200),
            std::string("分析第 1 集台词，视频时长 3.000 秒。仅返回 {\"summary\":\"简短剧情梗概\",\"timeline\":[{\"start_seconds\":0,"
                        "\"end_seconds\":5,\"text\":\"这段发生的剧情\"}],\"characters\":[{\"name\":\"姓名或待确认\",")
                .substr(0, 200));
  EXPECT_FALSE(rec.calls[0].images);

  const auto* a1 = entryOf(*first, e1.ID);
  const auto* a2 = entryOf(*first, e2.ID);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(a1->Summary.empty());
  EXPECT_FALSE(a1->Timeline.empty());
  EXPECT_EQ(a1->InputHash.size(), 64u);
  EXPECT_EQ(a2->Summary, "未检测到台词，剧情需人工补充");
  EXPECT_TRUE(first->Error.empty());
  // A search that may only match at position 0 is a test for "starts with": the plot opens with
  // the first episode's heading and summary.
  EXPECT_EQ(first->Plot.rfind("第 1 集 · 第1集.mp4\n" + a1->Summary + "\n", 0), 0u) << first->Plot;
  EXPECT_NE(first->Plot.find("第 2 集 · 第2集.mp4\n未检测到台词，剧情需人工补充\n\n"), std::string::npos);
  EXPECT_NE(first->Plot.find("人物：主角（待确认） — "), std::string::npos);
  EXPECT_NE(first->Plot.find("冲突："), std::string::npos);

  auto stored = repo->Analysis(s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Plot, first->Plot);

  Recorder again;
  auto second = drama::Analyze(deps(), ctx, s, again.wrap(demo()));
  ASSERT_TRUE(second) << errText(second);
  // The transcripts have not changed, so both entries are reused and the model is not asked again.
  EXPECT_TRUE(again.calls.empty());
  EXPECT_EQ(second->Plot, first->Plot);
  EXPECT_EQ(events(s).back(), "info 逐集剧情分析已保存，请检查后应用到剧情梗概");
}

TEST_F(Analysis, AFailedEpisodeEndsTheRunAndTheNextRunResumesThere) {
  std::string s = newSeries();
  auto e1 = episode(s, 1, 10.0);
  auto e2 = episode(s, 2, 10.0);
  auto e3 = episode(s, 3, 10.0);
  for (const auto& e : {e1, e2, e3}) transcribed(e, {{0, 1, "台词"}});

  // Of six timeline items two survive, trimmed and sorted by start: 1 to 2, then 5 to 6. Dropped
  // are the one without a start, the one ending at 99 in a 10 second episode, the one of zero
  // length and the one with blank text. The second answer carries an extra key and fails its
  // episode, so no third answer is needed.
  auto run = drama::Analyze(
      deps(), ctx, s,
      scripted({R"({"summary":"第一集","timeline":[
                    {"start_seconds":5,"end_seconds":6,"text":"后"},
                    {"start_seconds":1,"end_seconds":2,"text":"  先  "},
                    {"end_seconds":3,"text":"没有开始"},
                    {"start_seconds":2,"end_seconds":99,"text":"超出时长"},
                    {"start_seconds":3,"end_seconds":3,"text":"零长"},
                    {"start_seconds":3,"end_seconds":4,"text":"   "}],
                  "characters":[{"name":"林夏","description":"女主"}],"conflicts":["争吵"]})",
                R"({"summary":"第二集","title":"多余"})"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "第 2 集分析失败：模型结果不符合约定格式，请重试");

  auto doc = repo->Analysis(s);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Error, "第 2 集分析失败：模型结果不符合约定格式，请重试");
  EXPECT_TRUE(doc->Plot.empty()) << "the plot of a failed run is not rebuilt";
  const auto* a1 = entryOf(*doc, e1.ID);
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->Timeline.size(), 2u);
  EXPECT_EQ(a1->Timeline[0].Text, "先");
  EXPECT_EQ(a1->Timeline[1].Text, "后");
  const auto* a2 = entryOf(*doc, e2.ID);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->Error, "模型结果不符合约定格式，请重试");
  // No entry at all, as opposed to an entry with an error: the run stopped before this episode.
  EXPECT_EQ(entryOf(*doc, e3.ID), nullptr);
  EXPECT_EQ(events(s).back(), "error 第 2 集分析失败：模型结果不符合约定格式，请重试");

  // The second run starts at the failed episode. A rename carried into the
  // stored document meanwhile stays in the saved document and the plot.
  int calls = 0;
  auto resumed = drama::Analyze(deps(), ctx, s,
                                scripted({R"({"summary":"第二集"})", R"({"summary":"第三集"})"},
                                         [&](const std::string&) {
                                           if (++calls != 1) return;
                                           // The lock can be taken here only because Analyze does
                                           // not hold mu during a model call; holding it would
                                           // deadlock. The edit lands while the run is under way,
                                           // so the run must not write back an older copy of the
                                           // first episode.
                                           std::lock_guard lock(mu);
                                           auto d = repo->Analysis(s);
                                           ASSERT_TRUE(d);
                                           for (auto& e : d->Episodes)
                                             if (e.EpisodeID == e1.ID) e.Summary = "第一集（改名后）";
                                           ASSERT_TRUE(repo->SaveAnalysis(s, *d));
                                         }));
  ASSERT_TRUE(resumed) << errText(resumed);
  // Two calls, for episodes 2 and 3; the first episode's entry is reused.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(resumed->Error.empty());
  EXPECT_EQ(entryOf(*resumed, e1.ID)->Summary, "第一集（改名后）");
  EXPECT_NE(resumed->Plot.find("第一集（改名后）"), std::string::npos);
  // Shows the layout of one section: timeline lines with three decimals, then characters, then
  // conflicts, closed by a blank line.
  EXPECT_NE(resumed->Plot.find("1.000—2.000 秒 先\n5.000—6.000 秒 后\n人物：林夏 — 女主\n冲突：争吵\n\n"),
            std::string::npos)
      << resumed->Plot;
}

TEST_F(Analysis, AnswersOutsideTheLimitsFailTheEpisode) {
  std::string big(30001, 'x');
  struct Row {
    std::string answer, error;
  };
  std::string hundredOne = "[";
  // Puts a comma before each element but the first, giving a valid array of 101 conflicts.
  for (int i = 0; i < 101; ++i) hundredOne += std::string(i ? "," : "") + "\"c\"";
  hundredOne += "]";
  // A blank summary, 30001 characters and 101 conflicts are well-formed answers with unacceptable
  // content and share one message. An unknown key is a format error. The last row's text comes
  // back as the error itself.
  const Row rows[] = {
      {R"({"summary":"   "})", "本集剧情结果无效"},
      {R"({"summary":")" + big + R"("})", "本集剧情结果无效"},
      {R"({"summary":"s","conflicts":)" + hundredOne + "}", "本集剧情结果无效"},
      {R"({"summary":"s","extra":1})", "模型结果不符合约定格式，请重试"},
      {"服务暂时不可用", "服务暂时不可用"},
  };
  std::string s = newSeries();
  auto e = episode(s, 1, 1.0);
  transcribed(e, {{0, 1, "台词"}});
  for (const auto& r : rows) {  // each run retries the failed episode
    auto run = drama::Analyze(deps(), ctx, s, scripted({r.answer}));
    ASSERT_FALSE(run) << r.answer.substr(0, 40);
    EXPECT_EQ(run.error().message(), "第 1 集分析失败：" + r.error) << r.answer.substr(0, 40);
  }
}

TEST_F(Analysis, Refusals) {
  std::string none = newSeries();
  std::string open = newSeries();
  auto e = episode(open, 1, 1.0);
  struct Row {
    std::string series, error;
  };
  // The first series has no episodes, the second has one without a transcript. The empty script
  // shows that both are refused without needing a model answer.
  for (const auto& r : {Row{none, "请先导入并识别台词"}, Row{open, "请先完成所有集数的台词识别"}}) {
    auto run = drama::Analyze(deps(), ctx, r.series, scripted({}));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), r.error);
  }
  // A finished transcript, even without cues, removes the earlier reason for refusal, so only the
  // held lock is left.
  transcribed(e, {});
  // Analyze has to give up at once when the model lock is taken; if it waited, this test would
  // hang, since the same thread holds the lock.
  std::lock_guard held(aiMu);
  auto busy = drama::Analyze(deps(), ctx, open, scripted({}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), drama::kModelBusy);
}

}  // namespace
}  // namespace tavio::test
