// Media made at test time with Debian's ffmpeg, and what ffprobe says of a
// produced file (read with the raw tool, not with the code under test).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavio::mediatest {

namespace fs = std::filesystem;

enum class Sound { None, Mono, Stereo, MonoAndStereo };

struct ClipSpec {
  int width = 64;
  int height = 48;
  int fps = 25;
  double seconds = 1;
  Sound sound = Sound::Stereo;
  int sampleRate = 48000;
  std::string video = "testsrc2";  // a lavfi source, or "color=red" and the like
  std::string pixFmt = "yuv420p";
  int rotate = 0;                   // a display rotation tag
};

// Writes the clip (H.264 and AAC in MP4) and fails the test when ffmpeg does.
fs::path makeClip(const fs::path& path, const ClipSpec& clip);
// Solid colour segments joined back to back, for known scene cuts.
fs::path makeColourCuts(const fs::path& path, const std::vector<std::pair<std::string, double>>& segments, int fps);

// ffprobe -show_format -show_streams of a file.
Json probe(const fs::path& path);
std::vector<Json> streamsOf(const Json& probe, const std::string& type);
double durationOf(const Json& probe);
double streamDuration(const Json& stream);
std::string tag(const Json& probe, const std::string& key);  // format tag, "" when absent
double rate(const Json& stream, const char* key = "r_frame_rate");
// Everything ffmpeg complains of while decoding the whole file ("" when clean).
std::string decodeErrors(const fs::path& path);
// One frame at `seconds` as 8-bit grey (or RGB) pixels, rows top to bottom.
std::vector<unsigned char> framePixels(const fs::path& path, double seconds, bool rgb = false);

std::vector<std::string> entries(const fs::path& dir);

}  // namespace tavio::mediatest
