// The process entry: single instance, the managed runtime, the application
// object, the tray and the main window (or the browser road without a display).
#pragma once

namespace tavio::shell {

struct ProgramOptions;

// The release program.
int runProgram(int argc, char** argv);

}  // namespace tavio::shell
