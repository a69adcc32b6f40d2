// Kill-and-restart for the drama imports that copy into the program's
// folders: a series' episodes, a segment's clip and an episode's candidate
// frames. A child process runs the import over the real ffmpeg and is killed
// at a point of it (the copy under its final name, the probe passed, the
// rows written); restarted (the database reopened and the start's sweep
// run), each project's assets folder holds exactly the files of its asset
// rows, every asset row is named by the record it was imported for, the
// user's clips are as they were, and the same import run again ends whole.
// Held at its probe instead, an import keeps every delete that would reach
// what it writes refused with the sentence of what runs, and then ends whole.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/fault.h"
#include "drama_app_fixture.h"
#include "kill_child.h"
#include "test_limits.h"
#include "workspace/import.h"

namespace tavio::test {
namespace {

class DramaImportCrash : public DramaAppTest {
 protected:
  void SetUp() override {
    DramaAppTest::SetUp();
    for (int n = 1; n <= 3; ++n) makeToneClip(dir / "videos" / ("第" + std::to_string(n) + "集.mp4"), n);
    makeToneClip(dir / "clips" / "片段.mp4", 9);
    mine = userFiles();
    ASSERT_TRUE(db->Close());
  }

  // The user's clips, by path, with their bytes.
  std::map<std::string, std::string> userFiles() {
    std::map<std::string, std::string> out;
    for (const auto* folder : {"videos", "clips"})
      for (const auto& e : fs::directory_iterator(dir / folder)) out[e.path().string()] = readFile(e.path());
    return out;
  }

  // The database opened again, the drama repository on it.
  bool reopen() {
    if (!DramaAppTest::reopen()) return false;
    repo = store::NewDramaRepo(db);
    return true;
  }

  // A new start over the same files: the database reopened, then the sweep.
  void restart() {
    ASSERT_TRUE(reopen());
    auto swept = workspace::sweepImportLeftovers(*work, std::chrono::system_clock::now());
    ASSERT_TRUE(swept) << swept.error().message();
  }

  // The asset ids the project's own records name: a series' episodes and
  // frames, a video's segment clips.
  std::set<std::string> named(const std::string& project) {
    std::set<std::string> out;
    auto q = db->query("SELECT asset_id FROM drama_episodes WHERE series_id = ?1 "
                       "UNION SELECT asset_id FROM drama_frames WHERE series_id = ?1",
                       {project}, [&](const store::Row& r) -> Status {
                         out.insert(r.text(0));
                         return {};
                       });
    EXPECT_TRUE(q) << q.error().message();
    if (auto v = repo->GetVideo(project))
      for (const auto& s : v->Segments)
        if (!s.VideoAssetID.empty()) out.insert(s.VideoAssetID);
    return out;
  }

  // The project's files are its asset rows, each named by its record.
  void filesAreRows(const std::string& project) {
    SCOPED_TRACE(project);
    auto assets = work->Workspace->ListAssets(project);
    ASSERT_TRUE(assets) << assets.error().message();
    std::set<std::string> files, ids;
    for (const auto& a : *assets) {
      files.insert(fs::path(a.Path).filename().string());
      ids.insert(a.ID);
    }
    const auto held = entries(projectDir(project) / "assets");
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), files);
    EXPECT_EQ(ids, named(project));
    EXPECT_EQ(userFiles(), mine) << "the user's clips changed";
  }

  // A child that calls the method over a new start and ends with 0 when it answered.
  int callInChild(const std::string& method, const Json& a) {
    if (!reopen()) return 3;
    auto out = app.call(method, json::encode(a));
    if (!out.ok) return 4;
    return db->Close() ? 0 : 5;
  }

  std::map<std::string, std::string> mine;
  std::string series;
};

