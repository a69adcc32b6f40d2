// The media operations with Debian's ffmpeg on media made at test time. Every
// produced file is probed: ffmpeg can exit 0 with a wrong result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>

#include "core/files.h"
#include "core/process.h"
#include "media/manager.h"
#include "media/srt.h"
#include "media_fixtures.h"
#include "test_env.h"
#include "test_limits.h"

using namespace tavio;
using namespace tavio::media;
using namespace tavio::mediatest;
using namespace std::chrono_literals;

namespace {

// The source clips are encoded once for the suite and shared through static members, while each
// test gets its own Manager. Tests use the shared clips as inputs only and write to folders of
// their own, so they can run in any order.
class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("TAVIO_FFMPEG_PATH");
    ::unsetenv("TAVIO_FFPROBE_PATH");
    ::unsetenv("TAVIO_FONT_PATH");
    dir_ = new fs::path(test::tempDir("clips"));
    auto d = *dir_;
    stereo44_ = makeClip(d / "stereo44.mp4", {.sampleRate = 44100});
    // The odd 99 x 57 size needs yuv444p: 4:2:0 halves the colour planes, and libx264 refuses odd
    // dimensions there. Together with 30 fps and mono sound this clip differs from the others in
    // each property that normalising has to even out.
    mono48_ = makeClip(d / "mono48.mp4",
                       {.width = 99, .height = 57, .fps = 30, .seconds = 0.8, .sound = Sound::Mono, .video = "testsrc",
                        .pixFmt = "yuv444p"});
    silent_ = makeClip(d / "silent.mp4", {.seconds = 0.6, .sound = Sound::None});
    twoTracks_ = makeClip(d / "two-tracks.mp4", {.seconds = 0.5, .sound = Sound::MonoAndStereo});
  }
  // This frees the path object; the folder on disk is not touched here.
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    test::requireTool("ffmpeg");
    auto created = Manager::New();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use m_
    // without checking it.
    ASSERT_FALSE(created.missing) << created.missing->message();
    m_ = created.manager;
  }

  static fs::path* dir_;
  static fs::path stereo44_, mono48_, silent_, twoTracks_;
  std::shared_ptr<Manager> m_;
  Context ctx_ = Context::background();
};

fs::path* Media::dir_ = nullptr;
fs::path Media::stereo44_, Media::mono48_, Media::silent_, Media::twoTracks_;

// The size check does not stop the test, so an empty list yields a static empty object whose
// lookups fall back to their defaults. Otherwise the reference points into the argument, often a
// temporary: copy the result or use it within the same expression.
const Json& only(const std::vector<Json>& streams) {
  EXPECT_EQ(streams.size(), 1u);
  static const Json empty = Json::object();
  return streams.empty() ? empty : streams[0];
}

// Average difference per byte: {10, 20} against {13, 20} gives 3 / 2 = 1.5. A size mismatch is
// reported without stopping, so the loop is bounded by the shorter buffer to stay in range.
double meanAbsDiff(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 0 : sum / double(a.size());
}

}  // namespace

