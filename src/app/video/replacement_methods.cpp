// Character and product replacement projects: StartReplacement queues one
// "video_replacement" task; its body cuts the range out of the source,
// uploads the cut and the reference picture through presigned grants,
// submits a video-edit job, polls it, downloads the edited clip and splices
// it back into the whole source. Every finished upload is checkpointed in
// the task's result, and an edited clip already on disk is composed at once,
// so an interrupted task resumes where it stopped.
#include <algorithm>
#include <cerrno>

#include "aiclient/client.h"
#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/studio/studio.h"
#include "app/project/task_handler.h"
#include "app/video/video_tasks.h"
#include "cloudvideo/image_video_download.h"
#include "cloudvideo/remote_status.h"
#include "cloudvideo/replacement_upload.h"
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
using cloudvideo::replacementRequest;
using cloudvideo::replacementUploads;
using scheduler::ErrTaskIncomplete;
using scheduler::ErrTaskWaiting;

namespace {

constexpr std::chrono::milliseconds kReplacementCallTimeout{30'000};

// Failures built here can be recognised by ErrTaskIncomplete; a plain fail carries no such mark.
Error incomplete(std::string_view why) { return errorf("%w：%s", Error(ErrTaskIncomplete), std::string(why)); }


// Built from the IDs alone, so a later run of the same task finds the clip an earlier one left.
std::string workFolder(const store::Task& task) { return "projects/" + task.ProjectID + "/temp/" + task.ID; }

Status makeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(format("mkdir %s: %s", dir.string(), ec.message()));
  return {};
}

Result<store::Task> startReplacement(App& app, const std::string& projectID) {
  auto work = app.work();
  if (!work || !app.media) return fail("本地任务服务未就绪");
  TRY(auto project, work->Projects->GetProject(projectID));
  if (!project || !replacementCategory(project->Category)) return fail("替换项目不存在");
  TRY(std::string ruled, existingCloudSettings(app, project->Category, project->SettingsJSON));
  TRY(auto settings, workspace::DecodeProjectSettings(project->Category, ruled));

  const ReplacementMedia media = replacementMedia(*settings);
  const std::string target(utf8::trimSpace(media.range.target_description));
  // The start and end are optional, and both are dereferenced for the payload below, so a missing
  // one must stop here.
  if (media.sourceAssetID.empty() || media.referenceAssetID.empty() || !media.range.replace_start_seconds ||
      !media.range.replace_end_seconds || target.empty())
    return fail("请先保存原片、参考图、替换区间和目标描述");
  if (!validReplacementInterval(media.range.replace_start_seconds, media.range.replace_end_seconds))
    return fail("Seedance 2.5 替换区间需为 4 到 30 秒");
  TRY_STATUS(validateReplacementAssets(app, projectID, media.sourceAssetID, media.referenceAssetID,
                                       media.referenceKind, media.range));

  auto& cloud = app.state<apiclient::Cloud>();
  const aiclient::DramaModelStatus status = aiclient::GetDramaModelStatus(cloud);
  if (!status.video_edit) return fail(status.capabilityMessage("video_edit"));
  TRY_STATUS(cloud.currentToken());

  // The task works from this copy, so later edits to the project's settings do not change a
  // replacement already queued.
  replacementRequest payload;
  payload.category = project->Category;
  payload.source_id = media.sourceAssetID;
  payload.image_id = media.referenceAssetID;
  payload.target = target;
  payload.start = *media.range.replace_start_seconds;
  payload.end = *media.range.replace_end_seconds;

  store::Task t;
  t.ID = NewID("replace_task");
  t.ProjectID = projectID;
  t.PayloadJSON = cloudvideo::encode(payload);
  t.IdempotencyKey = t.ID;
  t.MaxAttempts = 4;
  t.Provider = "video-service";
  return work->Tasks->CreateReplacement(t);
}

Result<Json> StartReplacement(App& app, std::string projectID) {
  TRY(store::Task t, startReplacement(app, projectID));
  return store::ToJson(t);
}

// Splices the edited clip into the source and records the export as the project's output. Both
// ways to a finished clip end here: one just downloaded and one found on disk by a later run.
Result<scheduler::Result> composeReplacement(App& app, const Context& ctx, const store::Task& task,
                                             const fs::path& source, const fs::path& generated,
                                             const replacementRequest& payload) {
  TRY(auto work, requireWork(app));
  auto media = app.media;
  if (!media) return fail("本地任务服务未就绪");
  TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.85));
  const std::string rel = "projects/" + task.ProjectID + "/exports/" + task.ID + ".mp4";
  TRY(fs::path output, replacementMediaPath(app, task.ProjectID, rel));
  TRY_STATUS(media->ComposeReplacement(ctx, source.string(), generated.string(), output.string(), payload.start,
                                       payload.end));
  // Cancellation is checked again after composing, so a cancelled run records nothing.
  Status recorded = ctx.err() ? Status(fail(*ctx.err()))
                              : work->Projects->SetWorkflowVideoOutput(task.ProjectID, task.ID, payload.category,
                                                                       "video_replacement", rel);
  // An export the project does not point to is removed, and the remove's own error is ignored so
  // that the first one is returned. The edited clip stays in the work folder, so a rerun can
  // compose it without downloading.
  if (!recorded) {
    std::error_code ec;
    fs::remove(output, ec);
    return fail(recorded.error());
  }
  scheduler::Result r;
  Json doc = Json::object();
  doc["output_path"] = rel;
  r.JSON = json::encode(doc);
  r.RemoteTaskNo = task.RemoteTaskNo;
  r.Provider = task.Provider;
  return r;
}

