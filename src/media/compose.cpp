// Cutting, frames, audio, normalising, joining and composing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"
#include "media/detail.h"
#include "media/filters.h"
#include "media/manager.h"

namespace tavio::media {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

constexpr const char* kAIGCComment = "comment=人工智能生成合成内容";
constexpr const char* kAIGCDescription = "description=AIGC";

std::string fixed3(double v) { return format("%.3f", v); }
std::string fixed6(double v) { return format("%.6f", v); }

Args concatInput(const std::string& list) { return {"-y", "-f", "concat", "-safe", "0", "-i", list}; }

void append(Args& a, std::initializer_list<std::string> more) { a.insert(a.end(), more.begin(), more.end()); }

// Temporary lists and work folders go beside the output; the absolute path gives even a bare file
// name a parent folder.
std::string outputFolder(const std::string& output) { return detail::absoluteClean(output).parent_path().string(); }

// Shrinks or enlarges the picture until it fits inside the frame, then centres it on black. A
// 1080x1080 clip for 720x1280 becomes 720x720 with bars of 280 above and below. Joining by copy
// needs the same size, frame rate and pixel format in each clip.
std::string normalizeFilter(int width, int height) {
  return format(
      "scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2:black,fps=25,format=yuv420p",
      width, height, width, height);
}

// The arguments that normalise `input` (its audio probed) into `output`.
Args normalizeArgs(const std::string& input, const std::string& output, const std::string& vf, bool hasAudio) {
  Args a = {"-y", "-i", input};
  // hasAudio must match the probed input: mapping 0:a:0 makes ffmpeg fail if there is no sound. A
  // clip without sound still gets an audio track, since a join needs the same streams in each
  // part.
  if (hasAudio) {
    append(a, {"-map", "0:v:0", "-map", "0:a:0"});
  } else {
    // A silent stereo track that ends with the video.
    append(a, {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v:0", "-map",
               "1:a:0", "-shortest"});
  }
  // Two channels always: clips recorded in mono and in stereo must join
  // into one consistent track.
  append(a, {"-vf", vf, "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-r", "25",
             "-c:a", "aac", "-ac", "2", "-ar", "48000", "-movflags", "+faststart", output});
  return a;
}

// The output position ffmpeg last wrote into its progress file, in seconds;
// below 0 while it wrote none.
double progressSeconds(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  double last = -1;
  while (std::getline(in, line)) {
    for (std::string_view key : {"out_time_us=", "out_time_ms="}) {
      if (line.rfind(key, 0) != 0) continue;
      const char* from = line.c_str() + key.size();
      char* end = nullptr;
      const long long v = std::strtoll(from, &end, 10);
      // Both keys carry microseconds in ffmpeg, despite the name of out_time_ms: 2500000 is 2.5 s.
      // A value such as N/A leaves end at from and is passed over.
      if (end != from && v >= 0) last = static_cast<double>(v) / 1e6;
      break;
    }
  }
  return last;
}

// The summed length of the clips in seconds (those not probed count 0).
double totalSeconds(const Manager& m, const Context& ctx, const std::vector<std::string>& inputs) {
  double total = 0;
  for (const auto& in : inputs)
    if (auto p = m.ProbeSummary(ctx, in); p && p->DurationSeconds > 0) total += p->DurationSeconds;
  return total;
}

// Runs ffmpeg with its position written to a file of `folder`; while it runs,
// and once more when it ended, `report` is told that position as a share of
// `seconds` (0 to 1).
Status runReporting(const Manager& m, const Context& ctx, const Args& args, const fs::path& folder,
                    double seconds, const std::function<void(double)>& report) {
  // The negated comparison also catches NaN. Without a length there is no share to compute, so the
  // command runs plainly.
  if (!report || !(seconds > 0)) return m.ffmpegRun(ctx, args);
  // Named as the media tools' other temporaries, which the start sweeps away after a crash.
  auto temp = files::createTemp(folder, ".tavio-progress-*.txt", 0600);
  if (!temp) return m.ffmpegRun(ctx, args);
  ::close(temp->second);
  const fs::path file = temp->first;
  detail::RemoveOnExit removeFile(file);
  auto tell = [&] {
    const double at = progressSeconds(file);
    if (at >= 0) report(std::clamp(at / seconds, 0.0, 1.0));
  };
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // The watcher reads the file about four times a second in its own thread, so report is called
  // from there while ffmpeg runs; the callback must cope with that.
  std::thread watch([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return ended; })) {
      // Unlocked during the report, so that a slow callback does not hold up the line that sets
      // ended.
      lock.unlock();
      tell();
      lock.lock();
    }
  });
  // The progress option goes before the job's own arguments. The file: prefix keeps a colon in the
  // path from being taken for a protocol name.
  Args full = {"-progress", "file:" + file.string()};
  full.insert(full.end(), args.begin(), args.end());
  Status st = m.ffmpegRun(ctx, full);
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  // The thread uses this function's locals, so it must end before they do. Joining first also
  // keeps the final report from overlapping one of its own.
  watch.join();
  if (st) tell();
  return st;
}

}  // namespace