TEST_F(Media, ToolsAreFoundCheckedAndProbed) {
  EXPECT_EQ(m_->toolPaths().first, proc::lookPath("ffmpeg"));
  EXPECT_TRUE(m_->toolPaths().second.ends_with("/ffprobe"));
  auto status = m_->Check(ctx_);
  EXPECT_TRUE(status.Available);
  EXPECT_EQ(status.Message, "ffmpeg 与 ffprobe 可用");

  auto s = m_->ProbeSummary(ctx_, stereo44_.string());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NEAR(s->DurationSeconds, 1.0, 0.05);
  EXPECT_EQ(s->Width, 64);
  EXPECT_EQ(s->Height, 48);
  EXPECT_EQ(s->FPS, 25);
  EXPECT_EQ(s->VideoCodec, "h264");
  EXPECT_EQ(s->AudioCodec, "aac");
  EXPECT_TRUE(s->HasVideo && s->HasAudio);
  s = m_->ProbeSummary(ctx_, silent_.string());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasAudio);

  // A rotated portrait recording: only the rotation-aware summary swaps.
  auto rotated = makeClip(test::tempDir("rot") / "r.mp4", {.width = 64, .height = 36, .seconds = 0.2, .rotate = 90});
  EXPECT_EQ(m_->ProbeSummary(ctx_, rotated.string())->Width, 64);
  auto r = m_->ProbeSummaryRotated(ctx_, rotated.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Width, 36);
  EXPECT_EQ(r->Height, 64);

  // Not media: the tool's own complaint ends the message.
  auto junk = test::tempDir("junk") / "junk.mp4";
  test::writeFile(junk, "not a video");
  auto bad = m_->ProbeSummary(ctx_, junk.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("媒体命令失败: exit status 1: ")) << bad.error().message();
  // The message must finish with the tool's line naming the file, so nothing may be appended after
  // it.
  EXPECT_TRUE(bad.error().message().ends_with(junk.string() + ": Invalid data found when processing input"));
}

