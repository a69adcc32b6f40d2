// The clone project check, the source lookup, the document and timeline
// repositories, the timeline detection and save, and the two local
// preparation steps (transcription and keyframes).
#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "aiclient/sherpa_transcriber.h"
#include "app/clone/clone.h"
#include "app/media_handler.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/speech/speech_methods.h"
#include "app/studio/studio.h"
#include "media/manager.h"
#include "workspace/clone_revision.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Kept once per App by app.state. An empty source means the sherpa-onnx recogniser.
struct CloneSpeech {
  std::mutex mu;
  CloneRecognizerSource source;
};

// A list and not a set, because the same step may run twice on one project, from two tabs; each
// run has its own entry, and the order is that of starting.
struct CloneStepMarks {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> running;  // project, step
};

bool activeTask(const store::Task& t) {
  return t.Status == "pending" || t.Status == "running" || t.Status == "retry_wait";
}

// Asks the bound method by its name, as a page would. A method that is not registered, an error, a
// result that is no object and an absent flag all count as not configured.
bool speechConfigured(App& app) {
  const MethodFn* get = app.methods().find("GetSpeechSettings");
  if (get == nullptr) return false;
  auto s = (*get)(app, Json::array());
  return s && s->is_object() && s->value("configured", false);
}

// The function is copied under the lock and called after it is released, so a slow source does not
// hold up setCloneRecognizer, and one that calls it does not deadlock.
std::shared_ptr<aiclient::LocalSpeechRecognizer> cloneRecognizer(App& app) {
  auto& speech = app.state<CloneSpeech>();
  CloneRecognizerSource source;
  {
    std::lock_guard lock(speech.mu);
    source = speech.source;
  }
  if (source) return source(app);
  return sherpaRecognizer(app);
}

// Detection may take ten minutes and runs without cloneMu. The revision, source and threshold it
// started from are therefore handed to saveCloneTimeline, which compares them again under the lock
// and refuses cuts that no longer fit the project.
Status DetectCloneTimeline(App& app, std::string projectID, std::string revision) {
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  CloneStepMark mark(app, projectID, "detect");
  // An early refusal that spares a long detection whose result could not be saved.
  if (revision != cw.work.CloneRevision) return fail("时间轴已更新，请刷新后再检测");
  TRY(CloneSourceMedia src, cloneSource(app, projectID, cw.settings.source_asset_id));
  Context ctx = app.ctx.withTimeout(std::chrono::milliseconds(kCloneDetectLimitMs));
  TRY(std::vector<double> cuts, app.media->DetectSceneCuts(ctx, src.path.string(), cw.settings.scene_threshold));
  return saveCloneTimeline(app, projectID, revision, cw.settings.source_asset_id, cw.settings.scene_threshold,
                           cloneai::editsFromCuts(cuts, src.lengthMs));
}

Status SaveCloneTimeline(App& app, std::string projectID, std::string revision, std::string sourceAssetID,
                         std::vector<cloneai::CloneShotEdit> edits) {
  // Threshold 0 switches off the threshold comparison: edits made by hand do not depend on the
  // detection setting.
  return saveCloneTimeline(app, projectID, revision, sourceAssetID, 0, edits);
}

// The recognition runs without cloneMu; only its outcome is written under it. Both outcomes are
// recorded with the asset's id, by which cloneAIInput later tells whether the transcript is of the
// current source.
Result<store::CloneDocument> TranscribeCloneSource(App& app, std::string projectID) {
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  TRY(CloneSourceMedia src, cloneSource(app, projectID, cw.settings.source_asset_id));
  if (!speechConfigured(app)) return fail("语音模型尚未就绪，请先下载本地语音模型");
  CloneStepMark mark(app, projectID, "transcribe");
  Context ctx = app.ctx.withTimeout(std::chrono::milliseconds(kCloneTranscribeLimitMs));
  auto recognised = cloneRecognizer(app)->Transcribe(ctx, src.path.string());
  // The document is changed under the clone lock, so a model step saving
  // meanwhile is not overwritten.
  if (!recognised) {
    (void)saveCloneDoc(app, projectID, [&](store::CloneDocument& doc) -> Status {
      // Only the state, the error and the asset change; cues of an earlier run stay in the
      // document, but the failed state keeps the model steps from using them.
      doc.TranscriptAsset = src.asset.ID;
      doc.TranscriptState = std::string(store::TranscriptFailed);
      doc.TranscriptError = recognised.error().message();
      return {};
    });  // the recognition error is the answer
    return fail(recognised.error());
  }
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& doc) -> Status {
    doc.TranscriptAsset = src.asset.ID;
    doc.Transcript.clear();
    for (const auto& c : recognised->Cues) doc.Transcript.push_back({c.StartSeconds, c.EndSeconds, c.Text});
    // No cues at all is a finished result, not a failure: cloneAIInput accepts this state, so a
    // video without speech can still be analysed.
    doc.TranscriptState = std::string(doc.Transcript.empty() ? store::TranscriptNoAudio : store::TranscriptDone);
    doc.TranscriptError.clear();
    return {};
  });
}

