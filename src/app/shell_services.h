// What the application object asks of the shell it runs in: dialogs, the
// clipboard, links and folders, events to the page, and the main window.
// The desktop shell (GTK) and the browser road each implement it; unit tests
// use a fake. Every operation may be called from any worker thread (never
// from the GTK thread itself); the GTK implementation posts to its thread and
// waits for the answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tavio::app {

struct FileFilter {
  std::string name;     // shown to the user, e.g. "MP4 视频"
  std::string pattern;  // one or more patterns separated by ";", e.g. "*.mp4;*.mov"
};

struct FileDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
  // The import's size limit for one chosen file (0: none named) and its text
  // when a file is larger; the browser road refuses such a file as it arrives.
  std::int64_t maxBytes = 0;
  std::string tooLarge;
  // A folder dialog that names a place to write to, not files to read.
  bool destination = false;
  // Files the caller holds already, by name and size: of a folder chosen on
  // the browser road, only the others are uploaded.
  std::vector<std::pair<std::string, std::int64_t>> held;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Dialogs answer an empty path (or list) when the user cancelled.
  virtual Result<std::string> openFileDialog(const FileDialogOptions& o) = 0;
  virtual Result<std::vector<std::string>> openMultipleFilesDialog(const FileDialogOptions& o) = 0;
  virtual Result<std::string> openDirectoryDialog(const FileDialogOptions& o) = 0;
  virtual Result<std::string> saveFileDialog(const FileDialogOptions& o) = 0;
  // The files of a chosen path have been imported (copied into the storage
  // root) and are no longer needed where they were chosen. Only the browser
  // road, which keeps chosen files in a staging folder, acts on it.
  virtual void chosenFilesImported(const std::string& path) { (void)path; }

  virtual Status clipboardSetText(const std::string& text) = 0;
  // An outside address in the user's browser (checked by the caller).
  virtual Status openURL(const std::string& url) = 0;
  // A file or folder with its default program (the file manager for folders).
  virtual Status openPath(const std::string& absolutePath) = 0;

  // An event to the page: `dataJson` is JSON text. Loss is tolerable.
  virtual void emit(const std::string& name, const std::string& dataJson) = 0;

  // The main window.
  virtual void showWindow() = 0;    // show and restore from minimised
  virtual void hideWindow() = 0;
  virtual void quit() = 0;          // asks the before-close hook, then shuts down
};

}  // namespace tavio::app
