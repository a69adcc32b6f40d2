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

// X11 last: its macros (None, Status, ...) collide with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "TavioAI漫剧 - 视频全智能平台";

// ---- X11 ----

class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {}
  ~X() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() const { return d_; }

  // The top-level window whose _NET_WM_NAME is exactly `title`, or 0.
  Window find(const std::string& title) {
    return search(DefaultRootWindow(d_), title);
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // A pixel as the screen shows it (read from the root window, so that the
  // web view's own child windows are included).
  std::array<int, 3> pixel(Window w, int x, int y) {
    Window root = DefaultRootWindow(d_), child;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(d_, w, root, x, y, &rx, &ry, &child)) return {-1, -1, -1};
    XImage* img = XGetImage(d_, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  // What a window manager sends when the user clicks the close button.
  void close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  std::string name(Window w) {
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom net = XInternAtom(d_, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, net, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }
  Window search(Window w, const std::string& title) {
    if (name(w) == title) return w;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = search(kids[i], title);
    if (kids) XFree(kids);
    return found;
  }
  Display* d_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// ---- the program ----

class Program {
 public:
  // dirs: the per-run home, runtime and configuration folders; env: further "KEY=value" settings.
  Program(const fs::path& dir, const std::string& pageScript, std::vector<std::string> args = {},
          std::vector<std::string> env = {})
      : dir_(dir) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    if (!pageScript.empty()) test::writeFile(dir / "page.js", pageScript);
    log_ = dir / ("out-" + std::to_string(counter_++) + ".log");
    proc::Options o;
    o.program = (fs::path(std::getenv("TAVIO_DIST_DIR")) / "bin" / "tavio-ai-drama-test").string();
    o.args = std::move(args);
    o.env = proc::withEnv(proc::currentEnvironment(),
                          {"XDG_RUNTIME_DIR=" + (dir / "run").string(), "TAVIO_CLIENT_CONFIG_DIR=" + (dir / "cfg").string(),
                           "TAVIO_CLIENT_STORAGE_PATH=" + (dir / "storage").string(),
                           "TAVIO_TEST_PAGE_SCRIPT=" + (pageScript.empty() ? std::string() : (dir / "page.js").string()),
                           "GST_DEBUG=0", "NO_AT_BRIDGE=1"});
    o.env = proc::withEnv(std::move(*o.env), env);
    o.stdoutTo = proc::Sink::appendTo(log_.string());
    o.stderrTo = proc::Sink::appendTo((dir / "err.log").string());
    auto c = proc::spawn(Context::background(), o);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
  }
  ~Program() {
    if (child_ && !child_->exited()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
  }
  // The first "TAVIO-TEST <text>" line the program printed, waiting up to limit.
  std::optional<std::string> report(std::chrono::milliseconds limit = 60s) {
    std::optional<std::string> out;
    eventually(
        [&] {
          std::string text = test::readFile(log_);
          auto at = text.find("TAVIO-TEST ");
          if (at == std::string::npos) return child_ && child_->exited();  // it ended without a report
          auto end = text.find('\n', at);
          if (end == std::string::npos) return false;
          out = text.substr(at + 11, end - at - 11);
          return true;
        },
        limit);
    return out;
  }
  const proc::RunResult* waitFor(std::chrono::milliseconds d) { return child_ ? child_->waitFor(d) : nullptr; }
  void signal(int sig) {
    if (child_) child_->kill(sig);
  }
  std::string errors() const { return test::readFile(dir_ / "err.log"); }

 private:
  fs::path dir_;
  fs::path log_;
  std::optional<proc::Child> child_;
  static inline int counter_ = 0;
};

Json parseReport(const std::optional<std::string>& r) {
  if (!r) return Json();
  auto j = json::parse(*r);
  return j ? *j : Json();
}

TEST(Desktop, WindowBridgeAndCloseWithoutTrayHost) {
  X x;
  ASSERT_NE(x.d(), nullptr) << "no X display: run under xvfb-run";
  fs::path dir = test::tempDir("window");
  Program p(dir, R"JS(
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
  Json r = parseReport(p.report());
  ASSERT_TRUE(r.is_object()) << p.errors();
  EXPECT_EQ(r["names"], true);
  EXPECT_EQ(r["version"], "v0.5.49");
  EXPECT_EQ(r["failure"], "对应的视频项目不存在");
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["arity"], "参数个数不正确：需要 0 个，收到 1 个");

  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = x.find(kTitle)) != 0 && x.viewable(w); }, 20s));
  // The marker shows the colour the page gave it after the bridge answered,
  // not the window's background.
  std::array<int, 3> bg{7, 10, 19};
  std::array<int, 3> marker{};
  EXPECT_TRUE(eventually([&] { return (marker = x.pixel(w, 120, 60)) == std::array<int, 3>{37, 99, 235}; }, 30s))
      << marker[0] << "," << marker[1] << "," << marker[2];
  EXPECT_NE(marker, bg);

  // No tray host on this session bus: closing the window ends the program.
  x.close(w);
  const proc::RunResult* done = p.waitFor(30s);
  ASSERT_NE(done, nullptr) << "the program kept running after its window was closed";
  EXPECT_TRUE(done->exit.success()) << done->exit.code << " " << done->exit.signal;
  EXPECT_EQ(x.find(kTitle), 0u);
}

