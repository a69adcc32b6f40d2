// A series made from a folder of real clips, imported (a duplicate skipped),
// a video created, edited by revision, given a clip per segment and composed
// by the scheduler into a probed 720 × 1280 file.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/project/task_handler.h"
#include "drama_app_fixture.h"
#include "scheduler/scheduler.h"

namespace tavio::test {
namespace {

// Follows one series through the whole path on a single database. The steps build on each other:
// the revision returned by one edit is needed by the next, and composing needs a clip in each
// segment.
TEST_F(DramaAppTest, SeriesFromAFolderBecomesAComposedClip) {
  const fs::path source = dir / "videos" / "重生之战";
  makeToneClip(source / "ep1.mp4", 1);
  makeToneClip(source / "ep2.mp4", 2);
  // The same bytes under another name, so only a comparison of content can tell that it is a
  // duplicate.
  fs::copy_file(source / "ep1.mp4", source / "ep2copy.mp4");
  writeFile(source / "notes.txt", "not a video");

  dialogs->answer = source.string();
  Json chosen = ok("ChooseDramaSource", args("folder"));
  EXPECT_EQ(chosen["title"], "重生之战");
  // Both episodes and the copy are counted, the text file is not. Duplicates are dropped only by
  // the import, which leaves two episodes of these three files.
  EXPECT_EQ(chosen["count"], 3);

  Json series = ok("CreateDramaSeries", args("重生之战", source.string()));
  const std::string sid = series["id"];
  EXPECT_EQ(series["analysis_status"], "awaiting_ai");
  EXPECT_EQ(series["source_path"], source.string());

  Json detail = ok("ImportDramaEpisodes", args(sid));
  ASSERT_EQ(detail["episodes"].size(), 2u);
  EXPECT_EQ(detail["episodes"][0]["title"], "ep1.mp4");
  EXPECT_EQ(detail["episodes"][1]["sequence"], 2);
  EXPECT_NEAR(detail["episodes"][1]["duration_seconds"].get<double>(), 1.0, 0.2);
  EXPECT_EQ(detail["series"]["analysis_status"], "awaiting_ai");
  auto events = eventMessages(sid);
  EXPECT_NE(std::find(events.begin(), events.end(), "跳过重复内容：ep2copy.mp4"), events.end());
  EXPECT_EQ(events.back(), "导入完成，可识别台词并继续分析剧情、提取人物候选画面");

  // A second run finds everything known and adds nothing.
  Json again = ok("ImportDramaEpisodes", args(sid));
  EXPECT_EQ(again["episodes"].size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE project_id = ?", {sid}), 2);
  events = eventMessages(sid);
  // One message from the first run, for the copy, and three from the second, where ep1, ep2 and
  // the copy are all known already.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& m) { return m.starts_with("跳过重复内容："); }), 4);

  Json video = ok("CreateDramaVideo", args(sid, "第一条", 30));
  const std::string vid = video["id"];
  // Thirty seconds make two segments, which is why two clips are imported further down.
  ASSERT_EQ(video["segments"].size(), 2u);
  EXPECT_EQ(video["segments"][0]["shots"].size(), 5u);
  EXPECT_EQ(video["template_id"], "original");
  EXPECT_EQ(video["generation_mode"], "doubao");
  EXPECT_EQ(video["revision"], 1);

  video["synopsis"] = "她回来了";
  Json saved = ok("SaveDramaVideo", args(video));
  EXPECT_EQ(saved["revision"], 2);
  // The local document still carries revision 1 while the stored one is at 2, so sending it again
  // counts as an edit made on old content.
  EXPECT_EQ(refused("SaveDramaVideo", args(video)), "内容已在其他操作中更新，请重新打开后再编辑");

  // Revision 2 is current, so the refusal is about the missing clip and not about the revision.
  // Segments are numbered from 1 in the sentence.
  EXPECT_EQ(refused("ComposeDramaVideo", args(vid, 2)), "第 1 段尚未导入视频");
  // Each imported clip raises the revision by one: 2 becomes 3, then 4. The composition must be
  // asked for with the last value, which also names its output, final-4.mp4.
  std::int64_t revision = 2;
  for (int n = 0; n < 2; ++n) {
    const fs::path clip = dir / "clips" / ("seg" + std::to_string(n) + ".mp4");
    // Numbers not used for the episodes give these clips contents of their own.
    makeToneClip(clip, 5 + n);
    dialogs->answer = clip.string();
    Json after = ok("ChooseDramaSegment", args(vid, saved["segments"][n]["id"], revision));
    EXPECT_EQ(after["revision"], revision + 1);
    EXPECT_FALSE(after["segments"][n]["video_asset_id"].get<std::string>().empty());
    revision = after["revision"];
  }
  EXPECT_EQ(dialogs->asked.back().title, "导入本段视频");

  Json task = ok("ComposeDramaVideo", args(vid, revision));
  EXPECT_EQ(task["kind"], "compose_normalized");
  EXPECT_EQ(task["status"], "pending");
  // With a single attempt a failed composition is not tried again, so the wait below can take
  // "failed" as an end.
  EXPECT_EQ(task["max_attempts"], 1);
  auto payload = json::parse(task["payload_json"].get<std::string>()).value();
  EXPECT_EQ(payload["output_path"], "projects/" + vid + "/exports/final-" + std::to_string(revision) + ".mp4");
  EXPECT_EQ(payload["input_paths"].size(), 2u);
  // The inputs lie in the project's own folder, not where the user picked the clips.
  for (const auto& p : payload["input_paths"]) EXPECT_TRUE(p.get<std::string>().starts_with("projects/" + vid + "/"));
  // The scheduler has not been started yet: queueing alone marks the project as composing and
  // closes it to edits.
  EXPECT_EQ(ok("GetDramaVideo", args(vid))["project"]["workflow_status"], "composing");
  EXPECT_EQ(refused("SaveDramaVideo", args(ok("GetDramaVideo", args(vid))["video"])),
            "视频正在合成，请完成或取消任务后再编辑");

  // Every progress the task stores is kept aside, to see it move with the work.
  ASSERT_TRUE(db->exec("CREATE TEMP TABLE seen_progress (value REAL NOT NULL)"));
  // Temporary tables and triggers exist only on the connection that made them, so this sees the
  // updates made through that connection. It must be in place before the scheduler starts, or
  // early values would be missed.
  ASSERT_TRUE(db->exec("CREATE TEMP TRIGGER keep_progress AFTER UPDATE OF progress ON tasks "
                       "BEGIN INSERT INTO seen_progress VALUES (NEW.progress); END"));
  auto sched = scheduler::New(tasks, std::make_shared<app::aiTaskHandler>(&app));
  sched->Start(app.ctx);
  std::string status;
  // At most 600 waits of 100 ms, about a minute. If that runs out, the status check after the loop
  // fails and prints the task's error message.
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = tasks->Get(task["id"].get<std::string>()).value()->Status;
  }
  sched->Stop();
  auto finished = tasks->Get(task["id"].get<std::string>()).value().value();
  ASSERT_EQ(finished.Status, "succeeded") << finished.ErrorMessage;
  // Between the start's 5 % and the end, the progress moved as each of the
  // two clips was normalised and as they were joined, never backwards.
  auto seen = db->queryAll<double>("SELECT value FROM seen_progress ORDER BY rowid", {},
                                   [](const store::Row& r) -> Result<double> { return r.real(0); });
  ASSERT_TRUE(seen);
  std::vector<double> between;
  // The small margin keeps a stored 0.05 or 0.95 out despite rounding, so that only values from
  // the work itself are counted.
  for (double v : *seen)
    if (v > 0.05 + 1e-9 && v < 0.95 - 1e-9) between.push_back(v);
  EXPECT_GE(between.size(), 2u) << "stored progress never moved between 5 % and 95 %";
  // Equal neighbours pass; only a value lower than the one before it fails.
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));

