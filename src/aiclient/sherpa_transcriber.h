// Local speech recognition: the sound track of a video cut into WAV chunks of
// at most 120 s by ffmpeg, each recognised by the sherpa-onnx program
// (Silero VAD, then SenseVoice INT8) as a child process, the result lines
// joined into one list of cues on the video's time line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aiclient/sherpa_models.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "media/manager.h"

namespace tavio::aiclient {

inline constexpr const char* kSherpaProgram = "sherpa-onnx-vad-with-offline-asr";
inline constexpr const char* kSherpaVadModel = "silero_vad.onnx";
// Longest video recognised, and the length of one chunk, in seconds.
inline constexpr double kMaxTranscribeSeconds = 18'000;
inline constexpr double kChunkSeconds = 120;
// Limits of one recognition run that its callers give (nominal; shortened in
// tests): a drama episode, a clone source clip.
inline constexpr std::chrono::milliseconds kDramaEpisodeTranscriptionLimit{43'200'000};
inline constexpr std::chrono::milliseconds kCloneTranscriptionLimit{1'800'000};
// The recogniser's output read back, and the error tail quoted.
inline constexpr std::size_t kMaxSherpaOutput = 32u << 20;
inline constexpr std::size_t kMaxSherpaLine = 1u << 20;
inline constexpr std::size_t kSherpaErrorTail = 1500;
// The longest sentence of the recogniser's that the user is shown, and what
// the user reads when it gave none.
inline constexpr std::size_t kSherpaSentenceBytes = 300;
inline constexpr const char* kSherpaUnexplained = "语音识别程序意外退出，请重新安装TavioAI";

struct ASRCue {
  double StartSeconds = 0;
  double EndSeconds = 0;
  std::string Text;
};
Json toJson(const ASRCue& c);

struct LocalASRResult {
  std::vector<ASRCue> Cues;  // never absent: [] when nothing was recognised
  std::string Language = "zh";
  std::string Device = "cpu";
  std::string ComputeType = "int8";
  double DurationSeconds = 0;
  std::string Warning;
};
Json toJson(const LocalASRResult& r);

// What the series transcription and the clone transcription call.
class LocalSpeechRecognizer {
 public:
  virtual ~LocalSpeechRecognizer() = default;
  virtual Result<LocalASRResult> Transcribe(const Context& ctx, const std::string& path) = 0;
};

// The recogniser program: TAVIO_SHERPA_EXECUTABLE when set (taken as it is),
// then tools/sherpa/ beside our program, then .tools/sherpa-onnx/runtime/ in
// the working folder and up to five of its parents. Empty when none exists.
std::string SherpaExecutable();

// The recogniser runs on the system's Node.js: its text when there is none
// on the PATH, and whether there is.
inline constexpr const char* kSherpaNoNode = "语音运行库缺失：本机没有 Node.js，请安装 Node.js 18 或更新版本";
bool sherpaNodeFound();

class SherpaTranscriber final : public LocalSpeechRecognizer {
 public:
  std::string Executable;
  std::shared_ptr<SherpaModels> Models;
  std::shared_ptr<media::Manager> Media;
  // Runs both child processes instead of real processes when set.
  std::shared_ptr<media::Runner> Runner;
  // Folder for the working files; empty: "temp" inside the model folder.
  std::string TempDir;

  // Runtime present and complete (Node.js included), models present and proved.
  Status Check(const Context& ctx);
  Result<LocalASRResult> Transcribe(const Context& ctx, const std::string& path) override;

  Result<std::vector<ASRCue>> decode(const Context& ctx, const std::string& wavPath, double offset,
                                     double chunkLength);
};

// Removes the working folders ("speech-*") under tempRoot that no running
// transcription owns: a transcription holds a lock on the "owner" file of its
// folder while it runs, which a kill lets go. A folder whose lock is free is a
// killed run's; one without the file (killed before it was made) goes when it
// was last changed before `before`. Nothing is reached through a link: a
// tempRoot that is a link is left alone (and named in the log), and only real
// folders of this user are removed, their links as links. Returns how many
// folders were removed.
int sweepSpeechWorkFolders(const std::filesystem::path& tempRoot, std::chrono::system_clock::time_point before);

// The recogniser's result lines ("0.50 -- 2.25: <|zh|>text"), tags removed,
// moved by offset and clipped to the chunk.
Result<std::vector<ASRCue>> parseSherpaSegments(std::string_view output, double offset, double chunkLength);
// Which stream holds the result lines: the standard output, or, when that is
// blank, the lines of the result form on the standard error (the others are
// the program's log lines).
std::string sherpaResultLines(std::string_view out, std::string_view err);
// The recogniser's twelve arguments: the VAD model and the WAV file given
// relative to the model folder, its working folder.
std::vector<std::string> sherpaArguments(const std::string& vadPath, const std::string& wavPath, int threads);
// The last 1500 bytes of the trimmed error output, or the run error's text.
std::string boundedSherpaError(std::string_view stderrText, const Error& err);
// A failed recognition as the user reads it: the sentence on the first line
// of the recogniser's standard error, or, from a program that gave none, a
// sentence of ours. What it wrote (bounded) goes to the program's log, with
// the runtime's own words, which the user is not shown.
Error sherpaFailure(std::string_view stderrText, const Error& runError);
// Recogniser threads for a machine with numCPU usable processors: half, 1 to 4.
int sherpaThreads(int numCPU);

}  // namespace tavio::aiclient
