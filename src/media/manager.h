// The media tool manager: the one place that finds ffmpeg and ffprobe, runs
// them bound to a cancellation context, turns their failures into errors,
// writes every produced file through a temporary name in the target's folder
// and an atomic move, and probes media files. Every local media operation of
// the program is an operation of one `Manager`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tavio::media {

// What one tool run gave: its whole standard output and error, and the run's
// error (also for a non-zero exit or a kill; a cancellation wraps the
// context's error, so is(status.error(), ErrCanceled) holds).
struct RunOutput {
  std::string out;
  std::string err;
  Status status;
};

// Starts tools. The default runs a real child process; tests and the local
// transcription may give their own.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
};

// A child process with our environment and working folder, no standard input,
// both outputs collected whole; cancelling ctx kills its process group.
class ExecRunner final : public Runner {
 public:
  RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override;
};

// Result of the tool check, as the page reads it.
struct ToolStatus {
  bool Available = false;
  std::string FFmpegPath;   // "ffmpeg_path", omitted when empty
  std::string FFprobePath;  // "ffprobe_path", omitted when empty
  std::string Message;
  Json toJson() const;
};

// ffprobe's own answer, without a schema.
struct ProbeResult {
  Json Format = Json::object();  // "format"
  std::vector<Json> Streams;     // "streams"
};

// The facts of a media file the rest of the program uses. Every key is always
// written; it is also the result document of the probe task.
struct ProbeSummaryResult {
  double DurationSeconds = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double FPS = 0;
  std::string VideoCodec;
  std::string AudioCodec;
  bool HasVideo = false;
  bool HasAudio = false;
  Json toJson() const;
};

// The target frame of NormalizeSegment; 0 or less means 720 x 1280.
struct NormalizeOptions {
  int Width = 0;
  int Height = 0;
};

// Argument of Compose (the immediate project compose).
struct ComposeOptions {
  std::vector<std::string> Inputs;
  std::string SubtitlePath;  // empty: no subtitles
  std::string OutputPath;
  std::string Title;
  bool Watermark = false;
  // Told how far the join has come, 0 to 1, by the position ffmpeg reports
  // against the clips' length; called from another thread while ffmpeg runs.
  std::function<void(double)> Progress;
};

// Argument of ComposeNormalized.
struct ComposeNormalizedOptions {
  std::vector<std::string> Inputs;
  std::string SubtitlePath;
  std::string OutputPath;
  std::string Title;
  bool Watermark = false;
  int Width = 0;   // 0 or less: 720
  int Height = 0;  // 0 or less: 1280
  // Only footage that was not generated: the output carries its title alone
  // and none of the AI-generated marks.
  bool OriginalOnly = false;
  // Told how far the work has come, 0 to 1, as each clip is normalised and as
  // the join runs (by the position ffmpeg reports against the clips' length);
  // called from another thread while ffmpeg runs.
  std::function<void(double)> Progress;
};

// One piece of CutAndConcat, in seconds.
struct Slice {
  double Start = 0;
  double Duration = 0;
};

// The scene-frames selector: a scene threshold (0, 1], or a list of times in seconds.
using SceneSelector = std::variant<double, std::vector<double>>;

// The error of a failed tool run: "媒体命令失败: %w: %s" with the last 8192
// bytes of the trimmed error output, or "媒体命令失败: %w" when it is blank.
Error commandError(const Error& err, std::string_view stderrText);

// Moves source over target in one step and flushes the folder;
// "原子替换媒体文件失败: %w" on failure.
Status replaceFile(const std::string& source, const std::string& target);

class Manager {
 public:
  // Finds both tools (TAVIO_FFMPEG_PATH / TAVIO_FFPROBE_PATH, then the "tools"
  // folder beside the program, then PATH, never the working folder). The
  // manager is always made; `missing` holds the error when a tool was not found.
  struct Created {
    std::shared_ptr<Manager> manager;
    std::optional<Error> missing;
  };
  static Created New(std::shared_ptr<Runner> runner = nullptr);
  // A manager on the given tools, without any search.
  static std::shared_ptr<Manager> NewWithTools(std::shared_ptr<Runner> runner, std::string ffmpeg,
                                               std::string ffprobe);

  Manager(std::shared_ptr<Runner> runner, std::string ffmpeg, std::string ffprobe);

  // Both paths, read together.
  std::pair<std::string, std::string> toolPaths() const;
  // Both paths replaced together (the media-tools download, after its check).
  void setToolPaths(std::string ffmpeg, std::string ffprobe);
  // "媒体工具不可用：无法执行本地合成" when either path is empty.
  Status require() const;
  Runner& runner() const { return *runner_; }

