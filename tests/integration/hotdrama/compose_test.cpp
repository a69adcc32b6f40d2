/*
 * Tests how the shots or segments of an episode become one exported video: the timing of subtitle
 * cues, the key that records what went in, and the job that writes the file. The first two are
 * plain function calls. The flow tests go through the app's named calls on a project from
 * readyProject, and since composing runs in the background, they use waitJob before they read the
 * document or the files. Refusals come before a job exists; a failure inside a job ends up in its
 * error field and must leave earlier output in place.
 */
#include "app/hotdrama/hot_drama_compose.h"
#include "fixture.h"

namespace tavio::test {
namespace {

using Compose = HotDramaFixture;

TEST(PartCues, ShareTheClipLengthByPlannedSecondsWithoutOverlap) {
  struct Case {
    const char* name;
    std::int64_t offset, length;
    std::vector<std::string> lines;
    std::vector<int> seconds;
    // Expected start and end in milliseconds. Seconds 5, 5, 10 share 8000 as 2000, 2000 and 4000.
    // A blank line gets no cue but keeps its share, hence the gap from 2500 to 3500. Shares are
    // cut from the running total: 1000*1/3 is 333, 1000*2/3 is 666, and 1000*3/3 reaches the full
    // 1000, which adding up rounded shares would miss.
    std::vector<std::array<std::int64_t, 2>> want;
  } cases[] = {
      {"proportional", 0, 8000, {"一", "二", "三"}, {5, 5, 10}, {{0, 2000}, {2000, 4000}, {4000, 8000}}},
      {"offset and blank line", 1500, 3000, {"一", "  ", "三"}, {1, 1, 1}, {{1500, 2500}, {3500, 4500}}},
      {"zero length", 900, 0, {"一"}, {3}, {}},
      {"truncating division", 0, 1000, {"一", "二", "三"}, {1, 1, 1}, {{0, 333}, {333, 666}, {666, 1000}}},
  };
  for (const auto& c : cases) {
    app::EpisodePart part{"p", "a", "镜头 1", c.lines, c.seconds};
    auto cues = app::partCues(c.offset, c.length, part);
    // Stops here on a wrong count, because the loop indexes both lists.
    ASSERT_EQ(cues.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].StartMS, c.want[i][0]) << c.name << " #" << i;
      EXPECT_EQ(cues[i].EndMS, c.want[i][1]) << c.name << " #" << i;
    }
  }
}

TEST(EpisodeKey, NamesSubtitlesAndEveryPartWithItsClip) {
  store::HotDramaEpisode ep;
  ep.shots = {shot("a", 0, "台词"), shot("b", 5)};
  ep.shots[0].clip_asset_id = "asset_1";
  // A shot without a clip still appears, with nothing after its equals sign, so binding one later
  // changes the key.
  EXPECT_EQ(app::episodeKey(ep, false), "false|a=asset_1|b=");
  auto parts = app::episodeParts(ep);
  ASSERT_EQ(parts.size(), 2u);
  // The shot was planned with 0 seconds and counts as 1, which keeps the sum that cue times are
  // divided by above zero.
  EXPECT_EQ(parts[0].seconds, std::vector<int>{1});
  EXPECT_EQ(parts[1].label, "镜头 2");
  // Once segments exist, they replace the shots in both the key and the parts. The id zz matches
  // no shot and still takes a place, with an empty line and 1 second, so lines and seconds stay
  // equally long.
  ep.segments = {{"g", {"a", "zz"}, 5, "", "asset_g", ""}};
  EXPECT_EQ(app::episodeKey(ep, true), "true|g=asset_g");
  parts = app::episodeParts(ep);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].label, "片段 1");
  EXPECT_EQ(parts[0].lines, (std::vector<std::string>{"台词", ""}));
  EXPECT_EQ(parts[0].seconds, (std::vector<int>{1, 1}));
}

