// Moving the storage root while the program writes under it, over the real
// methods, database, media tools and scheduler: each kind of write, held open
// at one of its own points, refuses the move with what runs and ends with its
// files in the root in use; a write started while a move runs is refused; a
// series that imports reads as importing however the drama service is built.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../drama/drama_app_fixture.h"
#include "app/project/task_handler.h"
#include "config/config.h"
#include "scheduler/scheduler.h"
#include "test_limits.h"
#include "write_gate.h"

namespace tavio::test {
namespace {

class MoveDuringWrite : public DramaAppTest {
 protected:
  void SetUp() override {
    DramaAppTest::SetUp();
    ::setenv("TAVIO_CLIENT_CONFIG_DIR", (dir / "config").c_str(), 1);
    ASSERT_TRUE(config::SaveConfig(*app.cfg));
  }
  void TearDown() override {
    config::setFaultHook(nullptr);
    if (sched) sched->Stop();
    DramaAppTest::TearDown();
  }

  // A series of `n` imported clips.
  std::string importedSeries(const std::string& title, int n) {
    const fs::path source = dir / "videos" / title;
    for (int i = 0; i < n; ++i) makeToneClip(source / ("ep" + std::to_string(i + 1) + ".mp4"), i + 1);
    const std::string sid = ok("CreateDramaSeries", args(title, source.string()))["id"];
    ok("ImportDramaEpisodes", args(sid));
    return sid;
  }

  // Every asset row's file, and every project's output, is a file under `root`.
  void expectFilesUnder(const fs::path& inUse) {
    auto paths = db->queryAll<std::string>(
        "SELECT path FROM assets UNION ALL SELECT output_path FROM projects WHERE output_path != ''", {},
        [](const store::Row& r) -> Result<std::string> { return r.text(0); });
    ASSERT_TRUE(paths);
    EXPECT_FALSE(paths->empty());
    for (const auto& p : *paths) EXPECT_TRUE(fs::is_regular_file(inUse / p)) << p << " is not in " << inUse;
  }

  std::string storagePath() { return ok("GetStoragePath", args()).get<std::string>(); }

