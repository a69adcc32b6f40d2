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
#include "store/record_change.h"
#include "cloneai/analysis.h"
#include "cloneai/contact_sheets.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Four minutes, set on the context just before the model request, so reading the input and
// building contact sheets do not use it up.
constexpr std::chrono::milliseconds kCloneModelLimit{240'000};

// At most one clone model request in the whole program; taken without waiting.
std::mutex& cloneAIMu() {
  // Guards no data: it only lets AnalyzeClone and RewriteClone refuse while either of them is
  // under way, for whichever project.
  static std::mutex mu;
  return mu;
}

// What was read before the model request. The request can take minutes, so doc may be out of date
// by the time of the save; results go through saveCloneDoc, which loads the document again, and
// carry cut as their stamp.
struct CloneInput {
  store::CloneDocument doc;
  std::string cut;
  std::vector<cloneai::Shot> shots;
  cloneai::Source src;
};

// A cue belongs to every shot it overlaps, so one spoken across a cut is repeated: a cue from 2 to
// 4 s goes to both the shot 0–3 and the shot 3–6. One that ends exactly at 3 s stays out of the
// second. Each text is followed by a space.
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
  // The empty check comes first because an uncut project with no keyframes would have two empty
  // revisions, which compare equal.
  if (in.cut.empty() || in.cut != in.doc.FramesRevision) return fail("请先完成「拆解视频」");
  // The transcript must be of the current source, not of one chosen earlier. A source without
  // recognised speech passes too; its shots then have empty lines.
  if (in.doc.TranscriptAsset != source.asset.ID ||
      (in.doc.TranscriptState != store::TranscriptDone && in.doc.TranscriptState != store::TranscriptNoAudio))
    return fail("请先完成台词识别");
  in.src.title = in.doc.Source.Title;
  in.src.author = in.doc.Source.Author;
  in.src.platform = in.doc.Source.Platform;
  in.src.duration_seconds = source.asset.DurationSeconds;
  // A square picture counts as portrait.
  in.src.portrait = source.asset.Height >= source.asset.Width;
  auto work = app.work();
  for (const auto& sb : cw.work.Storyboards) {
    // Shots cut from a source that is no longer the chosen one are left out.
    if (sb.SourceAssetID != cw.settings.source_asset_id) continue;
    cloneai::Shot shot;
    shot.shot_id = sb.ID;
    shot.no = sb.SequenceNum;
    shot.start_seconds = sb.SourceStartSeconds;
    shot.duration_seconds = sb.SourceDurationSeconds;
    shot.lines = linesOf(in.doc.Transcript, sb.SourceStartSeconds, sb.SourceStartSeconds + sb.SourceDurationSeconds);
    // The keyframe is optional here: without a usable name or a file on disk the shot is still
    // added, with keyframe left unset.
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
  // Held until the method returns, so it covers the save as well as the request.
  std::unique_lock busy(cloneAIMu(), std::try_to_lock);
  if (!busy.owns_lock()) return fail("已有 AI 任务正在处理");
  TRY(CloneInput in, cloneAIInput(app, projectID));
  // Marked only after the input checks, so a refused call never shows as a running step.
  CloneStepMark mark(app, projectID, "analyze");
  TRY(cloneai::ContactSheetSet sheets, cloneai::ContactSheets(in.shots, in.src.portrait));
  TRY(auto generate, aiclient::aiGenerator(app.state<apiclient::Cloud>(), true, "VIDEO_CLONE"));
  Context ctx = app.ctx.withTimeout(kCloneModelLimit);
  TRY(store::CloneAnalysis analysis,
      cloneai::Analyze(ctx, generate, in.shots, sheets.images, in.src, sheets.numbers));
  // The stamp is the cut read at the start. If the shots are cut again during the request, the
  // analysis is still saved, but RewriteClone sees the old stamp and asks for a new one.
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
    // Counted from the document as loaded under the lock: 0 for the first rewrite, and 5 when the
    // stored one is at 4, even if a user's save raised it during the request.
    rewrite.Revision = d.Rewrite ? d.Rewrite->Revision + 1 : 0;
    d.Rewrite = rewrite;
    return {};
  });
}

// The page's rewrite as it stands, checked against the revision it was read
// at; or, carrying `from` (the rewrite as the page read it), only what the
// page changed put onto the rewrite as stored at the write, refused where
// another tab stored the same field since.
Result<store::CloneDocument> SaveCloneRewrite(App& app, std::string projectID, Json sent) {
  TRY(CloneInput in, cloneAIInput(app, projectID));
  if (sent.is_null()) return fail("改写内容为空");
  TRY(store::CloneRewrite rewrite, store::cloneRewriteFromJson(sent));
  if (rewrite.TimelineRevision != in.cut) return fail("镜头已重新拆解，这份改写已过期");
  TRY_STATUS(cloneai::CheckRewrite(&rewrite, in.shots));
  std::optional<Json> from;
  if (auto f = sent.find("from"); f != sent.end() && f->is_object()) {
    TRY(store::CloneRewrite read, store::cloneRewriteFromJson(*f));
    // Reading and writing it again gives it the same form as the stored and the sent rewrite, so
    // differences of form alone are not taken for changes of the page.
    from = store::toJson(read);
  }
  return saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
    // Without `from` the revisions must be equal: a page that read 3 is refused once 4 is stored.
    // With `from` a newer revision is allowed, as putChange settles it field by field. With no
    // stored rewrite both are refused.
    if (!d.Rewrite || (!from && d.Rewrite->Revision != rewrite.Revision))
      return fail("改写内容已在别处更新，请刷新后再改");
    store::CloneRewrite saved = rewrite;
    if (from) {
      std::vector<std::string> gone;
      TRY(Json merged, store::putChange(store::toJson(*d.Rewrite), *from, store::toJson(rewrite), gone));
      // The merged rewrite is a mix that neither side has checked, and its timeline revision may
      // come from the stored one, so it goes through the same checks as the sent one did.
      TRY(saved, store::cloneRewriteFromJson(merged));
      if (saved.TimelineRevision != in.cut) return fail("镜头已重新拆解，这份改写已过期");
      TRY_STATUS(cloneai::CheckRewrite(&saved, in.shots));
    }
    // Follows the stored revision, not the sent one: sent at 3 and merged onto 5, it becomes 6.
    saved.Revision = d.Rewrite->Revision + 1;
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
