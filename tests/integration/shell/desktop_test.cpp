// The desktop program under a real X server (Xvfb) and a session bus without
// a tray host: the main window with its exact title and the page's boot
// marker, bound calls through the web view, a video from a local media
// address, the single-instance rule, and closing without a tray host.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/service.h"

#include "desktop_screen.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopProgram;
using test::DesktopScreen;
using test::eventually;

// A missing line and text that is not JSON both come back as a null value, so the callers'
// is_object assertion fails and prints the program's own errors instead of dereferencing nothing.
Json parseReport(const std::optional<std::string>& r) {
  if (!r) return Json();
  auto j = json::parse(*r);
  return j ? *j : Json();
}

// The page script makes its bridge calls first, recolours the marker, lets two animation frames
// pass and only then reports. The order matters: once the report is read, the page has already had
// its chance to paint, and the pixel check can follow.
TEST(Desktop, WindowBridgeAndCloseWithoutTrayHost) {
  DesktopScreen x;
  ASSERT_NE(x.d(), nullptr) << "no X display: run under xvfb-run";
  fs::path dir = test::tempDir("window");
  DesktopProgram p(dir, R"JS(
(async () => {
  const app = window.__tavio.app;
  const r = { names: Object.keys(app).includes('GetVersion') };
  try { r.version = await app.GetVersion(); } catch (e) { r.version = 'rejected ' + e.message; }
  try { await app.ExportLongVideoOutput('missing'); r.failure = 'resolved'; }
  catch (e) { r.failure = e.message; r.isError = e instanceof Error; }
  try { await app.GetVersion(1); } catch (e) { r.arity = e.message; }
  // A marker that takes its colour only once the bridge answered.
  const m = document.createElement('div');
  m.style.cssText = 'position:fixed;left:0;top:0;width:240px;height:120px;z-index:2147483647;background:rgb(7,10,19)';
  document.body.appendChild(m);
  if (r.version === 'v0.5.49') m.style.background = 'rgb(37,99,235)';
  await new Promise(f => requestAnimationFrame(() => requestAnimationFrame(f)));
  await app.TestReport(JSON.stringify(r));
})();
)JS");
  // The empty prefix takes the whole reported line, which here is the JSON text itself.
  Json r = parseReport(p.line("", 90s));
  ASSERT_TRUE(r.is_object()) << p.startError() << p.errors();
  EXPECT_EQ(r["names"], true);
  EXPECT_EQ(r["version"], "v0.5.49");
  // 'missing' is not the ID of any project, so the call must reject. Had it resolved, the script
  // would have left 'resolved' here.
  EXPECT_EQ(r["failure"], "对应的视频项目不存在");
  EXPECT_EQ(r["isError"], true);
  // GetVersion takes no arguments and was called with one. The key is set only in the catch
  // branch, so a call that went through leaves null and fails this comparison.
  EXPECT_EQ(r["arity"], "参数个数不正确：需要 0 个，收到 1 个");

  Window w = x.shown(60s);
  ASSERT_NE(w, 0u) << "the main window never came on the screen";
  // The marker shows the colour the page gave it after the bridge answered,
  // not the window's background.
  std::array<int, 3> bg{7, 10, 19};
  std::array<int, 3> marker{};
  // The marker covers 240 by 120 at the top left corner, so (120, 60) is its middle, away from its
  // edges. The colour is polled because the screen may lag behind the page, and each sample is
  // kept in marker so that a failure prints the last one seen.
  EXPECT_TRUE(eventually([&] { return (marker = x.pixel(w, 120, 60)) == std::array<int, 3>{37, 99, 235}; }, 60s))
      << marker[0] << "," << marker[1] << "," << marker[2];
  EXPECT_NE(marker, bg);

  // No tray host on this session bus: closing the window ends the program.
  x.close(w);
  // A null result means the program was still running after the timeout, so it has to be ruled out
  // before the exit status is read.
  const proc::RunResult* done = p.waitFor(60s);
  ASSERT_NE(done, nullptr) << "the program kept running after its window was closed";
  EXPECT_TRUE(done->exit.success()) << done->exit.code << " " << done->exit.signal;
  EXPECT_TRUE(eventually([&] { return x.find() == 0; }, 30s));
}