// Writes one picture per shot and records the cut revision only after the last one succeeded. A
// failure midway leaves the pictures already written but does not touch FramesRevision.
Result<store::CloneDocument> ExtractCloneFrames(App& app, std::string projectID) {
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  TRY(CloneSourceMedia src, cloneSource(app, projectID, cw.settings.source_asset_id));
  CloneStepMark mark(app, projectID, "frames");
  TRY(fs::path folder, resolveCloneMedia(app, projectID, "projects/" + projectID + "/clone-frames"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(format("无法创建镜头截图目录：%s", ec.message()));
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
  // One limit for all the shots together, not for each.
  Context ctx = app.ctx.withTimeout(std::chrono::milliseconds(kCloneFramesLimitMs));
  int shots = 0;
  for (const auto& sb : cw.work.Storyboards) {
    if (sb.SourceAssetID != cw.settings.source_asset_id) continue;
    if (cloneFrameMedia(projectID, sb.ID).empty()) continue;  // an id no frame file can be named after
    ++shots;
    // The middle of the shot, away from the cuts at both ends: a shot that starts at 4 s and lasts
    // 3 s is taken at 5.5 s.
    const double at = sb.SourceStartSeconds + 0.5 * sb.SourceDurationSeconds;
    auto st = app.media->ExtractFrame(ctx, src.path.string(), (folder / (sb.ID + ".jpg")).string(), at);
    if (!st) return fail(errorf("第 %d 个镜头截图失败：%w", sb.SequenceNum, st.error()));
  }
  // Reached when no storyboard is of the current source, or none has an id that can name a file.
  if (shots == 0) return fail("请先切分镜头");
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& doc) -> Status {
    // The revision read at the start, not the present one. If the shots were cut again during the
    // extraction, the two differ and cloneAIInput refuses these keyframes.
    doc.FramesRevision = cw.work.CloneCutRevision;
    return {};
  });
}

}  // namespace

CloneStepMark::CloneStepMark(App& app, std::string projectID, std::string step)
    : app_(app), project_(std::move(projectID)), step_(std::move(step)) {
  auto& marks = app_.state<CloneStepMarks>();
  std::lock_guard lock(marks.mu);
  // Uses the members, as the parameters have been moved from by now.
  marks.running.emplace_back(project_, step_);
}

CloneStepMark::~CloneStepMark() {
  auto& marks = app_.state<CloneStepMarks>();
  std::lock_guard lock(marks.mu);
  // Takes away one entry only. If the same step runs twice on the project, the entries are equal,
  // so it does not matter which one goes, and the other run stays visible.
  for (auto it = marks.running.begin(); it != marks.running.end(); ++it) {
    if (it->first == project_ && it->second == step_) {
      marks.running.erase(it);
      break;
    }
  }
}

std::vector<std::string> cloneSteps(App& app, std::string_view projectID) {
  auto& marks = app.state<CloneStepMarks>();
  std::lock_guard lock(marks.mu);
  std::vector<std::string> out;
  // The step is compared with those already collected: with detect, frames and detect running, the
  // result is detect, frames.
  for (const auto& [project, step] : marks.running)
    if (project == projectID && std::find(out.begin(), out.end(), step) == out.end()) out.push_back(step);
  return out;
}

namespace {

// The project is not deleted under its cut, keyframes, transcription, analysis or rewrite.
const StepReaderRegistrar cloneStepReader([](App& app, std::string_view id) -> std::string {
  static const std::map<std::string, std::string, std::less<>> actions = {
      {"detect", "正在切分镜头"}, {"frames", "正在截取关键帧"}, {"transcribe", "正在识别台词"},
      {"analyze", "正在解析视频"}, {"rewrite", "正在改写镜头"}};
  const auto steps = cloneSteps(app, id);
  if (steps.empty()) return {};
  // Where several steps run, the one that started first is named.
  auto it = actions.find(steps.front());
  // A step without an entry still gets a text, because an empty one means that nothing runs.
  return it != actions.end() ? it->second : std::string("正在处理");
});

}  // namespace

// Applies from the next transcription on; one that has already fetched its recogniser keeps it. An
// empty function brings back the default.
void setCloneRecognizer(App& app, CloneRecognizerSource source) {
  auto& speech = app.state<CloneSpeech>();
  std::lock_guard lock(speech.mu);
  speech.source = std::move(source);
}

