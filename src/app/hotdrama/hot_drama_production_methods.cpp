// Comic-drama production: splitting an episode into shots, merging shots
// into Doubao segments, writing the next episode, binding clips to segments
// or shots (file dialog, dropped file, Doubao window download), composing an
// episode in the background and exporting it.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <thread>

#include "app/app.h"
#include "app/hotdrama/hot_drama.h"
#include "app/hotdrama/hot_drama_compose.h"
#include "app/lifecycle.h"
#include "app/media_handler.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/site/site_windows.h"
#include "app/studio/studio.h"
#include "core/format.h"
#include "core/utf8.h"
#include "hotdramaai/hotdramaai.h"
#include "media/manager.h"
#include "media/srt.h"
#include "workspace/import.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/storage.h"

namespace tavio::app {

namespace fs = std::filesystem;
using store::HotDramaDocument;
using store::HotDramaEpisode;

namespace {

constexpr int kMaxWantedShots = 24;
constexpr std::string_view MsgNoShots = "这一集还没有分镜";
constexpr std::string_view MsgTargetGone = "镜头不存在，请刷新后重试";
constexpr std::string_view MsgNoSeries = "请先写系列设定和剧本";

}  // namespace

// The pointer refers into doc.episodes, so it holds only while the document lives and no episode
// is added or removed. The number is the stored episode number, not an index.
Result<HotDramaEpisode*> findEpisode(HotDramaDocument& doc, int number) {
  for (auto& ep : doc.episodes)
    if (ep.number == number) return &ep;
  return fail(format("第 %d 集不存在", number));
}

// Looks up a segment or shot by ID and hands back pointers to its clip fields, so a caller can
// bind a clip without knowing which of the two it has. Segments are searched first and win if an
// ID occurs in both lists. The pointers refer into doc and must not outlive it.
Result<HotDramaTarget> findTarget(HotDramaDocument& doc, int number, std::string_view targetID) {
  TRY(HotDramaEpisode * ep, findEpisode(doc, number));
  for (std::size_t i = 0; i < ep->segments.size(); ++i) {
    auto& s = ep->segments[i];
    if (s.id == targetID) return HotDramaTarget{ep, &s.clip_asset_id, &s.clip_source, format("片段 %d", i + 1)};
  }
  for (std::size_t i = 0; i < ep->shots.size(); ++i) {
    auto& s = ep->shots[i];
    if (s.id == targetID) return HotDramaTarget{ep, &s.clip_asset_id, &s.clip_source, format("镜头 %d", i + 1)};
  }
  return fail(std::string(MsgTargetGone));
}

// Gives the pieces an episode is composed from, in playing order. Once there are segments they
// replace the shots entirely; otherwise each shot is its own part. episodeKey, the subtitle timing
// and the composition all build on this list, so they agree on what the episode consists of.
std::vector<EpisodePart> episodeParts(const HotDramaEpisode& ep) {
  std::vector<EpisodePart> parts;
  if (!ep.segments.empty()) {
    for (std::size_t i = 0; i < ep.segments.size(); ++i) {
      const auto& seg = ep.segments[i];
      EpisodePart p{seg.id, seg.clip_asset_id, format("片段 %d", i + 1), {}, {}};
      for (const auto& id : seg.shot_ids) {
        const store::HotDramaShot* shot = nullptr;
        for (const auto& s : ep.shots)
          if (s.id == id) {
            shot = &s;
            break;
          }
        // A shot ID that is no longer in the episode still takes a slot, with no text and a weight
        // of 1, so lines and seconds stay the same length. Durations below 1 count as 1.
        p.lines.push_back(shot ? shot->line : std::string());
        p.seconds.push_back(shot ? std::max(shot->duration_seconds, 1) : 1);
      }
      parts.push_back(std::move(p));
    }
    return parts;
  }
  for (std::size_t i = 0; i < ep.shots.size(); ++i) {
    const auto& s = ep.shots[i];
    parts.push_back(EpisodePart{s.id, s.clip_asset_id, format("镜头 %d", i + 1), {s.line}, {std::max(s.duration_seconds, 1)}});
  }
  return parts;
}

// Fingerprint of what a composed file was made from: the subtitle choice, then each part with its
// clip, in order. One segment "a" with clip "b" and subtitles on gives "true|a=b". Changing,
// clearing or reordering clips changes the key; edits to lines or durations do not.
std::string episodeKey(const HotDramaEpisode& ep, bool subtitles) {
  std::string key = subtitles ? "true" : "false";
  for (const auto& p : episodeParts(ep)) key += "|" + p.id + "=" + p.asset;
  return key;
}

// Shares the real length of a clip among its lines in proportion to the planned seconds. With
// offsetMs 10000, lengthMs 9000 and seconds {2, 1}, the cues run 10000 to 16000 and 16000 to
// 19000. Returns no cues when the clip has no length or the part has no seconds.
std::vector<media::SubtitleCue> partCues(std::int64_t offsetMs, std::int64_t lengthMs, const EpisodePart& part) {
  std::vector<media::SubtitleCue> cues;
  std::int64_t total = 0;
  for (int s : part.seconds) total += s;
  if (lengthMs < 1 || total == 0) return cues;
  std::int64_t before = 0;
  for (std::size_t i = 0; i < part.lines.size(); ++i) {
    std::int64_t sec = i < part.seconds.size() ? part.seconds[i] : 0;
    // Multiplying before dividing, and computing both ends from the running sum, makes each end
    // equal the next start, so rounding opens no gap or overlap between lines.
    std::int64_t start = offsetMs + lengthMs * before / total;
    std::int64_t end = offsetMs + lengthMs * (before + sec) / total;
    before += sec;
    std::string text = utf8::trim(part.lines[i]);
    // A blank line gives no cue, but its seconds were already added to before, so the silence
    // stays in place and later lines keep their time.
    if (!text.empty() && start < end) cues.push_back(media::SubtitleCue{start, end, std::move(text)});
  }
  return cues;
}

Result<fs::path> projectClipPath(App& app, std::string_view projectID, std::string_view assetID) {
  return studioPath(app, projectID, assetID);
}

// ---- model actions ----

namespace {

// State of one model action. It owns aiLock, so the lock lasts until the action returns, including
// the write that follows the model's answer. doc is the snapshot the prompt is built from;
// generate stays empty until startGenerator fills it.
struct ModelStep {
  HotDramaAIHold aiLock;
  HotDramaDocument doc;
  aiclient::Generate generate;
  Context ctx;
};

// The lock (held for the named step), the project, its document and the
// generator of one model action.
Result<ModelStep> beginModelStep(App& app, std::string_view projectID, std::string_view name) {
  TRY(auto lock, tryHotDramaAI(app, projectID, name));
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY(auto repo, hotDramaRepo(app));
  TRY(HotDramaDocument doc, repo.Document(projectID));
  return ModelStep{std::move(lock), std::move(doc), {}, Context::background()};
}

// Separate from beginModelStep so that the caller can first reject bad input against the document,
// without needing a generator. The timeout starts counting here, and because the context derives
// from app.ctx, cancelling the application also ends the model call.
Status startGenerator(App& app, ModelStep& step) {
  TRY(step.generate, hotDramaGenerator(app));
  step.ctx = app.ctx.withTimeout(kHotDramaModelTimeout);
  return {};
}

// Best effort: the result is dropped, and without an open workspace nothing happens. The callers
// have already saved their real result, so a failed status text must not turn that into an error.
void setStatus(App& app, std::string_view projectID, const std::string& status) {
  if (auto work = app.work()) (void)work->Projects->UpdateProjectStatus(projectID, status);
}

// Joins the shot IDs with commas, such as "s1,s2", so that one comparison detects a shot added,
// removed or moved. Changes inside a shot do not show.
std::string shotOrder(const std::vector<store::HotDramaShot>& shots) {
  std::string out;
  for (std::size_t i = 0; i < shots.size(); ++i) out += (i ? "," : "") + shots[i].id;
  return out;
}

// Replaces an episode's shots and segments with a storyboard made from its script. The model works
// from a snapshot, and the result is written in a separate change that looks the episode up again.
// A wanted value of 0 is accepted and passed on to the prompt and the parser.
Result<Json> GenerateHotDramaStoryboard(App& app, std::string projectID, int number, int wanted) {
  if (wanted < 0 || wanted > kMaxWantedShots) return fail(format("镜头数需在 1 到 %d 之间", kMaxWantedShots));
  TRY(ModelStep step, beginModelStep(app, projectID, "storyboard"));
  if (!step.doc.series) return fail(std::string(MsgNoSeries));
  TRY(HotDramaEpisode * ep, findEpisode(step.doc, number));
  // Counted after trimming, so padding with blanks does not help: 49 characters fail, 50 pass.
  if (utf8::count(utf8::trimSpace(ep->script)) < 50) return fail("剧本太短，先把这一集剧本写完整");
  TRY_STATUS(startGenerator(app, step));
  const std::string script = ep->script;
  TRY(Json answer, step.generate(step.ctx, "storyboard", hotdramaai::StoryboardPrompt(*step.doc.series, wanted, *ep),
                                 std::nullopt));
  TRY(auto board, hotdramaai::ParseStoryboard(json::encode(answer), newShotID, wanted));
  TRY(auto doc, hotDramaChange(app, projectID, [&](HotDramaDocument& d) -> Status {
        TRY(HotDramaEpisode * cur, findEpisode(d, number));
        // The model call can take long and the document may be edited meanwhile. Shots split from
        // an older script would not match the saved one, so any difference in the text drops the
        // answer.
        if (cur->script != script) return fail("剧本在拆分镜期间被修改，请重新生成");
        cur->shots = board.shots;
        cur->segments = board.segments;
        // The composed file shows the former shots, so the episode stops referring to it and must
        // be composed again before it can be exported.
        cur->output.clear();
        cur->output_key.clear();
        return {};
      }));
  setStatus(app, projectID, format("第 %d 集分镜已就绪", number));
  return store::toJson(doc);
}

// Groups the existing shots into segments and leaves the shots themselves as they are. ParseMerge
// gets the shots the prompt was built from, so the order check in the change is what ties its
// answer to the current document.
Result<Json> MergeHotDramaShots(App& app, std::string projectID, int number) {
  TRY(ModelStep step, beginModelStep(app, projectID, "merge"));
  if (!step.doc.series) return fail(std::string(MsgNoSeries));
  TRY(HotDramaEpisode * ep, findEpisode(step.doc, number));
  if (ep->shots.empty()) return fail(std::string(MsgNoShots));
  TRY_STATUS(startGenerator(app, step));
  TRY(Json answer, step.generate(step.ctx, "storyboard", hotdramaai::MergePrompt(*step.doc.series, *ep), std::nullopt));
  TRY(auto segments, hotdramaai::ParseMerge(json::encode(answer), ep->shots, newShotID));
  const std::string order = shotOrder(ep->shots);
  TRY(auto doc, hotDramaChange(app, projectID, [&](HotDramaDocument& d) -> Status {
        TRY(HotDramaEpisode * cur, findEpisode(d, number));
        if (shotOrder(cur->shots) != order) return fail("分镜在合并期间被修改，请重新合并");
        for (auto& seg : segments) {
          // A segment of one shot takes over that shot's clip, read from the current document, so
          // a clip bound during the model call counts too. A segment of several shots inherits
          // none, since no single shot's clip covers it.
          if (seg.shot_ids.size() != 1) continue;
          for (const auto& s : cur->shots)
            if (s.id == seg.shot_ids.front()) {
              seg.clip_asset_id = s.clip_asset_id;
              seg.clip_source = s.clip_source;
            }
        }
        cur->segments = segments;
        cur->output.clear();
        cur->output_key.clear();
        return {};
      }));
  return store::toJson(doc);
}

// Appends one episode written from the series, the earlier episodes and the original request. It
// needs at least one episode to continue from and stops at kMaxHotDramaEpisodes.
Result<Json> GenerateHotDramaEpisode(App& app, std::string projectID) {
  TRY(ModelStep step, beginModelStep(app, projectID, "episode"));
  if (!step.doc.series || step.doc.episodes.empty()) return fail("请先写系列设定和第 1 集剧本");
  const std::size_t n = step.doc.episodes.size();
  if (n >= kMaxHotDramaEpisodes) return fail(std::string(MsgTooManyEpisodes));
  TRY_STATUS(startGenerator(app, step));
  TRY(Json answer, step.generate(step.ctx, "episode",
                                 hotdramaai::EpisodePrompt(*step.doc.series, step.doc.episodes, step.doc.request),
                                 std::nullopt));
  // Numbers continue from the count: with 3 episodes the new one is number 4. That holds only if
  // the count is unchanged when the episode is appended, hence the comparison with n below.
  const int number = static_cast<int>(n) + 1;
  TRY(auto episode, hotdramaai::ParseEpisode(json::encode(answer), number));
  TRY(auto doc, hotDramaChange(app, projectID, [&](HotDramaDocument& d) -> Status {
        if (d.episodes.size() != n) return fail("剧集在写作期间有变化，请刷新后重试");
        d.episodes.push_back(episode);
        return {};
      }));
  setStatus(app, projectID, format("第 %d 集剧本已就绪", number));
  return store::toJson(doc);
}

// ---- clips ----

// Binds the asset to the target under the document lock.
Result<HotDramaDocument> bindClip(App& app, const std::string& projectID, int number, const std::string& targetID,
                                  const std::string& assetID, const std::string& source) {
  // The target is looked up again in the document being changed, because pointers from an earlier
  // snapshot would write to the wrong copy. output and output_key are left alone; a different clip
  // shows by episodeKey no longer matching the stored key.
  return hotDramaChange(app, projectID, [&](HotDramaDocument& d) -> Status {
    TRY(auto target, findTarget(d, number, targetID));
    *target.clipAssetID = assetID;
    *target.clipSource = source;
    return {};
  });
}

// Turns the answer of a bound import method into an asset ID. An error passes through unchanged;
// an answer that is no object, or has no ID, is reported as nothing selected.
Result<std::string> assetIDOf(const Result<Json>& asset) {
  if (!asset) return fail(asset.error());
  std::string id = asset->is_object() ? asset->value("id", "") : "";
  if (id.empty()) return fail("未选择资产");
  return id;
}

}  // namespace

// Shared path for a dropped file and a Doubao download: import the file as a project asset, then
// bind it.
Status installHotDramaClip(App& app, const std::string& projectID, int number, const std::string& targetID,
                           const std::string& path, const std::string& source) {
  TRY(auto repo, hotDramaRepo(app));
  TRY(HotDramaDocument doc, repo.Document(projectID));
  // Checked before the import so that an unknown target does not leave an unused asset behind.
  // bindClip checks again, as the document may change while the file is imported.
  TRY_STATUS(findTarget(doc, number, targetID));
  TRY(std::string assetID,
      assetIDOf(callBound(app, "ImportAssetPath", Json::array({projectID, "storyboard-video", path}))));
  TRY_STATUS(bindClip(app, projectID, number, targetID, assetID, source));
  return {};
}

namespace {

// The dialog and the import happen in one bound call; the document is changed only once that has
// returned an asset ID. A dialog that yields no asset therefore leaves the present clip in place.
Result<bool> ChooseHotDramaShotClip(App& app, std::string projectID, int number, std::string targetID) {
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY(std::string assetID,
      assetIDOf(callBound(app, "ChooseAndImportAsset", Json::array({projectID, "storyboard-video"}))));
  TRY_STATUS(bindClip(app, projectID, number, targetID, assetID, "local"));
  return true;
}

Status ImportDroppedHotDramaShot(App& app, std::string projectID, int number, std::string targetID, std::string path) {
  TRY_STATUS(workspace::CheckImportPath(path));
  TRY_STATUS(hotDramaProject(app, projectID));
  return installHotDramaClip(app, projectID, number, targetID, path, "local");
}

// Binding empty strings marks the target as having no clip, the state ComposeHotDramaEpisode
// refuses. The asset itself is not deleted here.
Result<Json> ClearHotDramaShotClip(App& app, std::string projectID, int number, std::string targetID) {
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY(auto doc, bindClip(app, projectID, number, targetID, "", ""));
  return store::toJson(doc);
}

// An existing directory is no error, and its mode is set as well, so one created earlier with
// wider rights is narrowed to its owner. Only the last directory of the path gets this mode.
Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error("无法创建目录：" + ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Opens a browser window tied to one segment or shot: whatever is downloaded in it becomes that
// target's clip. The target must exist beforehand, and its label goes into the window title so
// that several windows can be told apart.
Result<DramaBrowserState> OpenHotDramaDoubao(App& app, std::string projectID, int number, std::string targetID) {
  TRY(store::Project project, hotDramaProject(app, projectID));
  TRY(auto repo, hotDramaRepo(app));
  TRY(HotDramaDocument doc, repo.Document(projectID));
  TRY(auto target, findTarget(doc, number, targetID));
  TRY(auto work, requireWork(app));
  TRY(fs::path projectDir, work->ProjectDir(projectID));
  fs::path downloads = projectDir / "temp" / "doubao";
  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  // The profile lies under the storage root, so windows of different projects use the same one,
  // while downloads go to each project's own temp folder.
  fs::path profile = root / "browser-profile";
  TRY_STATUS(makePrivateDir(downloads));
  TRY_STATUS(makePrivateDir(profile));
  SiteWindowSettings s;
  s.title = format("TavioAI · %s · 第 %d 集 %s · 豆包", project.Title, number, target.label);
  s.profile = profile;
  s.downloadDir = downloads;
  // Works out the folder anew and recreates it at each call, so it still exists if the temp folder
  // was emptied while the window was open.
  s.downloadFolder = [work, projectID]() -> Result<fs::path> {
    TRY(fs::path dir, work->ProjectDir(projectID));
    TRY_STATUS(makePrivateDir(dir / "temp" / "doubao"));
    return dir / "temp" / "doubao";
  };
  s.status = kBrowserStarting;
  s.zoom = doubaoBrowserZoom(app);
  s.startURL = doubaoChatURL();
  // Runs after this function has returned, so the IDs are captured by copy; app is captured by
  // reference and must outlive the window. The downloaded file is removed only after the import
  // and binding succeed, so a failure leaves it on disk.
  s.onDownload = [&app, projectID, number, targetID](const std::string& path) -> Status {
    TRY_STATUS(installHotDramaClip(app, projectID, number, targetID, path, "doubao"));
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  };
  TRY(std::string status, openDoubaoBrowser(app, projectID + "/" + targetID, std::move(s)));
  return DramaBrowserState{true, std::move(status)};
}

// ---- composition ----

struct ComposeWorkers {
  std::mutex mu;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> workers;

  // Starts a thread and first drops those that have finished. Destroying a jthread joins it, which
  // is short here because done is set as the thread's last act. The flag is shared, so it stays
  // valid for whichever side lets go last.
  void launch(std::function<void()> body) {
    std::lock_guard lock(mu);
    workers.remove_if([](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{done, std::jthread([body = std::move(body), done] {
                               body();
                               done->store(true);
                             })});
  }
  // The list is taken out under the mutex and joined outside it, so a long composition does not
  // keep launch waiting. The threads take no stop token; they end early only through the cancelled
  // application context.
  void joinAll() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu);
      all.swap(workers);
    }
    all.clear();  // each jthread joins
  }
};

// All the worker needs, copied out before the thread starts, so it never points into a document
// owned by the caller. inputs[i] is the file of parts[i]. oldOutput and oldKey allow the episode
// record to be put back.
struct ComposePlan {
  std::string projectID;
  int number = 0;
  bool subtitles = false;
  std::vector<EpisodePart> parts;
  std::vector<std::string> inputs;
  std::string key, title, oldOutput, oldKey;
  fs::path projectDir;
};

// The job's error is read by the page: told in the page's words.
void failJob(EpisodeJob& job, const Error& err) { job.failed(pageErrorText(err)); }

// The background half: subtitles, composition, then the records.
void composeEpisode(App& app, const ComposePlan& plan, EpisodeJob& job) {
  // One deadline covers both probing and composing. Deriving it from app.ctx lets shutdown cancel
  // the work that joinAll then waits for.
  Context ctx = app.ctx.withTimeout(kEpisodeComposeTimeout);
  auto manager = app.media;
  if (!manager) return failJob(job, Error("本地视频工具未就绪"));
  std::string subtitlePath;
  if (plan.subtitles) {
    std::vector<media::SubtitleCue> cues;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
      auto probe = manager->ProbeSummary(ctx, plan.inputs[i]);
      if (!probe) return failJob(job, errorf("%s 的视频无法读取：%w", plan.parts[i].label, probe.error()));
      // Offsets add up measured clip lengths, not planned seconds, so subtitles do not drift when
      // a clip is longer or shorter than planned. Clips of 5.5 s and 4 s place the second part's
      // cues between 5500 and 9500 ms.
      auto length = static_cast<std::int64_t>(probe->DurationSeconds * 1000);
      for (auto& c : partCues(offset, length, plan.parts[i])) cues.push_back(std::move(c));
      offset += length;
    }
    // If no line has text, no file is written and subtitlePath stays empty, as it does with
    // subtitles off.
    if (!cues.empty()) {
      fs::path dir = plan.projectDir / "subtitles";
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return failJob(job, Error("无法创建字幕文件夹：" + ec.message()));
      ::chmod(dir.c_str(), 0755);
      subtitlePath = (dir / format("hot-ep%02d.srt", plan.number)).string();
      if (auto st = media::GenerateSRT(subtitlePath, cues); !st) return failJob(job, st.error());
    }
  }
  job.set([](EpisodeJobState& s) {
    s.message = "正在合成成片";
    s.progress = 0.3;
  });
  // The time in the name gives each run its own file, so the previous output stays intact until
  // the new one is complete and recorded.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  fs::path output = plan.projectDir / "exports" / format("hot-ep%02d-%d.mp4", plan.number, ns.count());
  media::ComposeNormalizedOptions o;
  o.Inputs = plan.inputs;
  o.SubtitlePath = subtitlePath;
  o.OutputPath = output.string();
  o.Title = plan.title;
  o.Watermark = true;
  o.Width = 720;
  o.Height = 1280;
  // From 30 % on, the bar moves with the clips normalised and the join.
  o.Progress = [&job](double f) { job.set([f](EpisodeJobState& s) { s.progress = std::max(s.progress, 0.3 + 0.65 * f); }); };
  if (auto st = manager->ComposeNormalized(ctx, o); !st) return failJob(job, st.error());

