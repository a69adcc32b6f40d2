// Moving the storage root to another folder: the checks on the two roots, a
// verified copy of the carried folders into a staging folder inside the new
// root, and their placing by rename. The old root is only ever read.
//
//   TRY(auto placed, workspace::MoveStorageFiles(oldConfigured, target));
//   if (!saveConfig(placed.root)) placed.rollback();   // the new root loses the carried folders again
//   else placed.finish();                               // the copy is the root now
//
// A move is recorded beside the configuration before it writes into the new
// root, and each carried folder of its copy is marked as the move's until
// finish(); a kill leaves both, and the next start settles them
// (settleStorageMoves): the copy goes unless the saved configuration names
// its root. The user's own files there are never touched.
//
// The application object holds the locks, stops the scheduler and switches
// its configuration and workspace service over (app/storage/storage_methods.cpp).
#pragma once

#include <filesystem>
#include <string>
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
  std::string moveID;            // names the move's record and the marks of its copy
  // Removes every placed folder with its contents (giving back the empty
  // folders they replaced), then the folders made on the way to the root
  // that hold nothing else, then the move's record.
  void rollback();
  // Once the configuration names the new root: the marks of the copy and
  // the move's record go.
  void finish();
};

// What moves killed midway left, from their records beside the
// configuration: a move whose root the saved configuration (or rootInUse)
// names loses only its marks; any other loses its staging folder and every
// carried folder of its root that holds its mark, gets back the empty
// folders it replaced, and the folders it made on the way that hold
// nothing. A root that cannot be reached keeps its record for a later
// start. Returns how many records were settled.
Result<int> settleStorageMoves(std::string_view rootInUse);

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
