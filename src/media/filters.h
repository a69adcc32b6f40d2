// Filter texts and helper files of the composing operations: the escaping of
// paths inside filter graphs, the subtitle and watermark filters, the font
// that renders them, and the list file of the concat demuxer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::media {

// A font file for burned subtitles and the watermark, with its family name.
struct DisclosureFont {
  std::string path;    // empty when none was found
  std::string family;  // the family the subtitle style names
};

// TAVIO_FONT_PATH when it names an existing file; else the first Noto CJK or
// WenQuanYi font of the system fonts folder (fontsRoot, "/usr/share/fonts").
DisclosureFont locateDisclosureFont(const std::string& fontsRoot = "/usr/share/fonts");

// The family name recorded in a TrueType/OpenType file (first face of a
// collection): the typographic family, else the family; empty when unreadable.
std::string fontFamilyName(const std::string& fontPath);

// A path as one value of a filter option inside a filter graph, escaped on
// both levels ffmpeg reads: the option level (\ ' : =), then the graph level
// (\ ' [ ] , ;). No surrounding quotes, so any path stays one value.
std::string escapeFilterPath(std::string_view path);

std::string subtitleFilter(const std::string& subtitlePath, const DisclosureFont& font);
std::string watermarkFilter(const DisclosureFont& font);
// The subtitle filter (when a path is given) then the watermark filter (when
// wanted), joined by ","; empty when neither is wanted.
std::string filterChain(const std::string& subtitlePath, bool watermark);

// The title text: trimmed, or "AI生成视频" when blank.
std::string titleText(const std::string& title);

// Writes a concat list ("tavio-concat-*.txt") into folder: one line
// "file '<absolute path>'" per input, quotes written as '\''. Closed but not
// synced to the disk: it lives only for the run that reads it, and a sync
// would only slow every join. On failure nothing is left. The caller deletes
// it after its run.
Result<std::string> writeConcatList(const std::string& folder, const std::vector<std::string>& paths);

// The filter graph of a replacement splice on a W x H frame at fps: the head
// [0, start) when start > 0, the clip (last frame held 0.5 s, cut to the range
// length), the tail [end, duration) when end < duration, then their join into [outv].
std::string replacementFilterGraph(std::int64_t width, std::int64_t height, double fps, double start, double end,
                                   double duration);

// The cut times in a scene listing: every number after a "pts_time:" that
// begins a word, greater than 0, ascending (equal times kept).
std::vector<double> parseSceneCutTimes(std::string_view listing);

// "%" written as "%%", for the folder part of an image-sequence pattern.
std::string escapePercent(std::string_view path);

}  // namespace tavio::media
