// Cutting, frames, audio, normalising, joining and composing.
#include <sys/stat.h>

#include <cerrno>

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

std::string outputFolder(const std::string& output) { return detail::absoluteClean(output).parent_path().string(); }

}  // namespace

Status Manager::ExtractAudio(const Context& ctx, const std::string& input, const std::string& output) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
    return ffmpegRun(ctx, {"-y", "-i", input, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", tmp});
  });
}

// Single images get "-update 1", so that a "%" in their path is never read as
// the pattern of an image sequence.
Status Manager::ExtractLastFrame(const Context& ctx, const std::string& input, const std::string& output) const {
  return atomic(ctx, output, [&](const std::string& tmp) {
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
    return ffmpegRun(ctx, {"-y", "-i", input, "-ss", fixed6(start), "-t", fixed6(duration), "-map", "0:v:0", "-map",
                           "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-ar", "48000", "-movflags", "+faststart", tmp});
  });
}

Status Manager::NormalizeSegment(const Context& ctx, const std::string& input, const std::string& output,
                                 const NormalizeOptions& options) const {
  const int width = options.Width <= 0 ? 720 : options.Width;
  const int height = options.Height <= 0 ? 1280 : options.Height;
  if (width % 2 != 0 || height % 2 != 0) return fail("统一尺寸必须为正偶数");
  auto probe = ProbeSummary(ctx, input);
  if (!probe) return fail(errorf("标准化前媒体探测失败: %w", probe.error()));
  if (!probe->HasVideo) return fail("待标准化片段缺少视频流");
  const std::string vf = format(
      "scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2:black,fps=25,format=yuv420p",
      width, height, width, height);
  const bool hasAudio = probe->HasAudio;
  return atomic(ctx, output, [&](const std::string& tmp) {
    Args a = {"-y", "-i", input};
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
               "-c:a", "aac", "-ac", "2", "-ar", "48000", "-movflags", "+faststart", tmp});
    return ffmpegRun(ctx, a);
  });
}

Status Manager::Compose(const Context& ctx, const ComposeOptions& options) const {
  if (options.Inputs.empty()) return fail("分镜尚无可合成的 video_path");
  for (const auto& in : options.Inputs) {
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
        int e = files::hasNul(options.SubtitlePath) ? EINVAL : errno;
        return fail(errorf("字幕文件不可用: %w",
                           Error(format("stat %s: %s", options.SubtitlePath, files::errnoText(e)))));
      }
    }
    Args a = concatInput(list);
    std::string chain = filterChain(options.SubtitlePath, options.Watermark);
    if (!chain.empty()) append(a, {"-vf", chain, "-c:v", "libx264", "-c:a", "aac"});
    else append(a, {"-c", "copy"});
    append(a, {"-metadata", "title=" + titleText(options.Title) + "（AI生成）", "-metadata", kAIGCComment, tmp});
    return ffmpegRun(ctx, a);
  });
}

Status Manager::ComposeNormalized(const Context& ctx, const ComposeNormalizedOptions& options) const {
  if (options.Inputs.empty()) return fail("没有可合成的视频片段");
  if (utf8::trimSpace(options.OutputPath).empty()) return fail("输出路径不能为空");
  const int width = options.Width <= 0 ? 720 : options.Width;
  const int height = options.Height <= 0 ? 1280 : options.Height;
  TRY(fs::path work, detail::makeWorkDir(outputFolder(options.OutputPath), ".compose-normalized-"));
  detail::RemoveOnExit removeWork(work);

  std::vector<std::string> parts;
  for (std::size_t i = 0; i < options.Inputs.size(); ++i) {
    std::string part = (work / format("part-%03d.mp4", i)).string();
    TRY_STATUS(NormalizeSegment(ctx, options.Inputs[i], part, {width, height}));
    parts.push_back(part);
  }
  return atomic(ctx, options.OutputPath, [&](const std::string& tmp) -> Status {
    TRY(std::string list, writeConcatList(work.string(), parts));
    detail::RemoveOnExit removeList(list);
    Args a = concatInput(list);
    std::string chain = filterChain(options.SubtitlePath, options.Watermark);
    if (!chain.empty()) append(a, {"-vf", chain, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000"});
    else append(a, {"-c", "copy"});
    if (options.OriginalOnly) {
      append(a, {"-metadata", "title=" + titleText(options.Title)});
    } else {
      append(a, {"-metadata", "title=" + titleText(options.Title) + "（AI生成）", "-metadata", kAIGCComment,
                 "-metadata", kAIGCDescription});
    }
    a.push_back(tmp);
    TRY_STATUS(ffmpegRun(ctx, a));
    if (ctx.done()) return fail(ctx.errOr());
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
    return ffmpegRun(ctx, {"-y", "-ss", fixed3(start), "-i", input, "-t", fixed3(duration), "-c", "copy", tmp});
  });
}

Status Manager::Concat(const Context& ctx, const std::vector<std::string>& inputs, const std::string& output) const {
  if (inputs.empty()) return fail("没有可拼接的视频");
  return atomic(ctx, output, [&](const std::string& tmp) -> Status {
    TRY(std::string list, writeConcatList(outputFolder(output), inputs));
    detail::RemoveOnExit removeList(list);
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
    return ffmpegRun(ctx, {"-y", "-i", input, "-map", "0", "-c", "copy", "-metadata",
                           "title=" + titleText(title) + "（AI生成）", "-metadata", kAIGCComment, tmp});
  });
}

Status Manager::MuxAudio(const Context& ctx, const std::string& video, const std::string& audio,
                         const std::string& output) const {
  if (video.empty() || audio.empty()) return fail("音画合并缺少输入");
  return atomic(ctx, output, [&](const std::string& tmp) {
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
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::string part = (work / format("part-%03d.mp4", i)).string();
    TRY_STATUS(CutAccurate(ctx, input, part, slices[i].Start, slices[i].Duration));
    parts.push_back(part);
  }
  return Concat(ctx, parts, output);
}

}  // namespace tavio::media
