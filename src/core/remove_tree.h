// Removing a folder with everything below it, reached from an open folder.
#pragma once

#include <string>

namespace tavio::files {

// Removes name in an open folder and, when it is a folder, everything below
// it, without following any link (a link is removed as itself). Whatever
// cannot be removed stays; true when name is gone.
bool removeTreeAt(int dirFd, const std::string& name);

}  // namespace tavio::files