TEST_F(Media, AudioFramesAndCuts) {
  // A folder holding "%" is taken literally by image outputs.
  auto out = test::tempDir("extract") / "100%d done";
  // The test never creates this folder, so the call passes only if the operation makes the missing
  // parent itself.
  ASSERT_TRUE(m_->ExtractAudio(ctx_, stereo44_.string(), (out / "a.wav").string()));
  auto a = only(streamsOf(probe(out / "a.wav"), "audio"));
  EXPECT_EQ(a.value("codec_name", ""), "pcm_s16le");
  EXPECT_EQ(a.value("channels", 0), 1);
  // ffprobe gives the sample rate as a string but the channel count as a number, so the default
  // passed to value() has a different type in each check.
  EXPECT_EQ(a.value("sample_rate", ""), "16000");
  EXPECT_TRUE(streamsOf(probe(out / "a.wav"), "video").empty());

  ASSERT_TRUE(m_->ExtractLastFrame(ctx_, stereo44_.string(), (out / "last.jpg").string()));
  // The clip lasts 0.8 s, so 0.4 is its middle, and the 5 used further down lies well past its
  // end.
  ASSERT_TRUE(m_->ExtractFrame(ctx_, mono48_.string(), (out / "mid.png").string(), 0.4));
  for (auto [name, codec, w, h] : {std::tuple{"last.jpg", "mjpeg", 64, 48}, std::tuple{"mid.png", "png", 99, 57}}) {
    auto v = only(streamsOf(probe(out / name), "video"));
    EXPECT_EQ(v.value("codec_name", ""), codec);
    EXPECT_EQ(v.value("width", 0), w);
    EXPECT_EQ(v.value("height", 0), h);
  }
  // Past the end the tool writes nothing: the old image stays.
  auto before = test::readFile(out / "mid.png");
  auto st = m_->ExtractFrame(ctx_, mono48_.string(), (out / "mid.png").string(), 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpeg 未生成输出文件");
  EXPECT_EQ(test::readFile(out / "mid.png"), before);

  // The last two arguments are start and length, not start and end: the result must last 0.52 s,
  // where an end time would leave 0.32 s, far outside the tolerance.
  ASSERT_TRUE(m_->CutAccurate(ctx_, stereo44_.string(), (out / "cut.mp4").string(), 0.2, 0.52));
  auto p = probe(out / "cut.mp4");
  EXPECT_NEAR(durationOf(p), 0.52, 0.05);
  auto v = only(streamsOf(p, "video"));
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
  EXPECT_EQ(only(streamsOf(p, "audio")).value("sample_rate", ""), "48000");
  // Cutting keeps a silent clip silent, unlike normalising, which adds a silent track.
  ASSERT_TRUE(m_->CutAccurate(ctx_, silent_.string(), (out / "cut-silent.mp4").string(), 0, 0.3));
  EXPECT_TRUE(streamsOf(probe(out / "cut-silent.mp4"), "audio").empty());

  // Listing the whole folder also shows that no temporary file is left, including after the failed
  // frame extraction above.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"a.wav", "cut-silent.mp4", "cut.mp4", "last.jpg", "mid.png"}));
}

TEST_F(Media, NormalisedClipsShareFrameRateAndSound) {
  struct Row {
    const char* name;
    fs::path input;
  } rows[] = {
      {"stereo 44.1 kHz", stereo44_},
      {"mono 48 kHz, odd size", mono48_},
      {"no audio", silent_},
      {"two audio streams", twoTracks_},
  };
  auto out = test::tempDir("norm");
  // The four inputs differ in sample rate, channels, frame size, frame rate or number of tracks,
  // yet must meet the same expectations. For example the 30 fps clip has to come out at 25, the
  // two-track clip with a single stereo track, and the silent one with a track of its own.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = out / (std::string(row.name) + ".mp4");
    auto st = m_->NormalizeSegment(ctx_, row.input.string(), target.string(), {64, 112});
    ASSERT_TRUE(st) << st.error().message();
    auto p = probe(target);
    auto v = only(streamsOf(p, "video"));
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(v.value("width", 0), 64);
    EXPECT_EQ(v.value("height", 0), 112);
    EXPECT_EQ(rate(v), 25);
    auto a = only(streamsOf(p, "audio"));
    EXPECT_EQ(a.value("codec_name", ""), "aac");
    EXPECT_EQ(a.value("sample_rate", ""), "48000");
    EXPECT_EQ(a.value("channels", 0), 2);
    EXPECT_NEAR(streamDuration(a), streamDuration(v), 0.1);  // the added silence ends with the video
  }

  // The full-size frame: 1920 x 1080 fitted into 720 x 1280 is 720 x 405 on black.
  auto wide = makeClip(out / "wide.mp4", {.width = 1920, .height = 1080, .seconds = 0.2, .video = "color=white"});
  auto target = out / "full.mp4";
  // Empty braces leave the target size to its default, checked below as 720 x 1280.
  ASSERT_TRUE(m_->NormalizeSegment(ctx_, wide.string(), target.string(), {}));
  auto v = only(streamsOf(probe(target), "video"));
  ASSERT_EQ(v.value("width", 0), 720);
  ASSERT_EQ(v.value("height", 0), 1280);
  auto px = framePixels(target, 0.1);
  // This must hold before at() is used, since the lambda indexes row by row with a width of 720
  // and does no bounds check.
  ASSERT_EQ(px.size(), 720u * 1280u);
  auto at = [&](int x, int y) { return int(px[size_t(y) * 720 + x]); };
  // Integer division gives 437, so the picture covers about rows 437 to 842. The probes at rows
  // 433 and 847 stay four rows clear of the edges, which rounding and lossy encoding may blur.
  const int padTop = (1280 - 405) / 2;
  EXPECT_LT(at(360, padTop - 4), 30);         // black above
  EXPECT_GT(at(360, 640), 220);               // white picture
  EXPECT_LT(at(360, 1280 - padTop + 4), 30);  // black below
}