  // For failures once the new file exists: no record will refer to it, so it is removed before the
  // error is reported.
  auto discard = [&](const Error& err) {
    std::error_code ec;
    fs::remove(output, ec);
    failJob(job, err);
  };
  auto root = workspace::absolutePath(configuredStorageRoot(app));
  if (!root) return discard(root.error());
  auto rel = workspace::RelativeMediaPath(*root, output);
  if (!rel) return discard(rel.error());
  // The episode may have been removed during the composition; then findEpisode fails and the new
  // file is discarded. The key stored is that of the clips actually used, not of those bound by
  // now.
  auto recorded = hotDramaChange(app, plan.projectID, [&](HotDramaDocument& d) -> Status {
    TRY(HotDramaEpisode * ep, findEpisode(d, plan.number));
    ep->output = *rel;
    ep->output_key = plan.key;
    return {};
  });
  if (!recorded) return discard(recorded.error());
  auto work = app.work();
  // The second of two separate records. If it fails, the episode change above has to be undone by
  // hand.
  Status st = work ? work->Projects->SetProjectOutput(plan.projectID, "hot-drama", *rel)
                   : Status(fail(std::string(MsgDatabaseNotReady)));
  if (!st) {
    // The episode must not keep pointing at a file that is about to go.
    (void)hotDramaChange(app, plan.projectID, [&](HotDramaDocument& d) -> Status {
      TRY(HotDramaEpisode * ep, findEpisode(d, plan.number));
      // Restored only while it still names this file, so a change made by someone else in between
      // is kept.
      if (ep->output == *rel) {
        ep->output = plan.oldOutput;
        ep->output_key = plan.oldKey;
      }
      return {};
    });
    return discard(st.error());
  }
  // The former file goes last, after both records name the new one; removing it earlier could
  // leave a record without its file. If its path cannot be resolved, it is left alone.
  if (!plan.oldOutput.empty() && plan.oldOutput != *rel) {
    if (auto old = resolveLongVideoOutput(*root, plan.projectID, plan.oldOutput)) {
      std::error_code ec;
      fs::remove(*old, ec);
    }
  }
  setStatus(app, plan.projectID, format("第 %d 集已出片", plan.number));
  job.finish(format("第 %d 集已合成", plan.number));
}

