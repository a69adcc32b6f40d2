// Our media operations against raw ffmpeg with the same arguments, in one run
// on the same clips (made here with ffmpeg's lavfi sources):
//   join      the stream-copy join of three clips (Compose without subtitles)
//             against "ffmpeg -f concat ... -c copy";
//   burnin    the join with burned subtitles (Compose with an SRT file);
//   normalize one clip brought to 720 x 1280, 25 fps, H.264 and stereo AAC
//             (NormalizeSegment) against its ffmpeg command line.
// Each pair runs back to back, the order alternating from run to run, so both
// sides see the same machine load. Figures: the median of each side over the
// runs (5 unless "--runs N") and the ratio of the medians (target ≤ 1.05), in
// wall time and in processor time. "--only <pair>" runs one pair alone.
#include <sys/resource.h>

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

// Processor time of this process and of its reaped children, in seconds:
// less swayed by a busy machine than the wall clock, it shows the work one
// side does beyond the other.
double cpuSeconds() {
  auto of = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

struct Samples {
  std::vector<double> wallMs, cpuMs;
};

// Runs the pair `runs` times (after one untimed warm-up of each) and prints,
// per side, the median wall time and processor time, and the ratios of the
// medians: <name>_ratio_median (wall, the target) and <name>_cpu_ratio_median.
bool comparePair(const char* name, int runs, const std::function<bool()>& ours, const std::function<bool()>& raw) {
  if (!ours() || !raw()) return false;
  Samples o, r;
  bool ok = true;
  auto sample = [&](Samples& into, const std::function<bool()>& fn) {
    const double cpu0 = cpuSeconds();
    into.wallMs.push_back(bench::timed([&] { ok = fn() && ok; }) * 1000);
    into.cpuMs.push_back((cpuSeconds() - cpu0) * 1000);
  };
  for (int i = 0; i < runs && ok; ++i) {
    if (i % 2 == 0) sample(o, ours), sample(r, raw);
    else sample(r, raw), sample(o, ours);
  }
  if (!ok) return false;
  for (std::size_t i = 0; i < o.wallMs.size(); ++i)
    std::fprintf(stderr, "%s run %zu: ours %.1f ms (cpu %.1f), raw %.1f ms (cpu %.1f)\n", name, i + 1, o.wallMs[i],
                 o.cpuMs[i], r.wallMs[i], r.cpuMs[i]);
  const double mo = bench::median(o.wallMs), mr = bench::median(r.wallMs);
  const double co = bench::median(o.cpuMs), cr = bench::median(r.cpuMs);
  bench::figure(format("%s_ours_ms", name), mo, "ms", 1);
  bench::figure(format("%s_raw_ms", name), mr, "ms", 1);
  bench::figure(format("%s_ratio_median", name), mo / mr, "ratio");
  bench::figure(format("%s_ours_cpu_ms", name), co, "ms", 1);
  bench::figure(format("%s_raw_cpu_ms", name), cr, "ms", 1);
  bench::figure(format("%s_cpu_ratio_median", name), co / cr, "ratio");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string only;  // "--only join|burnin|normalize": that pair alone
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  Fixture f;
  bool ok = makeFixture(f);
  if (!ok) std::fprintf(stderr, "fixtures could not be made (ffmpeg missing?)\n");
  const auto ctx = Context::background();
  const std::string ours = (f.dir / "ours.mp4").string(), raw = (f.dir / "raw.mp4").string();
  auto report = [](const Status& st) {
    if (!st) std::fprintf(stderr, "ours: %s\n", st.error().what());
    return static_cast<bool>(st);
  };

  if (ok && wanted("join")) {
    const media::ComposeOptions join{f.clips, "", ours, "bench", false};
    ok = comparePair(
        "join", runs, [&] { return report(f.manager->Compose(ctx, join)); },
        [&] { return ffmpeg(rawComposeArgs(f.list, "", raw)); });
  }
  if (ok && wanted("burnin")) {
    const media::ComposeOptions burn{f.clips, f.srt, ours, "bench", false};
    const std::string chain = media::filterChain(f.srt, false);
    ok = comparePair(
        "burnin", runs, [&] { return report(f.manager->Compose(ctx, burn)); },
        [&] { return ffmpeg(rawComposeArgs(f.list, chain, raw)); });
  }
  if (ok && wanted("normalize")) {
    ok = comparePair(
        "normalize", runs,
        [&] { return report(f.manager->NormalizeSegment(ctx, f.clips[0], ours, media::NormalizeOptions{})); },
        [&] { return ffmpeg(rawNormalizeArgs(f.clips[0], raw)); });
  }
  return ok ? 0 : 1;
}
