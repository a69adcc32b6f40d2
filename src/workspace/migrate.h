// Moving the storage root to another folder: the checks on the two roots, a
// verified copy of the carried folders into a staging folder inside the new
// root, and their placing by rename. The old root is only ever read.
//
//   TRY(auto placed, workspace::MoveStorageFiles(oldConfigured, target));
//   if (!saveConfig(placed.root)) placed.rollback();   // the new root loses the carried folders again
//
// The application object holds the locks, stops the scheduler and switches
// its configuration and workspace service over (app/storage/storage_methods.cpp).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::workspace {

namespace fs = std::filesystem;

// The sub-folders of the storage root that a migration carries, in order.
inline constexpr std::string_view kStorageFolders[] = {"projects", "downloads", "exports", "temp"};

// True when target lies strictly inside base; both absolute and cleaned.
// Path elements compare without regard to ASCII letter case.
bool insidePath(const fs::path& base, const fs::path& target);

// Copies the tree at source into destination, in lexical order: folders with
// their permission bits, regular files created exclusively, flushed, their
// size checked and their SHA-256 read back. A symbolic link or a special file
// anywhere refuses the copy. The first failure ends it; what was written so
// far stays for the caller to remove.
Status copyTree(const fs::path& source, const fs::path& destination);

// The carried folders placed under a new root.
struct PlacedRoot {
  fs::path root;                // absolute and cleaned
  std::vector<fs::path> placed;  // in the order they were placed
  std::vector<fs::path> emptied;  // placed over an empty folder the user had there
  std::vector<fs::path> made;    // made on the way to the root, outermost first
  // Removes every placed folder with its contents (giving back the empty
  // folders they replaced), then the folders made on the way to the root
  // that hold nothing else.
  void rollback();
};

// Removes the folders of `made` (outermost first) that are empty, innermost
// first, and clears the list.
void removeMade(std::vector<fs::path>& made);

// Checks the two roots (old: the configured root; new: target, trimmed, which
// must be an absolute path), then copies the carried folders of the old root
// into a staging folder inside the new root and renames them into place. A
// folder the old root lacks becomes an empty one. On a failure nothing carried remains under the new root, and
// the folders made on the way to it are removed again (a folder that was there
// before stays); the staging folder is removed on every way out.
Result<PlacedRoot> MoveStorageFiles(std::string_view configuredRoot, std::string_view target);

}  // namespace tavio::workspace
