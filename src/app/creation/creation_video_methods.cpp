// Videos from a brief: the confirmed prompt of the workshop's video mode
// becomes a new image-to-video project whose reference images are its assets
// and whose studio document holds the prompt as its only, chosen item. The
// page then opens the studio on it.
#include <filesystem>

#include "app/app.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/studio/studio.h"
#include "core/files.h"
#include "core/format.h"
#include "core/timefmt.h"
#include "creation/brief.h"
#include "store/project_repo.h"
#include "store/studio_repo.h"
#include "studioai/kinds.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCategory = "img-to-video";

// Deletes a project the way the page's delete does (folder moved aside, row, then the folder).
void discardProject(App& app, const std::string& projectID) {
  if (const MethodFn* del = app.methods().find("DeleteProject")) (void)(*del)(app, Json::array({projectID}));
}

// The reference images as assets, in the order of the brief; the first one's id.
Result<std::string> importReferences(App& app, const workspace::Service& work, const std::string& projectID,
                                     const std::vector<creation::BriefImage>& images) {
  TRY(fs::path dir, work.ProjectDir(projectID));
  workspace::AssetImporter importer{&work, app.media.get()};
  std::string first;
  for (std::size_t i = 0; i < images.size(); ++i) {
    fs::path file = dir / "temp" / format("reference-%02d%s", i + 1, images[i].ext);
    TRY_STATUS(files::writeAtomic(file, images[i].bytes, {.mode = 0600, .fsync = false}));
    auto asset = importer.Import(app.ctx, projectID, "reference-image", file);
    std::error_code ec;
    fs::remove(file, ec);
    if (!asset) return fail(asset.error());
    if (first.empty()) first = asset->ID;
  }
  return first;
}

Result<store::Project> CreateVideoFromBrief(App& app, creation::CreationVideoBrief brief) {
  TRY(creation::CheckedBrief checked, creation::checkBrief(brief));
  TRY(auto work, requireWork(app));
  const std::string ratio = brief.ratio.empty() ? "16:9" : brief.ratio;
  store::Project p;
  p.Category = std::string(kCategory);
  p.Title = checked.title;
  p.Status = "待生成视频";
  p.Duration = "15 秒";
  p.AspectRatio = ratio;
  TRY(p.SettingsJSON, projectCloudSettings(app, p.Category, p.SettingsJSON));
  TRY(store::Project made, work->CreateProject(std::move(p)));

  auto firstAsset = importReferences(app, *work, made.ID, checked.images);
  if (!firstAsset) {
    discardProject(app, made.ID);
    return fail(firstAsset.error());
  }
  auto saved = studioChange(app, made.ID, [&](store::StudioDocument& doc) -> Status {
    doc.image_asset_id = *firstAsset;
    doc.idea = checked.idea;
    doc.ratio = ratio;
    doc.duration_seconds = brief.duration != 0 ? static_cast<int>(brief.duration) : 5;
    store::StudioPrompts batch;
    batch.basis = studioai::Basis(kCategory, doc);
    batch.idea = checked.idea;
    batch.items = {store::StudioPrompt{"confirmed", "creation-video", "已确认", checked.prompt, ""}};
    batch.created_at = store::studioTimeLocal(std::chrono::system_clock::now());
    doc.prompts = std::move(batch);
    doc.chosen_prompt = "confirmed";
    return {};
  });
  if (!saved) {
    discardProject(app, made.ID);
    return fail(saved.error());
  }
  return made;
}

// The image-to-video projects made from a brief, newest first, told by the
// summaries the store keeps beside the studio documents: a list never reads
// a whole document.
Result<std::vector<store::Project>> ListCreationVideos(App& app) {
  auto work = app.work();
  if (!app.db || !work) return fail("数据库未就绪");
  TRY(std::vector<store::Project> projects, work->Projects->ListProjectsByCategory(kCategory));
  TRY(auto repo, studioRepo(app));
  TRY(auto summaries, repo->Summaries());
  std::vector<store::Project> out;
  for (auto& p : projects) {
    if (auto it = summaries.find(p.ID); it != summaries.end() && it->second.creation_video) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

TAVIO_BIND(CreateVideoFromBrief);
TAVIO_BIND(ListCreationVideos);

}  // namespace tavio::app
