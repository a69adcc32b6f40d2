// Replacement splicing and clip fitting.
#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "media/filters.h"
#include "media/manager.h"

namespace tavio::media {

// Cuts the wanted range of the source into a silent 30 fps H.264 file on a canvas whose short side
// is 720, then probes the temporary result, because the encoded length can differ from the one
// asked for.
Status Manager::PrepareReplacementInput(const Context& ctx, const std::string& source, const std::string& output,
                                        double start, double length) const {
  auto src = ProbeSummaryRotated(ctx, source);
  if (!src || !src->HasVideo || src->Height <= 0) return fail("无法读取替换原片");
  // The slack of a billionth of a second lets through sums such as start + length that floating
  // point rounds just past the limit. Testing the negated conjunction also refuses NaN, for which
  // every comparison is false.
  if (!(start >= 0 && length >= 3.999999999 && length <= 30.000000001 &&
        start + length <= src->DurationSeconds + 0.000000001))
    return fail("替换参考片段需为原片内的 4 到 30 秒");
  const double ratio = static_cast<double>(src->Width) / static_cast<double>(src->Height);
  if (ratio < 0.4 || ratio > 2.5) return fail("替换原片的宽高比需在 0.4 到 2.5 之间");
  // Rounding half of the long side and doubling it gives an even number, which yuv420p needs. A
  // 1920x1080 source has ratio 1.778, so w = 2 * 640 = 1280 and h stays 720; 1080x1920 gives
  // 720x1280.
  std::int64_t w = 720, h = 720;
  if (ratio >= 1) w = 2 * std::llround(360 * ratio);
  else h = 2 * std::llround(360 / ratio);
  // The picture is scaled to fit inside the canvas and centred on padding, so it is not stretched.
  // Cloning the last frame for 0.1 s gives the later -t enough frames to cut at when the range
  // ends with the source.
  const std::string vf = format(
      "scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,"
      "tpad=stop_mode=clone:stop_duration=0.1",
      w, h, w, h);
  return atomic(ctx, output, [&](const std::string& tmp) -> Status {
    TRY_STATUS(ffmpegRun(ctx, {"-y", "-ss", format("%.6f", start), "-i", source, "-t", format("%.6f", length), "-map",
                               "0:v:0", "-an", "-vf", vf, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast",
                               "-crf", "20", "-movflags", "+faststart", tmp}));
    auto got = ProbeSummary(ctx, tmp);
    // These bounds have no slack, unlike those on the request: a 4 s request that comes out as
    // 3.97 s is within the 0.1 tolerance but still fails the minimum.
    if (!got || !got->HasVideo || got->DurationSeconds < 4 || got->DurationSeconds > 30 ||
        std::fabs(got->DurationSeconds - length) > 0.1)
      return fail("裁切结果不符合 Seedance 的视频时长要求，请调整替换区间");
    if (ctx.done()) return fail(ctx.errOr());
    return {};
  });
}

Status Manager::ValidateReplacementClip(const Context& ctx, const std::string& clip, double expectedLength) const {
  auto got = ProbeSummary(ctx, clip);
  // For an expected 6 s, a clip of 5.5 to 6.5 s passes.
  if (!got || !got->HasVideo || !(got->DurationSeconds > 0) ||
      !(std::fabs(got->DurationSeconds - expectedLength) <= 0.5))
    return fail("生成片段无有效画面或时长与替换区间不符");
  return {};
}

Status Manager::ComposeReplacement(const Context& ctx, const std::string& source, const std::string& clip,
                                   const std::string& output, double start, double end) const {
  auto src = ProbeSummaryRotated(ctx, source);
  if (!src || !src->HasVideo || !(src->FPS > 0) || src->Width < 2 || src->Height < 2 ||
      !(start >= 0 && start < end && end <= src->DurationSeconds))
    return fail("替换区间超出原片或原片无法读取");
  TRY_STATUS(ValidateReplacementClip(ctx, clip, end - start));
  // Integer division drops an odd last column or row, so 1921 becomes 1920. The earlier check for
  // at least 2 keeps both sides above zero.
  const std::int64_t w = src->Width / 2 * 2, h = src->Height / 2 * 2;
  const std::string graph = replacementFilterGraph(w, h, src->FPS, start, end, src->DurationSeconds);
  const double duration = src->DurationSeconds, fps = src->FPS;
  const bool hasAudio = src->HasAudio;
  return atomic(ctx, output, [&](const std::string& tmp) -> Status {
    // Audio is mapped from input 0, the source, and not from the clip. The question mark makes
    // that mapping optional, so a silent source does not fail the run.
    TRY_STATUS(ffmpegRun(ctx, {"-y", "-i", source, "-i", clip, "-filter_complex", graph, "-map", "[outv]", "-map",
                               "0:a?", "-t", format("%.6f", duration), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                               "-c:a", "aac", "-movflags", "+faststart", "-metadata", "comment=人工智能生成合成内容",
                               "-metadata", "description=AIGC", tmp}));
    auto got = ProbeSummary(ctx, tmp);
    // The allowance is two frames but at least 0.1 s: at 10 fps it is 0.2 s, while at 25 fps two
    // frames are 0.08 s and 0.1 s applies.
    if (!got || !got->HasVideo || got->HasAudio != hasAudio ||
        std::fabs(got->DurationSeconds - duration) > std::max(0.1, 2 / fps))
      return fail("合成视频的音轨或时长校验失败");
    if (ctx.done()) return fail(ctx.errOr());
    return {};
  });
}

Status Manager::FitClip(const Context& ctx, const std::string& input, const std::string& output,
                        double target) const {
  if (!(target > 0 && target <= 120)) return fail("目标时长无效");
  auto got = ProbeSummary(ctx, input);
  if (!got || !got->HasVideo || !(got->DurationSeconds > 0)) return fail("生成片段无有效画面");
  // With a target of 6 s, a 4.5 s clip gives extra = 1.5 and is padded by 1.6 s of its last frame
  // before the trim to 6 s. An 8 s clip gives extra = 0 and is simply cut.
  const double extra = std::max(0.0, target - got->DurationSeconds);
  const std::string vf = format(
      "setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=%.3f,trim=duration=%.6f,setpts=PTS-STARTPTS",
      extra + 0.1, target);
  return atomic(ctx, output, [&](const std::string& tmp) {
    return ffmpegRun(ctx, {"-y", "-i", input, "-map", "0:v:0", "-an", "-vf", vf, "-c:v", "libx264", "-preset", "fast",
                           "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart", tmp});
  });
}

}  // namespace tavio::media