TEST(Desktop, VideoFromALocalMediaAddressPlaysAndSeeks) {
  test::requireTool("ffmpeg");
  X x;
  ASSERT_NE(x.d(), nullptr);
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
  std::string rel = "projects/" + created->ID + "/assets/clip.mp4";
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 -f lavfi -i "
                        "sine=frequency=440:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                        (dir / "storage" / rel).string() + "'"),
            0);
  store::Asset asset;
  asset.ID = "asset_clip";
  asset.ProjectID = created->ID;
  asset.Kind = "storyboard-video";
  asset.Path = rel;
  asset.MIMEType = "video/mp4";
  ASSERT_TRUE(work->Workspace->AddAsset(&asset));
  ASSERT_TRUE((*db)->Close());

  Program p(dir, R"JS(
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
    setTimeout(() => no(new Error('timeout waiting for ' + name)), 30000);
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
  Json r = parseReport(p.report(90s));
  ASSERT_TRUE(r.is_object()) << p.errors();
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_TRUE(std::string(r.value("src", "")).starts_with("http://127.0.0.1:")) << r.dump();
  EXPECT_NEAR(r.value("duration", 0.0), 1.0, 0.1);
  EXPECT_NEAR(r.value("seekedTo", 0.0), 0.5, 0.05);
  p.signal(SIGTERM);
  const proc::RunResult* done = p.waitFor(30s);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->exit.success());
}

TEST(Desktop, SecondLaunchShowsTheHiddenFirstInstanceAndEnds) {
  X x;
  ASSERT_NE(x.d(), nullptr);
  fs::path dir = test::tempDir("instance");
  Program first(dir, R"JS(
(async () => { await window.__tavio.app.TestReport('booted ' + await window.__tavio.app.GetVersion()); })();
)JS",
                {"--autostart"});
  ASSERT_EQ(first.report(), "booted v0.5.49") << first.errors();
  // Started hidden: no window on the screen (GTK has not even mapped it).
  Window hidden = x.find(kTitle);
  EXPECT_TRUE(hidden == 0 || !x.viewable(hidden));

  Program second(dir, "", {"--ignored", "arguments"});
  const proc::RunResult* done = second.waitFor(20s);
  ASSERT_NE(done, nullptr) << "the second launch did not end";
  EXPECT_TRUE(done->exit.success()) << done->exit.code;
  Window w = 0;
  EXPECT_TRUE(eventually([&] { return (w = x.find(kTitle)) != 0 && x.viewable(w); }, 30s));

  first.signal(SIGTERM);
  const proc::RunResult* end = first.waitFor(30s);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->exit.success());
}

TEST(Desktop, QuittingWithAFolderDialogOpenEndsTheProgramAndTheNextLaunchStarts) {
  // The X server resets once its last client has gone: connect again until it answers.
  std::optional<X> display;
  ASSERT_TRUE(eventually([&] { return display.emplace().d() != nullptr; }, 20s)) << "no X display";
  X& x = *display;
  fs::path dir = test::tempDir("dialog");
  Program first(dir, R"JS(
(async () => {
  const app = window.__tavio.app;
  await app.TestReport('booted');
  try { await app.ChooseAndMigrateStorageLocation(); } catch (e) {}
})();
)JS",
                {}, {"TAVIO_TEST_REAL_DIALOGS=1"});
  ASSERT_EQ(first.report(), "booted") << first.errors();
  Window dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = x.find("选择新的本地存储目录")) != 0 && x.viewable(dialog); }, 30s))
      << "the folder dialog did not open";

  // Quit as the tray's exit item does, with the dialog still open.
  first.signal(SIGTERM);
  const proc::RunResult* end = first.waitFor(30s);
  ASSERT_NE(end, nullptr) << "the program hung with its folder dialog open";
  EXPECT_TRUE(end->exit.success()) << end->exit.code << " " << end->exit.signal;
  EXPECT_EQ(x.find(kTitle), 0u);

  Program next(dir, R"JS(
(async () => { await window.__tavio.app.TestReport('booted again'); })();
)JS");
  EXPECT_EQ(next.report(), "booted again") << "a later launch starts normally: " << next.errors();
  next.signal(SIGTERM);
  ASSERT_NE(next.waitFor(30s), nullptr);
}

}  // namespace
}  // namespace tavio
