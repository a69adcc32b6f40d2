// The scheduler's task handler and the helpers it shares with the immediate
// project compose: one claimed task is dispatched by its kind to the cloud
// runners (app/project/cloud_runners.h), to the project compose, or to one of the
// local media branches, which do their work through the media manager and
// record their effects on storyboards, assets and the project (a storyboard's
// clip and the finished project in the transaction of the task's success).
//
// Every path of a local payload is relative to the storage root and must lie
// inside the task's own project folder ("projects/<task project>/").
//
// The App gets its scheduler from the start-up stage "Scheduler" registered
// in task_handler.cpp: built over the workspace service's task repository with
// an aiTaskHandler bound to the App, started unless the edition has a built-in
// cloud server; the shutdown stage "StopScheduler" stops it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "scheduler/scheduler.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"

namespace tavio::app {

class App;

// A decoded local payload of a kind that has no branch.
inline const ErrorId ErrTaskUnsupported{"任务类型尚未接入执行器"};

class aiTaskHandler final : public scheduler::Handler {
 public:
  explicit aiTaskHandler(App* a) : app(a) {}
  ::tavio::Result<scheduler::Result> Run(const Context& ctx, const store::Task& task) override;
  ::tavio::Result<scheduler::Result> Poll(const Context& ctx, const store::Task& task) override;

  App* app;
};

// Remote kinds that local mode does not run ("asr", "tts", "risk", "image",
// "video", "script"; trimmed, any letter case).
bool isRemoteKind(std::string_view kind);

// Reads exactly one JSON value: `read` gets the object's fields (strict:
// unknown keys refused; keys matched without regard to ASCII case; null leaves
// a field as it is). Anything but white space after the value: "包含尾随 JSON".
using FieldReader = std::function<Status(json::Fields&)>;
Status decodeStrict(std::string_view text, const FieldReader& read);

// Writes projects/<p>/subtitles/project.srt from the storyboards' subtitles
// (timed by the storyboards, or by the probed inputs for long-video) and
// returns its absolute path.
Result<std::string> generateProjectSRT(App& app, const Context& ctx, std::string_view projectID,
                                       const std::vector<std::string>& inputs);
// The storyboard's end frame and the next storyboard's first frame.
Status bindTailFrame(App& app, std::string_view projectID, std::string_view storyboardID, std::string_view imagePath);

// A stored media path resolved inside the configured storage root
// ("./user_data" while none is configured), and back.
Result<std::filesystem::path> resolveInStorage(App& app, std::string_view stored);
Result<std::string> relativeToStorage(App& app, const std::filesystem::path& path);

// A file that local media work wrote under the storage root becomes an asset
// (hashed; MIME image/jpeg). A tail frame ("storyboard-first-frame" with a
// storyboard) reuses the asset already recorded for the same path.
Result<store::Asset> registerGeneratedAsset(App& app, std::string_view projectID, std::string_view kind,
                                            std::string_view relativePath, std::string_view storyboardID);

// What the start-up stage "Scheduler" does: removes what media work
// interrupted by an earlier end of the program left in the project folders,
// builds app.scheduler when it is missing, and starts it unless the edition
// has a built-in cloud server. Nothing without a workspace service. Called
// once, at start-up, before this run does any media work of its own.
Status startScheduler(App& app);
// The clean-up step alone: temporary files and work folders of the media
// tools in every project's assets, temp, segments, subtitles and exports
// folder that were last written before this call.
void removeInterruptedMediaTemporaries(App& app);

// --- immediate project compose (app/project/compose_methods.cpp) ----------------

// The argument of ComposeProject.
struct ComposeRequest {
  std::string project_id;
  std::vector<std::string> storyboard_ids;
  std::string subtitle_path;
  std::string output_name;
  bool watermark = false;
};
Status fromJson(const Json& v, ComposeRequest& out);

// The payload of a "compose" task.
struct composeTaskPayload {
  std::string project_id;
  std::vector<std::string> storyboard_ids;  // omitted when empty
  std::string subtitle_path;                // omitted when empty
  std::string output_name;                  // omitted when empty
  bool watermark = false;                   // always written
};
std::string encodeComposePayload(const composeTaskPayload& p);
Result<composeTaskPayload> decodeComposePayload(std::string_view text);

// Joins the project's storyboard videos (all, or the selected ones, in
// sequence order) into exports/<name>.mp4 and marks the project finished.
// Returns the output path relative to the storage root. `progress`, when
// given, is told how far the join has come (0 to 1).
Result<std::string> performCompose(App& app, const Context& ctx, std::string_view projectID,
                                   const std::vector<std::string>& storyboardIDs, std::string_view subtitlePath,
                                   std::string_view outputName, bool watermark,
                                   const std::function<void(double)>& progress = {});
// A report of how far a task's work has come (0 to 1) that stores the task's
// progress from `from` to below `to`, at most once for each whole percent gained.
std::function<void(double)> storedProgress(std::shared_ptr<store::TaskRepo> tasks, std::string taskID, int from, int to);
// Inserts a running "compose" task, runs it on this thread and returns the output path.
Result<std::string> ComposeProject(App& app, const ComposeRequest& request);
// Runs one task on the caller's thread and records its outcome.
::tavio::Result<scheduler::Result> executeTaskNow(App& app, store::Task task);

}  // namespace tavio::app
