// The payloads of the cloud video tasks as they are stored in a task's
// payload_json (and, for a replacement, the upload checkpoint kept in its
// result_json). Each is written in one fixed key order and read strictly:
// unknown keys and trailing data are refused, keys matched without regard to
// ASCII letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::cloudvideo {

// "image_to_video" and "clone_shot_video".
struct imageVideoRequest {
  std::string ImageID;
  std::string Prompt;
  std::string Ratio;
  std::int64_t Duration = 0;
  bool Demo = false;
  std::string Profile;       // left out when empty
  std::string ShotID;        // left out when empty
  double FrameAt = 0;        // left out when zero
  double ShotDuration = 0;   // left out when zero
};
std::string encode(const imageVideoRequest& r);
Result<imageVideoRequest> decodeImageVideoRequest(std::string_view text);

// "video_replacement".
struct replacementRequest {
  std::string category;
  std::string source_id;
  std::string image_id;
  std::string target;
  double start = 0;
  double end = 0;
};
std::string encode(const replacementRequest& r);
Result<replacementRequest> decodeReplacementRequest(std::string_view text);

// The confirmed uploads of a replacement task ("{}" reads as none yet).
struct replacementUploads {
  std::string video_asset_no;  // left out when empty
  std::string image_asset_no;  // left out when empty
};
std::string encode(const replacementUploads& u);
Result<replacementUploads> decodeReplacementUploads(std::string_view text);

}  // namespace tavio::cloudvideo