TEST_F(Media, MonoAndStereoClipsJoinIntoOneStereoFile) {
  auto out = test::tempDir("join");
  auto target = out / "final.mp4";
  ComposeNormalizedOptions o;
  o.Inputs = {stereo44_.string(), mono48_.string(), silent_.string()};
  o.OutputPath = target.string();
  // The surrounding spaces must be trimmed before the generated-content suffix is added, as the
  // title check below shows.
  o.Title = "  第一集 ";
  o.Width = 64;
  o.Height = 112;
  std::vector<double> progress;
  // The callback holds a reference to the vector, so the vector must outlive each compose run with
  // these options. The second run below appends to it as well, after the checks on it are done.
  o.Progress = [&](double f) { progress.push_back(f); };
  auto st = m_->ComposeNormalized(ctx_, o);
  ASSERT_TRUE(st) << st.error().message();
  // The progress moved with each clip by its length and reached the end
  // with the join's reported position, never going back.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Expected fractions follow the clip lengths of 1.0, 0.8 and 0.6 s: 1.0 / 2.4 is about 0.42
  // after the first clip and 1.8 / 2.4 is 0.75 after the second. The windows around them leave
  // room for inexact durations.
  auto reached = [&](double from, double to) {
    return std::any_of(progress.begin(), progress.end(), [&](double f) { return f > from && f < to; });
  };
  EXPECT_TRUE(reached(0.3, 0.5)) << "after the first clip, of 1.0 s in 2.4 s";
  EXPECT_TRUE(reached(0.6, 0.8)) << "after the second clip, of 0.8 s";
  EXPECT_GT(progress.back(), 0.98);
  auto p = probe(target);
  EXPECT_NEAR(durationOf(p), 1.0 + 0.8 + 0.6, 0.15);
  auto a = only(streamsOf(p, "audio"));
  EXPECT_EQ(a.value("channels", 0), 2);
  EXPECT_EQ(a.value("sample_rate", ""), "48000");
  // The last clip has no sound of its own, so the track reaches the end only if silence was filled
  // in for it.
  EXPECT_NEAR(streamDuration(a), durationOf(p), 0.15);
  EXPECT_EQ(only(streamsOf(p, "video")).value("width", 0), 64);
  // Decoding the whole file brings up damage at the joins that the stream headers would not show.
  EXPECT_EQ(decodeErrors(target), "");
  EXPECT_EQ(tag(p, "title"), "第一集（AI生成）");
  EXPECT_EQ(tag(p, "comment"), "人工智能生成合成内容");
  EXPECT_EQ(tag(p, "description"), "AIGC");
  EXPECT_EQ(entries(out), std::vector<std::string>{"final.mp4"});  // work folder and list gone

  // Footage that was not generated carries its title alone.
  o.OriginalOnly = true;
  // With OriginalOnly an empty title still falls back to the default one, but gets no suffix, and
  // the comment and description tags stay unset.
  o.Title = "";
  o.Inputs = {stereo44_.string()};
  ASSERT_TRUE(m_->ComposeNormalized(ctx_, o));
  p = probe(target);
  EXPECT_EQ(tag(p, "title"), "AI生成视频");
  EXPECT_EQ(tag(p, "comment"), "");
  EXPECT_EQ(tag(p, "description"), "");
}

