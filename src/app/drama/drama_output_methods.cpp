// A drama video's finished clip leaving the program: opened, shown in its
// folder, or exported through the save dialog. The clip is the video
// project's output, resolved inside the storage root. A series character's
// reference image leaves the same way.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "app/drama/drama_service.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/shell_services.h"
#include "core/format.h"
#include "drama/service.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"
#include "workspace/service.h"

namespace tavio::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MsgNoOutput = "当前视频尚未合成成片";
constexpr std::string_view MsgOutputMissing = "成片文件不存在";

Result<fs::path> dramaOutput(App& app, const std::string& videoID) {
  TRY(auto svc, dramaService(app));
  TRY_STATUS(svc->Repo->GetVideo(videoID));
  TRY(auto project, svc->Work->Projects->GetProject(videoID));
  if (!project || project->OutputPath.empty()) return fail(std::string(MsgNoOutput));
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
  TRY(auto svc, dramaService(app));
  TRY(store::DramaVideo video, svc->Repo->GetVideo(videoID));
  return exportOutputMP4(app, path, video.Title.empty() ? projectTitle(app, videoID) : video.Title);
}

// The extension of a file name from its last dot, in lower case; empty
// without one.
std::string lowerExtension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Result<std::string> ExportDramaCharacter(App& app, std::string seriesID, std::string characterID) {
  TRY(auto svc, dramaService(app));
  TRY_STATUS(svc->Repo->GetSeries(seriesID));
  TRY(auto characters, svc->Work->Workspace->ListCharacters(seriesID));
  const store::Character* found = nullptr;
  for (const auto& c : characters)
    if (c.ID == characterID) found = &c;
  if (!found) return fail("人物不属于当前剧集");
  TRY(fs::path image, svc->Work->ResolveMediaPath(found->AvatarImage));
  const std::string ext = lowerExtension(image);
  if (!app.shell) return fail("无法打开保存对话框");
  FileDialogOptions o;
  o.title = "保存人物参考图";
  o.defaultFilename = userFileName(found->Name, "人物参考图", ext);
  o.filters = {{"人物参考图", "*" + ext}};
  TRY(std::string chosen, app.shell->saveFileDialog(o));
  if (chosen.empty()) return std::string();
  if (lowerExtension(chosen) != ext) {
    chosen += ext;
    // The dialog confirmed only the name the user typed; never replace another file silently.
    struct stat st {};
    if (::lstat(chosen.c_str(), &st) == 0) return fail(format("已存在同名文件“%s”，请重新选择保存位置", chosen));
  }
  TRY_STATUS(copyDramaOutput(image, chosen));
  return chosen;
}

}  // namespace

TAVIO_BIND(ExportDramaCharacter);
TAVIO_BIND(OpenDramaOutput);
TAVIO_BIND(OpenDramaOutputFolder);
TAVIO_BIND(ExportDramaOutput);

}  // namespace tavio::app