TEST(Desktop, VideoFromALocalMediaAddressPlaysAndSeeks) {
  test::requireTool("ffmpeg");
  DesktopScreen x;
  ASSERT_NE(x.d(), nullptr) << "no X display: run under xvfb-run";
  fs::path dir = test::tempDir("media");
  // A project with one video asset, stored where the program will look.
  auto db = store::OpenDB(dir / "cfg" / "tavio_data.db");
  ASSERT_TRUE(db) << db.error().message();
  auto work = workspace::New(std::make_shared<store::ProjectRepo>(*db), std::make_shared<store::WorkspaceRepo>(*db),
                             std::make_shared<store::TaskRepo>(*db), (dir / "storage").string());
  store::Project proj;
  proj.Category = "long-video";
  proj.Title = "播放测试";
  proj.Duration = "15 秒";
  auto created = work->CreateProject(proj);
  ASSERT_TRUE(created) << created.error().message();
  // The path is relative to the storage root: the asset row keeps it in this form, while ffmpeg
  // below gets it joined to the root. ffmpeg does not create folders, so the project's assets
  // folder must exist by now.
  std::string rel = "projects/" + created->ID + "/assets/clip.mp4";
  // One second of picture at 25 frames per second with a tone. The duration and seek checks at the
  // end of the test rest on this length.
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 -f lavfi -i "
                        "sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                        (dir / "storage" / rel).string() + "'"),
            0);
  store::Asset asset;
  // A fixed ID, because the page script spells it out in the media address.
  asset.ID = "asset_clip";
  asset.ProjectID = created->ID;
  asset.Kind = "storyboard-video";
  asset.Path = rel;
  asset.MIMEType = "video/mp4";
  ASSERT_TRUE(work->Workspace->AddAsset(&asset));
  // The program opens this same database file, so the test finishes its writes and closes it
  // before the launch.
  ASSERT_TRUE((*db)->Close());

  // The raw string is split to insert the project's ID. The script sets src as a bare path and
  // reads it back as a full address, which the loopback check below needs.
  DesktopProgram p(dir, R"JS(
(async () => {
  const app = window.__tavio.app;
  const r = {};
  const v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  v.src = '/media/)JS" + created->ID + R"JS(/asset/asset_clip';
  document.body.appendChild(v);
  r.src = v.src.replace(/\/m\/[0-9a-f]{64}\//, '/m/CAP/');
  const once = (name) => new Promise((ok, no) => {
    v.addEventListener(name, ok, { once: true });
    v.addEventListener('error', () => no(new Error('media error ' + (v.error && v.error.code))), { once: true });
    setTimeout(() => no(new Error('timeout waiting for ' + name)), 120000);
  });
  try {
    await once('loadedmetadata');
    r.duration = v.duration;
    v.currentTime = 0.5;
    await once('seeked');
    r.seekedTo = v.currentTime;
  } catch (e) { r.error = e.message; }
  await app.TestReport(JSON.stringify(r));
})();
)JS");
  // Each media wait gives up after 120 s and throws past the rest, so a video that stalls is still
  // reported, with its reason under "error".
  Json r = parseReport(p.line("", 240s));
  ASSERT_TRUE(r.is_object()) << p.startError() << p.errors();
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_TRUE(std::string(r.value("src", "")).starts_with("http://127.0.0.1:")) << r.dump();
  EXPECT_NEAR(r.value("duration", 0.0), 1.0, 0.1);
  // One frame lasts 1/25 = 0.04 s, so a seek that lands on a neighbouring frame is still within
  // 0.05.
  EXPECT_NEAR(r.value("seekedTo", 0.0), 0.5, 0.05);
  p.signal(SIGTERM);
  const proc::RunResult* done = p.waitFor(60s);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->exit.success());
}

TEST(Desktop, SecondLaunchShowsTheHiddenFirstInstanceAndEnds) {
  DesktopScreen x;
  ASSERT_NE(x.d(), nullptr) << "no X display: run under xvfb-run";
  fs::path dir = test::tempDir("instance");
  DesktopProgram first(dir, R"JS(
(async () => { await window.__tavio.app.TestReport('booted ' + await window.__tavio.app.GetVersion()); })();
)JS",
                       {}, {"--autostart"});
  // Waiting for the boot report settles which launch is first. Both use the same dir, and the
  // second must find the first already running.
  ASSERT_EQ(first.line("", 90s), "booted v0.5.49") << first.startError() << first.errors();
  // Started hidden: no window on the screen (GTK has not even mapped it).
  Window hidden = x.find();
  EXPECT_TRUE(hidden == 0 || !x.viewable(hidden));

  DesktopProgram second(dir, "", {}, {"--ignored", "arguments"});
  const proc::RunResult* done = second.waitFor(60s);
  ASSERT_NE(done, nullptr) << "the second launch did not end";
  EXPECT_TRUE(done->exit.success()) << done->exit.code;
  // Nothing but the second launch has happened since the window was found hidden, so that launch
  // is what brought it up.
  EXPECT_NE(x.shown(60s), 0u) << "the first instance's window never came on the screen";

  first.signal(SIGTERM);
  const proc::RunResult* end = first.waitFor(60s);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->exit.success());
}

TEST(Desktop, QuittingWithAFolderDialogOpenEndsTheProgramAndTheNextLaunchStarts) {
  DesktopScreen x;
  ASSERT_NE(x.d(), nullptr) << "no X display: run under xvfb-run";
  fs::path dir = test::tempDir("dialog");
  DesktopProgram first(dir, R"JS(
(async () => {
  const app = window.__tavio.app;
  await app.TestReport('booted');
  try { await app.ChooseAndMigrateStorageLocation(); } catch (e) {}
})();
)JS",
                       {"TAVIO_TEST_REAL_DIALOGS=1"});
  // The script reports before it asks for the dialog, since the dialog call may not return while
  // the dialog is open.
  ASSERT_EQ(first.line("", 90s), "booted") << first.startError() << first.errors();
  ASSERT_NE(x.shown(60s, "选择新的本地存储目录"), 0u) << "the folder dialog did not open";

  // Quit as the tray's exit item does, with the dialog still open.
  first.signal(SIGTERM);
  const proc::RunResult* end = first.waitFor(60s);
  ASSERT_NE(end, nullptr) << "the program hung with its folder dialog open";
  EXPECT_TRUE(end->exit.success()) << end->exit.code << " " << end->exit.signal;
  EXPECT_EQ(x.find(), 0u);

  // Same dir as before: if anything of the first instance still counted as running, this launch
  // would end like a second launch and its script would never report.
  DesktopProgram next(dir, R"JS(
(async () => { await window.__tavio.app.TestReport('booted again'); })();
)JS");
  EXPECT_EQ(next.line("", 90s), "booted again") << "a later launch starts normally: " << next.errors();
  next.signal(SIGTERM);
  ASSERT_NE(next.waitFor(60s), nullptr);
}

}  // namespace
}  // namespace tavio