TEST_F(Media, SubtitlesAndWatermarkBurnFromHostilePaths) {
  auto base = test::tempDir("burn");
  auto subDir = base / "it's, [a] b: c";
  // Quotes, commas, brackets, colons and equals signs all have a meaning in ffmpeg's filter graph
  // syntax, where a subtitle path is a filter argument. One wrongly escaped character would make
  // the run fail or open another file.
  auto srt = subDir / "字幕 it's, [1]: x=y.srt";
  ASSERT_TRUE(GenerateSRT(srt.string(), {{0, 2000, "第一句字幕 Subtitle"}}));
  auto outDir = base / "50%d out";
  fs::create_directories(outDir);  // a normalised compose writes into an existing folder
  // A flat grey picture keeps encoding noise low, so a difference between two outputs comes from
  // the drawn text.
  auto clip = makeClip(base / "grey.mp4", {.width = 320, .height = 240, .seconds = 0.6, .video = "color=gray"});

  ComposeNormalizedOptions o;
  o.Inputs = {clip.string()};
  o.OutputPath = (outDir / "plain.mp4").string();
  o.Width = 320;
  o.Height = 240;
  auto st = m_->ComposeNormalized(ctx_, o);
  ASSERT_TRUE(st) << st.error().message();
  o.OutputPath = (outDir / "burned.mp4").string();
  o.SubtitlePath = srt.string();
  o.Watermark = true;
  st = m_->ComposeNormalized(ctx_, o);
  ASSERT_TRUE(st) << st.error().message();
  auto p = probe(outDir / "burned.mp4");
  EXPECT_EQ(only(streamsOf(p, "video")).value("width", 0), 320);
  EXPECT_EQ(only(streamsOf(p, "audio")).value("sample_rate", ""), "48000");
  EXPECT_EQ(tag(p, "description"), "AIGC");
  // The burned picture differs from the plain one where text was drawn.
  auto plain = framePixels(outDir / "plain.mp4", 0.3), burned = framePixels(outDir / "burned.mp4", 0.3);
  // The frame has 320 x 240 = 76800 pixels, so a mean of 0.5 needs a total change of 38400, for
  // example 300 pixels changed by 128.
  EXPECT_GT(meanAbsDiff(plain, burned), 0.5);

  // The same path through Compose and BurnSubtitles.
  ASSERT_TRUE(m_->Compose(ctx_, {{clip.string()}, srt.string(), (outDir / "compose.mp4").string(), "t", true}));
  EXPECT_EQ(tag(probe(outDir / "compose.mp4"), "title"), "t（AI生成）");
  ASSERT_TRUE(m_->BurnSubtitles(ctx_, clip.string(), srt.string(), (outDir / "subs.mp4").string()));
  // The source clip itself is the reference here, because BurnSubtitles draws on it directly, with
  // no plain version made first.
  EXPECT_GT(meanAbsDiff(framePixels(clip, 0.3), framePixels(outDir / "subs.mp4", 0.3)), 0.5);

  auto missing = m_->Compose(ctx_, {{clip.string()}, (base / "none.srt").string(), (outDir / "x.mp4").string(), "", false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "字幕文件不可用: stat " + (base / "none.srt").string() + ": No such file or directory");
  // x.mp4 is absent: the missing subtitle file must stop the run without leaving an output.
  EXPECT_EQ(entries(outDir), (std::vector<std::string>{"burned.mp4", "compose.mp4", "plain.mp4", "subs.mp4"}));
}

TEST_F(Media, ConcatInputsWithQuotesJoinByStreamCopy) {
  auto dir = test::tempDir("concat") / "it's here";
  fs::create_directories(dir);
  // Copies give the inputs names with a quote in them and leave the shared clip alone. ffmpeg's
  // concat list puts paths in single quotes, so a quote in the file or folder name has to be
  // escaped.
  fs::copy_file(stereo44_, dir / "a'1.mp4");
  fs::copy_file(stereo44_, dir / "b.mp4");
  ASSERT_TRUE(m_->Concat(ctx_, {(dir / "a'1.mp4").string(), (dir / "b.mp4").string()}, (dir / "ab.mp4").string()));
  EXPECT_NEAR(durationOf(probe(dir / "ab.mp4")), 2.0, 0.1);
  // The ranges are pairs of start and length: 0 to 0.4 and 0.5 to 0.9, 0.8 s in total. Read as an
  // end, the second 0.4 would lie before its start.
  ASSERT_TRUE(m_->CutAndConcat(ctx_, stereo44_.string(), (dir / "loop.mp4").string(), {{0, 0.4}, {0.5, 0.4}}));
  EXPECT_NEAR(durationOf(probe(dir / "loop.mp4")), 0.8, 0.1);
  ASSERT_TRUE(m_->WriteAIGCMetadata(ctx_, (dir / "b.mp4").string(), (dir / "tagged.mp4").string(), ""));
  // An empty title gets the default and then the suffix as well, unlike the OriginalOnly case.
  EXPECT_EQ(tag(probe(dir / "tagged.mp4"), "title"), "AI生成视频（AI生成）");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"a'1.mp4", "ab.mp4", "b.mp4", "loop.mp4", "tagged.mp4"}));
}