class ComposeFlow : public HotDramaFixture {
 protected:
  // A project whose episode 1 has two shots, each bound to a one-second clip.
  std::string readyProject(std::vector<std::string> lines = {"第一句", ""}) {
    useMedia();
    std::string id = ok("CreateHotDrama", args("", "我的题材")).value("id", "");
    auto d = document(id);
    d.series = sampleSeries();
    store::HotDramaEpisode ep;
    ep.number = 1;
    ep.title = "开端";
    // Reads two lines, so a caller passing its own list must give at least two.
    ep.shots = {shot("a", 5, lines[0]), shot("b", 5, lines[1])};
    d.episodes = {ep};
    // Saved before the imports, which refer to the shots by episode number and shot id.
    saveDocument(id, d);
    fs::path clip = makeClip("c.mp4");
    ok("ImportDroppedHotDramaShot", args(id, 1, "a", clip.string()));
    ok("ImportDroppedHotDramaShot", args(id, 1, "b", clip.string()));
    lastJobProject = id;
    return id;
  }
  std::vector<std::string> exportsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "projects" / id / "exports")) out.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ComposeFlow, ComposesWithSubtitlesRecordsTheOutputAndReplacesTheOldFile) {
  std::string id = readyProject();
  ok("ComposeHotDramaEpisode", args(id, 1, true));
  // Sent straight after the first request, while its job is still running: a second one is
  // refused, not queued.
  EXPECT_EQ(refused("ComposeHotDramaEpisode", args(id, 1, true)), "正在合成，请稍候");
  Json job = waitJob(id);
  EXPECT_EQ(json::encode(job), R"({"running":false,"message":"第 1 集已合成","progress":1,"error":""})");
  auto ep = document(id).episodes[0];
  // The key holds the subtitle choice and the clip of each shot, in shot order.
  EXPECT_EQ(ep.output_key, "true|a=" + ep.shots[0].clip_asset_id + "|b=" + ep.shots[1].clip_asset_id);
  EXPECT_TRUE(ep.output.starts_with("projects/" + id + "/exports/hot-ep01-")) << ep.output;
  auto p = projectRow(id);
  EXPECT_EQ(p.OutputPath, ep.output);
  EXPECT_EQ(p.Status, "第 1 集已出片");
  std::string srt = readFile(root / "projects" / id / "subtitles" / "hot-ep01.srt");
  EXPECT_NE(srt.find("第一句"), std::string::npos) << srt;
  auto probe = app.media->ProbeSummary(Context::background(), (root / ep.output).string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->Width, 720);
  EXPECT_EQ(probe->Height, 1280);
  // Two clips of one second each: the real clip length counts, not the 5 seconds planned per shot.
  EXPECT_NEAR(probe->DurationSeconds, 2.0, 0.3);

  // The media address serves the episode; a second composition gets a new
  // name and removes the first file only after it succeeded.
  ok("ComposeHotDramaEpisode", args(id, 1, false));
  waitJob(id);
  auto second = document(id).episodes[0];
  EXPECT_NE(second.output, ep.output);
  EXPECT_TRUE(second.output_key.starts_with("false|"));
  // The folder holds exactly the new file, so the first export has been removed.
  EXPECT_EQ(exportsOf(id), std::vector<std::string>{fs::path(second.output).filename()});

  // The chosen name has no extension; the export adds .mp4 and returns the full path.
  shell->saveAnswer = (dir / "out" / "第一集").string();
  fs::create_directories(dir / "out");
  Json chosen = ok("ExportHotDramaEpisode", args(id, 1));
  EXPECT_EQ(chosen, (dir / "out" / "第一集.mp4").string());
  EXPECT_EQ(fs::file_size(dir / "out" / "第一集.mp4"), fs::file_size(root / second.output));
}