TEST_F(DramaImportCrash, AKilledImportLeavesEachProjectItsRowsAndTheNextOneIsWhole) {
  struct Round {
    std::string what;  // "episodes" of a new series, a "segment" clip, "frames" of an episode
    KillAt kill;
  };
  // Renamed: the copy under its final name; checked: probed, before its
  // rows; saved: its rows written, its mark not yet gone. Each round
  // imports into a record of its own (a new series, the next segment, the
  // next episode).
  const std::vector<Round> rounds = {
      {"episodes", {"asset.import.renamed", 1}}, {"episodes", {"asset.import.checked", 2}},
      {"episodes", {"asset.import.saved", 1}},   {"segment", {"asset.import.checked", 1}},
      {"segment", {"asset.import.saved", 1}},    {"frames", {"asset.import.renamed", 2}},
      {"frames", {"asset.import.saved", 3}},
  };
  std::string video;
  std::vector<store::DramaEpisode> episodes;
  int segments = 0, framed = 0;
  for (const auto& [what, kill] : rounds) {
    SCOPED_TRACE(what + " killed at " + kill.point + " #" + std::to_string(kill.hit));
    ASSERT_TRUE(reopen());
    std::string method;
    Json a;
    if (what == "episodes") {
      series = ok("CreateDramaSeries", args("剧", (dir / "videos").string()))["id"];
      method = "ImportDramaEpisodes";
      a = args(series);
    } else {
      if (video.empty()) {
        ok("ImportDramaEpisodes", args(series));
        episodes = *repo->Episodes(series);
        ASSERT_EQ(episodes.size(), 3u);
        video = ok("CreateDramaVideo", args(series, "第一条", 30))["id"];
      }
      if (what == "segment") {
        dialogs->answer = (dir / "clips" / "片段.mp4").string();
        auto v = repo->GetVideo(video);
        ASSERT_TRUE(v);
        method = "ChooseDramaSegment";
        a = args(v->ID, v->Segments[segments++].ID, v->Revision);
      } else {
        method = "ExtractDramaFrames";
        a = args(series, episodes[framed++].ID);
      }
    }
    ASSERT_TRUE(db->Close());
    ASSERT_EQ(runKilledChild(kill, [&] { return callInChild(method, a); }), "KILLED " + kill.point);

    restart();
    filesAreRows(series);
    if (!video.empty()) filesAreRows(video);
    // A killed extraction leaves no scratch of its own anywhere else.
    if (what == "frames") {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
        EXPECT_FALSE(e.path().filename().string().starts_with("tavio-frames-")) << e.path();
    }

    // The same import again, without a kill, ends whole (a clip the kill
    // left recorded is not imported over).
    if (what == "segment") {
      auto v = repo->GetVideo(video);
      ASSERT_TRUE(v);
      a[2] = v->Revision;
      if (v->Segments[segments - 1].VideoAssetID.empty()) ok(method, a);
    } else {
      ok(method, a);
    }
    filesAreRows(series);
    if (what == "episodes") EXPECT_EQ(repo->Episodes(series)->size(), 3u);
    if (what == "segment") {
      filesAreRows(video);
      EXPECT_FALSE(repo->GetVideo(video)->Segments[segments - 1].VideoAssetID.empty());
    }
    if (HasFatalFailure()) return;
  }
}

// Holds the first import that has probed its copy, until opened.
struct ProbeGate {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline bool reached = false, open = false;
  static void hook(const char* point) {
    if (std::string_view(point) != "asset.import.checked") return;
    std::unique_lock lock(mu);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [] { return open; });
  }
  static bool waitReached() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit(std::chrono::seconds(60)), [] { return reached; });
  }
  static void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

TEST_F(DramaImportCrash, DeletesThatReachWhatAnImportWritesAreRefusedUntilItEnds) {
  ASSERT_TRUE(reopen());
  series = ok("CreateDramaSeries", args("剧", (dir / "videos").string()))["id"];
  ok("ImportDramaEpisodes", args(series));
  auto episodes = repo->Episodes(series);
  ASSERT_TRUE(episodes && episodes->size() == 3u);
  const std::string episodeAsset = episodes->front().AssetID;
  Json video = ok("CreateDramaVideo", args(series, "第一条", 30));
  const std::string vid = video["id"];
  Json shorter = video;  // the video cut to its first segment: the second goes
  shorter["duration_seconds"] = 15;
  shorter["segments"] = Json::array({video["segments"][0]});
  dialogs->answer = (dir / "clips" / "片段.mp4").string();

  constexpr std::string_view importing = "正在导入视频，完成后才能删除",
                             framing = "正在提取候选画面，完成后才能删除";
  struct Refused {
    std::string method;
    Json args;
    std::string_view refusal;
  };
  struct Row {
    std::string what, method;
    Json args;
    // Refused while it runs (none that waits on the drama service's lock,
    // which the frames' import holds).
    std::vector<Refused> refused;
  };
  const std::vector<Row> rows = {
      {"a segment's clip",
       "ChooseDramaSegment",
       args(vid, video["segments"][1]["id"], video["revision"]),
       {{"DeleteProject", args(vid), importing},
        {"DeleteDramaVideo", args(vid), importing},
        {"DeleteDramaSeries", args(series), importing},
        {"SaveDramaVideo", args(shorter), importing}}},
      {"an episode's frames",
       "ExtractDramaFrames",
       args(series, episodes->front().ID),
       {{"DeleteProject", args(series), framing}, {"DeleteAsset", args(series, episodeAsset), framing}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ProbeGate::reached = ProbeGate::open = false;
    fault::setHook(ProbeGate::hook);
    app::CallOutcome answer;
    std::thread running([&] { answer = app.call(row.method, json::encode(row.args)); });
    const bool reached = ProbeGate::waitReached();
    fault::setHook(nullptr);
    if (reached)
      for (const auto& r : row.refused) EXPECT_EQ(refused(r.method, r.args), r.refusal) << r.method;
    ProbeGate::release();
    running.join();
    ASSERT_TRUE(reached) << "the import never probed its copy";
    EXPECT_TRUE(answer.ok) << answer.error;
    filesAreRows(series);
    filesAreRows(vid);
  }
  EXPECT_FALSE(repo->GetVideo(vid)->Segments[1].VideoAssetID.empty());
  // Once nothing runs, the deletes go through.
  ok("DeleteDramaSeries", args(series));
}

}  // namespace
}  // namespace tavio::test
