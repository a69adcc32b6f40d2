// The media manager without real tools: argument lists, the error form, the
// output frame, probe reading, tool location, filter texts and SRT files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/format.h"
#include "core/json.h"
#include "media/filters.h"
#include "media/manager.h"
#include "media/srt.h"
#include "test_env.h"

using namespace tavio;
using namespace tavio::media;
namespace fs = std::filesystem;

namespace {

// Records every call; ffprobe answers `probeJson`; ffmpeg writes a small file
// at its last argument unless told not to, or fails with `failWith`.
class ScriptedRunner : public Runner {
 public:
  // One recorded start of a tool; the arguments are copied, so they can be read after the
  // operation has returned.
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  // The default input is a 2.5 second clip with sound. Expected command lines depend on it: the
  // audio stream makes NormalizeSegment map 0:a:0, and the length sets the padding of FitClip.
  std::string probeJson = R"({"format":{"duration":"2.5"},"streams":[{"codec_type":"video","codec_name":"h264",
    "width":64,"height":48,"avg_frame_rate":"25/1"},{"codec_type":"audio","codec_name":"aac"}]})";
  bool writeOutput = true;
  // Despite its name this may carry a success too: the tests also use it to hand back chosen
  // standard output. While set, it answers ffprobe as well as ffmpeg.
  std::optional<RunOutput> failWith;
  // Runs before the reply is chosen, so a hook can change the reply of the very call it sees, or
  // write files as the tool would.
  std::function<void(const Call&)> onCall;

  // The order matters: record, hook, fixed reply, probe reply, output file. A fixed reply
  // therefore returns before the output is written, and a test that wants a partial file has to
  // write it in the hook. The reply's fields are standard output, error output and status, where
  // an empty status means success.
  RunOutput Run(const Context&, const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    // The hook receives a reference into `calls`. It must not start another call on this runner,
    // since push_back may move the elements and leave that reference dangling.
    if (onCall) onCall(calls.back());
    if (failWith) return *failWith;
    if (program.ends_with("ffprobe")) return {probeJson, "", {}};
    // A last argument of "-" stands for standard output, so no file is made for it.
    if (writeOutput && !args.empty() && args.back() != "-") test::writeFile(args.back(), "media");
    return {"", "", {}};
  }
  // Leaves out the ffprobe calls that some operations make first, so a test can count and index
  // the ffmpeg runs alone.
  std::vector<Call> ffmpegCalls() const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.program.ends_with("ffmpeg")) out.push_back(c);
    return out;
  }
};

