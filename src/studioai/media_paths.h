// Project media paths: before a feature opens a file that a project's rows or
// a task payload name by a storage-relative path, the path must lie inside
// that very project's folder ("projects/<id>/"). Three checks, weakest first:
//
//   resolveCloneMedia     the written path (cleaned lexically) begins with the
//                         project prefix, then the storage-root check;
//   replacementMediaPath  also the resolved path (links followed) relative to
//                         the real storage root begins with the prefix;
//   studioPath            a project's asset by id, through replacementMediaPath.
//
// The storage root is the configured one ("./user_data" when none is set);
// the application's wrappers (app/studio/studio.h) pass it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::store {
class WorkspaceRepo;
}

namespace tavio::studioai {

inline constexpr std::string_view MsgMediaNotInProject = "媒体文件不属于当前项目";
inline constexpr std::string_view MsgReplacementPathNotInProject = "替换素材路径不属于当前项目";
inline constexpr std::string_view MsgAssetGone = "素材已不存在，请重新选择";

// "projects/" + project id + "/".
std::string projectPrefix(std::string_view projectID);

Result<std::filesystem::path> resolveCloneMedia(const std::filesystem::path& storageRoot, std::string_view projectID,
                                                std::string_view relPath);
Result<std::filesystem::path> replacementMediaPath(const std::filesystem::path& storageRoot,
                                                   std::string_view projectID, std::string_view relPath);
Result<std::filesystem::path> studioPath(const std::filesystem::path& storageRoot, store::WorkspaceRepo& assets,
                                         std::string_view projectID, std::string_view assetID);

}  // namespace tavio::studioai