// ffmpeg writes to the path that atomic hands in, not straight to output; the other methods here
// follow the same pattern. The sound is mixed down to one channel of 16-bit samples at 16 kHz.
Status Manager::ExtractAudio(const Context& ctx, const std::string& input, const std::string& output) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
    return ffmpegRun(ctx, {"-y", "-i", input, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", tmp});
  });
}

// Single images get "-update 1", so that a "%" in their path is never read as
// the pattern of an image sequence.
Status Manager::ExtractLastFrame(const Context& ctx, const std::string& input, const std::string& output) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
    // -sseof counts from the end of the input: decoding begins about 0.1 s before it and the first
    // frame from there is saved.
    return ffmpegRun(ctx, {"-y", "-sseof", "-0.1", "-i", input, "-frames:v", "1", "-update", "1", tmp});
  });
}

Status Manager::ExtractFrame(const Context& ctx, const std::string& input, const std::string& output,
                             double seconds) const {
  if (seconds < 0) return fail("抽帧时间不能为负数");
  return atomic(ctx, output, [&](const std::string& tmp) {
    return ffmpegRun(ctx, {"-y", "-ss", fixed3(seconds), "-i", input, "-frames:v", "1", "-update", "1", tmp});
  });
}

Status Manager::CutAccurate(const Context& ctx, const std::string& input, const std::string& output, double start,
                            double duration) const {
  if (start < 0 || !(duration > 0)) return fail("截取时间参数无效");
  return atomic(ctx, output, [&](const std::string& tmp) {
    // -ss behind -i decodes from the beginning and drops frames up to start: slower than Cut, but
    // the cut need not fall on a key frame. The question mark in 0:a? lets a clip without sound
    // pass.
    return ffmpegRun(ctx, {"-y", "-i", input, "-ss", fixed6(start), "-t", fixed6(duration), "-map", "0:v:0", "-map",
                           "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-ar", "48000", "-movflags", "+faststart", tmp});
  });
}

Status Manager::NormalizeSegment(const Context& ctx, const std::string& input, const std::string& output,
                                 const NormalizeOptions& options) const {
  const int width = options.Width <= 0 ? 720 : options.Width;
  const int height = options.Height <= 0 ? 1280 : options.Height;
  // yuv420p stores colour at half the width and height, so an odd size cannot be encoded.
  if (width % 2 != 0 || height % 2 != 0) return fail("统一尺寸必须为正偶数");
  auto probe = ProbeSummary(ctx, input);
  if (!probe) return fail(errorf("标准化前媒体探测失败: %w", probe.error()));
  if (!probe->HasVideo) return fail("待标准化片段缺少视频流");
  const std::string vf = normalizeFilter(width, height);
  const bool hasAudio = probe->HasAudio;
  return atomic(ctx, output, [&](const std::string& tmp) { return ffmpegRun(ctx, normalizeArgs(input, tmp, vf, hasAudio)); });
}