// Drops the value of a Result and keeps its error, so that operations with different result types
// fit in one table of functions returning Status.
template <class T>
Status statusOf(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

// The paths need not exist, because the runner starts no process, but their endings matter:
// ScriptedRunner tells the two tools apart by them.
std::shared_ptr<Manager> managerOn(std::shared_ptr<Runner> r) {
  return Manager::NewWithTools(std::move(r), "/opt/tools/ffmpeg", "/opt/tools/ffprobe");
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to compare equal to a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The output argument, with the temporary name replaced by <out>.
std::vector<std::string> withPlaceholders(std::vector<std::string> args, const fs::path& dir) {
  for (auto& a : args) {
    fs::path p(a);
    // The folder is part of the condition: a temporary output made anywhere but beside its target
    // keeps its real name and fails the comparison.
    if (p.parent_path() == dir && p.filename().string().starts_with(".tavio-")) a = "<out>";
    if (p.filename().string().starts_with("tavio-concat-")) a = "<list>";
  }
  return args;
}

}  // namespace

TEST(MediaArguments, EachOperationRunsItsExactCommandLine) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto m = managerOn(runner);
  auto dir = test::tempDir("args");
  const std::string in = (dir / "in.mp4").string();
  // Compose refuses a clip that is not an existing file, so the input has to be there even though
  // the runner does not read it.
  test::writeFile(in, "x");
  auto ctx = Context::background();
  using V = std::vector<std::string>;
  // The operation is stored as a function and run inside the loop, after the record of the row
  // before has been cleared.
  struct Row {
    const char* name;
    std::function<Status()> op;
    V want;
  };
  const std::string out = (dir / "out.mp4").string();
  // CutAccurate puts -ss after the input and encodes again, which cuts at the exact frame; Cut
  // seeks before the input and copies the streams, which is quick but bound to key frames. An
  // empty size means 720x1280, and a blank title is replaced by a default one. FitClip asks for 5
  // seconds from a 2.5 second clip: the missing 2.5 plus 0.1 gives the stop_duration of 2.600, and
  // trim then cuts to exactly 5.
  Row rows[] = {
      {"ExtractAudio", [&] { return m->ExtractAudio(ctx, in, (dir / "a.wav").string()); },
       V{"-y", "-i", in, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "<out>"}},
      {"ExtractLastFrame", [&] { return m->ExtractLastFrame(ctx, in, (dir / "f.jpg").string()); },
       V{"-y", "-sseof", "-0.1", "-i", in, "-frames:v", "1", "-update", "1", "<out>"}},
      {"ExtractFrame", [&] { return m->ExtractFrame(ctx, in, (dir / "f.png").string(), 1.25); },
       V{"-y", "-ss", "1.250", "-i", in, "-frames:v", "1", "-update", "1", "<out>"}},
      {"CutAccurate", [&] { return m->CutAccurate(ctx, in, out, 0.5, 2); },
       V{"-y", "-i", in, "-ss", "0.500000", "-t", "2.000000", "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264",
         "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000", "-movflags",
         "+faststart", "<out>"}},
      {"NormalizeSegment", [&] { return m->NormalizeSegment(ctx, in, out, {}); },
       V{"-y", "-i", in, "-map", "0:v:0", "-map", "0:a:0", "-vf",
         "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:(oh-ih)/2:black,fps=25,"
         "format=yuv420p",
         "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-r", "25", "-c:a", "aac", "-ac",
         "2", "-ar", "48000", "-movflags", "+faststart", "<out>"}},
      {"Compose", [&] { return m->Compose(ctx, {{in}, "", out, "  ", false}); },
       V{"-y", "-f", "concat", "-safe", "0", "-i", "<list>", "-c", "copy", "-metadata", "title=AI生成视频（AI生成）",
         "-metadata", "comment=人工智能生成合成内容", "<out>"}},
      {"Cut", [&] { return m->Cut(ctx, in, out, 1, 2.5); },
       V{"-y", "-ss", "1.000", "-i", in, "-t", "2.500", "-c", "copy", "<out>"}},
      {"Concat", [&] { return m->Concat(ctx, {in, in}, out); },
       V{"-y", "-f", "concat", "-safe", "0", "-i", "<list>", "-c", "copy", "<out>"}},
      {"WriteAIGCMetadata", [&] { return m->WriteAIGCMetadata(ctx, in, out, " 片名 "); },
       V{"-y", "-i", in, "-map", "0", "-c", "copy", "-metadata", "title=片名（AI生成）", "-metadata",
         "comment=人工智能生成合成内容", "<out>"}},
      {"MuxAudio", [&] { return m->MuxAudio(ctx, in, in, out); },
       V{"-y", "-i", in, "-i", in, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-ar", "48000",
         "-shortest", "<out>"}},
      {"FitClip", [&] { return m->FitClip(ctx, in, out, 5); },
       V{"-y", "-i", in, "-map", "0:v:0", "-an", "-vf",
         "setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=2.600,trim=duration=5.000000,setpts=PTS-STARTPTS",
         "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
         "<out>"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    runner->calls.clear();
    auto st = row.op();
    ASSERT_TRUE(st) << st.error().message();
    auto ff = runner->ffmpegCalls();
    // Exactly one run per operation; a probe made beforehand does not count.
    ASSERT_EQ(ff.size(), 1u);
    EXPECT_EQ(ff[0].program, "/opt/tools/ffmpeg");
    EXPECT_EQ(withPlaceholders(ff[0].args, dir), row.want);
  }
  // Nothing temporary is left beside the outputs.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.wav", "f.jpg", "f.png", "in.mp4", "out.mp4"}));
}

TEST(MediaArguments, NormalisingAClipWithoutSoundAddsASilentStereoTrack) {
  auto runner = std::make_shared<ScriptedRunner>();
  // No audio stream here, so there is no 0:a:0 to map and the sound has to come from a second,
  // generated input.
  runner->probeJson = R"({"format":{"duration":"1"},"streams":[{"codec_type":"video","width":64,"height":48}]})";
  auto m = managerOn(runner);
  auto dir = test::tempDir("silent");
  ASSERT_TRUE(m->NormalizeSegment(Context::background(), "/in.mp4", (dir / "o.mp4").string(), {64, 112}));
  auto args = withPlaceholders(runner->ffmpegCalls().at(0).args, dir);
  // The first 14 arguments reach through the filter text. Within them, -shortest is what ends the
  // output with the picture, because anullsrc produces silence without end.
  std::vector<std::string> head(args.begin(), args.begin() + 14);
  EXPECT_EQ(head, (std::vector<std::string>{"-y", "-i", "/in.mp4", "-f", "lavfi", "-i",
                                            "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v:0",
                                            "-map", "1:a:0", "-shortest", "-vf",
                                            "scale=64:112:force_original_aspect_ratio=decrease,pad=64:112:(ow-iw)/2:"
                                            "(oh-ih)/2:black,fps=25,format=yuv420p"}));
}

TEST(MediaArguments, ReplacementAndSceneCommandLines) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto m = managerOn(runner);
  auto dir = test::tempDir("scene");
  auto ctx = Context::background();
  runner->onCall = [&](const ScriptedRunner::Call& c) {
    if (c.program.ends_with("ffmpeg") && c.args.back() == "-") runner->probeJson = "";
  };
  // Hands the text back as the standard output of a successful run, which is where the metadata
  // filter prints with file=-.
  auto listing = [&](std::string out) {
    runner->failWith = RunOutput{std::move(out), "", {}};
  };
  // Time 0 is the start of the video and not a cut, and frame 2 is earlier than frame 1. The
  // expected result therefore loses the 0 and is sorted: 1, then 2.5.
  listing("frame:0 pts:0 pts_time:0\nlavfi.scene_score=1\nframe:1 pts:51200 pts_time:2.5\nframe:2 pts_time:1\n");
  auto cuts = m->DetectSceneCuts(ctx, "/v.mp4", 0.4);
  ASSERT_TRUE(cuts);
  EXPECT_EQ(*cuts, (std::vector<double>{1, 2.5}));
  // setpts makes the times count from the first frame, and the null output discards the pictures,
  // leaving the listing as the result.
  EXPECT_EQ(runner->calls.back().args,
            (std::vector<std::string>{"-nostdin", "-v", "error", "-i", "/v.mp4", "-map", "0:v:0", "-an", "-vf",
                                      "setpts=PTS-STARTPTS,select='gt(scene,0.400000)',metadata=print:key=lavfi."
                                      "scene_score:file=-",
                                      "-f", "null", "-"}));
  runner->failWith.reset();

  // The scene pattern keeps its own %03d; a "%" of the folder is literal.
  auto target = dir / "100% frames" / "out";
  // Plays ffmpeg's image writer: it turns the doubled percent signs back into single ones, as
  // ffmpeg does when it expands the pattern, and puts two frames in the real folder.
  runner->onCall = [&](const ScriptedRunner::Call& c) {
    if (!c.program.ends_with("ffmpeg")) return;
    std::string pattern = c.args.back();
    auto folder = fs::path(pattern).parent_path().string();
    std::string literal;  // %% back to %
    // Copies one "%" of a pair and skips the other, so "100%% frames" becomes "100% frames".
    for (size_t i = 0; i < folder.size(); ++i) {
      literal += folder[i];
      if (folder[i] == '%' && i + 1 < folder.size() && folder[i + 1] == '%') ++i;
    }
    EXPECT_EQ(fs::path(pattern).filename(), "scene-%03d.jpg");
    EXPECT_NE(folder.find("100%% frames/.scene-frames-"), std::string::npos) << folder;
    // Frame 002 is written before 001, so the ordered result expected below cannot come from the
    // order of creation.
    test::writeFile(fs::path(literal) / "scene-002.jpg", "b");
    test::writeFile(fs::path(literal) / "scene-001.jpg", "a");
  };
  // The last argument is a pattern and not a file name; the runner would otherwise create a file
  // under the unexpanded pattern.
  runner->writeOutput = false;
  auto frames = m->ExtractSceneFrames(ctx, "/v.mp4", target.string(), 0.3);
  ASSERT_TRUE(frames) << frames.error().message();
  // The returned paths lie in the target and not in the work folder that ffmpeg was given.
  EXPECT_EQ(*frames, (std::vector<std::string>{(target / "scene-001.jpg").string(), (target / "scene-002.jpg").string()}));
  std::vector<std::string> args = runner->calls.back().args;
  // The pattern holds a temporary folder name that differs from run to run; the hook has already
  // checked its fixed parts.
  args.pop_back();
  EXPECT_EQ(args, (std::vector<std::string>{"-y", "-i", "/v.mp4", "-vf", "select='gt(scene,0.300000)'", "-vsync", "vfr"}));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"out"});  // work folder gone
  // A target that holds anything is refused and left as it was.
  auto again = m->ExtractSceneFrames(ctx, "/v.mp4", target.string(), 0.3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "场景帧目标目录必须为空");
  EXPECT_EQ(entries(target), (std::vector<std::string>{"scene-001.jpg", "scene-002.jpg"}));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"out"});
}

