// The studio over the application object: the studio document repository,
// the one way a studio document is changed, and the project media path
// checks with the configured storage root. Other features use these too
// (the hot-drama episode compose, the replacement tasks, the clone, the
// videos made from a creation brief).
//
//   TRY(store::StudioDocument doc, app::studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
//     if (!d.clip(clipID)) return fail("视频不存在");   // nothing is saved
//     d.selected = clipID;
//     return {};
//   }));
//   TRY(fs::path clip, app::studioPath(app, projectID, assetID));   // inside projects/<id>/, links resolved
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/project_repo.h"
#include "store/studio_repo.h"
#include "store/workspace_repo.h"
#include "studioai/kinds.h"
#include "studioai/prompts.h"

namespace tavio::app {

class App;

// A repository over the open database; "数据库未就绪" while the database or
// the workspace service is not open.
Result<std::unique_ptr<store::StudioRepo>> studioRepo(App& app);

// Loads the project's document, applies change, and saves it, all under the
// studio document lock. A change error leaves the stored document as it was
// and is returned. A save error is returned (the stored document keeps its
// previous content). The change must not call studioChange (not re-entrant).
using StudioChangeFn = std::function<Status(store::StudioDocument&)>;
Result<store::StudioDocument> studioChange(App& app, std::string_view projectID, const StudioChangeFn& change);

// The process-wide lock that serialises every studio document change (and the
// preparation of a creation video's materials).
std::mutex& studioDocumentLock();

// The project media path checks (studioai/media_paths.h) with the configured
// storage root.
Result<std::filesystem::path> resolveCloneMedia(App& app, std::string_view projectID, std::string_view relPath);
Result<std::filesystem::path> replacementMediaPath(App& app, std::string_view projectID, std::string_view relPath);
// The checked path of a project's asset; "素材已不存在，请重新选择" when the
// asset is gone or unreadable, "数据库未就绪" without the workspace service.
Result<std::filesystem::path> studioPath(App& app, std::string_view projectID, std::string_view assetID);

// ---- studio projects (used by the studio's methods and the creation videos) ----

struct StudioProject {
  store::Project project;
  studioai::Kind kind;
};
// The project and its kind: "数据库未就绪" without the workspace service,
// "项目不存在" for a missing project, "项目类型不支持" for a category
// without a studio kind.
Result<StudioProject> studioProject(App& app, std::string_view projectID);

// Whether the project's prompts are being written now (by any page or tab).
bool studioPromptsRunning(std::string_view projectID);

// The document's ratio when set, else derived from the source, then the
// picture asset (width / height above 1.2: "16:9", below 0.85: "9:16",
// otherwise "1:1"), else "9:16".
std::string studioRatio(App& app, std::string_view projectID, const store::StudioDocument& doc);

// A creation video's reference images: the project's "reference-image"
// assets sorted by their original name in byte order.
Result<std::vector<store::Asset>> creationVideoReferences(App& app, std::string_view projectID);

// Installs an imported asset into the studio document. slot "image" sets the
// picture, "source" the source video (the range, ratio and compose marker are
// cleared), "clip" appends a clip of that source ("local" or "doubao") and
// selects it. A replaced picture or source asset is deleted afterwards; the
// project status becomes "准备素材" or "已有视频".
Status installStudioAsset(App& app, std::string_view projectID, std::string_view slot, std::string_view source,
                          const store::Asset& asset);

// The model behind the studio's prompt writing: the cloud's vision generator
// for the kind's project type, unless a test put its own here
// (app.state<StudioPromptHooks>()).
struct StudioPromptHooks {
  std::function<Result<studioai::Generator>(std::string_view projectType)> generator;
};

}  // namespace tavio::app
