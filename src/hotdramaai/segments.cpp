/*
 * Turns an episode's shots into video segments, each covering consecutive shots with one prompt.
 * MergePrompt writes the request to the model, ParseMerge reads the answer into raw segments, and
 * buildSegments accepts it only if it uses each shot once and in order. Otherwise GroupShots forms
 * the segments locally, with JoinPrompt writing their text. SegmentsMatch later tells whether
 * stored segments still cover the same shots. Shot numbers in the prompt and answer count from 1,
 * while segments store shot ids.
 */
#include <re2/re2.h>

#include <limits>

#include "core/format.h"
#include "core/utf8.h"
#include "hotdramaai/hotdramaai.h"
#include "hotdramaai/text.h"

namespace tavio::hotdramaai {

using store::HotDramaEpisode;
using store::HotDramaSegment;
using store::HotDramaSeries;
using store::HotDramaShot;

namespace text {

namespace {
constexpr std::string_view kFullStop = "。";
}

// Removes the whole encoded character at a time, so UTF-8 text is never cut inside a character.
// The result is a view into the caller's text and must not outlive it.
std::string_view trimTrailingFullStops(std::string_view s) {
  while (s.ends_with(kFullStop)) s.remove_suffix(kFullStop.size());
  return s;
}

std::string_view trimFullStops(std::string_view s) {
  while (s.starts_with(kFullStop)) s.remove_prefix(kFullStop.size());
  return trimTrailingFullStops(s);
}

std::string lastChars(std::string_view s, std::size_t n) {
  std::size_t total = utf8::count(s);
  if (total <= n) return std::string(s);
  // Counts characters rather than bytes: for "abcde" and n = 2, three characters are decoded and
  // the rest, "de", is returned.
  std::size_t skip = total - n;
  std::size_t i = 0;
  for (std::size_t k = 0; k < skip; ++k) utf8::decode(s, i);
  return std::string(s.substr(i));
}

Result<std::optional<json::Fields>> objectFields(const Json& j) {
  if (j.is_null()) return std::optional<json::Fields>();
  if (!j.is_object()) return fail(Error("json: answer is not an object", json::ErrType));
  return std::optional<json::Fields>(json::Fields(j, json::Mode::Lenient, false));
}

Status decodeRawSegments(const Json* v, std::vector<RawSegment>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(Error("json: cannot read \"segments\" as a list", json::ErrType));
  // Collected apart from out, so an error halfway through the list leaves the caller's vector as
  // it was.
  std::vector<RawSegment> tmp;
  for (const Json& e : *v) {
    RawSegment seg;
    TRY(auto f, objectFields(e));
    if (f) {
      if (const Json* shots = f->find("shots"); shots && !shots->is_null()) {
        if (!shots->is_array()) return fail(Error("json: cannot read \"shots\" as a list", json::ErrType));
        for (const Json& n : *shots) {
          if (!n.is_number_integer()) return fail(Error("json: cannot read shot number", json::ErrType));
          // Unsigned values are compared before any signed conversion, which could turn a huge
          // number into one that seems to fit.
          bool fits = n.is_number_unsigned() ? n.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                             : (n.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                                n.get<std::int64_t>() <= std::numeric_limits<int>::max());
          if (!fits) return fail(Error("json: shot number out of range", json::ErrType));
          seg.shots.push_back(static_cast<int>(n.get<std::int64_t>()));
        }
      }
      TRY_STATUS(f->get("prompt", seg.prompt));
    }
    // A null entry is kept as a segment without shots, which makes buildSegments discard the
    // model's grouping.
    tmp.push_back(std::move(seg));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace text

namespace {

// A trailing "竖屏 9:16 …" sentence on the last line of a shot prompt.
const RE2& trailingFrameSentence() {
  // Also takes the punctuation and blanks before the sentence, so "她回头。竖屏 9:16，电影感" becomes "她回头".
  // The tail cannot cross a newline and $ is the end of the text, so earlier lines stay.
  static const RE2 re("[，,。；;\\s]*竖屏\\s*9\\s*[:：]\\s*16[^\\n]*$");
  return re;
}

int shotSeconds(const std::vector<HotDramaShot>& shots) {
  int total = 0;
  for (const auto& s : shots) total += s.duration_seconds;
  return total;
}

HotDramaSegment segmentOf(const std::vector<HotDramaShot>& shots, std::string prompt, const NewID& newID) {
  HotDramaSegment seg;
  seg.id = newID();
  for (const auto& s : shots) seg.shot_ids.push_back(s.id);
  seg.duration_seconds = shotSeconds(shots);
  seg.prompt = std::move(prompt);
  return seg;
}

}  // namespace

std::string JoinPrompt(const std::vector<HotDramaShot>& shots) {
  // A single shot keeps its own prompt, frame sentence included; the timeline below is only for
  // several shots.
  if (shots.size() == 1) return clip(ShotPrompt(shots.front()), 3500);
  const int total = shotSeconds(shots);
  std::string out = format("多镜头视频，共 %d 秒，按顺序切换镜头，人物外形和画风前后一致。\n", total);
  int start = 0;
  int j = 0;
  for (const auto& s : shots) {
    std::string p = ShotPrompt(s);
    // The frame sentence is dropped from each shot because the closing line states it once for the
    // whole video.
    RE2::Replace(&p, trailingFrameSentence(), "");
    std::string body(text::trimTrailingFullStops(utf8::trimSpace(p)));
    // Times run on from the start of the segment: shots of 4 and 6 seconds are labelled 0-4 and
    // 4-10, with a total of 10.
    out += format("镜头%d（%d-%d秒）：%s\n", ++j, start, start + s.duration_seconds, body);
    start += s.duration_seconds;
  }
  out += format("竖屏 9:16，共 %d 秒，多镜头切换，不要字幕和水印。", total);
  return clip(out, 3500);
}

// Greedy grouping in shot order: a run grows until the next shot would pass SegmentMaxSeconds. If
// that limit were 15, shots of 6, 5, 7 and 4 seconds would give 6+5 and 7+4, because 11+7 is 18.
std::vector<HotDramaSegment> GroupShots(const std::vector<HotDramaShot>& shots, const NewID& newID) {
  std::vector<HotDramaSegment> out;
  std::size_t i = 0;
  while (i < shots.size()) {
    // The first shot is taken without a length check, so a shot above the limit forms its own
    // segment and the loop still advances.
    std::vector<HotDramaShot> run{shots[i]};
    int sum = shots[i].duration_seconds;
    ++i;
    while (i < shots.size() && sum + shots[i].duration_seconds <= SegmentMaxSeconds) {
      sum += shots[i].duration_seconds;
      run.push_back(shots[i]);
      ++i;
    }
    std::string prompt = JoinPrompt(run);
    out.push_back(segmentOf(run, std::move(prompt), newID));
  }
  return out;
}

std::vector<HotDramaSegment> buildSegments(const std::vector<RawSegment>& raw, const std::vector<HotDramaShot>& shots,
                                           const NewID& newID) {
  // The numbers of all segments read in sequence must be 1, 2, 3 and so on. For three shots,
  // [1,2],[3] passes, while [1,3],[2] fails at 3, where 2 was due; gaps and repeats fail likewise.
  int expect = 1;
  bool acceptable = true;
  for (const auto& seg : raw) {
    if (seg.shots.empty()) acceptable = false;
    for (int n : seg.shots) {
      if (n != expect) acceptable = false;
      ++expect;
    }
  }
  // Catches shots left out at the end, and an empty answer, where expect is still 1.
  if (static_cast<std::size_t>(expect - 1) != shots.size()) acceptable = false;
  if (!acceptable) return GroupShots(shots, newID);

  std::vector<HotDramaSegment> out;
  std::size_t next = 0;
  for (const auto& seg : raw) {
    // The range stays inside shots because the check above proved that the segment sizes add up to
    // shots.size().
    std::vector<HotDramaShot> run(shots.begin() + next, shots.begin() + next + seg.shots.size());
    next += seg.shots.size();
    std::string prompt = clip(seg.prompt, 3500);
    // A missing prompt or an overlong run is regrouped, which may yield several segments and
    // replaces the model's text. A single overlong shot with a prompt is kept, since regrouping
    // cannot shorten it.
    if (prompt.empty() || (shotSeconds(run) > SegmentMaxSeconds && run.size() > 1)) {
      for (auto& g : GroupShots(run, newID)) out.push_back(std::move(g));
    } else {
      out.push_back(segmentOf(run, std::move(prompt), newID));
    }
  }
  return out;
}

// Walks all shot ids as one sequence against the shots, so a removed, added or reordered shot
// gives false. An empty segment list never matches, even when there are no shots.
bool SegmentsMatch(const std::vector<HotDramaSegment>& segments, const std::vector<HotDramaShot>& shots) {
  if (segments.empty()) return false;
  std::size_t k = 0;
  for (const auto& seg : segments) {
    if (seg.shot_ids.empty()) return false;
    for (const auto& id : seg.shot_ids) {
      if (k >= shots.size() || shots[k].id != id) return false;
      ++k;
    }
  }
  return k == shots.size();
}

std::string MergePrompt(const HotDramaSeries& series, const HotDramaEpisode& episode) {
  std::string out = "你是竖屏 AI 漫剧的分镜师。下面这一集已经拆好了镜头，现在要交给豆包生成视频。\n\n";
  out += bible(series);
  out += format("\n第 %d 集《%s》的镜头：\n", episode.number, episode.title);
  // Numbering from 1 is what buildSegments expects back in the answer.
  int i = 0;
  for (const auto& s : episode.shots) {
    out += format("镜头 %d（%d 秒）：%s", ++i, s.duration_seconds, s.scene);
    if (std::string_view line = utf8::trimSpace(s.line); !line.empty()) out += format("；台词：%s", line);
    out += "\n" + format("提示词：%s", ShotPrompt(s)) + "\n";
  }
  out += "\n要求：" + segmentRequirement() + "\n不要改镜头的顺序和内容，只合并。\n\n只返回 JSON 对象：";
  // The sample object uses the same "segments", "shots" and "prompt" keys that decodeRawSegments
  // reads.
  out += json::encode(Json{{"segments", Json::array({{{"shots", Json::array({1, 2, 3})}, {"prompt", ""}}})}});
  return out;
}

// Malformed JSON or wrongly typed fields give one retry message. A null answer or null segment
// list is no error: raw stays empty and buildSegments groups the shots itself.
Result<std::vector<HotDramaSegment>> ParseMerge(std::string_view answer, const std::vector<HotDramaShot>& shots,
                                                const NewID& newID) {
  constexpr std::string_view unreadable = "模型返回的片段无法识别，请重试";
  std::vector<RawSegment> raw;
  auto j = json::parse(answer);
  if (!j) return fail(std::string(unreadable));
  auto f = text::objectFields(*j);
  if (!f) return fail(std::string(unreadable));
  if (*f && !text::decodeRawSegments((*f)->find("segments"), raw)) return fail(std::string(unreadable));
  return buildSegments(raw, shots, newID);
}

}  // namespace tavio::hotdramaai