TEST_F(Media, ToolFailureReportsItsTailAndLeavesNoTemporaryFile) {
  auto dir = test::tempDir("fail");
  auto junk = dir / "junk.mp4";
  test::writeFile(junk, "not a video");
  auto target = dir / "out.mp4";
  // The old content acts as a marker: both failing runs below write to this path and must leave it
  // as it was.
  test::writeFile(target, "old");

  auto st = m_->Compose(ctx_, {{junk.string()}, "", target.string(), "", false});
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("媒体命令失败: exit status 1: ")) << msg;
  EXPECT_NE(msg.find("Invalid data found when processing input"), std::string::npos) << msg;

  // The second of three clips cannot be normalised: nothing is left of the run.
  ComposeNormalizedOptions o;
  // The broken clip sits in the middle, so a good one comes before it and any work already done
  // for that one has to be cleaned up too.
  o.Inputs = {stereo44_.string(), junk.string(), silent_.string()};
  o.OutputPath = target.string();
  o.Width = 64;
  o.Height = 112;
  st = m_->ComposeNormalized(ctx_, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("标准化前媒体探测失败: 媒体命令失败: exit status 1: "))
      << st.error().message();
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"junk.mp4", "out.mp4"}));
}

TEST_F(Media, CancellingALongOperationKillsTheToolAndKeepsTheTarget) {
  auto dir = test::tempDir("cancel");
  // A pipe nobody writes to: ffmpeg waits on it for ever.
  auto fifo = dir / "stalled.mp4";
  // Opening a FIFO for reading blocks until a writer appears, so the tool stays alive until it is
  // killed and the test does not depend on timing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto target = dir / "out.mp4";
  test::writeFile(target, "old");

  Context ctx = Context::background().child();
  // Compose blocks its caller, so it runs on its own thread while this one looks for the process
  // and cancels. The lambda captures by reference; the locals it uses must live until the job
  // ends.
  auto job = std::async(std::launch::async, [&] {
    return m_->Compose(ctx, {{fifo.string()}, "", target.string(), "", false});
  });
  // Find the running ffmpeg by its concat list in our folder.
  pid_t pgid = 0;
  test::waitUntil([&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = test::readFile(e.path() / "cmdline");
      if (cmd.find((dir / "tavio-concat-").string()) == std::string::npos) continue;
      // Only matching entries reach stoi, so the non-numeric names in /proc are not parsed. If the
      // process has gone in the meantime, getpgid returns -1 and the wait goes on.
      pgid = ::getpgid(std::stoi(e.path().filename().string()));
    }
    return pgid > 0;
  });
  ASSERT_GT(pgid, 0) << "ffmpeg did not start";
  // The group must be seen alive before the cancel, or finding it empty afterwards would prove
  // nothing.
  EXPECT_FALSE(proc::livingGroupMembers(pgid).empty());
  ctx.cancel();
  ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
  auto st = job.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  EXPECT_TRUE(st.error().message().starts_with("媒体命令失败: signal: killed: context canceled")) << st.error().message();
  // This is polled, as a killed process can take a moment to disappear. Checking the whole group
  // also covers children of the tool.
  EXPECT_TRUE(test::waitUntil([&] { return proc::livingGroupMembers(pgid).empty(); }));
  EXPECT_EQ(test::readFile(target), "old");
  // The FIFO is the test's own input and stays; the concat list that identified the process must
  // be gone.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"out.mp4", "stalled.mp4"}));
}