// The arguments are size, frame rate, start, end and the total length of 10 seconds. Input 0 is
// the base video and input 1 the clip that takes the place of start to end.
TEST(MediaFilters, ReplacementGraphHasTheSegmentsTheRangeNeeds) {
  // Both sources get the same size, pixel shape, frame rate and pixel format, because the concat
  // filter joins only segments whose properties match.
  const std::string N =
      "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30.000000,"
      "format=yuv420p";
  // The last frame is held for up to half a second before the trim, so a clip of 3.8 seconds still
  // fills a range of 4 and a longer one is cut to it.
  const std::string clip = "[1:v:0]setpts=PTS-STARTPTS," + N + ",tpad=stop_mode=clone:stop_duration=0.500,trim=duration=";
  // A start of 0 leaves out the head and an end equal to the total leaves out the tail, since
  // either would be an empty segment. Range 2 to 6 needs three parts: base up to 2, the clip for 4
  // seconds, base from 6. The labels and the n of concat follow the number of parts.
  struct Row {
    double start, end;
    std::string want;
  } rows[] = {
      {0, 10, clip + "10.000000[p0];[p0]concat=n=1:v=1:a=0[outv]"},
      {0, 4, clip + "4.000000[p0];[0:v:0]trim=start=4.000000,setpts=PTS-STARTPTS," + N +
                 "[p1];[p0][p1]concat=n=2:v=1:a=0[outv]"},
      {2, 10, "[0:v:0]trim=end=2.000000,setpts=PTS-STARTPTS," + N + "[p0];" + clip +
                  "8.000000[p1];[p0][p1]concat=n=2:v=1:a=0[outv]"},
      {2, 6, "[0:v:0]trim=end=2.000000,setpts=PTS-STARTPTS," + N + "[p0];" + clip + "4.000000[p1];[0:v:0]trim=start=6.000000,setpts=PTS-STARTPTS," +
                 N + "[p2];[p0][p1][p2]concat=n=3:v=1:a=0[outv]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.start << "-" << r.end);
    EXPECT_EQ(replacementFilterGraph(640, 360, 30, r.start, r.end, 10), r.want);
  }
}

// ffmpeg reads the path twice, once as part of the filter graph and once as an option value, so
// some characters need escaping at both levels. A colon becomes \: for the option, and its
// backslash is doubled for the graph, giving \\: in the result. Brackets, commas and semicolons
// matter to the graph alone and get one backslash. The C++ literals double each backslash once
// more.
TEST(MediaFilters, PathsStayOneFilterValue) {
  struct Row {
    std::string path, want;
  } rows[] = {
      {"/tmp/a.srt", "/tmp/a.srt"},
      {"/tmp/x:y.srt", "/tmp/x\\\\:y.srt"},
      {"/tmp/it's.srt", "/tmp/it\\\\\\'s.srt"},
      {"/tmp/[a],b;c.srt", "/tmp/\\[a\\]\\,b\\;c.srt"},
      {"/tmp/k=v.srt", "/tmp/k\\\\=v.srt"},
      {"/tmp/back\\slash.srt", "/tmp/back\\\\\\\\slash.srt"},
  };
  for (const auto& r : rows) EXPECT_EQ(escapeFilterPath(r.path), r.want) << r.path;

  // An empty path stands for no font found; the filters then leave out their font options and
  // ffmpeg picks a font itself.
  DisclosureFont none;
  DisclosureFont noto{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans CJK SC"};
  EXPECT_EQ(subtitleFilter("/s/a.srt", none), "subtitles=/s/a.srt");
  // The subtitles filter takes the font's folder and family name, whereas drawtext below takes the
  // font file.
  EXPECT_EQ(subtitleFilter("/s/a.srt", noto),
            "subtitles=/s/a.srt:fontsdir=/usr/share/fonts/opentype/noto:force_style='FontName=Noto Sans CJK SC'");
  EXPECT_EQ(watermarkFilter(none),
            "drawtext=text='AI生成':x=w-tw-24:y=h-th-24:fontcolor=white@0.72:fontsize=22:box=1:boxcolor=black@0.35");
  EXPECT_EQ(watermarkFilter(noto), "drawtext=fontfile=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc:text='AI生成'"
                                   ":x=w-tw-24:y=h-th-24:fontcolor=white@0.72:fontsize=22:box=1:boxcolor=black@0.35");
}

// The search runs afresh on each call, so fonts added between calls are seen. The variable is
// cleared first because a value set on the machine would win over the test folder.
TEST(MediaFilters, DisclosureFontAndItsFamily) {
  auto dir = test::tempDir("fonts");
  ::unsetenv("TAVIO_FONT_PATH");
  EXPECT_TRUE(locateDisclosureFont(dir.string()).path.empty());
  // The file holds no font data, so the family expected below must come from the known location
  // and not from the content.
  test::writeFile(dir / "truetype/wqy/wqy-zenhei.ttc", "font");
  auto f = locateDisclosureFont(dir.string());
  EXPECT_EQ(f.path, (dir / "truetype/wqy/wqy-zenhei.ttc").string());
  EXPECT_EQ(f.family, "WenQuanYi Zen Hei");
  // With both fonts present the Noto one is preferred, though the other was there first.
  test::writeFile(dir / "opentype/noto/NotoSansCJK-Regular.ttc", "font");
  EXPECT_EQ(locateDisclosureFont(dir.string()).family, "Noto Sans CJK SC");

  // A font named by the variable is described by its own name table.
  const std::string noto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  // This part reads a real name table, so it needs the installed font. The assertion names the
  // setup step rather than letting the family comparison fail without a reason.
  ASSERT_TRUE(fs::exists(noto)) << "fonts-noto-cjk is missing (run scripts/setup)";
  ::setenv("TAVIO_FONT_PATH", (" " + noto + " ").c_str(), 1);
  // The variable was set with a space on both sides, which has to be trimmed before the path is
  // used.
  f = locateDisclosureFont(dir.string());
  EXPECT_EQ(f.path, noto);
  EXPECT_EQ(f.family, "Noto Sans CJK JP");  // the first face of the collection
  ::setenv("TAVIO_FONT_PATH", dir.c_str(), 1);  // a folder is not a font
  // The lookup goes on to the folder given as argument instead of failing.
  EXPECT_EQ(locateDisclosureFont(dir.string()).family, "Noto Sans CJK SC");
  ::unsetenv("TAVIO_FONT_PATH");
  // The content is the plain word "font", which has no name table; the reader returns an empty
  // name for it.
  EXPECT_EQ(fontFamilyName((dir / "opentype/noto/NotoSansCJK-Regular.ttc").string()), "");
}

TEST(MediaFilters, ConcatListQuotesEachPath) {
  auto dir = test::tempDir("list");
  auto list = writeConcatList(dir.string(), {"/a/it's here.mp4", "/b/back\\slash %d.mp4"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(fs::path(*list).filename().string().starts_with("tavio-concat-"));
  // Inside single quotes the list format has no escape, so a quote in the path closes the string,
  // adds \' and opens it again. Backslash and percent sign stay as they are.
  EXPECT_EQ(test::readFile(*list), "file '/a/it'\\''s here.mp4'\nfile '/b/back\\slash %d.mp4'\n");
  // A line break would end the list entry early, so such a path is refused rather than written.
  auto bad = writeConcatList(dir.string(), {"/a/line\nbreak.mp4"});
  ASSERT_FALSE(bad);
  // The one entry is the first list, which stays after the function returns; removing it is up to
  // the caller.
  EXPECT_EQ(entries(dir).size(), 1u);  // nothing left by the refusal
}

TEST(MediaFilters, SceneListingTimes) {
  // The key must stand alone and the value must start with a digit: x_pts_time:9, apts_time:8 and
  // .5 are skipped, while "3." reads as 3. The 0 is dropped, the rest is sorted, and the repeated
  // 1.48 stays twice.
  EXPECT_EQ(parseSceneCutTimes("frame:0 pts:0 pts_time:0\nframe:1 pts_time:2\nx_pts_time:9 apts_time:8\n"
                               "frame:2 pts_time:1.48 pts_time:.5 pts_time:3.\npts_time:1.48"),
            (std::vector<double>{1.48, 1.48, 2, 3}));
  EXPECT_TRUE(parseSceneCutTimes("").empty());
}

TEST(MediaErrors, CommandErrorKeepsTheTailOfTheToolsOutput) {
  Error cause("exit status 1");
  // Output that is blank after trimming adds nothing, not even the second colon.
  EXPECT_EQ(commandError(cause, "  \n\t ").message(), "媒体命令失败: exit status 1");
  EXPECT_EQ(commandError(cause, "\n bad input \n").message(), "媒体命令失败: exit status 1: bad input");
  // 20000 bytes in all, with the last 8192 made of another letter, so a tail that begins one byte
  // too early or too late shows in the comparison.
  std::string big = std::string(11808, 'a') + std::string(8192, 'b');
  auto e = commandError(cause, big);
  EXPECT_EQ(e.message(), "媒体命令失败: exit status 1: " + std::string(8192, 'b'));
  EXPECT_EQ(e.cause()->message(), "exit status 1");
  // The tail starts on a character boundary.
  std::string cjk;
  // 9000 bytes in characters of three. A tail of 8192 would begin at byte 808, inside a character;
  // the next one starts at 810, which leaves 8190.
  for (int i = 0; i < 3000; ++i) cjk += "错";
  auto tail = commandError(cause, cjk).message().substr(std::string("媒体命令失败: exit status 1: ").size());
  EXPECT_EQ(tail.size(), 8190u);
  // The wrapped error keeps its cause, so callers can still tell a cancelled command from a failed
  // one.
  EXPECT_TRUE(is(commandError(Error(ErrCanceled), "x"), ErrCanceled));
}

TEST(MediaErrors, MissingToolsFailBeforeAnythingRuns) {
  auto runner = std::make_shared<ScriptedRunner>();
  // Only ffmpeg is missing, yet Probe, which needs ffprobe alone, is refused as well: the manager
  // works with both tools or not at all.
  auto m = Manager::NewWithTools(runner, "", "/opt/tools/ffprobe");
  auto ctx = Context::background();
  EXPECT_EQ(m->require().error().message(), "媒体工具不可用：无法执行本地合成");
  EXPECT_EQ(m->ExtractAudio(ctx, "/a", "/tmp/x.wav").error().message(), "媒体工具不可用：无法执行本地合成");
  EXPECT_EQ(m->Probe(ctx, "/a").error().message(), "媒体工具不可用：无法执行本地合成");
  auto st = m->Check(ctx);
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Message, "媒体工具不可用，请安装 ffmpeg/ffprobe");
  // Without tools the path fields are left out of the JSON instead of being sent as empty strings.
  EXPECT_EQ(json::encode(st.toJson()), R"({"available":false,"message":"媒体工具不可用，请安装 ffmpeg/ffprobe"})");
  EXPECT_TRUE(runner->calls.empty());

  // New paths take effect on the existing manager; the next check runs the tools again.
  m->setToolPaths("/opt/tools/ffmpeg", "/opt/tools/ffprobe");
  st = m->Check(ctx);
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(json::encode(st.toJson()),
            R"({"available":true,"ffmpeg_path":"/opt/tools/ffmpeg","ffprobe_path":"/opt/tools/ffprobe","message":"ffmpeg 与 ffprobe 可用"})");
  // The failing reply applies to both tools, and the message names ffmpeg, so that one is checked
  // first. The line break after "boom" is trimmed.
  runner->failWith = RunOutput{"", "boom\n", fail(Error("exit status 2"))};
  EXPECT_EQ(m->Check(ctx).Message, "ffmpeg 不可用：媒体命令失败: exit status 2: boom");
}

TEST(MediaOutputFrame, FailuresLeaveTheTargetAndNoTemporaryName) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto m = managerOn(runner);
  auto dir = test::tempDir("frame");
  auto ctx = Context::background();
  // The target already has content, which shows whether a failed run touches it.
  const auto target = dir / "sub" / "out.mp4";
  test::writeFile(target, "old");

  // The tool succeeds but writes nothing.
  runner->writeOutput = false;
  // A success status is not enough: the manager also checks that the output file has appeared.
  auto st = m->ExtractAudio(ctx, "/in.mp4", target.string());
  EXPECT_EQ(st.error().message(), "ffmpeg 未生成输出文件");
  // The tool fails after writing part of its output.
  runner->writeOutput = true;
  // The last argument is the temporary output, so this leaves a half-written file there before the
  // failure is returned.
  runner->onCall = [](const ScriptedRunner::Call& c) { test::writeFile(c.args.back(), "half"); };
  runner->failWith = RunOutput{"", std::string(20000, 'e'), fail(Error("exit status 1"))};
  st = m->ExtractAudio(ctx, "/in.mp4", target.string());
  EXPECT_EQ(st.error().message(), "媒体命令失败: exit status 1: " + std::string(8192, 'e'));
  // The tool writes under a temporary name beside the target, so the failed run has not reached
  // the old content, and the half-written file is gone.
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(m->ExtractAudio(ctx, "/in.mp4", " \t").error().message(), "输出路径不能为空");

  // The temporary name carries the target's extension (or none), and folders are made.
  runner->failWith.reset();
  std::vector<std::string> temps;
  runner->onCall = [&](const ScriptedRunner::Call& c) { temps.push_back(fs::path(c.args.back()).filename().string()); };
  ASSERT_TRUE(m->ExtractAudio(ctx, "/in.mp4", (dir / "new/deeper/plain").string()));
  ASSERT_TRUE(m->ExtractAudio(ctx, "/in.mp4", (dir / "new/a.b/clip.WAV").string()));
  ASSERT_EQ(temps.size(), 2u);
  // The search starts at 1 to step over the leading dot; a second dot would mean an extension that
  // "plain" does not have.
  EXPECT_TRUE(temps[0].starts_with(".tavio-") && temps[0].find('.', 1) == std::string::npos) << temps[0];
  // The extension keeps its case, and it is taken from the file name, not from the dot in the
  // folder "a.b".
  EXPECT_TRUE(temps[1].starts_with(".tavio-") && temps[1].ends_with(".WAV")) << temps[1];
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "new/deeper").c_str(), &sb), 0);
  // New folders get 0755 less the process's umask, for example 0700 under a umask of 077. The
  // umask can be read only by setting it, so the lambda sets 0 and at once puts the old value
  // back.
  EXPECT_EQ(sb.st_mode & 0777, 0755u & ~[] { mode_t u = ::umask(0); ::umask(u); return u; }());
  EXPECT_EQ(test::readFile(dir / "new/deeper/plain"), "media");
}

