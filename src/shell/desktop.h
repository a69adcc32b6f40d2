// The desktop road: GTK 3 and WebKitGTK on the one GTK thread. Every window,
// web view and the tray live there; other threads post closures to it. Bound
// methods and asset requests run on workers; the shutdown runs on a worker
// while the GTK loop keeps turning.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/host.h"

namespace tavio::shell {

class SingleInstance;

struct DesktopOptions {
  std::filesystem::path dataDir;  // the main view's data folder
  bool startHidden = false;
  std::string extraPageScript;
  std::function<std::shared_ptr<Host>(std::shared_ptr<Host>)> decorateHost;
};

// gtk_init_check: false without a display.
bool initDisplay(int* argc, char*** argv);

// Opens the main window over the page and runs until the program ends.
// Returns an error text when the shell itself failed.
Status runDesktop(app::App& app, const DesktopOptions& opts, SingleInstance* instance);

}  // namespace tavio::shell
