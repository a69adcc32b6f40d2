// The offline plan: a project of the workbench categories becomes one graph
// of local media tasks, stored in one step.
#include <map>
#include <mutex>

#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "offline/payload.h"
#include "workspace/service.h"
#include "workspace/settings.h"

namespace tavio::workspace {

namespace {

// Plans are made one at a time, so that the active-task test and the store
// of the graph cannot interleave with another plan of the same project.
std::mutex planMu;

struct FrameSize {
  int width, height;
};

// Any aspect other than the two named, "9:16" and an empty one included, gives the portrait size.
FrameSize outputSize(std::string_view aspect) {
  if (aspect == "16:9") return {1280, 720};
  if (aspect == "1:1") return {1080, 1080};
  return {720, 1280};
}

// Drops the id of the last task added, which the planners have no more use for, and keeps the
// error.
Status done(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return {};
}

// An asset role as the workbench page names it.
std::string_view roleLabel(std::string_view role) {
  if (role == "source-video") return "原片视频";
  if (role == "reference-image") return "参考图";
  if (role == "character-reference") return "人物参考图";
  if (role == "product-reference") return "产品参考图";
  if (role == "voice-sample") return "声音样本";
  if (role == "storyboard-video") return "分镜视频";
  if (role == "storyboard-audio") return "分镜音频";
  if (role == "storyboard-first-frame") return "分镜首帧";
  if (role == "subtitle") return "字幕";
  return "文件";
}

std::string segmentPath(std::string_view projectID, std::string_view name) {
  return format("projects/%s/segments/%s", projectID, name);
}

// What one plan builds: the specs in creation order and the storyboards whose
// clip binding was restored.
class Graph {
 public:
  // The graph keeps a reference to w and pointers into w.Assets, so the workspace must outlive it
  // and its asset list must not change meanwhile.
  Graph(const ProjectWorkspace& w, FrameSize size) : w_(w), size_(size) {
    for (const auto& a : w.Assets) byID_[a.ID] = &a;
  }

  // A pending local task of the payload, waiting for deps; returns its id.
  Result<std::string> add(const offline::Payload& payload, std::vector<std::string> deps = {}) {
    std::string kind(offline::KindOf(payload));
    std::string text = offline::Encode(payload);
    // Reads back the text just encoded, so that a payload the decoder would refuse ends the plan
    // here, before anything is stored.
    TRY_STATUS(offline::Decode(kind, text));
    store::Task t;
    t.ID = NewID("task");
    t.ProjectID = w_.Project.ID;
    t.Kind = kind;
    t.Status = std::string(store::TaskPending);
    t.PayloadJSON = std::move(text);
    t.IdempotencyKey = NewID("idem");
    t.MaxAttempts = 1;
    t.Provider = "local";
    // A dependency is named by the id an earlier add returned, so specs always stand after the
    // tasks they wait for. CreateOfflinePlan answers with the last spec, hence the task that ends
    // the graph has to be added last.
    specs.push_back(store::TaskSpec{std::move(t), std::move(deps)});
    return specs.back().Task->ID;
  }

  // The project's asset of that id and role, with a path inside the root.
  Result<const store::Asset*> asset(const Service& work, std::string_view id, std::string_view role) const {
    auto it = byID_.find(std::string(id));
    if (it == byID_.end()) return fail(format("所选%s不存在", roleLabel(role)));
    // The role is compared exactly, so an id that belongs to the project but to another kind of
    // asset is refused, with both roles named in the message.
    if (it->second->Kind != role)
      return fail(format("所选%s不是%s", roleLabel(it->second->Kind), roleLabel(role)));
    TRY_STATUS(work.ResolveMediaPath(it->second->Path));
    return it->second;
  }

  // The storyboard-video asset bound to the storyboard, restoring the binding
  // that a finished normalisation replaced by its output.
  const store::Asset* boundClip(store::Storyboard& sb) {
    // The usual case: the storyboard still points at its clip. After a finished normalisation
    // VideoPath names the output instead, and the clip has to be traced back through the task that
    // made it.
    for (const auto& a : w_.Assets)
      if (a.Path == sb.VideoPath && a.Kind == "storyboard-video") return &a;
    auto source = recoverLongVideoSource(sb, w_.Tasks, w_.Assets);
    if (!source) return nullptr;
    sb.VideoPath = source->Path;
    // Keeps a copy of the corrected storyboard. Nothing is written yet: CreateOfflinePlan stores
    // these once the whole graph is built, so a plan that fails later leaves the bindings as they
    // were.
    restored.push_back(sb);
    // source is a local copy of the asset, so the pointer handed out is looked up again in the
    // workspace's own list, which outlives this call.
    for (const auto& a : w_.Assets)
      if (a.ID == source->ID) return &a;
    return nullptr;
  }