Status Manager::Compose(const Context& ctx, const ComposeOptions& options) const {
  if (options.Inputs.empty()) return fail("分镜尚无可合成的 video_path");
  for (const auto& in : options.Inputs) {
    // stat would stop at a NUL and test a shorter path, so such names are refused first.
    struct stat st{};
    if (files::hasNul(in) || ::stat(in.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return fail(errorf("分镜视频不存在: %s", in));
  }
  return atomic(ctx, options.OutputPath, [&](const std::string& tmp) -> Status {
    TRY(std::string list, writeConcatList(outputFolder(options.OutputPath), options.Inputs));
    detail::RemoveOnExit removeList(list);
    if (!options.SubtitlePath.empty()) {
      struct stat st{};
      if (files::hasNul(options.SubtitlePath) || ::stat(options.SubtitlePath.c_str(), &st) != 0) {
        // With a NUL in the path stat never ran and errno holds nothing useful, so EINVAL stands
        // in.
        int e = files::hasNul(options.SubtitlePath) ? EINVAL : errno;
        return fail(errorf("字幕文件不可用: %w",
                           Error(format("stat %s: %s", options.SubtitlePath, files::errnoText(e)))));
      }
    }
    Args a = concatInput(list);
    std::string chain = filterChain(options.SubtitlePath, options.Watermark);
    // A filter needs decoded pictures, so it forces encoding. Without one the streams are copied,
    // which relies on the clips sharing codec and format.
    if (!chain.empty()) append(a, {"-vf", chain, "-c:v", "libx264", "-c:a", "aac"});
    else append(a, {"-c", "copy"});
    append(a, {"-metadata", "title=" + titleText(options.Title) + "（AI生成）", "-metadata", kAIGCComment, tmp});
    if (!options.Progress) return ffmpegRun(ctx, a);
    return runReporting(*this, ctx, a, outputFolder(options.OutputPath), totalSeconds(*this, ctx, options.Inputs),
                        options.Progress);
  });
}

Status Manager::ComposeNormalized(const Context& ctx, const ComposeNormalizedOptions& options) const {
  if (options.Inputs.empty()) return fail("没有可合成的视频片段");
  if (utf8::trimSpace(options.OutputPath).empty()) return fail("输出路径不能为空");
  const int width = options.Width <= 0 ? 720 : options.Width;
  const int height = options.Height <= 0 ? 1280 : options.Height;
  TRY(fs::path work, detail::makeWorkDir(outputFolder(options.OutputPath), ".compose-normalized-"));
  detail::RemoveOnExit removeWork(work);

  if (width % 2 != 0 || height % 2 != 0) return fail("统一尺寸必须为正偶数");
  const std::string vf = normalizeFilter(width, height);
  const std::string chain = filterChain(options.SubtitlePath, options.Watermark);

  // Every clip is probed first: the clips' lengths weigh each step's share
  // of the progress. A join that encodes again takes a good part of the
  // work; one that copies, little.
  std::vector<ProbeSummaryResult> probes;
  for (const auto& in : options.Inputs) {
    auto probe = ProbeSummary(ctx, in);
    if (!probe) return fail(errorf("标准化前媒体探测失败: %w", probe.error()));
    if (!probe->HasVideo) return fail("待标准化片段缺少视频流");
    probes.push_back(*probe);
  }
  const auto& report = options.Progress;
  const double total = std::accumulate(probes.begin(), probes.end(), 0.0, [](double s, const ProbeSummaryResult& p) {
    return s + std::max(p.DurationSeconds, 0.0);
  });
  const double normaliseShare = chain.empty() ? 0.95 : 0.6;
  // Two clips of 10 s and 30 s weigh 0.25 and 0.75. If no length is known, the clips share evenly;
  // Inputs is not empty here, so there is no division by zero.
  auto weight = [&](std::size_t i) {
    return total > 0 ? std::max(probes[i].DurationSeconds, 0.0) / total : 1.0 / static_cast<double>(probes.size());
  };

  std::vector<std::string> parts;
  double before = 0;
  for (std::size_t i = 0; i < options.Inputs.size(); ++i) {
    std::string part = (work / format("part-%03d.mp4", i)).string();
    const double w = weight(i);
    std::function<void(double)> clip;
    // before is captured by value because it grows after the clip. With weights 0.25 and 0.75 and
    // a filter chain, the second clip at half gives 0.6 * (0.25 + 0.375) = 0.375.
    if (report) clip = [&, w, before](double f) { report(normaliseShare * (before + w * f)); };
    TRY_STATUS(atomic(ctx, part, [&](const std::string& tmp) {
      return runReporting(*this, ctx, normalizeArgs(options.Inputs[i], tmp, vf, probes[i].HasAudio), work,
                          probes[i].DurationSeconds, clip);
    }));
    before += w;
    // A clip of unknown length sends no reports of its own, so its share is added here in one
    // step.
    if (report) report(normaliseShare * before);
    parts.push_back(part);
  }
  std::function<void(double)> joining;
  if (report) joining = [&](double f) { report(normaliseShare + (1 - normaliseShare) * f); };
  return atomic(ctx, options.OutputPath, [&](const std::string& tmp) -> Status {
    TRY(std::string list, writeConcatList(work.string(), parts));
    detail::RemoveOnExit removeList(list);
    Args a = concatInput(list);
    // The parts were encoded alike above, so without a filter they can be joined by copying.
    if (!chain.empty()) append(a, {"-vf", chain, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000"});
    else append(a, {"-c", "copy"});
    if (options.OriginalOnly) {
      append(a, {"-metadata", "title=" + titleText(options.Title)});
    } else {
      append(a, {"-metadata", "title=" + titleText(options.Title) + "（AI生成）", "-metadata", kAIGCComment,
                 "-metadata", kAIGCDescription});
    }
    a.push_back(tmp);
    TRY_STATUS(runReporting(*this, ctx, a, work, total, joining));
    if (ctx.done()) return fail(ctx.errOr());
    // The result is probed inside the atomic step, so a film without a picture or a length turns
    // into an error of that step.
    auto probe = ProbeSummary(ctx, tmp);
    if (!probe) return fail(errorf("最终成片探测失败: %w", probe.error()));
    if (!probe->HasVideo || !(probe->DurationSeconds > 0)) return fail("最终成片没有有效视频流或时长");
    if (ctx.done()) return fail(ctx.errOr());
    return {};
  });
}

Status Manager::Cut(const Context& ctx, const std::string& input, const std::string& output, double start,
                    double duration) const {
  if (start < 0 || !(duration > 0)) return fail("截取时间参数无效");
  return atomic(ctx, output, [&](const std::string& tmp) {
    // Copied streams can begin just at a key frame, so the piece may start earlier than asked.
    // Doing without encoding makes it fast; CutAccurate is the exact way.
    return ffmpegRun(ctx, {"-y", "-ss", fixed3(start), "-i", input, "-t", fixed3(duration), "-c", "copy", tmp});
  });
}

Status Manager::Concat(const Context& ctx, const std::vector<std::string>& inputs, const std::string& output) const {
  if (inputs.empty()) return fail("没有可拼接的视频");
  return atomic(ctx, output, [&](const std::string& tmp) -> Status {
    TRY(std::string list, writeConcatList(outputFolder(output), inputs));
    detail::RemoveOnExit removeList(list);
    // Copying without encoding requires inputs with the same codecs, sizes and audio format, so
    // the caller must supply matching files.
    Args a = concatInput(list);
    append(a, {"-c", "copy", tmp});
    return ffmpegRun(ctx, a);
  });
}

Status Manager::BurnSubtitles(const Context& ctx, const std::string& input, const std::string& subtitle,
                              const std::string& output) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
    return ffmpegRun(ctx, {"-y", "-i", input, "-vf", subtitleFilter(subtitle, locateDisclosureFont()), "-c:a", "copy",
                           tmp});
  });
}

Status Manager::WriteAIGCMetadata(const Context& ctx, const std::string& input, const std::string& output,
                                  const std::string& title) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
    // -map 0 keeps the streams of the input; by default ffmpeg would choose one of each kind.
    return ffmpegRun(ctx, {"-y", "-i", input, "-map", "0", "-c", "copy", "-metadata",
                           "title=" + titleText(title) + "（AI生成）", "-metadata", kAIGCComment, tmp});
  });
}

