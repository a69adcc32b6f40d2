// The studio's project methods: the kinds, the project detail the page polls,
// files chosen or dropped into the picture, source and clip slots, the typed
// inputs, and selecting, removing and choosing clips and prompts.
#include <algorithm>

#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/studio/studio.h"
#include "core/utf8.h"
#include "store/record_change.h"
#include "studioai/job.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {

namespace {

// One poll's answer. GetStudioProject fills it from three places: the stored rows, the job
// registry, and the mark kept while prompts are written.
struct StudioDetail {
  store::Project project;
  store::StudioDocument document;
  studioai::Kind kind;
  std::vector<store::Asset> assets;
  // True while the stored prompts were written for the material and inputs as they are now; any
  // change to what studioai::Basis covers turns it false without touching the prompts.
  bool prompts_fresh = false;
  // True while the composed output still belongs to the current document, judged by its compose
  // key.
  bool result_fresh = false;
  bool prompts_running = false;
  studioai::StudioJob job;
};

Json toJson(const StudioDetail& d) {
  Json assets = Json::array();
  for (const auto& a : d.assets) assets.push_back(store::toJson(a));
  Json o = Json::object();
  o["project"] = store::toJson(d.project);
  o["document"] = store::toJson(d.document);
  o["kind"] = studioai::toJson(d.kind);
  o["assets"] = std::move(assets);
  o["prompts_fresh"] = d.prompts_fresh;
  o["result_fresh"] = d.result_fresh;
  o["prompts_running"] = d.prompts_running;
  o["job"] = studioai::toJson(d.job);
  return o;
}

struct StudioInputs {
  std::string idea;
  std::string target;
  std::optional<double> start_seconds;
  std::optional<double> end_seconds;
  std::string ratio;
  int duration_seconds = 0;
  // The inputs the page changed, as it read them: only those are taken, put
  // onto the inputs as stored at the write (the others keep what another tab
  // stored); null: every input as sent.
  Json from;
};

// Puts the inputs under the names the page uses, with null for an unset second. SaveStudioInputs
// walks these keys when it merges, so an input missing here would never be merged, and its stored
// value would be overwritten by the one sent.
Json inputsJson(const std::string& idea, const std::string& target, std::optional<double> start, std::optional<double> end,
                const std::string& ratio, int duration) {
  return {{"idea", idea},
          {"target", target},
          {"start_seconds", start ? Json(*start) : Json()},
          {"end_seconds", end ? Json(*end) : Json()},
          {"ratio", ratio},
          {"duration_seconds", duration}};
}

Status fromJson(const Json& v, StudioInputs& in) {
  if (!v.is_object()) return fail(argTypeError(1, "对象"));
  json::Fields f(v, json::Mode::Lenient, true);
  TRY_STATUS(f.get("idea", in.idea));
  TRY_STATUS(f.get("target", in.target));
  TRY_STATUS(f.get("start_seconds", in.start_seconds));
  TRY_STATUS(f.get("end_seconds", in.end_seconds));
  TRY_STATUS(f.get("ratio", in.ratio));
  TRY_STATUS(f.get("duration_seconds", in.duration_seconds));
  // Anything but an object leaves from null, which SaveStudioInputs takes as "store every input as
  // sent".
  if (const Json* from = f.find("from"); from && from->is_object()) in.from = *from;
  return {};
}

Result<std::vector<studioai::Kind>> GetStudioKinds(App&) { return studioai::Kinds(); }

// The project is not deleted while its prompts are written or its result composed.
const StepReaderRegistrar studioSteps([](App&, std::string_view id) -> std::string {
  // Composing is looked at first, so it is the step named when both are running. An empty answer
  // means that nothing here holds the project back.
  if (auto rec = studioai::studioJobs().find(id); rec && rec->snapshot().running) return "正在合成成片";
  return studioPromptsRunning(id) ? "正在写提示词" : "";
});

Result<StudioDetail> GetStudioProject(App& app, std::string projectID) {
  StudioDetail out;
  // Read before the document: a step seen ended has stored its result.
  if (auto rec = studioai::studioJobs().find(projectID)) out.job = rec->snapshot();
  out.prompts_running = studioPromptsRunning(projectID);
  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(auto repo, studioRepo(app));
  TRY(out.document, repo->Document(projectID));
  TRY(auto work, requireWork(app));
  (void)work->Projects->TouchLastOpened(projectID);

  const store::StudioDocument& doc = out.document;
  std::vector<std::string> ids;
  // A creation video shows its whole reference list; the other kinds show the one picture and the
  // source. Clips follow in both cases, so the page gets materials first and clips after them.
  if (studioai::isCreationVideo(sp.project.Category, doc)) {
    TRY(auto refs, creationVideoReferences(app, projectID));
    for (auto& r : refs) out.assets.push_back(std::move(r));
  } else {
    ids = {doc.image_asset_id, doc.source_asset_id};
  }
  for (const auto& c : doc.clips) ids.push_back(c.asset_id);
  for (const auto& id : ids) {
    if (id.empty()) continue;
    // An unset slot, a failed read and an asset whose row is gone are all skipped, so one lost
    // file does not make the whole project unreadable. The list can therefore be shorter than the
    // IDs the document names.
    auto a = work->Workspace->GetAsset(projectID, id);
    if (a && *a) out.assets.push_back(std::move(**a));
  }
  // Compares the basis saved with the batch against one worked out from the document just read; no
  // batch at all counts as not fresh.
  out.prompts_fresh = doc.prompts && doc.prompts->basis == studioai::Basis(sp.project.Category, doc);
  std::string key = studioai::studioComposeKey(doc);
  // The empty key is ruled out first, since it would equal the composed field of a document never
  // composed. The output path must be set as well, so a matching key without a file is not called
  // fresh.
  out.result_fresh = !key.empty() && !sp.project.OutputPath.empty() && doc.composed == key;
  // Moved out only here, because the category and the output path are still read above.
  out.project = std::move(sp.project);
  out.kind = std::move(sp.kind);
  return out;
}

// The project, its document and its assets are rows that name it; the job
// and the prompts' step live in the program and are taken whole.
Result<std::string> studioRevision(App& app, const Json& args) {
  const std::string projectID = args[0].is_string() ? args[0].get<std::string>() : std::string();
  // Writing prompts changes no row until it ends, so its start and end must show in this text:
  // "idle:" becomes "prompts:" and the poll sees a new revision. The job's JSON follows, so each
  // progress change counts too.
  std::string live = studioPromptsRunning(projectID) ? "prompts:" : "idle:";
  if (auto rec = studioai::studioJobs().find(projectID)) live += studioai::toJson(rec->snapshot()).dump();
  return projectRevision(app, args, live);
}

// The slot's asset kind depends on the project's category; an empty kind means that this category
// has no such slot.
Result<std::string> slotKind(const StudioProject& sp, std::string_view slot) {
  std::string kind = studioai::studioSlotKind(sp.project.Category, slot);
  if (kind.empty()) return fail("素材类型无效");
  return kind;
}

Result<bool> ChooseStudioFile(App& app, std::string projectID, std::string slot) {
  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(std::string kind, slotKind(sp, slot));
  // The asset import's own dialog and import for that kind.
  const MethodFn* choose = app.methods().find("ChooseAndImportAsset");
  if (!choose) return fail(std::string(MsgNoFileDialog));
  // Calls the bound method as the page would, so its answer comes back as JSON and has to be read
  // into an asset again before it can be installed.
  TRY(Json imported, (*choose)(app, Json::array({projectID, kind})));
  TRY(store::Asset asset, store::assetFromJson(imported));
  TRY_STATUS(installStudioAsset(app, projectID, slot, "local", asset));
  return true;
}

Status ImportStudioPath(App& app, std::string projectID, std::string slot, std::string path) {
  // The path is checked before the project is looked up or anything is imported.
  TRY_STATUS(workspace::CheckImportPath(path));
  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(std::string kind, slotKind(sp, slot));
  TRY(auto work, requireWork(app));
  TRY(store::Asset asset, (workspace::AssetImporter{work.get(), app.media.get()}.Import(app.ctx, projectID, kind, path)));
  return installStudioAsset(app, projectID, slot, "local", asset);
}

// Checks what can be judged from the sent values alone, then does the rest inside studioChange,
// where the document is the one about to be written. The range needs that, since it may be half
// sent and half stored and depends on the source chosen at that moment.
Result<store::StudioDocument> SaveStudioInputs(App& app, std::string projectID, StudioInputs in) {
  TRY(StudioProject sp, studioProject(app, projectID));
  std::string idea(utf8::trimSpace(in.idea));
  std::string target(utf8::trimSpace(in.target));
  // Counted after trimming, so spaces around the text do not use up the limit. It is a count of
  // characters, not of bytes, which matters for Chinese text at three bytes a character.
  if (utf8::count(idea) > 1000 || utf8::count(target) > 1000) return fail("文字不能超过 1000 字");
  // An empty ratio and a duration of 0 both mean "not set" and pass; only a value that was given
  // has to be in range.
  if (!in.ratio.empty() && in.ratio != "9:16" && in.ratio != "16:9" && in.ratio != "1:1")
    return fail("画幅须为 9:16、16:9 或 1:1");
  if (in.duration_seconds != 0 && (in.duration_seconds < 3 || in.duration_seconds > 15))
    return fail("视频时长应为 3 到 15 秒");
  TRY(auto work, requireWork(app));
  return studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
    if (in.from.is_object()) {
      const Json stored = inputsJson(d.idea, d.target, d.start_seconds, d.end_seconds, d.ratio, d.duration_seconds);
      const Json sent = inputsJson(idea, target, in.start_seconds, in.end_seconds, in.ratio, in.duration_seconds);
      // Starts from the stored inputs and replaces only the keys found in from. If the page sends
      // from as {"idea": "a"} and the new idea "b", the idea is merged, while a target stored by
      // another tab stays although the page sent an older one.
      Json merged = stored;
      std::vector<std::string> gone;
      for (const auto& [k, v] : stored.items()) {
        if (!in.from.contains(k)) continue;
        // putChange gets the stored value, the one the page had read and the one it now sends. An
        // error from it ends the change before any field of the document is set.
        TRY(Json now, store::putChange(v, in.from[k], sent[k], gone));
        merged[k] = std::move(now);
      }
      // The merged values replace the sent ones, so the range checks below judge what will really
      // be stored. A page that moved only the start has it checked against the stored end.
      idea = merged["idea"].get<std::string>();
      target = merged["target"].get<std::string>();
      // Turns the null that inputsJson writes for an unset second back into an empty optional.
      auto seconds = [](const Json& x) { return x.is_number() ? std::optional<double>(x.get<double>()) : std::nullopt; };
      in.start_seconds = seconds(merged["start_seconds"]);
      in.end_seconds = seconds(merged["end_seconds"]);
      in.ratio = merged["ratio"].get<std::string>();
      in.duration_seconds = merged["duration_seconds"].get<int>();
    }
    // A range is either whole or absent; the prompt and material steps need both ends. Clearing
    // both is allowed and skips the source checks.
    if (in.start_seconds.has_value() != in.end_seconds.has_value()) return fail("请同时填写起点和终点");
    if (in.start_seconds) {
      if (!studioai::studioReplacement(sp.project.Category) || d.source_asset_id.empty()) return fail("请先选择原片");
      auto source = work->Workspace->GetAsset(projectID, d.source_asset_id);
      if (!source || !*source) return fail("原片已不存在，请重新选择");
      double start = *in.start_seconds, end = *in.end_seconds, span = end - start;
      // The tiny margins absorb binary rounding, so a typed range of exactly 1 or 30 seconds is
      // not refused. From 4 to 34 passes, 4 to 34.5 does not. As the span must be about a second
      // or more, the end also lies after the start.
      if (start < 0 || span < 0.999999999 || span > 30.000000001) return fail("替换区间需在 1 到 30 秒之间");
      // A length of 0 means it is not known, and the end is then not checked. Otherwise 0.05
      // seconds of slack are given: with a 12 second source an end of 12.04 passes and 12.1 is
      // refused.
      double known = (*source)->DurationSeconds;
      if (known > 0 && end > known + 0.05) return fail("区间终点超出了原片长度");
    }
    // Assigned together after the last check, so a refused save leaves the document's inputs as
    // they were.
    d.idea = idea;
    d.target = target;
    d.start_seconds = in.start_seconds;
    d.end_seconds = in.end_seconds;
    d.ratio = in.ratio;
    d.duration_seconds = in.duration_seconds;
    return {};
  });
}

