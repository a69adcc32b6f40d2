// The account's AI capabilities and the shared AI generator: one function
// through which all text and vision model work of every feature runs.
//
//   auto& cloud = app.state<tavio::apiclient::Cloud>();
//   TRY(auto generate, tavio::aiclient::aiGenerator(cloud, /*vision=*/false, "HOT_DRAMA"));
//   TRY(Json result, generate(ctx, "storyboard", prompt, std::nullopt));
//
// One call is one POST with a fresh idempotency key and no polling; the
// server answers with the finished task. A generator keeps the token of the
// moment it was made: make one per operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aiclient/client.h"
#include "apiclient/cloud.h"

namespace tavio::aiclient {

inline constexpr milliseconds kCapabilityTimeout{5'000};
inline constexpr milliseconds kGeneratorTimeout{125'000};

struct DramaCapability {
  std::string id, label, state, message;
};

struct VideoModelProfile {
  std::string id, label;
  bool available = false;
};

struct DramaModelStatus {
  bool text = false, vision = false, video = false, video_edit = false, signed_in = false;
  bool check_failed = false;  // omitted when false
  std::vector<DramaCapability> capabilities;
  std::string notice;
  std::vector<VideoModelProfile> video_profiles;

  // The first non-empty message of that capability, else the notice, else "服务端尚未开放此功能".
  std::string capabilityMessage(std::string_view id) const;
};

Status decode(const Json& j, DramaCapability& out);
Status decode(const Json& j, VideoModelProfile& out);
Status decode(const Json& j, DramaModelStatus& out);
Json toJson(const DramaModelStatus& s);

// Reads the capabilities with a 5 s limit; never fails (the failure is in the record).
DramaModelStatus GetDramaModelStatus(const apiclient::Cloud& cloud);

// (context, task name, prompt, images or nullopt) -> the raw result document.
using Generate = std::function<Result<Json>(const Context& ctx, const std::string& task, const std::string& prompt,
                                            const std::optional<std::vector<std::string>>& images)>;

// A generator for the project type, gated on the vision or the text capability.
Result<Generate> aiGenerator(const apiclient::Cloud& cloud, bool vision, std::string projectType);

// The generator over a given AI client and token (no capability check).
Generate makeGenerator(Client client, std::string token, std::string projectType);

}  // namespace tavio::aiclient
