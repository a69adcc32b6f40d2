// The studio's methods over a real SQLite file, a storage root in a temporary
// folder and Debian's ffmpeg, with a scripted shell for the dialogs.
#pragma once

#include "app/studio/studio.h"
#include "project_methods/fixture.h"
#include "store/studio_repo.h"
#include "studioai/job.h"
#include "test_limits.h"

namespace tavio::test {

// Dialogs as ScriptedShell, and a save dialog that answers `saveAnswer`.
class StudioShell : public ScriptedShell {
 public:
  std::string saveAnswer;
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return saveAnswer; }
};

class StudioFixture : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    studioShell = std::make_shared<StudioShell>();
    app.shell = studioShell;
  }

  store::StudioDocument document(const std::string& projectID) {
    auto d = (*app::studioRepo(app))->Document(projectID);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : store::StudioDocument{};
  }
  void change(const std::string& projectID, const std::function<void(store::StudioDocument&)>& fn) {
    auto r = app::studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
      fn(d);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // An asset row of the project (with a file when bytes are given).
  store::Asset addAsset(const std::string& projectID, const std::string& id, const std::string& kind,
                        const std::string& name, int w = 0, int h = 0, double seconds = 0,
                        const std::string& bytes = "x") {
    store::Asset a;
    a.ID = id;
    a.ProjectID = projectID;
    a.Kind = kind;
    a.Path = "projects/" + projectID + "/assets/" + name;
    a.MIMEType = kind.find("video") != std::string::npos ? "video/mp4" : "image/png";
    a.OriginalName = name;
    a.Width = w;
    a.Height = h;
    a.DurationSeconds = seconds;
    writeFile(root / a.Path, bytes);
    EXPECT_TRUE(work->Workspace->AddAsset(&a));
    return a;
  }
  // A real picture made by ffmpeg.
  fs::path makePicture(const std::string& name, const std::string& size = "64x48") {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=" + size + " -frames:v 1 -update 1 '" +
                      out.string() + "'";
    EXPECT_EQ(shell_(cmd), 0) << cmd;
    return out;
  }
  // A clip with picture and sound, of the given length.
  fs::path makeVideo(const std::string& name, double seconds, const std::string& size = "160x120") {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=10 -f lavfi -i "
                      "sine=frequency=440:sample_rate=16000 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" + out.string() + "'";
    EXPECT_EQ(shell_(cmd), 0) << cmd;
    return out;
  }
  // Waits (by polling the record) until the project's job is no longer running.
  studioai::StudioJob waitJob(const std::string& projectID) {
    studioai::StudioJob job;
    bool ended = waitUntil(
        [&] {
          auto rec = studioai::studioJobs().find(projectID);
          if (!rec || rec->snapshot().running) return false;
          job = rec->snapshot();
          return true;
        },
        std::chrono::seconds(180));
    if (!ended) ADD_FAILURE() << "compose did not end";
    return job;
  }

  std::shared_ptr<StudioShell> studioShell;
};

}  // namespace tavio::test