  Json done = ok("GetDramaVideo", args(vid));
  EXPECT_EQ(done["project"]["output_path"], payload["output_path"]);
  EXPECT_EQ(done["project"]["status"], "已出片");
  auto out = work->ResolveMediaPath(payload["output_path"].get<std::string>());
  ASSERT_TRUE(out);
  auto probe = app.media->ProbeSummary(app.ctx, out->string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE(probe->HasVideo);
  EXPECT_EQ(probe->Width, 720);
  EXPECT_EQ(probe->Height, 1280);
  // Two segment clips of about a second each, joined; the tolerance allows for what encoding adds
  // or cuts.
  EXPECT_NEAR(probe->DurationSeconds, 2.0, 0.3);

  // The finished clip leaves through the file manager and the save dialog.
  ok("OpenDramaOutputFolder", args(vid));
  EXPECT_EQ(dialogs->opened.back(), out->parent_path().string());
  dialogs->answer = (dir / "exported").string();
  // The name was given without an extension and comes back with ".mp4" added.
  EXPECT_EQ(ok("ExportDramaOutput", args(vid)), (dir / "exported.mp4").string());
  EXPECT_EQ(readFile(dir / "exported.mp4"), readFile(*out));
  EXPECT_EQ(refused("OpenDramaOutput", args("proj_none")), "视频项目不存在");
  // The project still records its output while the file is away, so this refusal is the one for a
  // missing file.
  fs::rename(*out, dir / "moved.mp4");
  EXPECT_EQ(refused("OpenDramaOutput", args(vid)), "成片文件不存在");
  // Put back so that the last refusal below comes from the cleared record and not from an absent
  // file.
  fs::rename(dir / "moved.mp4", *out);

  // Editing again clears the finished output.
  Json reopened = done["video"];
  // This document was read after the composition, so its revision is current and the save is
  // accepted.
  reopened["idea"] = "再改一版";
  ok("SaveDramaVideo", args(reopened));
  EXPECT_EQ(ok("GetDramaVideo", args(vid))["project"]["output_path"], "");
  EXPECT_EQ(refused("ExportDramaOutput", args(vid)), "当前视频尚未合成成片");
}

}  // namespace
}  // namespace tavio::test
