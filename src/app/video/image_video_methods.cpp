// Image-to-video projects: StartImageVideo queues one "image_to_video" task;
// its body submits the fitted reference picture to the video service, polls
// the job and installs the generated MP4 as the project's output. The same
// body runs the video-clone shots ("clone_shot_video"), whose picture is a
// frame of the source and whose clip goes to the shot instead.
#include <algorithm>
#include <mutex>

#include "aiclient/client.h"
#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/project/task_handler.h"
#include "app/video/video_tasks.h"
#include "cloudvideo/image_video_download.h"
#include "cloudvideo/remote_status.h"
#include "cloudvideo/image_video_frame.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/project_repo.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/settings.h"

namespace tavio::app {

namespace fs = std::filesystem;
using scheduler::ErrTaskIncomplete;
using scheduler::ErrTaskWaiting;

namespace {

constexpr std::string_view kToolsNotReady = "本地视频工具未就绪";
constexpr std::chrono::milliseconds kVideoCallTimeout{20'000};
// Counted in bytes, not characters: a common Chinese character takes three bytes in UTF-8, so
// about 2000 of them fit.
constexpr std::size_t kMotionPromptBytes = 6000;


Result<store::Task> startImageVideo(App& app, const std::string& projectID) {
  auto work = app.work();
  if (!work || !app.media) return fail(std::string(kToolsNotReady));
  auto& cloud = app.state<apiclient::Cloud>();
  const aiclient::DramaModelStatus status = aiclient::GetDramaModelStatus(cloud);
  if (!status.video) return fail(status.capabilityMessage("video"));
  // Called only for its error, so a missing token is reported before a task is queued. The token
  // is not kept; runImageVideoTask reads the current one on each run.
  TRY_STATUS(cloud.currentToken());

  // Held until the task is created. Without it two quick calls could both find no active task and
  // queue one each.
  std::lock_guard lock(app.imageVideoMu);
  auto project = work->Projects->GetProject(projectID);
  if (!project || !*project || (*project)->Category != "img-to-video") return fail("图生视频项目不存在");

  TRY(auto tasks, work->Tasks->ListProject(projectID));
  for (const auto& t : tasks) {
    if (!t.active()) continue;
    // A repeated start returns the active task instead of failing, while an active task of another
    // kind blocks the project.
    if (t.Kind == "image_to_video") return t;
    return fail("请等待当前项目任务完成");
  }

  TRY(std::string ruled, existingCloudSettings(app, (*project)->Category, (*project)->SettingsJSON));
  TRY(auto decoded, workspace::DecodeProjectSettings((*project)->Category, ruled));
  auto* settings = dynamic_cast<workspace::ImageToVideoSettings*>(decoded.get());
  if (!settings) return fail("图生视频项目不存在");
  TRY_STATUS(settings->Validate());

  const std::string prompt(utf8::trimSpace(settings->motion_prompt));
  if (prompt.empty() || prompt.size() > kMotionPromptBytes) return fail("请填写动作提示词，最多 6000 字节");
  if (settings->generation_duration_seconds < 4 || settings->generation_duration_seconds > 12)
    return fail("生成时长应为 4 到 12 秒的整数");
  TRY(std::string profile, chooseImageVideoProfile(status.video_profiles, settings->video_profile));
  // Checks the picture and drops the path. The payload keeps only the asset ID, and the task body
  // resolves it again when it submits.
  TRY_STATUS(imageVideoReference(app, projectID, settings->image_asset_id));

  cloudvideo::imageVideoRequest payload;
  payload.ImageID = settings->image_asset_id;
  payload.Prompt = prompt;
  payload.Ratio = settings->aspect_ratio;
  payload.Duration = settings->generation_duration_seconds;
  payload.Demo = false;
  payload.Profile = profile;

  store::Task t;
  t.ID = NewID("imgvideo");
  t.ProjectID = projectID;
  t.Kind = "image_to_video";
  t.Status = std::string(store::TaskPending);
  t.PayloadJSON = cloudvideo::encode(payload);
  // The key stays the same for every run of this task, so a submission repeated after a lost reply
  // can be recognised as the same request.
  t.IdempotencyKey = t.ID;
  t.MaxAttempts = 4;
  t.Provider = "video-service";
  return work->Tasks->Create(std::move(t));
}

Result<Json> StartImageVideo(App& app, std::string projectID) {
  TRY(store::Task t, startImageVideo(app, projectID));
  return store::ToJson(t);
}

Result<std::string> installImageVideo(App& app, const Context& ctx, const store::Task& task, std::string_view url) {
  const std::string rel = "projects/" + task.ProjectID + "/exports/" + task.ID + ".mp4";
  // The file comes first, so the project is not pointed at a clip that failed to download. The
  // name depends only on the project and task IDs, so if recording fails, a rerun finds the same
  // file and skips the download.
  TRY_STATUS(materializeGeneratedVideo(app, ctx, url, rel));
  TRY(auto work, requireWork(app));
  TRY_STATUS(work->Projects->SetImageVideoOutput(task.ProjectID, task.ID, rel));
  return rel;
}

}  // namespace

// Picks the first available profile when none is wanted, and otherwise insists on the wanted one
// rather than falling back. With A unavailable and B available, an empty wish gives B and a wish
// for A fails. Nothing offered and nothing wanted gives an empty string, which the task body
// leaves out of the request.
Result<std::string> chooseImageVideoProfile(const std::vector<aiclient::VideoModelProfile>& offered,
                                            std::string_view wanted) {
  if (offered.empty() && wanted.empty()) return std::string();
  for (const auto& p : offered)
    if (p.available && (wanted.empty() || p.id == wanted)) return p.id;
  return fail("所选视频模型或接入点尚未配置，请重新选择");
}

Result<fs::path> imageVideoReference(App& app, std::string_view projectID, std::string_view assetID) {
  auto work = app.work();
  if (!work) return fail("请选择当前项目的参考图片");
  auto found = work->Workspace->GetAsset(projectID, assetID);
  if (!found || !*found || (*found)->Kind != "reference-image") return fail("请选择当前项目的参考图片");
  if ((*found)->MIMEType != "image/png" && (*found)->MIMEType != "image/jpeg")
    return fail("图生视频参考图支持 PNG 和 JPEG");
  return resolveInStorage(app, (*found)->Path);
}

Status materializeGeneratedVideo(App& app, const Context& ctx, std::string_view url, std::string_view relativePath) {
  TRY(fs::path target, resolveInStorage(app, relativePath));
  auto media = app.media;
  if (!media) return fail(std::string(kToolsNotReady));
  auto playable = [&](const fs::path& p) {
    auto probed = media->ProbeSummary(ctx, p.string());
    return probed && probed->HasVideo && probed->DurationSeconds > 0;
  };
  std::error_code ec;
  // An earlier run may have left the finished clip. Probing it avoids a second download, and a
  // file without video or duration is downloaded again.
  if (fs::is_regular_file(target, ec) && playable(target)) return {};
  // The callback probes the temporary file rather than target, and its error stops the caller from
  // recording a clip without a picture or duration.
  TRY_STATUS(cloudvideo::downloadImageVideo(ctx, url, target, [&](const fs::path& temporary) -> Status {
    if (!playable(temporary)) return fail("生成结果没有有效的视频画面或时长");
    return {};
  }));
  // A cancelled run must not go on to record the output, even when the clip is complete.
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

// Does one step per call and does not wait for the job: without a remote number it submits and
// returns Pending, with one it polls once. The number returned by the first step has to come back
// in task.RemoteTaskNo for a later run to poll instead of submitting again.
Result<scheduler::Result> runImageVideoTask(App& app, const Context& ctx, const store::Task& task) {
  TRY(cloudvideo::imageVideoRequest payload, cloudvideo::decodeImageVideoRequest(task.PayloadJSON));
  const bool cloneShot = task.Kind == "clone_shot_video";
  if (cloneShot) TRY_STATUS(validateCloneShotSnapshot(app, task.ProjectID, payload));

  auto& cloud = app.state<apiclient::Cloud>();
  TRY(auto base, cloud.api());
  const std::string token = app.currentTokenText();
  // Marked as waiting rather than incomplete, since the task can go on once the user has signed
  // in.
  if (token.empty()) return fail(errorf("%w：请先登录再恢复视频生成", Error(ErrTaskWaiting)));
  const aiclient::Client client(base->WithTimeout(kVideoCallTimeout));
  TRY(auto work, requireWork(app));

  if (task.RemoteTaskNo.empty()) {
    std::string frame;
    if (cloneShot) {
      TRY(frame, cloneGenerationFrame(app, ctx, task.ProjectID, payload));
    } else {
      TRY(fs::path reference, imageVideoReference(app, task.ProjectID, payload.ImageID));
      TRY(frame, cloudvideo::prepareImageVideoFrame(reference.string(), payload.Ratio));
    }
    Json body = Json::object();
    body["project_type"] = cloneShot ? "VIDEO_CLONE" : "IMAGE_TO_VIDEO";
    body["prompt"] = payload.Prompt;
    body["image_data_url"] = std::move(frame);
    body["duration"] = payload.Duration;
    if (!payload.Profile.empty()) body["video_profile"] = payload.Profile;
    TRY(aiclient::CreateResult created, client.SubmitVideo(ctx, token, task.IdempotencyKey, body));
    // An empty number would leave nothing to poll, and the next run would submit again.
    if (created.info.simulation || created.task_no.empty())
      return fail(errorf("%w：服务未返回真实视频任务", Error(ErrTaskIncomplete)));
    TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.1));
    scheduler::Result r;
    r.RemoteTaskNo = created.task_no;
    r.Provider = created.info.provider;
    r.Pending = true;
    return r;
  }

