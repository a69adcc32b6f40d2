// A video-clone project over a real database, storage root and ffmpeg: a
// three-scene source clip (red, blue, green, one second each) made at test
// time, imported as the project's source video.
#pragma once

#include "../project_methods/fixture.h"
#include "app/clone/clone.h"
#include "store/clone_repo.h"

namespace tavio::test {

class CloneFixture : public MethodsFixture {
 protected:
  // A clip of the three colour scenes; with a tone as its sound when asked.
  // The sound of sources made with sound: a tone of 3 s, or this file when set.
  fs::path speech;
  fs::path makeScenes(const std::string& name, bool sound) {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    std::string cmd = "ffmpeg -v error -y";
    for (const char* c : {"red", "blue", "green"})
      cmd += std::string(" -f lavfi -i color=c=") + c + ":s=160x96:r=25:d=1";
    if (sound) cmd += speech.empty() ? " -f lavfi -i sine=f=440:d=3" : " -i '" + speech.string() + "'";
    cmd += " -filter_complex '[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]' -map '[v]'";
    if (sound) cmd += " -map 3:a -c:a aac";
    cmd += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + out.string() + "'";
    EXPECT_EQ(shell_(cmd), 0) << cmd;
    return out;
  }

  // A clone project whose settings name a freshly imported source.
  std::string cloneProject(bool sound = false) {
    useMedia();
    std::string id = newProject("video-clone");
    source = ok("ImportAssetPath", args(id, "source-video", makeScenes("scenes.mp4", sound).string()))
                 .value("id", "");
    useSource(id, source);
    return id;
  }
  void useSource(const std::string& id, const std::string& asset, double threshold = 0.3) {
    Json settings = {{"source_asset_id", asset}, {"scene_threshold", threshold}};
    ok("SaveProjectSettings", args(id, json::encode(settings)));
  }
  Json workspace(const std::string& id) { return ok("GetProjectWorkspace", args(id)); }
  std::string revision(const std::string& id) { return workspace(id).value("clone_revision", ""); }
  // The shots as "start-end" in milliseconds.
  std::vector<std::string> cuts(const std::string& id) {
    std::vector<std::string> out;
    const Json ws = workspace(id);
    for (const auto& s : ws["storyboards"]) {
      const double start = s.value("source_start_seconds", 0.0), length = s.value("source_duration_seconds", 0.0);
      out.push_back(std::to_string(std::llround(start * 1000)) + "-" + std::to_string(std::llround((start + length) * 1000)));
    }
    return out;
  }
  Json edit(const std::string& shotID, int start, int end, const std::string& prompt = "") {
    return {{"id", shotID}, {"start_ms", start}, {"end_ms", end}, {"prompt", prompt}};
  }
  store::CloneDocument document(const std::string& id) {
    auto d = store::CloneRepo(db).Document(id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : store::CloneDocument{};
  }
  void pendingTask(const std::string& id) {
    auto r = db->exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key) VALUES (?, ?, ?, ?, ?)",
                      {"t-" + id, id, "clone_compose", "pending", "k-" + id});
    ASSERT_TRUE(r) << r.error().message();
  }

  std::string source;
};

}  // namespace tavio::test