  // Runs both tools' "-version". When ctx ends during the check the answer is
  // "not available" with the context's error as its message, which says
  // nothing of the tools: callers tell that case by ctx.
  ToolStatus Check(const Context& ctx) const;
  Result<ProbeResult> Probe(const Context& ctx, const std::string& path) const;
  // The summary without rotation handling. Success only means ffprobe answered
  // JSON: callers test HasVideo, HasAudio and DurationSeconds themselves.
  Result<ProbeSummaryResult> ProbeSummary(const Context& ctx, const std::string& path) const;
  // The same summary with width and height swapped when the first video
  // stream is rotated by 90 or 270 degrees.
  Result<ProbeSummaryResult> ProbeSummaryRotated(const Context& ctx, const std::string& path) const;

  // Runs ffmpeg with args; the standard output is dropped. Tool failures come
  // back as commandError.
  Status ffmpegRun(const Context& ctx, const std::vector<std::string>& args) const;
  // Runs ffmpeg and keeps its standard output.
  Result<std::string> ffmpegOutput(const Context& ctx, const std::vector<std::string>& args) const;

  // The output frame of every operation that writes a file: `produce` gets a
  // fresh temporary path in the output's folder (same extension) and makes the
  // tool write it; then it is moved over the output. On any failure the output
  // is untouched and the temporary name is gone.
  using Producer = std::function<Status(const std::string& tempPath)>;
  Status atomic(const Context& ctx, const std::string& output, const Producer& produce) const;

  // --- Cutting, frames and audio ---------------------------------------
  // 16 kHz mono PCM audio.
  Status ExtractAudio(const Context& ctx, const std::string& input, const std::string& output) const;
  // The frame 0.1 s before the end.
  Status ExtractLastFrame(const Context& ctx, const std::string& input, const std::string& output) const;
  // The frame at `seconds`; the image format follows the output's extension.
  Status ExtractFrame(const Context& ctx, const std::string& input, const std::string& output, double seconds) const;
  // A frame-exact, re-encoded piece.
  Status CutAccurate(const Context& ctx, const std::string& input, const std::string& output, double start,
                     double duration) const;
  // One clip at a fixed size, 25 fps, H.264 and one stereo AAC track at 48 kHz.
  Status NormalizeSegment(const Context& ctx, const std::string& input, const std::string& output,
                          const NormalizeOptions& options) const;
  // Joins prepared clips, burning subtitles and the watermark when asked.
  Status Compose(const Context& ctx, const ComposeOptions& options) const;
  // Normalises every clip, joins them and checks the result (a video stream
  // and a duration above 0).
  Status ComposeNormalized(const Context& ctx, const ComposeNormalizedOptions& options) const;

  Status Cut(const Context& ctx, const std::string& input, const std::string& output, double start,
             double duration) const;
  Status Concat(const Context& ctx, const std::vector<std::string>& inputs, const std::string& output) const;
  Status BurnSubtitles(const Context& ctx, const std::string& input, const std::string& subtitle,
                       const std::string& output) const;
  Status WriteAIGCMetadata(const Context& ctx, const std::string& input, const std::string& output,
                           const std::string& title) const;
  Status MuxAudio(const Context& ctx, const std::string& video, const std::string& audio,
                  const std::string& output) const;
  Status CutAndConcat(const Context& ctx, const std::string& input, const std::string& output,
                      const std::vector<Slice>& slices) const;

  // --- Replacement splicing and clip fitting ----------------------------
  // The reference clip for the cloud model: short side 720, 30 fps, no audio.
  Status PrepareReplacementInput(const Context& ctx, const std::string& source, const std::string& output,
                                 double start, double length) const;
  // A generated clip has picture and lasts the range length within 0.5 s.
  Status ValidateReplacementClip(const Context& ctx, const std::string& clip, double expectedLength) const;
  // The source with [start, end) replaced by the clip, over the source's sound.
  Status ComposeReplacement(const Context& ctx, const std::string& source, const std::string& clip,
                            const std::string& output, double start, double end) const;
  // The clip brought to exactly `target` seconds (last frame held), no audio.
  Status FitClip(const Context& ctx, const std::string& input, const std::string& output, double target) const;

  // --- Scenes ---------------------------------------------------------------
  // Times (seconds, ascending) at which the picture changes by more than threshold.
  Result<std::vector<double>> DetectSceneCuts(const Context& ctx, const std::string& input, double threshold) const;
  // One JPEG per scene change ("scene-001.jpg" ...) moved into `folder`, which
  // must be empty or absent. Returns the image paths in order.
  Result<std::vector<std::string>> ExtractSceneFrames(const Context& ctx, const std::string& input,
                                                      const std::string& folder,
                                                      const SceneSelector& selector) const;

 private:
  Result<ProbeSummaryResult> summary(const Context& ctx, const std::string& path, bool rotationAware) const;

  std::shared_ptr<Runner> runner_;
  mutable std::shared_mutex pathsMu_;
  std::string ffmpeg_;
  std::string ffprobe_;
};

}  // namespace tavio::media