TEST(MediaOutputFrame, RefusalsBeforeAnyToolRuns) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto m = managerOn(runner);
  auto ctx = Context::background();
  auto dir = test::tempDir("refuse");
  const std::string o = (dir / "o.mp4").string();
  // The rows sit at the edges of the rules. Sizes 721 and 1279 are odd, and the 0 beside them asks
  // for the default, so the odd side alone causes the refusal. The clip given to Compose exists
  // but is a folder. The two thresholds lie at 0 and above 1. NaN needs a row of its own because
  // ordinary range comparisons with it are false.
  struct Row {
    std::function<Status()> op;
    std::string message;
  } rows[] = {
      {[&] { return m->ExtractFrame(ctx, "/i", o, -0.001); }, "抽帧时间不能为负数"},
      {[&] { return m->CutAccurate(ctx, "/i", o, -1, 1); }, "截取时间参数无效"},
      {[&] { return m->CutAccurate(ctx, "/i", o, 0, 0); }, "截取时间参数无效"},
      {[&] { return m->Cut(ctx, "/i", o, 0, -1); }, "截取时间参数无效"},
      {[&] { return m->NormalizeSegment(ctx, "/i", o, {721, 0}); }, "统一尺寸必须为正偶数"},
      {[&] { return m->NormalizeSegment(ctx, "/i", o, {0, 1279}); }, "统一尺寸必须为正偶数"},
      {[&] { return m->Compose(ctx, {{}, "", o, "", false}); }, "分镜尚无可合成的 video_path"},
      {[&] { return m->Compose(ctx, {{dir.string()}, "", o, "", false}); }, "分镜视频不存在: " + dir.string()},
      {[&] { return m->ComposeNormalized(ctx, {}); }, "没有可合成的视频片段"},
      {[&] { return m->Concat(ctx, {}, o); }, "没有可拼接的视频"},
      {[&] { return m->MuxAudio(ctx, "/v", "", o); }, "音画合并缺少输入"},
      {[&] { return m->CutAndConcat(ctx, "/i", o, {{0, 1}}); }, "闭环切片至少需要两段"},
      {[&] { return m->FitClip(ctx, "/i", o, 0); }, "目标时长无效"},
      {[&] { return m->FitClip(ctx, "/i", o, 121); }, "目标时长无效"},
      {[&] { return m->FitClip(ctx, "/i", o, std::nan("")); }, "目标时长无效"},
      {[&] { return statusOf(m->DetectSceneCuts(ctx, "/i", 0)); }, "场景阈值必须大于 0 且不超过 1"},
      {[&] { return statusOf(m->DetectSceneCuts(ctx, "/i", 1.5)); }, "场景阈值必须大于 0 且不超过 1"},
      {[&] { return statusOf(m->ExtractSceneFrames(ctx, "/i", o, 0.0)); }, "场景阈值必须大于 0 且不超过 1"},
      {[&] { return statusOf(m->ExtractSceneFrames(ctx, "/i", o, std::vector<double>{})); }, "场景时间点不能为空"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.message);
    auto st = r.op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
  }
  // Counts ffmpeg runs only; a probe during a refusal would not fail this check.
  EXPECT_TRUE(runner->ffmpegCalls().empty());
  // A threshold of exactly 1 is accepted.
  runner->failWith = RunOutput{"", "", {}};
  // An empty listing is a success without cuts, not an error.
  EXPECT_TRUE(m->DetectSceneCuts(ctx, "/i", 1));
}