TEST_F(ComposeFlow, BlankLinesMakeNoSubtitleFileButTheKeyStillSaysSubtitles) {
  std::string id = readyProject({" ", ""});
  ok("ComposeHotDramaEpisode", args(id, 1, true));
  // The default "?" tells a missing error field from an empty one.
  EXPECT_EQ(waitJob(id).value("error", "?"), "");
  EXPECT_FALSE(fs::exists(root / "projects" / id / "subtitles" / "hot-ep01.srt"));
  // The key records what was asked for, not whether a subtitle file came of it.
  EXPECT_TRUE(document(id).episodes[0].output_key.starts_with("true|"));
}

// A file where the subtitles folder belongs: the job ends with a sentence of
// what failed, and the page reads no system text.
TEST_F(ComposeFlow, AFailedFileOperationEndsTheJobWithAChineseSentence) {
  std::string id = readyProject();
  const fs::path folder = root / "projects" / id / "subtitles";
  // The folder may exist already, so it is cleared before a plain file takes its path.
  fs::remove_all(folder);
  writeFile(folder, "not a folder");
  ok("ComposeHotDramaEpisode", args(id, 1, true));
  Json job = waitJob(id);
  EXPECT_EQ(job.value("error", "?"), "无法创建字幕文件夹：路径中有一项不是文件夹");
  EXPECT_TRUE(document(id).episodes[0].output.empty());
}

TEST_F(ComposeFlow, RefusesMissingClipsBeforeStarting) {
  std::string id = readyProject();
  EXPECT_EQ(refused("ExportHotDramaEpisode", args(id, 1)), "这一集还没有合成");
  auto d = document(id);
  std::string firstAsset = d.episodes[0].shots[0].clip_asset_id;
  d.episodes[0].shots[1].clip_asset_id.clear();
  saveDocument(id, d);
  EXPECT_EQ(refused("ComposeHotDramaEpisode", args(id, 1, true)), "镜头 2 还没有视频");
  // The document still names this asset while its row is gone, which is a different case from a
  // shot that never had a clip.
  ASSERT_TRUE(db->exec("DELETE FROM assets WHERE id=?", {firstAsset}));
  // Shot 2 is still without a clip, yet the message names shot 1: the first problem in shot order
  // is the one reported.
  EXPECT_EQ(refused("ComposeHotDramaEpisode", args(id, 1, true)), "镜头 1 的视频已不存在，请重新生成");
  d.episodes[0].shots.clear();
  saveDocument(id, d);
  EXPECT_EQ(refused("ComposeHotDramaEpisode", args(id, 1, true)), "这一集还没有分镜");
  app.media.reset();
  // The episode has no shots at this point either, so this message shows that the media tools are
  // checked first.
  EXPECT_EQ(refused("ComposeHotDramaEpisode", args(id, 1, true)), "本地视频工具未就绪");
  EXPECT_FALSE(hotDramaJobIfAny(app, id));
}

TEST_F(ComposeFlow, AFailedProjectRecordKeepsThePreviousOutputAndRemovesTheNewFile) {
  std::string id = readyProject();
  ok("ComposeHotDramaEpisode", args(id, 1, false));
  waitJob(id);
  auto first = document(id).episodes[0];
  ASSERT_FALSE(first.output.empty());

  // The trigger refuses updates that set output_path and lets other project writes through, so the
  // job gets as far as recording its finished file.
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_output BEFORE UPDATE OF output_path ON projects "
                       "BEGIN SELECT RAISE(ABORT, 'output refused'); END"));
  ok("ComposeHotDramaEpisode", args(id, 1, true));
  Json job = waitJob(id);
  EXPECT_EQ(job.value("running", true), false);
  // The engine's refusal reaches the page as a sentence, not as its own text.
  EXPECT_EQ(job.value("error", ""), "内容不完整或不符合要求，操作没有完成") << json::encode(job);
  // Document and export folder must both be as the first run left them: same path, same key, and
  // no trace of the file just written.
  auto after = document(id).episodes[0];
  EXPECT_EQ(after.output, first.output);
  EXPECT_EQ(after.output_key, first.output_key);
  EXPECT_EQ(exportsOf(id), std::vector<std::string>{fs::path(first.output).filename()});
}

}  // namespace
}  // namespace tavio::test
