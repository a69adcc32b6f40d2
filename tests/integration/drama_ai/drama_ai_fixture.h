// A drama series over a real SQLite file and a storage root in a temporary
// folder: episodes are small clips made by ffmpeg and imported as assets;
// the steps get the repository, the workspace and the media tools with the
// locks of a service.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/id.h"
#include "drama/ai_steps.h"
#include "drama/transcription.h"
#include "media/manager.h"
#include "store/db.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::test {

namespace fs = std::filesystem;

// Sets up everything an analysis or transcription step needs: a database file, a storage root, the
// repositories, the workspace service and the media tools. Helpers then build the data in a fixed
// order: a project with its series, a generated clip imported as an asset, the episode that points
// at that asset, and finally its transcript. The steps receive shared handles to the same
// repository and service, together with pointers to the fixture's two mutexes, so a test can
// inspect the store or hold a lock while a step runs.
inline std::string errText(const Status& s) { return s ? std::string() : s.error().message(); }
// Gives results that carry a value the same convention as a plain status: an empty string means
// success.
template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

class DramaAIFixture : public ::testing::Test {
 protected:
  // The order follows the dependencies: the repositories need the open database, and the workspace
  // service needs the repositories and the root folder. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    dir = tempDir("drama-ai");
    root = dir / "root";
    auto opened = store::OpenDB(dir / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    projects = std::make_shared<store::ProjectRepo>(db);
    wsRepo = std::make_shared<store::WorkspaceRepo>(db);
    tasks = std::make_shared<store::TaskRepo>(db);
    work = workspace::New(projects, wsRepo, tasks, root.string());
    repo = store::NewDramaRepo(db);
    requireTool("ffmpeg");
    requireTool("ffprobe");
    auto m = media::Manager::New();
    ASSERT_FALSE(m.missing) << m.missing->message();
    media = m.manager;
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the database may never have been opened, hence
    // the check for null.
    if (db) (void)db->Close();
  }

  // What the steps get; the video save stands for the service's own.
  drama::StepDeps deps() {
    drama::StepDeps d;
    d.Repo = repo;
    d.Work = work;
    d.Media = media;
    d.mu = &mu;
    d.aiMu = &aiMu;
    d.SaveVideo = [this](store::DramaVideo v) -> Result<store::DramaVideo> {
      // The save takes mu itself, and a std::mutex cannot be locked twice by one thread, so a step
      // must release mu before calling it.
      std::lock_guard lock(mu);
      // Drops a risk review that no longer fits the shots. The hash covers shots only, so changing
      // a title keeps the review while changing a line of dialogue removes it.
      if (v.RiskReview && v.RiskReview->InputHash != store::riskHash(v)) v.RiskReview.reset();
      return repo->SaveVideo(v);
    };
    d.ValidateVideo = [](const store::DramaVideo&) -> Status { return {}; };
    d.Template = [](const std::string& id) -> std::pair<std::string, std::string> {
      // Only the id "original" has a template; any other id yields two empty strings.
      if (id == "original") return {"原剧高光", "紧贴原剧主线"};
      return {};
    };
    return d;
  }
  drama::ASRDeps asrDeps() { return drama::ASRDeps{repo, work, media}; }

  std::string newSeries(const std::string& plot = "") {
    store::Project p;
    p.Category = "viral-drama";
    p.Title = "测试剧集";
    p.Duration = "15 秒";
    p.Status = "待导入";
    auto created = work->CreateProject(p);
    EXPECT_TRUE(created) << errText(created);
    // The series is attached to an existing project, so the project is created first and its id is
    // used for both.
    EXPECT_TRUE(repo->CreateSeries(created->ID, dir.string()));
    if (!plot.empty()) {
      EXPECT_TRUE(repo->SetPlot(created->ID, plot));
    }
    return created->ID;
  }

  // A clip of `seconds` made by ffmpeg (with or without a sound track).
  fs::path clip(const std::string& name, double seconds, bool audio = true) {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    std::string t = std::to_string(seconds);
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 ";
    if (audio) cmd += "-f lavfi -i sine=frequency=440:sample_rate=8000 -c:a aac ";
    // The random comment makes the clips differ in content, and so in hash, even at equal length.
    // The generated picture and tone have no end of their own; the -t option cuts them to the
    // wanted length.
    cmd += "-metadata comment=" + randomHex(8) + " -t " + t + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + out.string() + "'";
    EXPECT_EQ(shell(cmd), 0) << cmd;
    return out;
  }

  // An episode of the series from a clip; transcript and row as given.
  store::DramaEpisode episode(const std::string& seriesID, int seq, double seconds, bool audio = true) {
    fs::path file = clip("ep" + std::to_string(seq) + "-" + randomHex(4) + ".mp4", seconds, audio);
    workspace::AssetImporter im{work.get(), media.get()};
    auto asset = im.Import(ctx, seriesID, "source-video", file);
    EXPECT_TRUE(asset) << errText(asset);
    store::DramaEpisode e;
    e.ID = NewID("episode");
    e.SeriesID = seriesID;
    // A failed import is reported without stopping the helper, so an empty asset id and a made-up
    // hash stand in for the missing asset.
    e.AssetID = asset ? asset->ID : "";
    e.Sequence = seq;
    e.Title = "第" + std::to_string(seq) + "集.mp4";
    // Stores the requested length, not one measured from the file, so tests can rely on exact
    // numbers such as 3.0.
    e.DurationSeconds = seconds;
    e.SHA256 = asset ? asset->SHA256 : NewID("hash");
    auto st = repo->AddEpisode(e);
    EXPECT_TRUE(st) << errText(st);
    return e;
  }

  // Marks an episode transcribed with the cues.
  void transcribed(const store::DramaEpisode& e, const std::vector<store::DramaCue>& cues,
                   std::string_view state = store::ASRCompleted) {
    store::DramaASRTask row;
    row.EpisodeID = e.ID;
    row.State = std::string(state);
    // Saves the task row first, then completes it with the cues and the episode's length. The
    // state comes from the caller, which is how an episode without sound is marked.
    EXPECT_TRUE(repo->SaveASRTask(row));
    auto st = repo->CompleteASR(row, cues, e.DurationSeconds);
    EXPECT_TRUE(st) << errText(st);
  }

  std::vector<std::string> events(const std::string& seriesID) {
    std::vector<std::string> out;
    auto ev = repo->Events(seriesID);
    EXPECT_TRUE(ev) << errText(ev);
    // Each event becomes its level, a space and its message, in the order the repository returns
    // them, so tests can compare whole strings.
    if (ev)
      for (const auto& e : *ev) out.push_back(e.Level + " " + e.Message);
    return out;
  }

  std::map<std::string, store::DramaEpisode> episodesByID(const std::string& seriesID) {
    std::map<std::string, store::DramaEpisode> out;
    auto eps = repo->Episodes(seriesID);
    EXPECT_TRUE(eps) << errText(eps);
    if (eps)
      for (auto& e : *eps) out[e.ID] = e;
    return out;
  }

  Context ctx = Context::background();
  fs::path dir, root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::ProjectRepo> projects;
  std::shared_ptr<store::WorkspaceRepo> wsRepo;
  std::shared_ptr<store::TaskRepo> tasks;
  std::shared_ptr<workspace::Service> work;
  std::shared_ptr<store::DramaRepo> repo;
  std::shared_ptr<media::Manager> media;
  // mu guards access to the stored data, while aiMu is held for model work: a step that finds it
  // taken reports that the model is busy.
  std::mutex mu, aiMu;
};

}  // namespace tavio::test