// Checks everything that can be checked quickly and starts the background work. Success means only
// that the composition has started; its outcome is reported through the job.
Status ComposeHotDramaEpisode(App& app, std::string projectID, int number, bool subtitles) {
  TRY(store::Project project, hotDramaProject(app, projectID));
  if (!app.media) return fail("本地视频工具未就绪");
  TRY(auto repo, hotDramaRepo(app));
  TRY(HotDramaDocument doc, repo.Document(projectID));
  TRY(HotDramaEpisode * ep, findEpisode(doc, number));
  if (ep->shots.empty()) return fail(std::string(MsgNoShots));
  ComposePlan plan;
  plan.projectID = projectID;
  plan.number = number;
  plan.subtitles = subtitles;
  plan.parts = episodeParts(*ep);
  // Every part needs a clip whose path resolves. The first one lacking it stops the request with
  // its label, before the job is started.
  for (const auto& part : plan.parts) {
    if (part.asset.empty()) return fail(format("%s 还没有视频", part.label));
    auto path = projectClipPath(app, projectID, part.asset);
    if (!path) return fail(format("%s 的视频已不存在，请重新生成", part.label));
    plan.inputs.push_back(path->string());
  }
  TRY(auto work, requireWork(app));
  TRY(plan.projectDir, work->ProjectDir(projectID));
  auto job = hotDramaJobFor(app, projectID);
  // Refuses a second composition while the project's job is running. No early return may follow,
  // since from here on only composeEpisode ends the job.
  if (!job->start("正在准备片段", 0.05)) return fail("正在合成，请稍候");
  plan.key = episodeKey(*ep, subtitles);
  std::string seriesTitle = doc.series ? doc.series->title : std::string();
  plan.title = format("%s 第%d集", seriesTitle.empty() ? project.Title : seriesTitle, number);
  plan.oldOutput = ep->output;
  plan.oldKey = ep->output_key;
  // The plan is moved in and job is captured by copy, because both are used after this call
  // returns. app is held by reference, which the shutdown step's join makes possible.
  app.state<ComposeWorkers>().launch([&app, plan = std::move(plan), job] { composeEpisode(app, plan, *job); });
  return {};
}