  std::string normalizedPath(const store::Storyboard& sb) const {
    // The sequence number is padded to three digits: storyboard 7 gives "normalized-007.mp4".
    return segmentPath(w_.Project.ID, format("normalized-%03d.mp4", sb.SequenceNum));
  }
  std::string exportPath(std::string_view name) const { return format("projects/%s/exports/%s", w_.Project.ID, name); }

  offline::NormalizeSegmentPayload normalize(const store::Storyboard& sb, std::string input, std::string output) const {
    return {w_.Project.ID, sb.ID, std::move(input), std::move(output), size_.width, size_.height};
  }
  Result<std::string> compose(std::vector<std::string> inputs, std::string_view exportName, bool subtitles,
                              std::vector<std::string> deps) {
    return add(offline::ComposeNormalizedPayload{w_.Project.ID, std::move(inputs), exportPath(exportName),
                                                 w_.Project.Title, subtitles, size_.width, size_.height},
               std::move(deps));
  }

  std::vector<store::TaskSpec> specs;
  std::vector<store::Storyboard> restored;

 private:
  const ProjectWorkspace& w_;
  FrameSize size_;
  std::map<std::string, const store::Asset*> byID_;
};

// Adds a cut and a normalisation for each storyboard, then one composition; three storyboards make
// 3 + 3 + 1 = 7 tasks. The composition waits for the normalisations alone, since each of these
// already waits for its cut.
Status planViralDrama(const Service& work, Graph& g, std::vector<store::Storyboard>& sbs, const ProjectSettings& s,
                      const std::string& pid) {
  if (sbs.empty()) return fail("爆款引流必须先创建人工分镜");
  std::vector<std::string> inputs, deps;
  for (const auto& sb : sbs) {
    // A start of 0 is valid, a duration of 0 is not. Storyboards are checked as the loop reaches
    // them, and a refusal halfway costs nothing because the specs so far exist in memory only.
    if (sb.SourceAssetID.empty() || !(sb.SourceDurationSeconds > 0) || sb.SourceStartSeconds < 0)
      return fail(format("分镜 %d 缺少来源视频、来源开始秒或来源时长秒", sb.SequenceNum));
    TRY(auto source, g.asset(work, sb.SourceAssetID, "source-video"));
    std::string cut = segmentPath(pid, format("cut-%03d.mp4", sb.SequenceNum));
    TRY(auto cutID, g.add(offline::CutSegmentPayload{pid, sb.ID, source->Path, cut, sb.SourceStartSeconds,
                                                     sb.SourceDurationSeconds}));
    std::string out = g.normalizedPath(sb);
    TRY(auto normID, g.add(g.normalize(sb, cut, out), {cutID}));
    // The inputs keep the order of the storyboards, which is the order they are handed to the
    // composition in.
    inputs.push_back(out);
    deps.push_back(normID);
  }
  return done(g.compose(inputs, "viral-final.mp4", s.subtitles_enabled, deps));
}

// Normalises the bound clips and composes them, with a tail frame for every clip but the last if
// the settings ask for it. Three clips then make 3 normalisations, 2 tail frames and 1
// composition.
Status planLongVideo(const Service& work, Graph& g, std::vector<store::Storyboard>& sbs,
                     const LongVideoSettings& s, const std::string& pid) {
  if (sbs.empty()) return fail("中长视频离线计划至少需要一个已绑定本地视频的分镜");
  std::vector<std::string> inputs, deps;
  for (size_t i = 0; i < sbs.size(); ++i) {
    auto& sb = sbs[i];
    const store::Asset* clip = g.boundClip(sb);
    if (!clip) return fail(format("请给分镜 %d 绑定原始视频素材", sb.SequenceNum));
    TRY_STATUS(work.ResolveMediaPath(clip->Path));
    std::string out = LongVideoNormalizedPath(pid, sb.ID);
    TRY(auto normID, g.add(g.normalize(sb, clip->Path, out)));
    inputs.push_back(out);
    deps.push_back(normID);
    if (s.extract_tail_frames && i + 1 < sbs.size()) {
      // The frame is taken from the original clip, not from the normalised one, so this task has
      // no dependency and may run beside the normalisation.
      TRY(auto tailID, g.add(offline::FramePayload{pid, sb.ID, clip->Path,
                                                   format("projects/%s/assets/tail-%s.jpg", pid, sb.ID)}));
      // The frame is no input of the composition, but the composition waits for it all the same,
      // so the graph's last task ends after every other one.
      deps.push_back(tailID);
    }
  }
  return done(g.compose(inputs, "long-final.mp4", s.subtitles_enabled, deps));
}

// Each plan writes its scene frames into a folder of its own under
// clone-candidates, so planning again never meets the frames of an earlier
// run (which stay registered as that run's reference images).
Status planVideoClone(const Service& work, Graph& g, const VideoCloneSettings& s, const std::string& pid) {
  // The frames wait for the probe of the same source, so a source whose probe fails never gets as
  // far as frame extraction.
  TRY(auto source, g.asset(work, s.source_asset_id, "source-video"));
  TRY(auto probeID, g.add(offline::ProbePayload{pid, source->Path}));
  return done(g.add(offline::SceneFramesPayload{pid, source->Path, CloneCandidatesPath(pid, NewID("frames")),
                                                s.scene_threshold},
                     {probeID}));
}

// img-to-video and the two replacement categories: each storyboard's clip
// normalised, then composed.
Status planStoryboardVideos(const Service& work, Graph& g, std::vector<store::Storyboard>& sbs,
                            const ProjectSettings& s, const std::string& pid) {
  std::string_view refID, refRole;
  if (auto* i = dynamic_cast<const ImageToVideoSettings*>(&s)) {
    refID = i->image_asset_id;
    refRole = "reference-image";
  } else if (auto* r = dynamic_cast<const ReplacementSettings*>(&s)) {
    refID = r->reference_asset_id;
    refRole = s.category() == "char-replace" ? "character-reference" : "product-reference";
  }
  // The reference picture has to exist in the role its category asks for before the storyboards
  // are looked at. The tasks added below work on the clips.
  TRY_STATUS(g.asset(work, refID, refRole));
  if (sbs.empty()) return fail("离线合成至少需要一个分镜");
  std::vector<std::string> inputs, deps;
  for (auto& sb : sbs) {
    if (sb.VideoPath.empty()) return fail(format("分镜 %d 未绑定分镜视频", sb.SequenceNum));
    const store::Asset* clip = g.boundClip(sb);
    if (!clip) return fail(format("分镜 %d 的视频不是分镜视频素材", sb.SequenceNum));
    std::string out = g.normalizedPath(sb);
    TRY(auto normID, g.add(g.normalize(sb, clip->Path, out)));
    inputs.push_back(out);
    deps.push_back(normID);
  }
  return done(g.compose(inputs, "final.mp4", s.subtitles_enabled, deps));
}

}  // namespace

std::string CloneCandidatesPath(std::string_view projectID, std::string_view run) {
  return format("projects/%s/assets/clone-candidates/%s", projectID, run);
}

std::string LongVideoNormalizedPath(std::string_view projectID, std::string_view storyboardID) {
  return format("projects/%s/segments/normalized-%s.mp4", projectID, storyboardID);
}

// Finds the clip that a finished normalisation of this storyboard was made from, by looking for a
// succeeded task whose output is the storyboard's present video. It answers nullopt rather than
// guess when the trail is broken or leads to two clips.
std::optional<store::Asset> recoverLongVideoSource(const store::Storyboard& sb, const std::vector<store::Task>& tasks,
                                                   const std::vector<store::Asset>& assets) {
  if (sb.Status != "normalized_completed" || sb.VideoPath.empty()) return std::nullopt;
  std::optional<store::Asset> found;
  for (const auto& t : tasks) {
    if (t.Kind != offline::KindNormalizeSegment || t.Status != store::TaskSucceeded) continue;
    auto decoded = offline::Decode(t.Kind, t.PayloadJSON);
    if (!decoded) continue;
    const auto* p = std::get_if<offline::NormalizeSegmentPayload>(&*decoded);
    // Project, storyboard and output must all match; a run that wrote to another path says nothing
    // about the present video.
    if (!p || p->project_id != sb.ProjectID || p->storyboard_id != sb.ID || p->output_path != sb.VideoPath) continue;
    const store::Asset* input = nullptr;
    for (const auto& a : assets)
      if (a.Path == p->input_path) input = &a;
    if (!input || input->Kind != "storyboard-video") return std::nullopt;
    // Runs repeated from the same clip agree and are fine. If one run took clip A and another took
    // clip B to the same output, the file could be from either, so neither is chosen.
    if (found && found->ID != input->ID) return std::nullopt;
    found = *input;
  }
  return found;
}

Result<store::Task> Service::CreateOfflinePlan(std::string_view projectID,
                                               const std::vector<SettingsFilter>& filters) const {
  std::lock_guard lock(planMu);
  TRY(ProjectWorkspace w, GetWorkspace(projectID));
  for (const auto& t : w.Tasks)
    if (t.active()) return fail("项目已有未完成的离线任务，请等待完成或先取消");

  std::string settingsText = w.Project.SettingsJSON;
  // The first filter alone is applied, and an empty one is passed over. Its text serves this plan
  // only and is not written to the project; it is decoded and validated below just like stored
  // settings.
  if (!filters.empty() && filters.front()) {
    TRY(settingsText, filters.front()(w.Project.Category, settingsText));
  }
  TRY(auto settings, DecodeProjectSettings(w.Project.Category, settingsText));
  TRY_STATUS(settings->Validate());

  const std::string& pid = w.Project.ID;
  const std::string& category = w.Project.Category;
  // hot-drama is a valid project category but has no offline plan, and is refused before the
  // subtitle test could answer with a less fitting message.
  if (category == "hot-drama") return fail("项目设置类型不受支持");
  // video-clone is exempt because its graph only probes and extracts frames. For the others one
  // subtitle that is not blank is enough.
  if (settings->subtitles_enabled && category != "video-clone") {
    bool any = false;
    for (const auto& sb : w.Storyboards)
      if (!utf8::trimSpace(sb.SubtitleText).empty()) any = true;
    if (!any) return fail("已启用字幕，请至少为一个分镜填写字幕，或在工作流设置中关闭字幕");
  }

  Graph g(w, outputSize(settings->aspect_ratio));
  // The planners work on a copy, because restoring a clip binding changes VideoPath in place; w
  // stays as it was read.
  std::vector<store::Storyboard> sbs = w.Storyboards;
  Status built;
  if (category == "viral-drama") {
    built = planViralDrama(*this, g, sbs, *settings, pid);
  } else if (auto* lv = dynamic_cast<const LongVideoSettings*>(settings.get())) {
    built = planLongVideo(*this, g, sbs, *lv, pid);
  } else if (auto* vc = dynamic_cast<const VideoCloneSettings*>(settings.get())) {
    built = planVideoClone(*this, g, *vc, pid);
  } else if (category == "img-to-video" || category == "char-replace" || category == "prod-replace") {
    built = planStoryboardVideos(*this, g, sbs, *settings, pid);
  } else {
    return fail("项目设置类型不受支持");
  }
  TRY_STATUS(built);
  if (g.specs.empty()) return fail("没有可执行的真实离线 DAG");

  // A binding restored from a finished normalisation is written back first,
  // so the new graph and the storyboard agree on the clip.
  for (const auto& sb : g.restored) TRY_STATUS(Workspace->UpdateStoryboard(sb));
  // The graph is stored in one call after all planning has succeeded, so the refusals above leave
  // no tasks behind.
  TRY_STATUS(Tasks->CreateDAG(g.specs));

  // Only the two state fields of the plan change.
  TRY_STATUS(Projects->ChangeProject(pid, [](store::Project& p) -> Status {
    p.WorkflowStatus = "offline_planned";
    p.Status = "离线任务进行中";
    return {};
  }));

  // The last spec is the composition, or the scene frames for video-clone. It is read back from
  // the store, so the caller gets the task as stored.
  TRY(auto last, Tasks->Get(g.specs.back().Task->ID));
  if (!last) return fail("没有可执行的真实离线 DAG");
  return *last;
}

}  // namespace tavio::workspace
