// Videos from a brief: the confirmed prompt of the workshop's video mode with
// its purpose, reference images (as data URLs) and settings. The checks and
// the decoding of the images live here; making the project is the
// application's (it needs the workspace and the studio document).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "creation/prompt.h"

namespace tavio::creation {

inline constexpr std::size_t kMaxBriefPayloadChars = 699052;  // base64 of 512 KiB
inline constexpr std::size_t kMaxBriefImageBytes = 524288;
inline constexpr std::size_t kMaxBriefTotalBytes = 675840;
inline constexpr std::int64_t kMaxBriefImageSide = 4096;
inline constexpr std::size_t kBriefTitleChars = 60;

struct CreationVideoBrief : Settings {
  std::string purpose;
  std::string idea;
  std::string prompt;
  std::vector<std::string> references;
  std::vector<std::string> image_data_urls;
};

struct BriefImage {
  std::string bytes;
  std::string ext;  // ".png" or ".jpg"
};

// A brief that passed every check, with its images decoded in order.
struct CheckedBrief {
  const Purpose* purpose = nullptr;
  std::string idea;    // trimmed
  std::string prompt;  // trimmed
  std::string title;   // the project's title
  std::vector<BriefImage> images;
};
Result<CheckedBrief> checkBrief(const CreationVideoBrief& brief);

Status fromJson(const Json& j, CreationVideoBrief& out);

}  // namespace tavio::creation
