// The local media addresses of the page: "/media/<project>/<kind>/<id>",
// "/creation-image/<task number>" and "/hot-cover/<topic>". The asset server
// hands every request that no embedded file answers to mediaHandler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/serve.h"
#include "core/error.h"

namespace tavio::app {

class App;
class MediaSource;

AssetResponse mediaHandler(App& app, const AssetRequest& req);

// A project's finished output as an absolute path, confined to the project's
// folder inside the storage root (links resolved).
Result<std::filesystem::path> resolveLongVideoOutput(const std::filesystem::path& storageRoot,
                                                     std::string_view projectID, std::string_view stored);

// The storage-relative path of a shot's frame image, or empty for an invalid shot id.
std::string cloneFrameMedia(std::string_view projectID, std::string_view shotID);

// A stored path cleaned lexically (".", ".." resolved, repeated slashes
// joined); nullopt for a path holding a backslash or a NUL byte.
std::optional<std::string> cleanStoredPath(std::string_view stored);

}  // namespace tavio::app
