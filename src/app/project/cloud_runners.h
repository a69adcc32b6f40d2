// The bodies of the cloud task kinds that the task handler hands on:
// "image_to_video" and "clone_shot_video" (runImageVideo), "video_replacement"
// (runReplacement) and "clone_compose" (runCloneCompose). The studio and
// bodies are those of app/video/video_tasks.h; a test may install runners of its
// own with setCloudRunners in their place.
#pragma once

#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "scheduler/scheduler.h"
#include "store/task_repo.h"

namespace tavio::app {

class App;

using TaskRunner = std::function<::tavio::Result<scheduler::Result>(App&, const Context&, const store::Task&)>;

struct CloudRunners {
  TaskRunner imageVideo;    // "image_to_video", "clone_shot_video" (Run and Poll)
  TaskRunner replacement;   // "video_replacement" (Run and Poll), no transport override
  TaskRunner cloneCompose;  // "clone_compose" (Run)
};
// Replaces the installed runners; empty members keep the built-in answers.
void setCloudRunners(App& app, CloudRunners runners);

::tavio::Result<scheduler::Result> runImageVideo(App& app, const Context& ctx, const store::Task& task);
::tavio::Result<scheduler::Result> runReplacement(App& app, const Context& ctx, const store::Task& task);
::tavio::Result<scheduler::Result> runCloneCompose(App& app, const Context& ctx, const store::Task& task);

}  // namespace tavio::app
