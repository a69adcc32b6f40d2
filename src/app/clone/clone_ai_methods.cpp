// The clone's model steps over the application object: the input they share
// (current keyframes and transcript, the shots with their lines), the
// analysis, the rewrite and the user's save of an edited rewrite.
#include <filesystem>
#include <mutex>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/clone/clone.h"
#include "app/media_handler.h"
#include "app/methods.h"
#include "cloneai/analysis.h"
#include "cloneai/contact_sheets.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kCloneModelLimit{240'000};

// At most one clone model request in the whole program; taken without waiting.
std::mutex& cloneAIMu() {
  static std::mutex mu;
  return mu;
}

struct CloneInput {
  store::CloneDocument doc;
  std::string cut;
  std::vector<cloneai::Shot> shots;
  cloneai::Source src;
};

std::string linesOf(const std::vector<store::DramaCue>& transcript, double start, double end) {
  std::string lines;
  for (const auto& c : transcript)
    if (c.StartSeconds < end && c.EndSeconds > start) lines += c.Text + " ";
  return lines;
}

Result<CloneInput> cloneAIInput(App& app, std::string_view projectID) {
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  TRY(CloneSourceMedia source, cloneSource(app, projectID, cw.settings.source_asset_id));
  TRY(auto repo, cloneRepo(app));
  CloneInput in;
  TRY(in.doc, repo->Document(projectID));
  in.cut = cw.work.CloneCutRevision;
  if (in.cut.empty() || in.cut != in.doc.FramesRevision) return fail("请先完成「拆解视频」");
  if (in.doc.TranscriptAsset != source.asset.ID ||
      (in.doc.TranscriptState != store::TranscriptDone && in.doc.TranscriptState != store::TranscriptNoAudio))
    return fail("请先完成台词识别");
  in.src.title = in.doc.Source.Title;
  in.src.author = in.doc.Source.Author;
  in.src.platform = in.doc.Source.Platform;
  in.src.duration_seconds = source.asset.DurationSeconds;
  in.src.portrait = source.asset.Height >= source.asset.Width;
  auto work = app.work();
  for (const auto& sb : cw.work.Storyboards) {
    if (sb.SourceAssetID != cw.settings.source_asset_id) continue;
    cloneai::Shot shot;
    shot.shot_id = sb.ID;
    shot.no = sb.SequenceNum;
    shot.start_seconds = sb.SourceStartSeconds;
    shot.duration_seconds = sb.SourceDurationSeconds;
    shot.lines = linesOf(in.doc.Transcript, sb.SourceStartSeconds, sb.SourceStartSeconds + sb.SourceDurationSeconds);
    if (std::string rel = cloneFrameMedia(projectID, sb.ID); !rel.empty() && work) {
      std::error_code ec;
      if (auto abs = work->ResolveMediaPath(rel); abs && fs::is_regular_file(*abs, ec)) shot.keyframe = abs->string();
    }
    in.shots.push_back(std::move(shot));
  }
  if (in.shots.empty()) return fail("请先完成「拆解视频」");
  return in;
}

Result<store::CloneDocument> AnalyzeClone(App& app, std::string projectID) {
  std::unique_lock busy(cloneAIMu(), std::try_to_lock);
  if (!busy.owns_lock()) return fail("已有 AI 任务正在处理");
  TRY(CloneInput in, cloneAIInput(app, projectID));
  CloneStepMark mark(app, projectID, "analyze");
  TRY(cloneai::ContactSheetSet sheets, cloneai::ContactSheets(in.shots, in.src.portrait));
  TRY(auto generate, aiclient::aiGenerator(app.state<apiclient::Cloud>(), true, "VIDEO_CLONE"));
  Context ctx = app.ctx.withTimeout(kCloneModelLimit);
  TRY(store::CloneAnalysis analysis,
      cloneai::Analyze(ctx, generate, in.shots, sheets.images, in.src, sheets.numbers));
  analysis.TimelineRevision = in.cut;
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
    d.Analysis = analysis;
    return {};
  });
}

Result<store::CloneDocument> RewriteClone(App& app, std::string projectID, std::string idea) {
  std::unique_lock busy(cloneAIMu(), std::try_to_lock);
  if (!busy.owns_lock()) return fail("已有 AI 任务正在处理");
  TRY(CloneInput in, cloneAIInput(app, projectID));
  if (!in.doc.Analysis || in.doc.Analysis->TimelineRevision != in.cut)
    return fail("镜头已重新拆解，请先重新进行 AI 解析");
  CloneStepMark mark(app, projectID, "rewrite");
  TRY(auto generate, aiclient::aiGenerator(app.state<apiclient::Cloud>(), false, "VIDEO_CLONE"));
  Context ctx = app.ctx.withTimeout(kCloneModelLimit);
  TRY(store::CloneRewrite rewrite, cloneai::Rewrite(ctx, generate, in.shots, &*in.doc.Analysis, idea, in.src));
  rewrite.TimelineRevision = in.cut;
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
    rewrite.Revision = d.Rewrite ? d.Rewrite->Revision + 1 : 0;
    d.Rewrite = rewrite;
    return {};
  });
}

Result<store::CloneDocument> SaveCloneRewrite(App& app, std::string projectID,
                                              std::optional<store::CloneRewrite> rewrite) {
  TRY(CloneInput in, cloneAIInput(app, projectID));
  if (!rewrite) return fail("改写内容为空");
  if (rewrite->TimelineRevision != in.cut) return fail("镜头已重新拆解，这份改写已过期");
  TRY_STATUS(cloneai::CheckRewrite(&*rewrite, in.shots));
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
    if (!d.Rewrite || d.Rewrite->Revision != rewrite->Revision) return fail("改写内容已在别处更新，请刷新后再改");
    store::CloneRewrite saved = *rewrite;
    saved.Revision = rewrite->Revision + 1;
    saved.UpdatedAt = std::chrono::system_clock::now();
    d.Rewrite = std::move(saved);
    return {};
  });
}

}  // namespace

TAVIO_BIND(AnalyzeClone);
TAVIO_BIND(RewriteClone);
TAVIO_BIND(SaveCloneRewrite);

}  // namespace tavio::app
