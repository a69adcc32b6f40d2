// The methods fixture with Debian's media tools, a shell whose dialogs answer
// one chosen path, and the drama repository; clips with sound are made with
// lavfi at test time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../project_methods/fixture.h"
#include "app/app.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/json.h"
#include "media/manager.h"
#include "store/db.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/service.h"

namespace tavio::test {

namespace fs = std::filesystem;

// Dialogs answer `answer` (empty: cancelled); copies and opened paths are kept.
class DramaShell : public app::ShellServices {
 public:
  std::string answer;
  std::vector<app::FileDialogOptions> asked;
  std::vector<std::string> copied, opened;

  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override { return ask(o); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    // Called only to record the options; a cancelled choice is an empty list here, not a list
    // holding an empty path.
    ask(o);
    return answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{answer};
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override { return ask(o); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override { return ask(o); }
  Status clipboardSetText(const std::string& t) override {
    copied.push_back(t);
    return {};
  }
  Status openURL(const std::string&) override { return {}; }
  Status openPath(const std::string& p) override {
    opened.push_back(p);
    return {};
  }
  void emit(const std::string&, const std::string&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override {}

 private:
  std::string ask(const app::FileDialogOptions& o) {
    // Recorded even when the answer is empty, so a test can see that a cancelled dialog was shown.
    asked.push_back(o);
    return answer;
  }
};

// A 1-second clip of 64 × 112 with a tone; `hue` tells clips apart.
inline void makeToneClip(const fs::path& out, int hue) {
  requireTool("ffmpeg");
  fs::create_directories(out.parent_path());
  // The decimal digits are read as a hex colour: hue 3 gives 0x123757 and a 450 Hz tone. Keep hue
  // within 0 to 113, where the number has exactly six digits.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0x" + std::to_string(100000 + hue * 7919) +
                          ":s=64x112:d=1:r=10 -f lavfi -i sine=f=" + std::to_string(300 + hue * 50) +
                          ":d=1 -shortest -c:v libx264 -pix_fmt yuv420p -c:a aac '" + out.string() + "'";
  // A fatal failure returns only from this helper, so the calling test goes on unless it checks
  // for it.
  ASSERT_EQ(shell(cmd), 0) << cmd;
}

// Gives tests a handle on the same shell object the app uses, so setting dialogs->answer decides
// what the app's next file dialog returns.
class DramaAppTest : public MethodsFixture {
 protected:
  void SetUp() override {
    // Runs before the rest, which works on the inherited app and db.
    MethodsFixture::SetUp();
    useMedia();
    dialogs = std::make_shared<DramaShell>();
    app.shell = dialogs;
    // Opened on the fixture's own db, so tests can look at the stored drama data directly.
    repo = store::NewDramaRepo(db);
  }

  // Messages keep the order in which Events returns them. A failed query is reported and gives an
  // empty list, so the test goes on.
  std::vector<std::string> eventMessages(const std::string& seriesID) {
    std::vector<std::string> out;
    auto events = repo->Events(seriesID);
    EXPECT_TRUE(events);
    if (events)
      for (const auto& e : *events) out.push_back(e.Message);
    return out;
  }

  std::shared_ptr<DramaShell> dialogs;
  std::shared_ptr<store::DramaRepo> repo;
};

}  // namespace tavio::test
