// Creation images: a confirmed prompt with its purpose, reference roles and
// reference images goes to the cloud image generator; the cloud task number
// goes back to the page, which polls the task. A finished image is never kept
// by the client: each time it is shown or saved it is downloaded again,
// checked against the task's size, digest and dimensions, and handed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aiclient/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "creation/prompt.h"

namespace tavio::apiclient { class Cloud; }

namespace tavio::creation {

inline constexpr std::size_t kMaxImageRequestBytes = 20000;

// What the page sends to generate an image.
struct CreationImageInput : Settings {
  std::string prompt;
  std::string purpose;
  std::vector<std::string> references;       // role ids, in order
  std::vector<std::string> image_data_urls;  // one per reference, same order
};

// Exactly one of the two is set.
struct CreationImageSubmission {
  std::string task_no;
  std::string rejection;
};

struct CreationImageTask {
  std::string task_no;
  std::string status;  // the cloud's word as sent
  std::int64_t progress = 0;
  std::string error;  // for a failed task
  std::int64_t width = 0, height = 0;
  std::string preview_url;  // "/creation-image/<no>" for a succeeded task
};

// "AIT-" followed by 32 upper-case hexadecimal digits.
bool validImageTaskNo(std::string_view taskNo);

// The generation request body, or the reason the input is refused.
Result<Json> creationImageRequest(const CreationImageInput& in);

// The AI task client and the session token of this moment.
struct ImageClient {
  aiclient::Client client;
  std::string token;
};
Result<ImageClient> creationImageClient(const apiclient::Cloud& cloud);

// The task's state for the page and, for a succeeded task, its one PNG asset.
Result<std::pair<CreationImageTask, aiclient::RemoteAsset>> creationImageStatus(const Context& ctx,
                                                                               const aiclient::Client& client,
                                                                               std::string_view token,
                                                                               std::string_view taskNo);

// Sends the request under the key; input faults, 4xx answers and simulated
// answers are rejections, anything else that goes wrong is an error.
Result<CreationImageSubmission> StartCreationImage(const apiclient::Cloud& cloud, const CreationImageInput& in,
                                                   std::string_view key);
Result<CreationImageTask> GetCreationImageTask(const apiclient::Cloud& cloud, std::string_view taskNo);

// The verified PNG of a succeeded task, handed out only when the session did
// not change during the download.
Result<std::string> readCreationImage(const Context& ctx, const apiclient::Cloud& cloud, std::string_view taskNo);

// Writes the bytes through a ".tavio-image-*.partial" file in the target's
// folder, flushed, then renamed over the target.
Status saveCreationPNG(const std::filesystem::path& path, std::string_view bytes);

// The pixel size of a PNG or JPEG held in bytes.
struct ImageHeader {
  std::string format;  // "png" or "jpeg"
  std::int64_t width = 0, height = 0;
};
Result<ImageHeader> readImageHeader(std::string_view bytes);

Status fromJson(const Json& j, CreationImageInput& out);
Json toJson(const CreationImageSubmission& s);
Json toJson(const CreationImageTask& t);

}  // namespace tavio::creation