TEST(MediaProbe, SummaryReadsTheFirstStreamOfEachKind) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto m = managerOn(runner);
  auto ctx = Context::background();
  // `plain` lists duration, width, height, frame rate, the two codecs and the two flags, in that
  // order. The rows show that later streams of a kind are ignored, that 30000/1001 is divided and
  // 0/0 gives 0, that "64.9" as text and 48.7 as a number are cut to 64 and 48, and that the type
  // "Video" with a capital does not count. An unreadable duration or codec name becomes 0 or
  // empty.
  struct Row {
    const char* name;
    std::string json;
    ProbeSummaryResult plain;
    std::int64_t rotatedWidth, rotatedHeight;
  } rows[] = {
      {"rotated -90",
       R"({"format":{"duration":"12.5"},"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
          "avg_frame_rate":"30000/1001","side_data_list":[{"side_data_type":"x"},{"rotation":-90}]},
          {"codec_type":"audio","codec_name":"aac"},{"codec_type":"audio","codec_name":"mp3"},
          {"codec_type":"video","codec_name":"png","width":10,"height":10}]})",
       {12.5, 1920, 1080, 30000.0 / 1001, "h264", "aac", true, true}, 1080, 1920},
      {"rotated 180, rate 0/0, no duration",
       R"({"format":{},"streams":[{"codec_type":"video","codec_name":"h264","width":"64.9","height":48.7,
          "avg_frame_rate":"0/0","side_data_list":[{"rotation":180}]}]})",
       {0, 64, 48, 0, "h264", "", true, false}, 64, 48},
      {"audio only, odd values",
       R"({"format":{"duration":7},"streams":[{"codec_type":"audio","codec_name":5},{"codec_type":"Video"}]})",
       {7, 0, 0, 0, "", "", false, true}, 0, 0},
      {"rate 25/1 and a rotation of 270",
       R"({"format":{"duration":"x"},"streams":[{"codec_type":"video","width":10,"height":20,"avg_frame_rate":"25/1",
          "side_data_list":[{"rotation":270}]}]})",
       {0, 10, 20, 25, "", "", true, false}, 20, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    runner->probeJson = r.json;
    auto s = m->ProbeSummary(ctx, "/f.mp4");
    ASSERT_TRUE(s) << s.error().message();
    // Comparing the encoded form checks all the fields in one step, along with their names and
    // order.
    EXPECT_EQ(json::encode(s->toJson()), json::encode(r.plain.toJson()));
    // Width and height change places for -90 and 270 but not for 180; entries of the side data
    // without a rotation are skipped.
    auto rot = m->ProbeSummaryRotated(ctx, "/f.mp4");
    ASSERT_TRUE(rot);
    EXPECT_EQ(rot->Width, r.rotatedWidth);
    EXPECT_EQ(rot->Height, r.rotatedHeight);
  }
  EXPECT_EQ(runner->calls.back().args,
            (std::vector<std::string>{"-v", "error", "-show_format", "-show_streams", "-of", "json", "/f.mp4"}));
  // Fields without a value are still written, so a reader of the JSON finds the same keys for each
  // file.
  EXPECT_EQ(json::encode(ProbeSummaryResult{}.toJson()),
            R"({"duration_seconds":0,"width":0,"height":0,"fps":0,"video_codec":"","audio_codec":"","has_video":false,"has_audio":false})");

  runner->probeJson = "not json";
  auto bad = m->ProbeSummary(ctx, "/f.mp4");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ffprobe 返回无效 JSON: ")) << bad.error().message();
  // The parser's error stays in the chain, so callers can test for it without reading the message.
  EXPECT_TRUE(is(bad.error(), json::ErrSyntax));
  // This is valid JSON, but a probe answer has to be an object.
  runner->probeJson = "[1]";
  EXPECT_FALSE(m->Probe(ctx, "/f.mp4"));
}