Result<store::StudioDocument> SelectStudioClip(App& app, std::string projectID, std::string clipID) {
  TRY_STATUS(studioProject(app, projectID));
  return studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
    // Looked up in the document being written, so a clip removed by another tab in the meantime
    // cannot become the selected one.
    if (!d.clip(clipID)) return fail("视频不存在");
    d.selected = clipID;
    return {};
  });
}

Result<store::StudioDocument> RemoveStudioClip(App& app, std::string projectID, std::string clipID) {
  TRY_STATUS(studioProject(app, projectID));
  std::string assetID;
  TRY(store::StudioDocument doc, studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
        auto it = std::find_if(d.clips.begin(), d.clips.end(), [&](const store::StudioClip& c) { return c.id == clipID; });
        if (it == d.clips.end()) return fail("视频不存在");
        // Copied before the erase, which makes the iterator invalid; the asset's ID is needed
        // after the change to delete the file.
        assetID = it->asset_id;
        d.clips.erase(it);
        // Removing the selected clip selects the last one left: with A, B and C and B selected,
        // removing B selects C. Removing another clip leaves the selection alone, and removing the
        // last one clears it.
        if (d.selected == clipID) d.selected = d.clips.empty() ? std::string() : d.clips.back().id;
        return {};
      }));
  // The asset goes only after the document has stopped naming it, so a failed change leaves the
  // clip whole. The outcome is ignored because the clip is already out of the project.
  if (auto work = app.work(); work && !assetID.empty())
    (void)workspace::AssetImporter{work.get(), app.media.get()}.Delete(projectID, assetID);
  return doc;
}

Result<store::StudioDocument> SetStudioPrompt(App& app, std::string projectID, std::string promptID) {
  TRY_STATUS(studioProject(app, projectID));
  return studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
    // A document without a batch is treated like an unknown ID; the test for prompts must come
    // first, since the items are reached through it.
    bool found = d.prompts && std::any_of(d.prompts->items.begin(), d.prompts->items.end(),
                                          [&](const store::StudioPrompt& p) { return p.id == promptID; });
    if (!found) return fail("提示词不存在");
    d.chosen_prompt = promptID;
    return {};
  });
}

}  // namespace

TAVIO_BIND(GetStudioKinds);
// studioRevision goes with the method so that a poll can be compared by revision; whatever
// GetStudioProject reports from memory must also be part of that text.
TAVIO_BIND_POLLED(GetStudioProject, studioRevision);
TAVIO_BIND(ChooseStudioFile);
TAVIO_BIND(ImportStudioPath);
TAVIO_BIND(SaveStudioInputs);
TAVIO_BIND(SelectStudioClip);
TAVIO_BIND(RemoveStudioClip);
TAVIO_BIND(SetStudioPrompt);

}  // namespace tavio::app