  TRY(aiclient::TaskStatus status, client.VideoStatus(ctx, token, task.RemoteTaskNo));
  if (status.info.simulation || status.task_no != task.RemoteTaskNo)
    return fail(errorf("%w：返回的视频任务与当前任务不符", Error(ErrTaskIncomplete)));
  scheduler::Result r;
  r.RemoteTaskNo = task.RemoteTaskNo;
  r.Provider = status.info.provider;
  if (cloudvideo::remoteInProgress(status.status)) {
    // Clamping keeps an odd remote figure inside this stage's share, 0.1 to 0.85: a remote 40
    // gives 0.1 + 0.75 * 40 / 100 = 0.4, and success then moves on to 0.9.
    const double p = static_cast<double>(std::clamp<std::int64_t>(status.progress, 0, 100));
    TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.1 + 0.75 * p / 100));
    r.Pending = true;
    return r;
  }
  if (status.status == "succeeded") {
    TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.9));
    const aiclient::RemoteAsset* mp4 = cloudvideo::firstMP4(status);
    if (!mp4) return fail("视频服务未返回可下载的 MP4");
    std::string path;
    if (cloneShot) {
      TRY(path, installCloneShotVideo(app, ctx, task, mp4->url, payload));
    } else {
      TRY(path, installImageVideo(app, ctx, task, mp4->url));
    }
    Json doc = Json::object();
    doc["output_path"] = path;
    r.JSON = json::encode(doc);
    return r;
  }
  // An ended job carries ErrTaskIncomplete, while an unknown status below fails without that mark,
  // so the two can be told apart.
  if (cloudvideo::remoteEnded(status.status)) {
    const std::string why = status.error_message.empty() ? "视频服务已结束该任务，请重新生成" : status.error_message;
    return fail(errorf("%w：%s", Error(ErrTaskIncomplete), why));
  }
  return fail("视频服务返回未知任务状态");
}

TAVIO_BIND(StartImageVideo);

}  // namespace tavio::app