Status Manager::MuxAudio(const Context& ctx, const std::string& video, const std::string& audio,
                         const std::string& output) const {
  if (video.empty() || audio.empty()) return fail("音画合并缺少输入");
  return atomic(ctx, output, [&](const std::string& tmp) {
    // The picture comes from the first input and the sound from the second, so the video's own
    // sound is dropped. -shortest ends the result with the shorter of the two.
    return ffmpegRun(ctx, {"-y", "-i", video, "-i", audio, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a",
                           "aac", "-ar", "48000", "-shortest", tmp});
  });
}

Status Manager::CutAndConcat(const Context& ctx, const std::string& input, const std::string& output,
                             const std::vector<Slice>& slices) const {
  if (slices.size() < 2) return fail("闭环切片至少需要两段");
  if (utf8::trimSpace(output).empty()) return fail("输出路径不能为空");
  std::string folder = outputFolder(output);
  TRY_STATUS(detail::mkdirAll(folder));
  TRY(fs::path work, detail::makeWorkDir(folder, ".tavio-slices-"));
  detail::RemoveOnExit removeWork(work);
  std::vector<std::string> parts;
  // Slices may overlap or run backwards in time; the parts are joined in the given order. Numbers
  // in the names keep them apart.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::string part = (work / format("part-%03d.mp4", i)).string();
    // The same source and encoder settings give the parts matching streams, which the copying
    // Concat below needs. CutAccurate also checks each start and duration.
    TRY_STATUS(CutAccurate(ctx, input, part, slices[i].Start, slices[i].Duration));
    parts.push_back(part);
  }
  return Concat(ctx, parts, output);
}

}  // namespace tavio::media
