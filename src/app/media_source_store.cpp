// The local media addresses read the store through the App's workspace
// service (replaced when the storage root moves, so it is read per request).
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/media_source.h"
#include "store/hot_drama_repo.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"
#include "workspace/service.h"
#include "workspace/storage.h"

namespace tavio::app {
namespace {

// The record lookups take the service once into a local, so the null test and the read use the
// same one even if the App changes it in between. A missing service looks like a missing record,
// not an error.
class StoreMediaSource : public MediaSource {
 public:
  explicit StoreMediaSource(App& app) : app_(app) {}

  bool ready() override { return app_.work() != nullptr; }

  std::filesystem::path storageRoot() override {
    auto w = app_.work();
    return workspace::StoragePath(w ? w->StorageRoot() : std::string());
  }

  Result<std::optional<MediaProject>> project(const std::string& id) override {
    auto w = app_.work();
    if (!w) return std::optional<MediaProject>();
    TRY(auto p, w->Projects->GetProject(id));
    if (!p) return std::optional<MediaProject>();
    return std::optional<MediaProject>(MediaProject{p->Category, p->OutputPath});
  }

  Result<std::optional<std::string>> assetPath(const std::string& projectID, const std::string& assetID) override {
    auto w = app_.work();
    if (!w) return std::optional<std::string>();
    TRY(auto a, w->Workspace->GetAsset(projectID, assetID));
    if (!a) return std::optional<std::string>();
    return std::optional<std::string>(a->Path);
  }

  // Scans the project's whole character list for the id. A character without an image still gives
  // a present but empty text, which mediaHandler answers with 404.
  Result<std::optional<std::string>> characterImage(const std::string& projectID, const std::string& id) override {
    auto w = app_.work();
    if (!w) return std::optional<std::string>();
    TRY(auto list, w->Workspace->ListCharacters(projectID));
    for (const auto& c : list)
      if (c.ID == id) return std::optional<std::string>(c.AvatarImage);
    return std::optional<std::string>();
  }

  // The status is passed on as stored; select is what demands "generated".
  Result<std::optional<MediaStoryboard>> storyboard(const std::string& projectID, const std::string& id) override {
    auto w = app_.work();
    if (!w) return std::optional<MediaStoryboard>();
    TRY(auto list, w->Workspace->ListStoryboards(projectID));
    for (const auto& s : list)
      if (s.ID == id) return std::optional<MediaStoryboard>(MediaStoryboard{s.Status, s.VideoPath});
    return std::optional<MediaStoryboard>();
  }

  // Needs the database as well as the service, and gives an empty list without either. The
  // document's order is kept because select lets the last episode of a repeated number win.
  Result<std::vector<MediaEpisode>> hotEpisodes(const std::string& projectID) override {
    std::vector<MediaEpisode> out;
    if (!app_.db || !app_.work()) return out;
    TRY(auto doc, store::NewHotDramaRepo(app_.db).Document(projectID));
    for (const auto& ep : doc.episodes) out.push_back(MediaEpisode{ep.number, ep.output});
    return out;
  }

 private:
  // Not owned: the App's own state holds this source, so the App has to outlive its use.
  App& app_;
};

}  // namespace

// Until this step has run, mediaSource returns null.
TAVIO_STARTUP_STEP(Workspace, [](App& app) -> Status {
  setMediaSource(app, std::make_shared<StoreMediaSource>(app));
  return {};
});

}  // namespace tavio::app