// The markers name the single video and single picture that runReplacementTask puts in the
// request.
std::string editPrompt(std::string_view target) {
  return "将 @video1 中的“" + std::string(target) + "”替换为 @image1 中的主体，保持其他画面、动作和镜头连续。";
}

}  // namespace

bool replacementCategory(std::string_view category) { return category == "char-replace" || category == "prod-replace"; }

Result<fs::path> replacementAssetPath(App& app, std::string_view projectID, std::string_view assetID) {
  TRY(auto work, requireWork(app));
  TRY(auto asset, work->Workspace->GetAsset(projectID, assetID));
  if (!asset) return fail("替换素材已不存在");
  return replacementMediaPath(app, projectID, asset->Path);
}

// Tries the furthest point reached first. A remote number with a valid clip on disk goes straight
// to composing, a remote number alone means polling once, and without a number it uploads what the
// checkpoint lacks and submits. After submitting, or while the job runs, it returns Pending, and a
// later call carries on from the task's stored number.
Result<scheduler::Result> runReplacementTask(App& app, const Context& ctx, const store::Task& task,
                                             std::shared_ptr<http::Transport> transport) {
  // The stored payload is checked again with the same category and interval rules as at the start,
  // so a bad record ends as incomplete before any file or network work.
  auto decoded = cloudvideo::decodeReplacementRequest(task.PayloadJSON);
  if (!decoded || !replacementCategory(decoded->category) || !validReplacementInterval(decoded->start, decoded->end))
    return fail(incomplete("替换任务参数无效"));
  const replacementRequest& payload = *decoded;
  TRY(auto work, requireWork(app));
  auto media = app.media;
  if (!media) return fail("本地任务服务未就绪");
  TRY(auto project, work->Projects->GetProject(task.ProjectID));
  if (!project || project->Category != payload.category) return fail(incomplete("替换项目已不存在"));
  const bool character = payload.category == "char-replace";
  const std::string referenceKind = character ? "character-reference" : "product-reference";
  const std::string projectType = character ? "CHAR_REPLACE" : "PROD_REPLACE";

  workspace::ReplacementRange range;
  range.replace_start_seconds = payload.start;
  range.replace_end_seconds = payload.end;
  // Only the source is checked here. The picture is left to the upload step, so removing it from
  // the project after its upload does not stop the task.
  if (auto st = validateReplacementAssets(app, task.ProjectID, payload.source_id, "", "", range); !st)
    return fail(errorf("%w：%v", Error(ErrTaskIncomplete), st.error()));

  TRY(fs::path source, replacementAssetPath(app, task.ProjectID, payload.source_id));
  TRY(fs::path generated, replacementMediaPath(app, task.ProjectID, workFolder(task) + "/generated.mp4"));
  const double length = payload.end - payload.start;

  std::error_code ec;
  // This comes before the token check, so a clip already downloaded can be composed without
  // signing in. A clip that fails validation is deleted, and the job is polled again to fetch it.
  if (!task.RemoteTaskNo.empty() && fs::exists(generated, ec)) {
    if (media->ValidateReplacementClip(ctx, generated.string(), length))
      return composeReplacement(app, ctx, task, source, generated, payload);
    // remove also returns false when the file is already gone; only a set ec is a failure.
    if (!fs::remove(generated, ec) && ec) return fail(format("remove %s: %s", generated.string(), ec.message()));
  }

  auto& cloud = app.state<apiclient::Cloud>();
  TRY(auto base, cloud.api());
  const std::string token = app.currentTokenText();
  if (token.empty()) return fail(errorf("%w：请先登录再恢复替换", Error(ErrTaskWaiting)));
  const aiclient::Client client(base->WithTimeout(kReplacementCallTimeout));

  if (!task.RemoteTaskNo.empty()) {
    TRY(aiclient::TaskStatus status, client.VideoStatus(ctx, token, task.RemoteTaskNo));
    if (status.info.simulation || status.task_no != task.RemoteTaskNo) return fail(incomplete("返回结果与替换任务不符"));
    if (cloudvideo::remoteInProgress(status.status)) {
      // Polling fills 0.2 to 0.75: a remote 60 gives 0.2 + 0.55 * 60 / 100 = 0.53. The fixed steps
      // after it, 0.79 and 0.85, lie above that range, so finishing does not move the progress
      // back.
      const double p = static_cast<double>(std::clamp<std::int64_t>(status.progress, 0, 100));
      TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.2 + 0.55 * p / 100));
      scheduler::Result r;
      r.RemoteTaskNo = task.RemoteTaskNo;
      r.Provider = status.info.provider;
      r.Pending = true;
      return r;
    }
    if (status.status == "succeeded") {
      const aiclient::RemoteAsset* mp4 = cloudvideo::firstMP4(status);
      if (!mp4) return fail("替换任务未返回可下载的 MP4");
      TRY_STATUS(makeFolder(generated.parent_path()));
      TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.79));
      // The clip is validated against the interval's length while still temporary, the same test
      // that a clip found on disk gets above.
      TRY_STATUS(cloudvideo::downloadImageVideo(
          ctx, mp4->url, generated,
          [&](const fs::path& temporary) { return media->ValidateReplacementClip(ctx, temporary.string(), length); },
          transport));
      return composeReplacement(app, ctx, task, source, generated, payload);
    }
    if (cloudvideo::remoteEnded(status.status)) {
      // A content rejection gets its own advice even when the service sent a message; otherwise
      // the service's text is used, and the general text only when that is empty.
      std::string why = status.error_code == "CONTENT_REJECTED" ? "方舟拒绝了本次替换素材或描述，请更换后重试"
                        : !status.error_message.empty()         ? status.error_message
                                                                : "视频服务已结束该任务，请重新生成";
      return fail(incomplete(why));
    }
    return fail("视频服务返回未知替换状态");
  }

  auto checkpoint = cloudvideo::decodeReplacementUploads(task.ResultJSON);
  if (!checkpoint) return fail(incomplete("无法读取替换任务的素材记录"));
  replacementUploads uploads = *checkpoint;
  // An empty number means this upload was not recorded yet, so a resumed task skips whichever
  // inputs already have one.
  if (uploads.video_asset_no.empty()) {
    TRY(fs::path input, replacementMediaPath(app, task.ProjectID, workFolder(task) + "/input.mp4"));
    TRY_STATUS(makeFolder(input.parent_path()));
    // Takes a start and a length, while ComposeReplacement takes a start and an end: for 12 to 20
    // seconds this call gets 12 and 8, the other 12 and 20.
    TRY_STATUS(media->PrepareReplacementInput(ctx, source.string(), input.string(), payload.start, length));
    TRY(uploads.video_asset_no, cloudvideo::uploadReplacementInput(ctx, client, token, task.ID, input,
                                                                   cloudvideo::kPurposeVideo));
    // Saved at once, before the picture is touched, so a failure there does not cost a second
    // video upload.
    TRY_STATUS(work->Tasks->CheckpointReplacement(task.ID, cloudvideo::encode(uploads)));
    // Once the number is recorded no run needs the cut again, so a failed delete is ignored.
    fs::remove(input, ec);
  }
  if (uploads.image_asset_no.empty()) {
    // The picture is checked only when it still has to be sent; the source and range were already
    // checked above and are left empty.
    if (auto st = validateReplacementAssets(app, task.ProjectID, "", payload.image_id, referenceKind, {}); !st)
      return fail(errorf("%w：%v", Error(ErrTaskIncomplete), st.error()));
    TRY(fs::path picture, replacementAssetPath(app, task.ProjectID, payload.image_id));
    TRY(uploads.image_asset_no, cloudvideo::uploadReplacementInput(ctx, client, token, task.ID, picture,
                                                                   cloudvideo::kPurposeImage));
    TRY_STATUS(work->Tasks->CheckpointReplacement(task.ID, cloudvideo::encode(uploads)));
  }

  Json body = Json::object();
  body["project_type"] = projectType;
  body["video_mode"] = "edit";
  body["video_asset_no"] = uploads.video_asset_no;
  body["image_asset_no"] = uploads.image_asset_no;
  body["prompt"] = editPrompt(payload.target);
  // Both asset numbers are filled by now. If this call fails, the next run reuses them from the
  // checkpoint and submits with the same key.
  TRY(aiclient::CreateResult created, client.SubmitVideo(ctx, token, task.IdempotencyKey, body));
  if (created.info.simulation || created.task_no.empty()) return fail(incomplete("服务未返回真实替换任务"));
  TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.2));
  scheduler::Result r;
  r.RemoteTaskNo = created.task_no;
  r.Provider = created.info.provider;
  r.Pending = true;
  return r;
}

TAVIO_BIND(StartReplacement);

}  // namespace tavio::app
