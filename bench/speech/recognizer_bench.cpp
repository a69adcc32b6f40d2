// Local transcription on the installed recogniser against one decode of the
// same sound by the runtime in one process, in the same run: 10 minutes of
// espeak-ng speech (a phrase every 7 s) with the small test model of the
// SenseVoice interface.
//   transcribe  SherpaTranscriber::Transcribe: the model check, the probe,
//               five 120 s chunks cut by ffmpeg, one recogniser run each;
//   whole       the recogniser run once on the whole WAV file: the runtime
//               loaded once, no chunks, no ffmpeg.
// Each runs in a forked process of its own (or "--runs N" times, alternating),
// so that its peak memory and processor time are that process's with its
// children's. Figures: the medians of the wall times, processor times and
// peak memories, and the ratios transcribe / whole (the cost of chunks and
// process starts; goal for the wall time: at most 1.3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "aiclient/sherpa_models.h"
#include "aiclient/sherpa_transcriber.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/process.h"
#include "media/manager.h"
#include "platform/folders.h"
#include "support/figures.h"
#include "support/scratch.h"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 600;

struct Measure {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time, children included
  double peakMiB = 0;
  long cues = -1;  // -1: the run failed
};

// Runs fn (which returns its cue count, or -1) in a forked process.
template <class Fn>
Measure inChild(Fn&& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double took = 0;
    long cues = -1;
    took = bench::timed([&] { cues = fn(); });
    double out[2] = {took, static_cast<double>(cues)};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(cues < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  double in[2] = {0, -1};
  (void)!::read(fds[0], in, sizeof in);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {in[0], secs(ru.ru_utime) + secs(ru.ru_stime), static_cast<double>(ru.ru_maxrss) / 1024,
          WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<long>(in[1]) : -1};
}

bool sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  const fs::path program = TAVIO_RECOGNIZER;
  if (!fs::exists(program)) {
    std::fprintf(stderr, "%s is missing: build the program\n", program.c_str());
    return 1;
  }
  bench::ScratchDir scratch("tavio-recognizer-bench");
  const fs::path dir = scratch.path();
  const fs::path model = dir / "model";
  const fs::path wav = model / "speech.wav";
  const std::string piece = (dir / "piece.wav").string();
  if (dir.empty() ||
      !sh("/usr/bin/python3 '" TAVIO_SOURCE "/tests/support/sensevoice_test_model.py' '" + model.string() + "'") ||
      !sh("espeak-ng -v en -w '" + piece + ".raw' 'hello there my friend'") ||
      !sh("ffmpeg -v error -y -i '" + piece + ".raw' -af adelay=1000,apad,atrim=duration=7 -ac 1 -ar 16000 '" + piece +
          "'") ||
      !sh("ffmpeg -v error -y -stream_loop -1 -i '" + piece + "' -t 600 -c:a pcm_s16le '" + wav.string() + "'"))
    return 1;

  std::vector<aiclient::sherpaModelFile> table;
  for (const char* name : {"model.int8.onnx", "tokens.txt"}) {
    auto bytes = files::readFile(model / name);
    if (!bytes) return 1;
    table.push_back({name, "", crypto::sha256Hex(*bytes), static_cast<std::int64_t>(bytes->size())});
  }
  auto transcribe = [&]() -> long {
    aiclient::SherpaTranscriber t;
    t.Executable = program.string();
    t.Models = aiclient::SherpaModels::NewSherpaModels(model, table);
    t.Media = media::Manager::NewWithTools(nullptr, proc::lookPath("ffmpeg"), proc::lookPath("ffprobe"));
    auto r = t.Transcribe(Context::background(), wav.string());
    if (!r) std::fprintf(stderr, "transcribe: %s\n", r.error().what());
    return r ? static_cast<long>(r->Cues.size()) : -1;
  };
  std::error_code ec;
  fs::copy_file(program.parent_path() / aiclient::kSherpaVadModel, model / "vad.onnx", ec);
  auto whole = [&]() -> long {
    proc::Options o;
    o.program = program.string();
    o.args = aiclient::sherpaArguments("vad.onnx", "speech.wav", aiclient::sherpaThreads(platform::cpuCount()));
    o.cwd = model.string();
    auto r = proc::run(Context::background(), o);
    if (!r.ok()) std::fprintf(stderr, "whole decode: %s\n", r.err.c_str());
    long lines = 0;
    for (char c : r.out) lines += c == '\n';
    return r.ok() ? lines : -1;
  };

  std::vector<double> ts, tm, tu, ws, wm, wu;
  long tc = 0, wc = 0;
  for (int i = 0; i < runs; ++i) {
    Measure a, b;
    if (i % 2 == 0) {
      a = inChild(transcribe);
      b = inChild(whole);
    } else {
      b = inChild(whole);
      a = inChild(transcribe);
    }
    if (a.cues < 0 || b.cues < 0) return 1;
    ts.push_back(a.seconds);
    tu.push_back(a.cpuSeconds);
    wu.push_back(b.cpuSeconds);
    tm.push_back(a.peakMiB);
    ws.push_back(b.seconds);
    wm.push_back(b.peakMiB);
    tc = a.cues;
    wc = b.cues;
  }
  bench::figure("recognizer_audio", kSeconds, "s", 0);
  bench::figure("recognizer_transcribe_cues", static_cast<double>(tc), "lines", 0);
  bench::figure("recognizer_whole_cues", static_cast<double>(wc), "lines", 0);
  bench::figure("recognizer_transcribe_wall", bench::median(ts), "s", 2);
  bench::figure("recognizer_whole_wall", bench::median(ws), "s", 2);
  bench::figure("recognizer_wall_ratio", bench::median(ts) / bench::median(ws), "x", 2);
  bench::figure("recognizer_transcribe_cpu", bench::median(tu), "s", 2);
  bench::figure("recognizer_whole_cpu", bench::median(wu), "s", 2);
  bench::figure("recognizer_cpu_ratio", bench::median(tu) / bench::median(wu), "x", 2);
  bench::figure("recognizer_transcribe_peak", bench::median(tm), "MiB", 1);
  bench::figure("recognizer_whole_peak", bench::median(wm), "MiB", 1);
  bench::figure("recognizer_peak_ratio", bench::median(tm) / bench::median(wm), "x", 2);
  return 0;
}
