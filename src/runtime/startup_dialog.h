// The start-up error box of the desktop: a modal GTK message dialog, shown
// only when a display can be opened. Kept apart so that GTK stays out of
// every other file of this module.
#pragma once

#include <string>

namespace tavio::runtime {

// Shows the box and waits until it is closed; false when no display exists
// (or the program was built without the desktop shell).
bool presentStartupDialog(const std::string& caption, const std::string& text);

}  // namespace tavio::runtime