// Takes no lock, so saveCloneTimeline can call it with cloneMu held. It looks at the project's
// stored tasks only, not at the steps marked by CloneStepMark, so what it returns may be outdated
// when a long step ends; this is why the saves compare revisions.
Result<CloneWorkspace> cloneWorkspace(App& app, std::string_view projectID) {
  auto work = app.work();
  if (!work || !app.media) return fail(std::string(MsgCloneToolsNotReady));
  TRY(workspace::ProjectWorkspace w, work->GetWorkspace(projectID));
  if (w.Project.Category != "video-clone") return fail(std::string(MsgCloneProjectMissing));
  for (const auto& t : w.Tasks)
    if (activeTask(t)) return fail(std::string(MsgCloneTaskActive));
  TRY(std::string text, existingCloudSettings(app, w.Project.Category, w.Project.SettingsJSON));
  TRY(auto decoded, workspace::DecodeProjectSettings(w.Project.Category, text));
  TRY_STATUS(decoded->Validate());
  auto* clone = dynamic_cast<workspace::VideoCloneSettings*>(decoded.get());
  if (clone == nullptr) return fail(std::string(MsgCloneProjectMissing));
  // The settings are copied out, since the decoded object ends with this function.
  return CloneWorkspace{std::move(w), *clone};
}

// A failed lookup, an unknown id, another kind of asset and a type that is not video all get the
// same answer, which asks the user to choose a source.
Result<CloneSourceMedia> cloneSource(App& app, std::string_view projectID, std::string_view assetID) {
  auto work = app.work();
  if (!work) return fail(std::string(MsgCloneToolsNotReady));
  auto found = work->Workspace->GetAsset(projectID, assetID);
  if (!found || !*found || (*found)->Kind != "source-video" || !(*found)->MIMEType.starts_with("video/"))
    return fail("请选择当前项目的原片");
  CloneSourceMedia src{**found, {}, 0};
  TRY(src.path, resolveCloneMedia(app, projectID, src.asset.Path));
  double seconds = src.asset.DurationSeconds;
  // Written this way round so that a stored NaN is probed as well; `seconds <= 0` would let it
  // through.
  if (!(seconds > 0)) {
    if (!app.media) return fail(std::string(MsgCloneToolsNotReady));
    auto probe = app.media->ProbeSummary(app.ctx, src.path.string());
    if (!probe || !probe->HasVideo) return fail("无法读取原片的视频流和时长");
    seconds = probe->DurationSeconds;
  }
  // Checks the stored and the probed duration alike. Exactly 0.1 s is accepted; infinity and NaN
  // are not.
  if (!std::isfinite(seconds) || seconds < 0.1) return fail("原片时长无效或短于 0.1 秒");
  src.lengthMs = cloneai::secondsToMs(seconds);
  return src;
}

Result<std::unique_ptr<store::CloneRepo>> cloneRepo(App& app) {
  if (!app.db || app.db->closed() || !app.work()) return fail(std::string(MsgDatabaseNotReady));
  return std::make_unique<store::CloneRepo>(app.db);
}

Result<std::unique_ptr<store::CloneTimelineRepo>> cloneTimeline(App& app) {
  if (!app.db || app.db->closed() || !app.work()) return fail(std::string(MsgDatabaseNotReady));
  return std::make_unique<store::CloneTimelineRepo>(app.db);
}

// The whole document is loaded and written back, so both must happen under one lock, or two steps
// that end together would undo each other's fields. The change function should set only its own
// fields, and must not call saveCloneDoc or saveCloneTimeline, which take the same lock.
Result<store::CloneDocument> saveCloneDoc(App& app, std::string_view projectID, const CloneDocChange& change) {
  std::lock_guard lock(app.cloneMu);
  TRY(auto repo, cloneRepo(app));
  TRY(store::CloneDocument doc, repo->Document(projectID));
  TRY_STATUS(change(doc));
  TRY_STATUS(repo->SaveDocument(projectID, doc));
  return doc;
}

Status saveCloneTimeline(App& app, std::string_view projectID, std::string_view revision,
                         std::string_view sourceAssetID, double threshold,
                         const std::vector<cloneai::CloneShotEdit>& edits) {
  // Taken before the project is read, so no other clone save can come between the comparison below
  // and the replacement.
  std::lock_guard lock(app.cloneMu);
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  // The threshold is compared exactly because it is the setting itself, handed back and not
  // computed: cuts detected at 0.3 are refused once the setting is 0.4.
  if (revision != cw.work.CloneRevision || sourceAssetID != cw.settings.source_asset_id ||
      (threshold > 0 && threshold != cw.settings.scene_threshold))
    return fail(std::string(MsgCloneTimelineStale));
  TRY(CloneSourceMedia src, cloneSource(app, projectID, sourceAssetID));
  // Edits that cannot be turned into shots end the save here, before the stored timeline is
  // touched.
  TRY(auto shots, cloneai::buildCloneShots(projectID, sourceAssetID, src.lengthMs, cw.work.Storyboards, edits));
  TRY(auto timeline, cloneTimeline(app));
  return timeline->ReplaceCloneTimeline(projectID, shots);
}

TAVIO_BIND(DetectCloneTimeline);
TAVIO_BIND(SaveCloneTimeline);
TAVIO_BIND(TranscribeCloneSource);
TAVIO_BIND(ExtractCloneFrames);

}  // namespace tavio::app