  std::shared_ptr<scheduler::Scheduler> sched;
};

// The outcome of a call made on another thread.
struct Running {
  std::optional<app::CallOutcome> out;
  std::thread thread;
  void join() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(MoveDuringWrite, AMoveDuringAWriteIsRefusedWithWhatRunsAndTheFilesEndInTheRootInUse) {
  struct Row {
    std::string name;
    std::string point;  // where the write is held open
    // Prepares what the write needs and gives the call that writes.
    std::function<std::pair<std::string, Json>()> arrange;
    std::string refusal;
    // Waits for what the write left to do after its call answered (a task).
    std::function<void()> finish = [] {};
  };
  std::string composeTask;
  std::vector<Row> rows = {
      {"series import", "asset.import.copied",
       [&] {
         const fs::path source = dir / "videos" / "重生之战";
         for (int i = 0; i < 3; ++i) makeToneClip(source / ("ep" + std::to_string(i) + ".mp4"), i);
         Json series = ok("CreateDramaSeries", args("重生之战", source.string()));
         return std::pair{std::string("ImportDramaEpisodes"), args(series["id"])};
       },
       "剧集《重生之战》正在导入视频，完成后再更改位置"},
      {"segment clip", "asset.import.copied",
       [&] {
         const std::string sid = importedSeries("片段剧", 1);
         Json video = ok("CreateDramaVideo", args(sid, "第一条", 15));
         const fs::path clip = dir / "clips/seg.mp4";
         makeToneClip(clip, 7);
         return std::pair{std::string("ImportDroppedDramaSegment"),
                          args(video["id"], video["segments"][0]["id"], clip.string(), video["revision"])};
       },
       "视频《第一条》正在导入片段视频，完成后再更改位置"},
      {"frames", "asset.import.copied",
       [&] {
         const std::string sid = importedSeries("画面剧", 1);
         Json detail = ok("GetDramaSeries", args(sid));
         return std::pair{std::string("ExtractDramaFrames"), args(sid, detail["episodes"][0]["id"])};
       },
       "剧集《画面剧》正在提取候选画面，完成后再更改位置"},
      {"composition", "media.output.produced",
       [&] {
         const std::string sid = importedSeries("合成剧", 1);
         Json video = ok("CreateDramaVideo", args(sid, "成片", 15));
         const fs::path clip = dir / "clips/compose.mp4";
         makeToneClip(clip, 9);
         Json after = ok("ImportDroppedDramaSegment",
                         args(video["id"], video["segments"][0]["id"], clip.string(), video["revision"]));
         return std::pair{std::string("ComposeDramaVideo"), args(video["id"], after["revision"])};
       },
       "项目《成片》正在合成视频，完成后再更改位置",
       [&] {
         ASSERT_TRUE(waitUntil([&] {
           auto t = tasks->Get(composeTask);
           return t && *t && ((*t)->Status == "succeeded" || (*t)->Status == "failed");
         }, std::chrono::seconds(120)));
         auto t = tasks->Get(composeTask).value().value();
         EXPECT_EQ(t.Status, "succeeded") << t.ErrorMessage;
       }},
  };
  sched = scheduler::New(tasks, std::make_shared<app::aiTaskHandler>(&app));
  app.scheduler = sched;
  sched->Start(app.ctx);

  fs::path inUse = root;
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [method, callArgs] = row.arrange();
    const fs::path target = dir / ("moved-" + std::to_string(n++));
    {
      WriteGate gate(row.point);
      Running write;
      write.thread = std::thread([&, method = method, callArgs = callArgs] {
        write.out = app.call(method, json::encode(callArgs));
      });
      const bool held = gate.waitReached();
      EXPECT_TRUE(held) << "the write never reached " << row.point;
      if (held) {
        EXPECT_EQ(refused("MigrateStoragePath", args(target.string())), row.refusal);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(storagePath(), inUse.string());
      }
      gate.open();
      write.join();
      ASSERT_TRUE(write.out && write.out->ok) << (write.out ? write.out->error : "no answer");
      if (method == "ComposeDramaVideo") composeTask = json::parse(write.out->result).value()["id"];
      row.finish();
    }
    expectFilesUnder(inUse);
    // Once the write has ended the move goes through, with every file.
    ok("MigrateStoragePath", args(target.string()));
    inUse = target;
    EXPECT_EQ(storagePath(), inUse.string());
    expectFilesUnder(inUse);
  }
}

TEST_F(MoveDuringWrite, AWriteStartedWhileTheRootMovesIsRefused) {
  const std::string sid = importedSeries("移动中", 1);
  Json video = ok("CreateDramaVideo", args(sid, "第一条", 15));
  const fs::path clip = dir / "clips/seg.mp4";
  makeToneClip(clip, 3);
  Json detail = ok("GetDramaSeries", args(sid));
  const std::string episode = detail["episodes"][0]["id"];
  const std::string pid = newProject("img-to-video");
  const fs::path image = writeSource("ref.png", pngBytes());
  writeFile(dir / "videos/移动中/ep9.mp4", readFile(clip));

  struct Write {
    std::string method;
    Json args;
  };
  const std::vector<Write> writes = {
      {"ImportDramaEpisodes", args(sid)},
      {"ImportDroppedDramaSegment", args(video["id"], video["segments"][0]["id"], clip.string(), video["revision"])},
      {"ExtractDramaFrames", args(sid, episode)},
      {"ImportAssetPath", args(pid, "reference-image", image.string())},
  };
  std::vector<std::string> answers;
  // Inside the move, once its copy is made: each write is started from
  // another thread, as the page would.
  config::setFaultHook([&](std::string_view point) -> Status {
    if (point != "config.save.created" || !answers.empty()) return {};
    for (const auto& w : writes) {
      Running call;
      call.thread = std::thread([&] { call.out = app.call(w.method, json::encode(w.args)); });
      call.join();
      answers.push_back(call.out->ok ? "answered " + call.out->result : call.out->error);
    }
    return {};
  });
  const fs::path target = dir / "moved";
  ok("MigrateStoragePath", args(target.string()));
  config::setFaultHook(nullptr);
  ASSERT_EQ(answers.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(answers[i], "正在更改素材位置，完成后再试") << writes[i].method;

  // Nothing of the refused writes was recorded, and the series reads as it was.
  Json after = ok("GetDramaSeries", args(sid));
  EXPECT_EQ(after["series"]["analysis_status"], detail["series"]["analysis_status"]);
  EXPECT_EQ(after["episodes"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE project_id = ?", {pid}), 0);
  expectFilesUnder(target);
  // Now the root has moved, the same writes go through, into the new root.
  ok("ImportAssetPath", args(pid, "reference-image", image.string()));
  EXPECT_EQ(ok("ImportDramaEpisodes", args(sid))["episodes"].size(), 2u);
  expectFilesUnder(target);
}

TEST_F(MoveDuringWrite, AnImportingSeriesReadsAsImportingWhicheverServiceReadsIt) {
  const fs::path source = dir / "videos" / "长剧";
  for (int i = 0; i < 2; ++i) makeToneClip(source / ("ep" + std::to_string(i) + ".mp4"), i);
  const std::string sid = ok("CreateDramaSeries", args("长剧", source.string()))["id"];
  WriteGate gate("asset.import.copied");
  Running import;
  import.thread = std::thread([&] { import.out = app.call("ImportDramaEpisodes", json::encode(args(sid))); });
  ASSERT_TRUE(gate.waitReached());

  auto expectImporting = [&] {
    Json detail = ok("GetDramaSeries", args(sid));
    EXPECT_EQ(detail["series"]["analysis_status"], "importing");
    EXPECT_EQ(refused("ImportDramaEpisodes", args(sid)), "剧集正在导入视频，请等待本次导入完成");
    EXPECT_EQ(refused("DeleteDramaSeries", args(sid)), "正在导入视频，完成后才能删除");
  };
  expectImporting();
  EXPECT_EQ(refused("MigrateStoragePath", args((dir / "elsewhere").string())),
            "剧集《长剧》正在导入视频，完成后再更改位置");
  expectImporting();
  // A drama service built afresh (as after a restart of the service, not of
  // the program) did not see the import start, and still reads it as running.
  {
    std::lock_guard lock(app.dramaMu);
    app.drama.reset();
  }
  expectImporting();

  gate.open();
  import.join();
  ASSERT_TRUE(import.out && import.out->ok) << (import.out ? import.out->error : "no answer");
  Json done = ok("GetDramaSeries", args(sid));
  EXPECT_EQ(done["series"]["analysis_status"], "awaiting_ai");
  EXPECT_EQ(done["episodes"].size(), 2u);
  ok("MigrateStoragePath", args((dir / "elsewhere").string()));
  expectFilesUnder(dir / "elsewhere");
}

}  // namespace
}  // namespace tavio::test
