// A drama video's finished clip leaving the program: opened, shown in its
// folder, or exported through the save dialog. The clip is the video
// project's output, resolved inside the storage root.
#include <sys/stat.h>

#include <filesystem>

#include "app/drama/drama_service.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "drama/service.h"
#include "store/project_repo.h"
#include "workspace/service.h"

namespace tavio::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MsgOutputMissing = "成片文件不存在";

Result<fs::path> dramaOutput(App& app, const std::string& videoID) {
  TRY(auto svc, dramaService(app));
  TRY_STATUS(svc->Repo->GetVideo(videoID));
  TRY(auto project, svc->Work->Projects->GetProject(videoID));
  if (!project || project->OutputPath.empty()) return fail(std::string(MsgOutputMissing));
  TRY(fs::path path, svc->Work->ResolveMediaPath(project->OutputPath));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(MsgOutputMissing));
  return path;
}

Status OpenDramaOutput(App& app, std::string videoID) {
  TRY(fs::path path, dramaOutput(app, videoID));
  return openFolder(app, path);
}

Status OpenDramaOutputFolder(App& app, std::string videoID) {
  TRY(fs::path path, dramaOutput(app, videoID));
  return openFolder(app, path.parent_path());
}

Result<std::string> ExportDramaOutput(App& app, std::string videoID) {
  TRY(fs::path path, dramaOutput(app, videoID));
  return exportOutputMP4(app, path);
}

}  // namespace

TAVIO_BIND(OpenDramaOutput);
TAVIO_BIND(OpenDramaOutputFolder);
TAVIO_BIND(ExportDramaOutput);

}  // namespace tavio::app
