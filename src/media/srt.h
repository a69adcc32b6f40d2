// Subtitle files: SRT text written from timed lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavio::media {

// One subtitle line; valid when 0 <= StartMS < EndMS and the text is not blank.
struct SubtitleCue {
  std::int64_t StartMS = 0;  // "start_ms"
  std::int64_t EndMS = 0;    // "end_ms"
  std::string Text;          // "text"
};

// "HH:MM:SS,mmm" (hours may take more digits); a negative value is written as 0.
std::string srtTime(std::int64_t ms);

// Writes a UTF-8 SRT file (with byte-order mark, LF line ends) atomically:
// on any error an existing file at path is unchanged.
Status GenerateSRT(const std::string& path, const std::vector<SubtitleCue>& cues);

}  // namespace tavio::media
