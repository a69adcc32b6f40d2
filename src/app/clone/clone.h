// The video clone over the application object: reaching a clone project
// (its workspace and settings, with nothing running beside an active task),
// its source video, its document and its shot list. Every clone feature goes
// through these.
//
//   TRY(auto cw, app::cloneWorkspace(app, projectID));           // refusals in the user's words
//   TRY(auto src, app::cloneSource(app, projectID, cw.settings.source_asset_id));
//   TRY(auto doc, app::saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
//     d.FramesRevision = cw.work.CloneCutRevision;               // an error here saves nothing
//     return {};
//   }));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloneai/timeline.h"
#include "core/error.h"
#include "store/clone_repo.h"
#include "store/clone_timeline.h"
#include "workspace/service.h"
#include "workspace/settings.h"

namespace tavio::aiclient {
class LocalSpeechRecognizer;
}

namespace tavio::app {

class App;

inline constexpr std::string_view MsgCloneToolsNotReady = "本地视频工具未就绪";
inline constexpr std::string_view MsgCloneProjectMissing = "视频复刻项目不存在";
inline constexpr std::string_view MsgCloneTaskActive = "请等待当前项目任务完成";
inline constexpr std::string_view MsgCloneTimelineStale = "原片或时间轴已更新，请刷新后重试";

struct CloneWorkspace {
  workspace::ProjectWorkspace work;       // CloneRevision and CloneCutRevision filled
  workspace::VideoCloneSettings settings;  // published rules applied, validated
};
// The project's workspace (recorded as just opened) and its settings; refuses
// without tools, for another category, and while a task of the project is
// pending, running or waiting for a retry.
Result<CloneWorkspace> cloneWorkspace(App& app, std::string_view projectID);

struct CloneSourceMedia {
  store::Asset asset;
  std::filesystem::path path;  // absolute, inside the project's folder
  std::int64_t lengthMs = 0;   // stored duration, else probed
};
// The project's source video of that id.
Result<CloneSourceMedia> cloneSource(App& app, std::string_view projectID, std::string_view assetID);

// "数据库未就绪" while the database or the workspace service is not open.
Result<std::unique_ptr<store::CloneRepo>> cloneRepo(App& app);
Result<std::unique_ptr<store::CloneTimelineRepo>> cloneTimeline(App& app);

// Loads the document, applies change, saves it, all under App::cloneMu. An
// error of change saves nothing. Must not be called with cloneMu held.
using CloneDocChange = std::function<Status(store::CloneDocument&)>;
Result<store::CloneDocument> saveCloneDoc(App& app, std::string_view projectID, const CloneDocChange& change);

// The locked timeline save: revision, source and (when above 0) threshold
// must still be the project's; then the edits are checked and stored.
Status saveCloneTimeline(App& app, std::string_view projectID, std::string_view revision,
                         std::string_view sourceAssetID, double threshold,
                         const std::vector<cloneai::CloneShotEdit>& edits);

// The clone's local and model steps (cut, keyframes, transcription,
// analysis, rewrite) that run now on a project, marked for the length of
// the step: the detail the pages poll reads them (cloneSteps), so every tab
// sees a step whichever tab started it. Names: "detect", "frames",
// "transcribe", "analyze", "rewrite".
class CloneStepMark {
 public:
  CloneStepMark(App& app, std::string projectID, std::string step);
  ~CloneStepMark();
  CloneStepMark(const CloneStepMark&) = delete;
  CloneStepMark& operator=(const CloneStepMark&) = delete;

 private:
  App& app_;
  std::string project_;
  std::string step_;
};
// The steps that run on the project now, each once, in the order they started.
std::vector<std::string> cloneSteps(App& app, std::string_view projectID);

// The recogniser of the source transcription: the local sherpa-onnx
// recogniser unless another was set (tests set one over a stand-in program).
using CloneRecognizerSource = std::function<std::shared_ptr<aiclient::LocalSpeechRecognizer>(App&)>;
void setCloneRecognizer(App& app, CloneRecognizerSource source);

// Time limits of the clone's local steps.
inline constexpr std::int64_t kCloneDetectLimitMs = 10 * 60 * 1000;
inline constexpr std::int64_t kCloneFramesLimitMs = 10 * 60 * 1000;
inline constexpr std::int64_t kCloneTranscribeLimitMs = 30 * 60 * 1000;

}  // namespace tavio::app
