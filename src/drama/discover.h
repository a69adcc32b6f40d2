// Finding the video files of a drama series' source: one chosen file, or
// every video file in a chosen folder tree, in natural order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::drama {

inline constexpr std::string_view MsgNoSourceChosen = "未选择视频或文件夹";
inline constexpr std::string_view MsgNoVideosFound = "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频";

// The text from the path's last dot to the end, unless a slash or backslash
// follows that dot; empty when there is none.
std::string_view pathExtension(std::string_view path);
// ".mp4", ".mov", ".mkv" or ".webm" in any letter case.
bool isVideoExtension(std::string_view path);

// The video files at the path, naturally ordered by their full paths. A
// folder is walked recursively; symbolic links are neither collected nor
// followed. Errors: "未选择视频或文件夹" for a blank path, the file
// system's error when the path or a folder inside it cannot be read, and
// "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频" when nothing is found.
Result<std::vector<std::string>> DiscoverVideos(std::string_view path);

// Unicode lower case of every code point (invalid bytes kept as they are).
std::string lowerUnicode(std::string_view s);

// The natural order of paths, a strict weak order: the lower-cased texts are
// compared as sequences of tokens, where a run of ASCII digits is one token
// worth its number (a shorter run without leading zeros is the smaller) and
// every other byte is a token of its own; a text whose tokens run out first
// sorts first. Ties go to the shorter lower-cased text, then to the smaller
// lower-cased bytes, then to the smaller original bytes.
// So 第2集 sorts before 第10集, ep7 before ep007, and a before a1.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace tavio::drama
