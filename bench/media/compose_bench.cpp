// Our compose paths against the same raw ffmpeg command line, in one run:
// the stream-copy join (goal: ours/raw <= 1.1) and the subtitle burn-in.
// Each iteration runs ours and the raw command back to back, so both see the
// same machine load; the counters report the mean of each and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "media/filters.h"
#include "media/manager.h"
#include "media/srt.h"

using namespace tavio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  fs::path dir;
  std::vector<std::string> clips;
  std::string srt;
  std::shared_ptr<media::Manager> manager;
  bool ok = false;
};

bool ffmpeg(std::vector<std::string> args) {
  proc::Options o;
  o.program = "ffmpeg";
  o.args = std::move(args);
  auto r = proc::run(Context::background(), o);
  if (!r.ok()) std::fprintf(stderr, "ffmpeg: %s\n%s\n", r.status.error().what(), r.err.c_str());
  return r.ok();
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::string tmpl = (fs::temp_directory_path() / "tavio-compose-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return f;
    f.dir = tmpl;
    // Three 8 s clips, 640 x 360 at 25 fps with stereo sound, as normalised parts are.
    for (int i = 0; i < 3; ++i) {
      std::string clip = (f.dir / ("clip-" + std::to_string(i) + ".mp4")).string();
      if (!ffmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=8", "-f", "lavfi", "-i",
                   "sine=f=440:sample_rate=48000:d=8", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", clip}))
        return f;
      f.clips.push_back(clip);
    }
    f.srt = (f.dir / "subs.srt").string();
    std::vector<media::SubtitleCue> cues;
    for (int i = 0; i < 12; ++i) cues.push_back({i * 2000, i * 2000 + 1800, "第 " + std::to_string(i + 1) + " 句字幕"});
    if (!media::GenerateSRT(f.srt, cues)) return f;
    auto created = media::Manager::New();
    if (created.missing) return f;
    f.manager = created.manager;
    f.ok = true;
    return f;
  }();
  return f;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The raw command line of Compose, with the list and output given directly.
std::vector<std::string> rawComposeArgs(const std::string& list, const std::string& chain, const std::string& out) {
  std::vector<std::string> a = {"-y", "-f", "concat", "-safe", "0", "-i", list};
  if (chain.empty()) a.insert(a.end(), {"-c", "copy"});
  else a.insert(a.end(), {"-vf", chain, "-c:v", "libx264", "-c:a", "aac"});
  a.insert(a.end(), {"-metadata", "title=bench（AI生成）", "-metadata", "comment=人工智能生成合成内容", out});
  return a;
}

void compare(benchmark::State& state, bool subtitles) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("fixtures could not be made (ffmpeg missing?)");
    return;
  }
  const std::string ours = (f.dir / "ours.mp4").string(), raw = (f.dir / "raw.mp4").string();
  auto list = media::writeConcatList(f.dir.string(), f.clips);
  if (!list) {
    state.SkipWithError(list.error().what());
    return;
  }
  const std::string chain = subtitles ? media::filterChain(f.srt, false) : "";
  media::ComposeOptions opt{f.clips, subtitles ? f.srt : "", ours, "bench", false};
  double oursTotal = 0, rawTotal = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    // Alternate the order so that neither side always finds the caches warmed by the other.
    Status st;
    bool rawOk = true;
    auto runOurs = [&] {
      auto t0 = Clock::now();
      st = f.manager->Compose(Context::background(), opt);
      oursTotal += secondsOf(Clock::now() - t0);
    };
    auto runRaw = [&] {
      auto t0 = Clock::now();
      rawOk = ffmpeg(rawComposeArgs(*list, chain, raw));
      rawTotal += secondsOf(Clock::now() - t0);
    };
    if (oursFirst) runOurs(), runRaw();
    else runRaw(), runOurs();
    oursFirst = !oursFirst;
    if (!st || !rawOk) {
      state.SkipWithError(st ? "raw ffmpeg failed" : st.error().what());
      break;
    }
  }
  fs::remove(*list);
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || rawTotal == 0) return;
  state.counters["ours_ms"] = oursTotal / n * 1000;
  state.counters["raw_ms"] = rawTotal / n * 1000;
  state.counters["ours_over_raw"] = oursTotal / rawTotal;
  std::printf("%s: ours %.1f ms, raw %.1f ms, ours/raw %.3f\n", subtitles ? "subtitle burn-in" : "stream-copy join",
              oursTotal / n * 1000, rawTotal / n * 1000, oursTotal / rawTotal);
}

void BM_StreamCopyJoin(benchmark::State& state) { compare(state, false); }
void BM_SubtitleBurnIn(benchmark::State& state) { compare(state, true); }

BENCHMARK(BM_StreamCopyJoin)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubtitleBurnIn)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = fixture();
  if (!f.dir.empty()) {
    std::error_code ec;
    fs::remove_all(f.dir, ec);
  }
  return 0;
}
