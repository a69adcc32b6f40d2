// Clips of clone shots given by the user: a dropped or chosen file, a
// finished download of the shot's Doubao window, and a shot set back to its
// source footage; refused for shots of another source and while a task of
// the project is active.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clone_fixture.h"
#include "store/clone_timeline.h"
#include "store/task_repo.h"

namespace tavio::test {
namespace {

class CloneShotTest : public CloneFixture {
 protected:
  void SetUp() override {
    CloneFixture::SetUp();
    Json p = {{"category", "video-clone"}, {"title", "复刻甲"}, {"duration", "60s"}, {"settings_json", ""}};
    pid = ok("CreateProject", args(p)).value("id", "");
    shell->answer = {makeClip("source.mp4").string()};
    source = ok("ImportCloneLocalVideo", args(pid)).value("id", "");
    ASSERT_FALSE(source.empty());
    store::CloneTimelineRepo timeline(db);
    std::vector<store::Storyboard> shots;
    for (int i = 0; i < 2; ++i) {
      store::Storyboard sb;
      sb.ID = i == 0 ? "shot_a" : "shot_b";
      sb.ProjectID = pid;
      sb.SourceAssetID = source;
      sb.SourceStartSeconds = i * 0.5;
      sb.SourceDurationSeconds = 0.5;
      sb.DurationSeconds = 0.5;
      shots.push_back(sb);
    }
    ASSERT_TRUE(timeline.ReplaceCloneTimeline(pid, shots));
    clip = makeClip("clip.mp4");
  }
  Json shot(const std::string& id) {
    Json all = ok("GetCloneProject", args(pid))["workspace"]["storyboards"];
    for (const auto& sb : all)
      if (sb["id"] == id) return sb;
    ADD_FAILURE() << "no shot " << id << " in " << all.dump();
    return Json();
  }
  void activeTask() {
    store::Task t;
    t.ProjectID = pid;
    t.Kind = "clone_compose";
    t.Status = "pending";
    t.PayloadJSON = "{}";
    t.MaxAttempts = 1;
    ASSERT_TRUE(tasks->Create(t));
  }

  std::string pid, source;
  fs::path clip;
};

TEST_F(CloneShotTest, AFileBecomesTheShotsClipAndAResetClearsIt) {
  ok("ImportDroppedCloneShot", args(pid, "shot_a", clip.string()));
  Json a = shot("shot_a");
  EXPECT_EQ(a["status"], "generated");
  EXPECT_TRUE(a["video_path"].get<std::string>().starts_with("projects/" + pid + "/")) << a.dump();
  EXPECT_TRUE(fs::exists(root / a["video_path"].get<std::string>()));
  EXPECT_EQ(shot("shot_b")["status"], "pending");

  shell->answer = {};
  EXPECT_EQ(refused("ChooseCloneShotVideo", args(pid, "shot_b")), "未选择资产");
  shell->answer = {clip.string()};
  EXPECT_EQ(ok("ChooseCloneShotVideo", args(pid, "shot_b")), true);
  EXPECT_EQ(shot("shot_b")["status"], "generated");

  ok("ResetCloneShot", args(pid, "shot_a"));
  a = shot("shot_a");
  EXPECT_EQ(a["status"], "pending");
  EXPECT_EQ(a["video_path"], "");
}

TEST_F(CloneShotTest, ShotsOfAnotherSourceAndActiveTasksAreRefused) {
  // A new source: the old shots are no shots of it.
  std::string before = shot("shot_a").dump();
  shell->answer = {makeClip("newer.mp4").string()};
  ok("ImportCloneLocalVideo", args(pid));
  for (const char* m : {"ResetCloneShot", "OpenCloneDoubao", "ChooseCloneShotVideo"})
    EXPECT_EQ(refused(m, args(pid, "shot_a")), "镜头不存在，请刷新后重试") << m;
  EXPECT_EQ(refused("ImportDroppedCloneShot", args(pid, "shot_a", clip.string())), "镜头不存在，请刷新后重试");
  EXPECT_EQ(refused("ResetCloneShot", args(pid, "nope")), "镜头不存在，请刷新后重试");
  EXPECT_EQ(shot("shot_a").dump(), before);

  activeTask();
  EXPECT_EQ(refused("ImportDroppedCloneShot", args(pid, "shot_a", clip.string())), "请等待当前项目任务完成");
  EXPECT_EQ(windowCount(), 0u);
}

TEST_F(CloneShotTest, TheShotsDoubaoWindowAttachesItsDownloads) {
  Json state = ok("OpenCloneDoubao", args(pid, "shot_a"));
  EXPECT_EQ(state, Json({{"open", true}, {"status", app::kBrowserDoubaoReady}}));
  auto w = window(0);
  ASSERT_TRUE(w);
  const auto& s = w->settings();
  EXPECT_EQ(s.title, "TavioAI · 复刻甲 · 镜头 1 · 豆包");
  EXPECT_TRUE(s.child);
  EXPECT_FALSE(s.siteBrowser);
  EXPECT_EQ(s.zoom, 0.75);
  EXPECT_EQ(s.profile, fs::absolute(root / "browser-profile"));
  fs::path downloads = root / "projects" / pid / "temp" / "doubao";
  EXPECT_EQ(s.downloadDir, downloads);
  struct stat st {};
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ok("GetDramaBrowserState", args(pid, "shot_a")), state);

  // The same shot again: the live window, no second one.
  w->setStatus("视频下载中，完成后自动关联本段");
  EXPECT_EQ(ok("OpenCloneDoubao", args(pid, "shot_a"))["status"], "视频下载中，完成后自动关联本段");
  EXPECT_EQ(windowCount(), 1u);
  ok("OpenCloneDoubao", args(pid, "shot_b"));
  EXPECT_EQ(windowCount(), 2u);

  // A finished download becomes the clip and leaves the folder.
  fs::path got = downloads / "doubao-1.mp4";
  fs::copy_file(clip, got);
  ASSERT_TRUE(s.onDownload(got.string()));
  EXPECT_FALSE(fs::exists(got));
  EXPECT_EQ(shot("shot_a")["status"], "generated");

  // While a task of the project runs the download stays for a manual import.
  activeTask();
  fs::copy_file(clip, got);
  auto refusedImport = s.onDownload(got.string());
  ASSERT_FALSE(refusedImport);
  EXPECT_EQ(refusedImport.error().message(), "请等待当前项目任务完成");
  EXPECT_TRUE(fs::exists(got));
}

}  // namespace
}  // namespace tavio::test