TEST_F(Media, ReplacementReferenceClipSpliceAndFit) {
  auto dir = test::tempDir("replace");
  // A landscape recording tagged as rotated: treated as portrait.
  auto rotated = makeClip(dir / "rotated.mp4",
                          {.width = 320, .height = 180, .fps = 10, .seconds = 4.2, .video = "color=blue", .rotate = 90});
  auto ref = dir / "ref.mp4";
  // Start 0.1 plus length 4 ends at 4.1, inside the 4.2 s clip. Turned upright, 320 x 180 becomes
  // 180 x 320, which fills 720 x 1280 exactly at four times the size.
  auto st = m_->PrepareReplacementInput(ctx_, rotated.string(), ref.string(), 0.1, 4);
  ASSERT_TRUE(st) << st.error().message();
  auto p = probe(ref);
  auto v = only(streamsOf(p, "video"));
  EXPECT_EQ(v.value("width", 0), 720);
  EXPECT_EQ(v.value("height", 0), 1280);
  EXPECT_EQ(rate(v), 30);
  EXPECT_TRUE(streamsOf(p, "audio").empty());
  EXPECT_NEAR(durationOf(p), 4.0, 0.1);
  // The first pair is just under the 4 s minimum; the second is long enough but would end at 4.5
  // s, past the clip's 4.2 s.
  for (auto [start, len] : {std::pair{0.0, 3.99}, std::pair{0.5, 4.0}}) {
    auto refused = m_->PrepareReplacementInput(ctx_, rotated.string(), ref.string(), start, len);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "替换参考片段需为原片内的 4 到 30 秒");
  }

  // Splices of a red clip into a 1 s source, at the start, in the middle and at the end.
  auto source = makeClip(dir / "source.mp4", {.width = 64, .height = 48, .fps = 10, .seconds = 1, .video = "color=white"});
  auto mute = makeClip(dir / "mute.mp4",
                       {.width = 64, .height = 48, .fps = 10, .seconds = 1, .sound = Sound::None, .video = "color=white"});
  // Size and frame rate differ from the source on purpose, so the splice has to adapt both, while
  // 0.4 s matches the length of each replaced range. The clip has sound, yet the mute source must
  // still give a result without an audio stream.
  auto red = makeClip(dir / "red.mp4",
                      {.width = 32, .height = 32, .fps = 12, .seconds = 0.4, .sound = Sound::Stereo, .video = "color=red"});
  struct Row {
    fs::path src;
    double start, end;
    bool audio;
  } rows[] = {{source, 0.3, 0.7, true}, {source, 0, 0.4, true}, {source, 0.6, 1.0, true}, {mute, 0.3, 0.7, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.src.filename() << " " << row.start << "-" << row.end);
    auto out = dir / "spliced.mp4";
    st = m_->ComposeReplacement(ctx_, row.src.string(), red.string(), out.string(), row.start, row.end);
    ASSERT_TRUE(st) << st.error().message();
    p = probe(out);
    v = only(streamsOf(p, "video"));
    EXPECT_EQ(v.value("width", 0), 64);
    EXPECT_EQ(v.value("height", 0), 48);
    EXPECT_EQ(streamsOf(p, "audio").size(), row.audio ? 1u : 0u);
    EXPECT_NEAR(durationOf(p), 1.0, 0.2);
    EXPECT_EQ(tag(p, "comment"), "人工智能生成合成内容");
    EXPECT_EQ(tag(p, "description"), "AIGC");
    auto mid = framePixels(out, (row.start + row.end) / 2, true);
    // Picks a moment outside the replaced range: before it when there is room, such as 0.15 for a
    // start of 0.3, otherwise after it, (0.4 + 1) / 2 = 0.7 for a start of 0.
    auto outside = framePixels(out, row.start > 0 ? row.start / 2 : (row.end + 1) / 2, true);
    // Offset of the red byte of the centre pixel, column 32 of row 24: (24 * 64 + 32) * 3 = 4704.
    // The next byte is green, which tells white from red, as both are bright in the red channel.
    size_t c = (24 * 64 + 32) * 3;
    ASSERT_GT(mid.size(), c + 2);
    EXPECT_GT(mid[c], 180);  // red inside the range
    EXPECT_LT(mid[c + 1], 80);
    EXPECT_GT(outside[c + 1], 180);  // white around it
  }
  auto shortClip = makeClip(dir / "short.mp4", {.seconds = 0.3});
  // The range 0 to 0.9 is valid for the source, so the refusal comes from the 0.3 s clip being too
  // short. The next call has a fitting clip, but its range ends at 1.1 s, past the 1 s source.
  st = m_->ComposeReplacement(ctx_, source.string(), shortClip.string(), (dir / "x.mp4").string(), 0, 0.9);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "生成片段无有效画面或时长与替换区间不符");
  st = m_->ComposeReplacement(ctx_, source.string(), red.string(), (dir / "x.mp4").string(), 0.7, 1.1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "替换区间超出原片或原片无法读取");

  // Fitting: a short clip is held on its last frame, a long one cut.
  for (auto clip : {red, source}) {
    auto fitted = dir / "fitted.mp4";
    // The 0.4 s clip has to be extended by 0.35 s and the 1 s one loses 0.25 s. Both have sound,
    // which fitting drops.
    ASSERT_TRUE(m_->FitClip(ctx_, clip.string(), fitted.string(), 0.75));
    p = probe(fitted);
    EXPECT_NEAR(durationOf(p), 0.75, 0.09);
    EXPECT_TRUE(streamsOf(p, "audio").empty());
  }
  // No x.mp4 is listed, so neither refused splice left an output.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"fitted.mp4", "mute.mp4", "red.mp4", "ref.mp4", "rotated.mp4",
                                                   "short.mp4", "source.mp4", "spliced.mp4"}));
}

