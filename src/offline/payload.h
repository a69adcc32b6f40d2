// Payloads of local media tasks: the input document of each local task kind,
// read back strictly from the task's stored JSON text and checked against the
// kind's rules before any media work starts.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::offline {

// The local task kinds.
inline constexpr std::string_view KindMediaProbe = "media_probe";
inline constexpr std::string_view KindExtractAudio = "extract_audio";
inline constexpr std::string_view KindExtractLastFrame = "extract_last_frame";
inline constexpr std::string_view KindSceneFrames = "scene_frames";
inline constexpr std::string_view KindCutSegment = "cut_segment";
inline constexpr std::string_view KindNormalizeSegment = "normalize_segment";
inline constexpr std::string_view KindComposeNormalized = "compose_normalized";

struct ProbePayload {
  std::string project_id;
  std::string input_path;
};

struct ExtractAudioPayload {
  std::string project_id;
  std::string input_path;
  std::string output_path;
};

struct FramePayload {
  std::string project_id;
  std::string storyboard_id;
  std::string input_path;
  std::string output_path;
};

struct SceneFramesPayload {
  std::string project_id;
  std::string input_path;
  std::string output_dir;
  double threshold = 0;
};

struct CutSegmentPayload {
  std::string project_id;
  std::string storyboard_id;
  std::string input_path;
  std::string output_path;
  double start_seconds = 0;
  double duration_seconds = 0;
};

struct NormalizeSegmentPayload {
  std::string project_id;
  std::string storyboard_id;
  std::string input_path;
  std::string output_path;
  int width = 0;
  int height = 0;
};

struct ComposeNormalizedPayload {
  std::string project_id;
  std::vector<std::string> input_paths;
  std::string output_path;
  std::string title;
  bool subtitles_enabled = false;
  int width = 0;
  int height = 0;
};

// One decoded payload; std::monostate stands for "no payload of a local kind".
using Payload = std::variant<std::monostate, ProbePayload, ExtractAudioPayload, FramePayload,
                             SceneFramesPayload, CutSegmentPayload, NormalizeSegmentPayload,
                             ComposeNormalizedPayload>;

// Reads the stored payload text of a task of `kind` (compared exactly):
// strictly (unknown keys refused, keys matched without regard to ASCII case,
// a repeated key taking its last value, whole numbers without a fraction),
// refusing trailing data, then checks the kind's rules.
Result<Payload> Decode(std::string_view kind, std::string_view payload);

// The project of any local payload; empty for std::monostate.
std::string ProjectID(const Payload& p);

// The kind that a payload record belongs to; empty for std::monostate.
std::string_view KindOf(const Payload& p);

// The payload as a JSON object with every key, in the record's order
// (null for std::monostate). Encode gives its one canonical text.
Json ToJson(const Payload& p);
std::string Encode(const Payload& p);

}  // namespace tavio::offline