TEST(MediaTools, LocationOrderAndNeverTheWorkingFolder) {
  auto dir = test::tempDir("tools");
  // The stub must be executable, or the search for tools could not accept it.
  auto stub = [&](const fs::path& p) {
    test::writeFile(p, "#!/bin/sh\necho stub\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  stub(dir / "env/ffmpeg");
  stub(dir / "env/ffprobe");
  stub(dir / "cwd/ffmpeg");
  stub(dir / "cwd/ffprobe");
  // PATH, the variables and the current folder belong to the whole process, so the test has to put
  // back what it changes.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  // A folder finds the tool inside it; a file is taken as it is.
  ::setenv("TAVIO_FFMPEG_PATH", (" " + (dir / "env").string() + "\n").c_str(), 1);
  ::setenv("TAVIO_FFPROBE_PATH", (dir / "env/ffprobe").c_str(), 1);
  // `missing` is empty when both tools were found. The value of the first variable carries spaces
  // and a line break that must be trimmed.
  auto c = Manager::New();
  EXPECT_FALSE(c.missing);
  EXPECT_EQ(c.manager->toolPaths().first, (dir / "env/ffmpeg").string());
  EXPECT_EQ(c.manager->toolPaths().second, (dir / "env/ffprobe").string());

  // A variable naming nothing falls through to the search path.
  ::setenv("TAVIO_FFMPEG_PATH", (dir / "missing").c_str(), 1);
  ::setenv("PATH", (dir / "env").c_str(), 1);
  c = Manager::New();
  // ffprobe still comes from its own variable; each tool is located separately.
  EXPECT_EQ(c.manager->toolPaths().first, (dir / "env/ffmpeg").string());

  // A relative search path entry (the working folder) is never used.
  ::unsetenv("TAVIO_FFMPEG_PATH");
  ::unsetenv("TAVIO_FFPROBE_PATH");
  auto here = fs::current_path();
  fs::current_path(dir / "cwd");
  ::setenv("PATH", ".::cwd", 1);
  c = Manager::New();
  // Folder and PATH are restored before the assertions, because a failing ASSERT leaves the test
  // at once and later tests would run with the changed values.
  fs::current_path(here);
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(c.missing);
  EXPECT_EQ(c.missing->message(),
            "媒体工具不可用：请安装 ffmpeg/ffprobe，或设置 TAVIO_FFMPEG_PATH 与 TAVIO_FFPROBE_PATH");
  // A manager is still returned when tools are missing, with both paths empty, so paths can be set
  // on it afterwards.
  EXPECT_EQ(c.manager->toolPaths(), (std::pair<std::string, std::string>{"", ""}));
}

TEST(Subtitles, SrtTimesAndFile) {
  // 3723004 ms is 1 hour, 2 minutes, 3 seconds and 4 ms. Negative times are raised to zero, and
  // hours simply grow beyond two digits.
  EXPECT_EQ(srtTime(3723004), "01:02:03,004");
  EXPECT_EQ(srtTime(-5), "00:00:00,000");
  EXPECT_EQ(srtTime(360000000), "100:00:00,000");

  auto dir = test::tempDir("srt");
  auto path = dir / "new" / "subs.srt";
  // The folder is created on the way. The ends of a text are trimmed and \r\n becomes \n, but the
  // space before the inner line break stays.
  ASSERT_TRUE(GenerateSRT(path.string(), {{0, 1000, "  第一句 \r\n第二行 "}, {1000, 2000, "next"}}));
  // The byte order mark is a literal of its own: a hex escape takes in following hex digits, so
  // \xBF1 would be read as one number.
  EXPECT_EQ(test::readFile(path),
            "\xEF\xBB\xBF" "1\n00:00:00,000 --> 00:00:01,000\n第一句 \n第二行\n\n2\n00:00:01,000 --> 00:00:02,000\nnext\n\n");
  struct stat sb{};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The subtitle file is private to its owner, unlike the folders checked above, which follow the
  // umask.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Cues may touch, as 1000 to 1000 did above, but not overlap, and must start at 0 or later and
  // end after they start. Text made of spaces or a lone \r counts as empty. The message counts
  // cues from 1.
  struct Row {
    std::vector<SubtitleCue> cues;
    std::string message;
  } rows[] = {
      {{}, "字幕不能为空"},
      {{{0, 1000, "a"}, {900, 2000, "b"}}, "字幕时间码不能重叠"},
      {{{0, 1000, "a"}, {1000, 2000, "   "}}, "第 2 条字幕时间码或文本无效"},
      {{{-1, 1000, "a"}}, "第 1 条字幕时间码或文本无效"},
      {{{5, 5, "a"}}, "第 1 条字幕时间码或文本无效"},
      {{{0, 10, "\r"}}, "第 1 条字幕时间码或文本无效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    // The path is that of the good file written above, so a refusal that came after opening the
    // file would damage it.
    auto st = GenerateSRT(path.string(), r.cues);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
  }
  // Every refusal left the earlier file as it was, and nothing beside it.
  EXPECT_TRUE(test::readFile(path).starts_with("\xEF\xBB\xBF" "1\n"));
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"subs.srt"});
}

// A blank line ends a cue in SRT: a text's own blank lines must not cut it
// short or leave the rest of the text outside any cue.
TEST(Subtitles, BlankLinesInsideATextAreLeftOut) {
  auto path = test::tempDir("srt-blank") / "subs.srt";
  // The line holding a space and a full-width space counts as blank too. The "2" after it is text:
  // with the blank lines gone, a player cannot take it for the number of a new cue. The space
  // before "b" stays, since trimming works on the ends of the whole text.
  ASSERT_TRUE(GenerateSRT(path.string(), {{0, 1000, "上句\n\n下句"},
                                          {1000, 2000, "a\n \u3000\r\n\n2\n b"}}));
  EXPECT_EQ(test::readFile(path), "\xEF\xBB\xBF"
                                  "1\n00:00:00,000 --> 00:00:01,000\n上句\n下句\n\n"
                                  "2\n00:00:01,000 --> 00:00:02,000\na\n2\n b\n\n");
}