TEST_F(Media, SceneCutsOfKnownJoins) {
  auto dir = test::tempDir("scenes");
  // At 25 fps the segments are 10, 8 and 7 frames long, which puts the cuts at 0.4 s and 0.4 +
  // 0.32 = 0.72 s.
  auto joins = makeColourCuts(dir / "joins.mp4", {{"black", 0.4}, {"white", 0.32}, {"gray", 0.28}}, 25);
  auto cuts = m_->DetectSceneCuts(ctx_, joins.string(), 0.3);
  ASSERT_TRUE(cuts) << cuts.error().message();
  ASSERT_EQ(cuts->size(), 2u);
  // One frame lasts 0.04 s, so a cut may be off by a single frame; the 1e-9 absorbs floating point
  // rounding.
  EXPECT_NEAR((*cuts)[0], 0.4, 0.04 + 1e-9);
  EXPECT_NEAR((*cuts)[1], 0.72, 0.04 + 1e-9);

  auto still = makeClip(dir / "still.mp4", {.seconds = 0.5, .sound = Sound::None, .video = "color=gray"});
  cuts = m_->DetectSceneCuts(ctx_, still.string(), 0.3);
  ASSERT_TRUE(cuts);
  // Finding no cuts is a success with an empty list here, whereas extracting frames from the same
  // clip is an error further down.
  EXPECT_TRUE(cuts->empty());

  auto target = dir / "frames 100%" / "shots";
  auto frames = m_->ExtractSceneFrames(ctx_, joins.string(), target.string(), 0.3);
  ASSERT_TRUE(frames) << frames.error().message();
  // The images are numbered from 001 in time order, one per cut, and come back as full paths.
  EXPECT_EQ(*frames,
            (std::vector<std::string>{(target / "scene-001.jpg").string(), (target / "scene-002.jpg").string()}));
  auto first = framePixels(target / "scene-001.jpg", 0);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(first[0], 200);  // the first image is the first white frame
  // Only the target itself may remain in the parent, so a working folder beside it would fail this
  // check.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"shots"});

  auto again = m_->ExtractSceneFrames(ctx_, joins.string(), target.string(), 0.3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "场景帧目标目录必须为空");
  // The refused second run must not remove or add to the images of the first.
  EXPECT_EQ(entries(target), (std::vector<std::string>{"scene-001.jpg", "scene-002.jpg"}));

  auto none = m_->ExtractSceneFrames(ctx_, still.string(), (dir / "none").string(), 0.3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未检测到场景切换帧");
  EXPECT_FALSE(fs::exists(dir / "none"));

  // Spelling out the vector type selects the overload that takes times instead of a threshold.
  // Each requested time yields one image, whether or not a cut is there.
  auto byTime = m_->ExtractSceneFrames(ctx_, joins.string(), (dir / "times").string(), std::vector<double>{0.1, 0.8});
  ASSERT_TRUE(byTime) << byTime.error().message();
  EXPECT_EQ(entries(dir / "times"), (std::vector<std::string>{"scene-001.jpg", "scene-002.jpg"}));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"frames 100%", "joins.mp4", "still.mp4", "times"}));
}
