// Export and open the finished output of long-video, image-to-video, clone
// and replacement projects.
#include <filesystem>

#include "app/media_handler.h"
#include "app/media_source.h"
#include "app/methods.h"
#include "app/outputs.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Finds the finished file of a project whose category the given test accepts. A missing project
// and one of another category get the same message, so an id from the wrong page is answered like
// an unknown one.
Result<fs::path> outputOf(App& app, const std::string& projectID, bool (*accepts)(std::string_view),
                          const char* missing) {
  auto src = mediaSource(app);
  if (!src || !src->ready()) return fail("项目服务尚未就绪");
  TRY(auto project, src->project(projectID));
  if (!project || !accepts(project->category)) return fail(missing);
  // Despite its name, this resolver serves all the categories here, including clones and
  // replacements.
  return resolveLongVideoOutput(src->storageRoot(), projectID, project->outputPath);
}

template <const char* Category>
bool isCategory(std::string_view c) {
  // Compares the text, not the addresses, because one side is a string_view.
  return c == Category;
}
// Written out because the template above takes a single category and replacements have two.
bool isReplacement(std::string_view c) { return c == "char-replace" || c == "prod-replace"; }

// Named arrays are needed here, since a string literal cannot be a template argument.
constexpr char kLongVideo[] = "long-video";
constexpr char kImageVideo[] = "img-to-video";
constexpr char kClone[] = "video-clone";

Result<fs::path> categoryOutputPath(App& app, const std::string& id, bool (*accepts)(std::string_view)) {
  return outputOf(app, id, accepts, "对应的视频项目不存在");
}
Result<fs::path> replacementOutputPath(App& app, const std::string& id) {
  return outputOf(app, id, isReplacement, "对应的替换项目不存在");
}

// Takes the path lookup's result unopened, so the export methods can pass it straight in and a
// failed lookup returns before the title is read. The id serves for the title alone.
Result<std::string> exportOf(App& app, const std::string& id, Result<fs::path> out) {
  if (!out) return fail(out.error());
  return exportOutputMP4(app, *out, projectTitle(app, id));
}
// Opens the folder that holds the output: for "exports/final.mp4" that is "exports". The output
// must resolve first, so a project without one gives an error and no folder opens.
Status openFolderOf(App& app, Result<fs::path> out) {
  if (!out) return fail(out.error());
  return openFolder(app, out->parent_path());
}

Result<std::string> ExportLongVideoOutput(App& app, std::string id) {
  return exportOf(app, id, categoryOutputPath(app, id, isCategory<kLongVideo>));
}
Status OpenLongVideoOutputFolder(App& app, std::string id) {
  return openFolderOf(app, categoryOutputPath(app, id, isCategory<kLongVideo>));
}
Result<std::string> ExportImageVideoOutput(App& app, std::string id) {
  return exportOf(app, id, categoryOutputPath(app, id, isCategory<kImageVideo>));
}
Status OpenImageVideoOutputFolder(App& app, std::string id) {
  return openFolderOf(app, categoryOutputPath(app, id, isCategory<kImageVideo>));
}
Result<std::string> ExportCloneOutput(App& app, std::string id) {
  return exportOf(app, id, categoryOutputPath(app, id, isCategory<kClone>));
}
Status OpenCloneOutputFolder(App& app, std::string id) {
  return openFolderOf(app, categoryOutputPath(app, id, isCategory<kClone>));
}
// Goes through the replacement lookup, which accepts both replacement categories and has its own
// message for a missing project.
Result<std::string> ExportReplacementOutput(App& app, std::string id) {
  return exportOf(app, id, replacementOutputPath(app, id));
}
Status OpenReplacementOutputFolder(App& app, std::string id) {
  return openFolderOf(app, replacementOutputPath(app, id));
}

}  // namespace

TAVIO_BIND(ExportLongVideoOutput);
TAVIO_BIND(OpenLongVideoOutputFolder);
TAVIO_BIND(ExportImageVideoOutput);
TAVIO_BIND(OpenImageVideoOutputFolder);
TAVIO_BIND(ExportCloneOutput);
TAVIO_BIND(OpenCloneOutputFolder);
TAVIO_BIND(ExportReplacementOutput);
TAVIO_BIND(OpenReplacementOutputFolder);

}  // namespace tavio::app
