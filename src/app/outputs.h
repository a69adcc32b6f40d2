// Finished outputs leaving the storage root: the save-dialog export and the
// safe copy that every export uses, and opening an output's folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tavio::app {

class App;

// Asks where to save the MP4 at `path` and copies it there; an empty answer
// when the user cancelled. ".mp4" is appended to a name without it; when the
// name so made already exists it is refused (the dialog never asked about it).
Result<std::string> exportOutputMP4(App& app, const std::filesystem::path& path);

// Copies source over target through a flushed temporary file in the target's
// folder; refuses a target that is the source itself. A failure leaves no
// temporary file and an existing target unchanged.
Status copyDramaOutput(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens a file or folder (made absolute) in the file manager, not awaited.
Status openFolder(App& app, const std::filesystem::path& path);

}  // namespace tavio::app
