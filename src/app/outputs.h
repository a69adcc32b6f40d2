// Finished outputs leaving the storage root: the save-dialog export and the
// safe copy that every export uses, and opening an output's folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tavio::app {

class App;

// Asks where to save the MP4 at `path` and copies it there; an empty answer
// when the user cancelled. The dialog proposes `title` (the project's or
// work's name, as the user knows it) as the file's name. ".mp4" is appended
// to a name without it; when the name so made already exists it is refused
// (the dialog never asked about it).
Result<std::string> exportOutputMP4(App& app, const std::filesystem::path& path, std::string_view title);

// A file name made of what the user calls a thing: `title` without the
// characters a file name cannot hold, cut to a sensible length, `fallback`
// when nothing is left; then `ext` (".mp4").
std::string userFileName(std::string_view title, std::string_view fallback, std::string_view ext);

// The title of a project of the workspace, empty when there is none.
std::string projectTitle(App& app, std::string_view projectID);

// Copies source over target through a flushed temporary file in the target's
// folder; refuses a target that is the source itself. A failure leaves no
// temporary file and an existing target unchanged.
Status copyDramaOutput(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens a file or folder (made absolute) in the file manager, not awaited.
Status openFolder(App& app, const std::filesystem::path& path);

// An absolute folder named for a message as the storage card names places:
// the storage root as it is configured, a folder inside it as a folder of
// that place (not by its machine path), any other folder by its path; each
// path cut as files::shownPath cuts it.
std::string shownFolder(App& app, const std::string& absolutePath);

}  // namespace tavio::app
