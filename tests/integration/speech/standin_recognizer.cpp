// A stand-in for the sherpa-onnx recogniser, built with the tests and named
// like the real program. It checks its twelve arguments in order, that its
// working folder holds the model files, and that the WAV it is given is
// 16 kHz mono 16-bit PCM; it records each call in "standin-calls.log" of its
// working folder and answers as "standin-mode" there says:
//   ok (default)  the lines of "standin-lines" on standard output, "{L}"
//                 replaced by the chunk's sound length (WAV length − 0.5 s)
//   stderr        the same lines on standard error, between log lines
//   fail          3000 bytes of error text, exit status 1
//   hang          writes its pid to "standin-started" and never ends
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& p) { return ::access(p.c_str(), R_OK) == 0; }

int refuse(const std::string& why) {
  std::fprintf(stderr, "stand-in refused: %s\n", why.c_str());
  return 2;
}

std::uint32_t u32(const std::string& b, size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// Seconds of 16 kHz mono 16-bit PCM in a WAV file, or -1.
double wavSeconds(const std::string& wav) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return -1;
  bool fmtOk = false;
  for (size_t at = 12; at + 8 <= wav.size();) {
    std::string id = wav.substr(at, 4);
    std::uint32_t len = u32(wav, at + 4);
    if (id == "fmt ") {
      fmtOk = u16(wav, at + 8) == 1 && u16(wav, at + 10) == 1 && u32(wav, at + 12) == 16000 && u16(wav, at + 22) == 16;
    } else if (id == "data") {
      std::uint64_t bytes = std::min<std::uint64_t>(len, wav.size() - at - 8);
      return fmtOk ? static_cast<double>(bytes) / 32000.0 : -1;
    }
    at += 8 + len + (len & 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log("standin-calls.log", std::ios::app);
    for (const auto& a : args) log << a << '\t';
    log << '\n';
  }
  const std::vector<std::string> fixed = {
      "--tokens=tokens.txt", "--sense-voice-model=model.int8.onnx", "--sense-voice-language=zh",
      "--sense-voice-use-itn=1"};
  if (args.size() != 12) return refuse("want 12 arguments");
  for (size_t i = 0; i < fixed.size(); ++i)
    if (args[i] != fixed[i]) return refuse("argument " + std::to_string(i + 1));
  const std::string wavArg = args[11];
  const std::string dir = wavArg.substr(0, wavArg.rfind('/') + 1);
  if (wavArg.substr(dir.size()) != "audio.wav") return refuse("wav name");
  if (args[4] != "--silero-vad-model=" + dir + "vad.onnx") return refuse("vad path");
  if (args[5] != "--silero-vad-min-silence-duration=0.3" || args[6] != "--silero-vad-min-speech-duration=0.15" ||
      args[7] != "--silero-vad-max-speech-duration=20" || args[9] != "--provider=cpu" || args[10] != "--debug=0")
    return refuse("vad or provider options");
  if (args[8].rfind("--num-threads=", 0) != 0) return refuse("threads");
  int threads = std::atoi(args[8].c_str() + std::strlen("--num-threads="));
  if (threads < 1 || threads > 4) return refuse("thread count");
  if (!exists("tokens.txt") || !exists("model.int8.onnx")) return refuse("model files not in the working folder");
  if (!exists(dir + "vad.onnx")) return refuse("vad model missing");
  double seconds = wavSeconds(readAll(wavArg));
  if (seconds < 0) return refuse("not 16 kHz mono PCM");

  std::string mode = readAll("standin-mode");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();
  if (mode == "hang") {
    std::ofstream("standin-started") << ::getpid() << '\n';
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "fail") {
    std::string text(2990, 'e');
    std::fprintf(stderr, "%s-TAIL-END\n", text.c_str());
    return 1;
  }
  std::string lines = readAll("standin-lines");
  char len[32];
  std::snprintf(len, sizeof len, "%.3f", seconds - 0.5);
  for (size_t at; (at = lines.find("{L}")) != std::string::npos;) lines.replace(at, 3, len);
  if (mode == "stderr") {
    std::fprintf(stderr, "OfflineRecognizerConfig(model_config=...)\nStarted\n%sDone!\n", lines.c_str());
  } else {
    std::fputs(lines.c_str(), stdout);
  }
  return 0;
}
