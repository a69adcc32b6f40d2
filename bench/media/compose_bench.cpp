// Our media operations against raw ffmpeg with the same arguments, in one run
// on the same clips (made here with ffmpeg's lavfi sources):
//   join      the stream-copy join of three clips (Compose without subtitles)
//             against "ffmpeg -f concat ... -c copy";
//   burnin    the join with burned subtitles (Compose with an SRT file);
//   normalize one clip brought to 720 x 1280, 25 fps, H.264 and stereo AAC
//             (NormalizeSegment) against its ffmpeg command line.
// Each pair runs back to back, the order alternating from run to run, so both
// sides see the same machine load. Figures: the median of each side over the
// runs (5 unless "--runs N") and the ratio of the medians (target ≤ 1.05).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "core/process.h"
#include "media/filters.h"
#include "media/manager.h"
#include "media/srt.h"
#include "support/figures.h"
#include "support/scratch.h"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

bool ffmpeg(std::vector<std::string> args) {
  proc::Options o;
  o.program = "ffmpeg";
  o.args = std::move(args);
  auto r = proc::run(Context::background(), o);
  if (!r.ok()) std::fprintf(stderr, "ffmpeg: %s\n%s\n", r.status.error().what(), r.err.c_str());
  return r.ok();
}

struct Fixture {
  bench::ScratchDir scratch{"tavio-compose-bench"};
  fs::path dir;
  std::vector<std::string> clips;
  std::string srt;
  std::string list;  // the concat list of the clips, for the raw commands
  std::shared_ptr<media::Manager> manager;
};

bool makeFixture(Fixture& f) {
  f.dir = f.scratch.path();
  if (f.dir.empty()) return false;
  // Three 8 s clips, 640 x 360 at 25 fps with stereo sound, as normalised parts are.
  for (int i = 0; i < 3; ++i) {
    std::string clip = (f.dir / ("clip-" + std::to_string(i) + ".mp4")).string();
    if (!ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=8", "-f", "lavfi", "-i",
                 "sine=f=440:sample_rate=48000:d=8", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", clip}))
      return false;
    f.clips.push_back(clip);
  }
  f.srt = (f.dir / "subs.srt").string();
  std::vector<media::SubtitleCue> cues;
  for (int i = 0; i < 12; ++i) cues.push_back({i * 2000, i * 2000 + 1800, "第 " + std::to_string(i + 1) + " 句字幕"});
  if (!media::GenerateSRT(f.srt, cues)) return false;
  auto list = media::writeConcatList(f.dir.string(), f.clips);
  if (!list) return false;
  f.list = *list;
  auto created = media::Manager::New();
  if (created.missing) {
    std::fprintf(stderr, "%s\n", created.missing->what());
    return false;
  }
  f.manager = created.manager;
  return true;
}

// The raw command line of Compose, with the list and the output given directly.
std::vector<std::string> rawComposeArgs(const std::string& list, const std::string& chain, const std::string& out) {
  std::vector<std::string> a = {"-y", "-f", "concat", "-safe", "0", "-i", list};
  if (chain.empty()) a.insert(a.end(), {"-c", "copy"});
  else a.insert(a.end(), {"-vf", chain, "-c:v", "libx264", "-c:a", "aac"});
  a.insert(a.end(), {"-metadata", "title=bench（AI生成）", "-metadata", "comment=人工智能生成合成内容", out});
  return a;
}

// The raw command line of NormalizeSegment for a clip with sound at 720 x 1280.
std::vector<std::string> rawNormalizeArgs(const std::string& in, const std::string& out) {
  return {"-y", "-i", in, "-map", "0:v:0", "-map", "0:a:0", "-vf",
          "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:(oh-ih)/2:black,fps=25,"
          "format=yuv420p",
          "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-r", "25", "-c:a", "aac",
          "-ac", "2", "-ar", "48000", "-movflags", "+faststart", out};
}

// Runs the pair `runs` times (after one untimed warm-up of each) and prints
// <name>_ours_ms, <name>_raw_ms and <name>_ratio_median. False on a failure.
bool comparePair(const char* name, int runs, const std::function<bool()>& ours, const std::function<bool()>& raw) {
  if (!ours() || !raw()) return false;
  std::vector<double> o, r;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    auto runOurs = [&] { o.push_back(bench::timed([&] { ok = ours() && ok; }) * 1000); };
    auto runRaw = [&] { r.push_back(bench::timed([&] { ok = raw() && ok; }) * 1000); };
    if (i % 2 == 0) runOurs(), runRaw();
    else runRaw(), runOurs();
  }
  if (!ok) return false;
  const double mo = bench::median(o), mr = bench::median(r);
  bench::figure(format("%s_ours_ms", name), mo, "ms", 1);
  bench::figure(format("%s_raw_ms", name), mr, "ms", 1);
  bench::figure(format("%s_ratio_median", name), mo / mr, "ratio");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  Fixture f;
  bool ok = makeFixture(f);
  if (!ok) std::fprintf(stderr, "fixtures could not be made (ffmpeg missing?)\n");
  const auto ctx = Context::background();
  const std::string ours = (f.dir / "ours.mp4").string(), raw = (f.dir / "raw.mp4").string();
  auto report = [](const Status& st) {
    if (!st) std::fprintf(stderr, "ours: %s\n", st.error().what());
    return static_cast<bool>(st);
  };

  if (ok) {
    const media::ComposeOptions join{f.clips, "", ours, "bench", false};
    ok = comparePair(
        "join", runs, [&] { return report(f.manager->Compose(ctx, join)); },
        [&] { return ffmpeg(rawComposeArgs(f.list, "", raw)); });
  }
  if (ok) {
    const media::ComposeOptions burn{f.clips, f.srt, ours, "bench", false};
    const std::string chain = media::filterChain(f.srt, false);
    ok = comparePair(
        "burnin", runs, [&] { return report(f.manager->Compose(ctx, burn)); },
        [&] { return ffmpeg(rawComposeArgs(f.list, chain, raw)); });
  }
  if (ok) {
    ok = comparePair(
        "normalize", runs,
        [&] { return report(f.manager->NormalizeSegment(ctx, f.clips[0], ours, media::NormalizeOptions{})); },
        [&] { return ffmpeg(rawNormalizeArgs(f.clips[0], raw)); });
  }
  return ok ? 0 : 1;
}
