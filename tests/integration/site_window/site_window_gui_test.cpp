// Site windows in the desktop program under Xvfb, against a loopback site:
// a window laid over a page slot and hidden again (pixel probes), a toast
// shown beside it rather than under it, its status
// texts, its page script and the prompt typed into it, the shared zoom, and
// downloads from its page: a video lands whole in the target folder and is
// handed to the import, a refused or oversized download leaves no partial
// file, a failed import keeps its whole file. At shutdown every window is
// closed and awaited.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "test_env.h"

#include "desktop_screen.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopProgram;
using test::DesktopScreen;
using test::eventually;

// The fake site: a page with an input box that starts the download named in
// its address, a video, a text file, an endless slow video, and a video it
// keeps sending until the test lets it end.
class Site {
 public:
  static inline const std::string kClip = [] {
    std::string s;
    for (int i = 0; i < 300000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();

  Site() {
    srv_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"HTML(<!doctype html><html><head><title>site page</title></head>
<body style="margin:0;background:rgb(200,30,30)"><textarea style="width:500px;height:60px"></textarea>
<script>
const dl = new URLSearchParams(location.search).get('dl');
if (dl) { const a = document.createElement('a'); a.href = dl; a.download = ''; document.body.appendChild(a); a.click(); }
</script></body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/clip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"My Clip.MP4\"");
      res.set_content(kClip, "video/mp4");
    });
    srv_.Get("/notes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
      res.set_content("not a video", "text/plain");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"slow.mp4\"");
      res.set_chunked_content_provider("video/mp4", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(4096, 'z');
        while (!stop_) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      });
    });
    srv_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"held.mp4\"");
      res.set_chunked_content_provider("video/mp4", [this](size_t, httplib::DataSink& sink) {
        held_ = Held::sending;
        std::string chunk(4096, 'h');
        while (!stop_ && !released_) {
          if (!sink.write(chunk.data(), chunk.size())) {
            held_ = Held::cut;
            return false;
          }
          std::this_thread::sleep_for(100ms);
        }
        held_ = Held::released;
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Site() {
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether the held video is still being sent: its reader has not gone.
  bool holding() const { return held_ == Held::sending; }
  // The held video's reader went away while it was still being sent.
  bool heldCut() const { return held_ == Held::cut; }
  void release() { released_ = true; }

 private:
  enum class Held { unasked, sending, cut, released };
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<Held> held_{Held::unasked};
  std::thread thread_;
};

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

constexpr const char* kScenario = R"JS(
(async () => {
  const app = window.__tavio.app;
  const S = __SETTINGS__;
  const r = {};
  const sleep = (ms) => new Promise((f) => setTimeout(f, ms));
  const until = async (fn, ms = S.wait) => {
    const end = Date.now() + ms;
    while (Date.now() < end) { const v = await fn(); if (v) return v; await sleep(100); }
    return fn();
  };
  const status = async (key) => { const [o, t] = key.split('/'); return (await app.GetDramaBrowserState(o, t)).status; };
  const statusIs = (key, text) => until(async () => (await status(key)) === text).then(() => status(key));
  const open = (key, o) => app.TestOpenSiteWindow(key, Object.assign({ profile: S.profile }, o));
  try {
    r.openA = await open('drama/a', { url: S.base + '/page?dl=/clip', download_dir: S.dir + '/a',
      script: "JSON.stringify({ v: document.querySelector('textarea').value, w: innerWidth })" });
    r.importedA = await statusIs('drama/a', '视频已下载并关联本段');
    r.imports = await app.TestSiteWindowImports();
    r.stateA = await app.GetDramaBrowserState('drama', 'a');
    r.reuseA = await open('drama/a', { url: S.base + '/page' });

    await app.SetDramaBrowserBounds('drama', 'a', { x: 100, y: 120, width: 300, height: 200, visible: true,
      pixel_ratio: window.devicePixelRatio });
    await app.TestReport('placed');
    await app.TestAwaitFile(S.dir + '/probed', S.wait);

    r.zoom = await app.SetDramaBrowserZoom(0.5);
    await app.FillDoubaoPrompt('drama', 'a', '  你好，豆包\n');
    r.script = await until(async () => {
      const t = await app.TestSiteWindowScript('drama/a');
      const j = t ? JSON.parse(JSON.parse(t)) : null;
      return j && j.v === '你好，豆包' && j.w === 600 ? j : null;
    });
    r.clipboard = await app.TestClipboardText();

    // A slot at the foot of the page, where toasts are drawn by default, with
    // the site window over it: toasts keep showing until the screen was read.
    const slot = document.createElement('div');
    slot.id = 'hot-doubao-slot';
    slot.style.cssText = 'position:fixed;left:25%;width:50%;bottom:0;height:240px';
    document.body.appendChild(slot);
    const sr = slot.getBoundingClientRect();
    const bounds = { x: Math.ceil(sr.left + 1), y: Math.ceil(sr.top + 1), width: Math.floor(sr.width - 2),
      height: Math.floor(sr.height - 2), visible: true, pixel_ratio: window.devicePixelRatio };
    await app.SetDramaBrowserBounds('drama', 'a', bounds);
    const again = setInterval(() => showToast('提示词已复制，可以粘贴到豆包'), 500);
    showToast('提示词已复制，可以粘贴到豆包');
    await new Promise((f) => requestAnimationFrame(() => requestAnimationFrame(f)));
    const t = document.getElementById('toast-container').lastElementChild.getBoundingClientRect();
    await app.TestReport('toast ' + JSON.stringify({ toast: { x: t.left, y: t.top, width: t.width, height: t.height }, bounds }));
    await app.TestAwaitFile(S.dir + '/probed-toast', S.wait);
    clearInterval(again);
    slot.remove();
    await app.HideDramaBrowsers();
    await app.TestReport('hidden');
    await app.TestAwaitFile(S.dir + '/probed-hidden', S.wait);

    await open('drama/b', { url: S.base + '/page?dl=/notes.txt', download_dir: S.dir + '/b' });
    r.refusedB = await statusIs('drama/b', '仅回收视频文件，请选择视频下载');
    await open('drama/c', { url: S.base + '/page?dl=/slow', download_dir: S.dir + '/c', download_cap: 1000 });
    r.cappedC = await statusIs('drama/c', '下载中断，未关联片段；可重新下载');
    await open('drama/d', { url: S.base + '/page?dl=/clip', download_dir: S.dir + '/d', import_error: '片段已删除' });
    r.failedD = await until(async () => { const s = await status('drama/d'); return s.startsWith('自动关联未完成') ? s : null; });
    // The folder asked at the download wins over the one named at the opening (the root may have moved since).
    await open('drama/g', { url: S.base + '/page?dl=/clip', download_dir: S.dir + '/moved-away', download_folder: S.dir + '/g' });
    r.importedG = await statusIs('drama/g', '视频已下载并关联本段');
    r.openF = await open('site/f', { url: S.base + '/page', site: true, script: 'document.title' });
    r.siteF = await statusIs('site/f', '页面已打开');
    r.siteScript = await until(async () => { const t = await app.TestSiteWindowScript('site/f'); return t === '"site page"' ? t : null; });
    await open('drama/e', { url: S.base + '/page?dl=/held', download_dir: S.dir + '/e' });
    r.runningE = await statusIs('drama/e', '视频下载中，完成后自动关联本段');
  } catch (e) { r.error = e.message; }
  await app.TestReport('done ' + JSON.stringify(r));
})();
)JS";

TEST(SiteWindow, PlacedOverThePageScriptedAndDownloadsLandWhole) {
  DesktopScreen screen;
  ASSERT_NE(screen.d(), nullptr) << "no X display: run under xvfb-run";
  Site site;
  fs::path dir = test::tempDir("site");
  for (const char* d : {"a", "b", "c", "d", "e", "g"}) fs::create_directories(dir / d);
  Json settings = {{"base", site.base()}, {"dir", dir.string()}, {"profile", (dir / "browser-profile").string()},
                   {"wait", test::limit(30s).count()}};
  std::string script = kScenario;
  script.replace(script.find("__SETTINGS__"), 12, json::encode(settings));
  DesktopProgram p(dir, script);

  // Laid over the page slot: the site's colour fills it, and only it.
  ASSERT_TRUE(p.line("placed", 120s)) << p.startError() << p.errors();
  Window w = screen.shown(60s);
  ASSERT_NE(w, 0u) << "the main window never came on the screen";
  const std::array<int, 3> red{200, 30, 30};
  EXPECT_TRUE(eventually([&] { return screen.pixel(w, 250, 220) == red; }, 60s));
  EXPECT_EQ(screen.pixel(w, 105, 315), red);  // below the site's input box
  EXPECT_EQ(screen.pixel(w, 395, 315), red);
  EXPECT_NE(screen.pixel(w, 95, 220), red);
  EXPECT_NE(screen.pixel(w, 250, 325), red);
  test::writeFile(dir / "probed", "");

  // A toast shown while the site window lies where toasts go is drawn beside
  // it, where the screen shows it.
  auto toast = p.line("toast", 120s);
  ASSERT_TRUE(toast) << p.errors();
  auto seen = json::parse(*toast);
  ASSERT_TRUE(seen) << *toast;
  const Json& t = (*seen)["toast"];
  const Json& b = (*seen)["bounds"];
  const double tx = t["x"].get<double>(), ty = t["y"].get<double>();
  const double tr = tx + t["width"].get<double>(), tb = ty + t["height"].get<double>();
  const double bx = b["x"].get<double>(), by = b["y"].get<double>();
  const double br = bx + b["width"].get<double>(), bb = by + b["height"].get<double>();
  EXPECT_TRUE(tr <= bx || br <= tx || tb <= by || bb <= ty) << "the toast " << t.dump() << " meets the site window " << b.dump();
  const int sx = static_cast<int>(bx + b["width"].get<double>() / 2), sy = static_cast<int>(by + b["height"].get<double>() / 2);
  EXPECT_TRUE(eventually([&] { return screen.pixel(w, sx, sy) == red; }, 60s)) << "the site window is over its slot";
  EXPECT_NE(screen.pixel(w, static_cast<int>((tx + tr) / 2), static_cast<int>((ty + tb) / 2)), red) << "the toast is on the screen";
  test::writeFile(dir / "probed-toast", "");
  ASSERT_TRUE(p.line("hidden", 120s)) << p.errors();
  EXPECT_TRUE(eventually([&] { return screen.pixel(w, 250, 220) != red; }, 60s));
  test::writeFile(dir / "probed-hidden", "");

  auto done = p.line("done", 120s);
  ASSERT_TRUE(done) << p.errors();
  auto parsed = json::parse(*done);
  ASSERT_TRUE(parsed) << *done;
  Json r = *parsed;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["openA"], "浏览器已打开，请自行登录豆包并生成本段视频");
  EXPECT_EQ(r["importedA"], "视频已下载并关联本段");
  EXPECT_EQ(r["stateA"], Json({{"open", true}, {"status", "视频已下载并关联本段"}}));
  EXPECT_EQ(r["reuseA"], "视频已下载并关联本段");  // the open window is reused
  EXPECT_EQ(r["zoom"], 0.5);
  EXPECT_EQ(r["clipboard"], "你好，豆包");
  EXPECT_EQ(r["refusedB"], "仅回收视频文件，请选择视频下载");
  EXPECT_EQ(r["cappedC"], "下载中断，未关联片段；可重新下载");
  EXPECT_EQ(r["failedD"], "自动关联未完成：片段已删除；下载文件已保留，可手动导入");
  EXPECT_EQ(r["openF"], "正在加载页面");
  EXPECT_EQ(r["siteF"], "页面已打开");
  EXPECT_EQ(r["siteScript"], "\"site page\"");

  // The video landed whole under its "doubao-" name with the lower-case extension.
  auto a = filesIn(dir / "a");
  ASSERT_EQ(a.size(), 1u);
  std::string name = a[0].filename().string();
  EXPECT_TRUE(name.starts_with("doubao-") && name.ends_with(".mp4")) << name;
  EXPECT_EQ(test::readFile(a[0]), Site::kClip);
  EXPECT_EQ(r["imports"], Json::array({a[0].string()}));
  // Refused and oversized: nothing. A failed import keeps its whole file.
  EXPECT_TRUE(filesIn(dir / "b").empty());
  EXPECT_TRUE(filesIn(dir / "c").empty());
  auto d = filesIn(dir / "d");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(test::readFile(d[0]), Site::kClip);
  EXPECT_EQ(r["importedG"], "视频已下载并关联本段");
  ASSERT_EQ(filesIn(dir / "g").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "moved-away"));

  // Shutdown closes every window and waits for it, while the site still sends
  // the video of the last window.
  EXPECT_EQ(r["runningE"], "视频下载中，完成后自动关联本段");
  ASSERT_TRUE(site.holding()) << "the download to stop at shutdown ended before it";
  p.signal(SIGTERM);
  auto closed = p.line("after-close", 60s);
  ASSERT_TRUE(closed) << p.errors();
  auto open = json::parse(*closed);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 7u);
  for (auto& [k, v] : open->items()) EXPECT_EQ(v, false) << k;
  const proc::RunResult* end = p.waitFor(60s);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->exit.success()) << end->exit.code << " " << end->exit.signal << "\n" << p.errors();
  // A download still running at shutdown ends with the program and leaves
  // nothing behind.
  EXPECT_TRUE(eventually([&] { return site.heldCut(); }, 30s)) << "the video is still read after the program ended";
  site.release();
  EXPECT_TRUE(filesIn(dir / "e").empty());
}

}  // namespace
}  // namespace tavio
