#include "studioai/media_paths.h"

#include "core/format.h"
#include "core/paths.h"
#include "store/workspace_repo.h"
#include "workspace/paths.h"

namespace tavio::studioai {

namespace fs = std::filesystem;

std::string projectPrefix(std::string_view projectID) { return "projects/" + std::string(projectID) + "/"; }

Result<fs::path> resolveCloneMedia(const fs::path& storageRoot, std::string_view projectID, std::string_view relPath) {
  // Stored paths hold slashes only; a backslash can only come from outside
  // and would be a file-name character here.
  if (relPath.find('\\') != std::string_view::npos) return fail("媒体路径不能包含反斜杠");
  std::string cleaned = paths::clean(relPath);
  if (projectID.empty() || !cleaned.starts_with(projectPrefix(projectID))) return fail(std::string(MsgMediaNotInProject));
  return workspace::ResolveMediaPath(storageRoot, cleaned);
}

Result<fs::path> replacementMediaPath(const fs::path& storageRoot, std::string_view projectID,
                                      std::string_view relPath) {
  TRY(fs::path resolved, resolveCloneMedia(storageRoot, projectID, relPath));
  TRY(fs::path absRoot, workspace::absolutePath(storageRoot));
  std::error_code ec;
  fs::path realRoot = fs::canonical(absRoot, ec);
  if (ec) return fail(Error(format("resolve %s: %s", absRoot.string(), ec.message())));
  // A file that does not exist yet comes back unresolved; its existing
  // folders are resolved here so that both sides name real places.
  fs::path real = fs::weakly_canonical(resolved, ec);
  if (ec) return fail(std::string(MsgReplacementPathNotInProject));
  std::string rel = real.lexically_relative(realRoot).generic_string();
  if (rel.empty() || !rel.starts_with(projectPrefix(projectID))) return fail(std::string(MsgReplacementPathNotInProject));
  return resolved;
}

Result<fs::path> studioPath(const fs::path& storageRoot, store::WorkspaceRepo& assets, std::string_view projectID,
                            std::string_view assetID) {
  auto asset = assets.GetAsset(projectID, assetID);
  if (!asset || !*asset) return fail(std::string(MsgAssetGone));
  return replacementMediaPath(storageRoot, projectID, (*asset)->Path);
}

}  // namespace tavio::studioai