// Exports the file last recorded for the episode, without comparing its key with the current
// clips. The name uses the series title, or the project title if that is missing: "X" and episode
// 2 give "X 第2集".
Result<std::string> ExportHotDramaEpisode(App& app, std::string projectID, int number) {
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY(auto repo, hotDramaRepo(app));
  TRY(HotDramaDocument doc, repo.Document(projectID));
  TRY(HotDramaEpisode * ep, findEpisode(doc, number));
  if (ep->output.empty()) return fail("这一集还没有合成");
  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  TRY(fs::path file, resolveLongVideoOutput(root, projectID, ep->output));
  const std::string seriesTitle = doc.series ? doc.series->title : std::string();
  const std::string title = seriesTitle.empty() ? projectTitle(app, projectID) : seriesTitle;
  return exportOutputMP4(app, file, format("%s 第%d集", title, number));
}

}  // namespace

TAVIO_BIND(GenerateHotDramaStoryboard);
TAVIO_BIND(MergeHotDramaShots);
TAVIO_BIND(GenerateHotDramaEpisode);
TAVIO_BIND(ChooseHotDramaShotClip);
TAVIO_BIND(ImportDroppedHotDramaShot);
TAVIO_BIND(ClearHotDramaShotClip);
TAVIO_BIND(OpenHotDramaDoubao);
TAVIO_BIND(ComposeHotDramaEpisode);
TAVIO_BIND(ExportHotDramaEpisode);

// Compositions end with the application context; wait for them before the
// database closes.
TAVIO_SHUTDOWN_STEP(StopScheduler, [](App& app) { app.state<ComposeWorkers>().joinAll(); });

}  // namespace tavio::app
