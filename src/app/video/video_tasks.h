// The cloud video tasks of image-to-video and replacement projects and of
// video-clone shots: the bodies the task handler runs for "image_to_video",
// "clone_shot_video" and "video_replacement", and the operations they share.
//
// Both bodies are re-entrant: the first call uploads and submits, every later
// call (the task then carries the remote number) polls, until the service
// reports an end state and the result is installed. Errors wrap
// scheduler::ErrTaskWaiting (no session) or scheduler::ErrTaskIncomplete
// (permanent); everything else is retried by the engine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aiclient/generator.h"
#include "cloudvideo/video_payloads.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "scheduler/scheduler.h"
#include "store/task_repo.h"

namespace tavio::app {

class App;

// ---- image to video ----

// The body of "image_to_video" and "clone_shot_video" (Run and Poll).
Result<scheduler::Result> runImageVideoTask(App& app, const Context& ctx, const store::Task& task);

// The profile id to send ("" for none), or "所选视频模型或接入点尚未配置，请重新选择".
Result<std::string> chooseImageVideoProfile(const std::vector<aiclient::VideoModelProfile>& offered,
                                            std::string_view wanted);
// The absolute path of the project's PNG or JPEG "reference-image" asset.
Result<std::filesystem::path> imageVideoReference(App& app, std::string_view projectID, std::string_view assetID);
// Makes sure a playable MP4 lies at the storage-relative path, downloading
// it from url when it does not.
Status materializeGeneratedVideo(App& app, const Context& ctx, std::string_view url, std::string_view relativePath);

// ---- replacement ----

// "char-replace" or "prod-replace".
bool replacementCategory(std::string_view category);
// The body of "video_replacement" (Run and Poll); transport null: the platform's.
Result<scheduler::Result> runReplacementTask(App& app, const Context& ctx, const store::Task& task,
                                             std::shared_ptr<http::Transport> transport = nullptr);
// The absolute path of the asset's file, which must lie inside the project's folder.
Result<std::filesystem::path> replacementAssetPath(App& app, std::string_view projectID, std::string_view assetID);

// ---- video clone ----

// The body of "clone_compose" (Run).
Result<scheduler::Result> runCloneComposeTask(App& app, const Context& ctx, const store::Task& task);

// "%w：镜头已修改，请重新生成" (ErrTaskIncomplete) unless the shot still matches.
Status validateCloneShotSnapshot(App& app, std::string_view projectID, const cloudvideo::imageVideoRequest& payload);
// The shot's first frame as a JPEG data URL on the payload's canvas.
Result<std::string> cloneGenerationFrame(App& app, const Context& ctx, std::string_view projectID,
                                         const cloudvideo::imageVideoRequest& payload);
// Downloads the clip to projects/<p>/segments/<task>.mp4 and attaches it to the shot.
Result<std::string> installCloneShotVideo(App& app, const Context& ctx, const store::Task& task, std::string_view url,
                                          const cloudvideo::imageVideoRequest& payload);

}  // namespace tavio::app
