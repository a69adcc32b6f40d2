// Pieces of the shell that need no display: the single-instance lock and its
// "show" request, the asset handler over the embedded page, the bridge
// script's configuration, and the media port's answers while the files under
// it are swapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/media_source.h"
#include "app/methods.h"
#include "shell/assets.h"
#include "shell/instance.h"
#include "shell/media_port.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Succeeds on a count at or above the wanted one, so an increment that lands before the first look
// still counts.
bool waitFor(const std::atomic<int>& n, int want) {
  return test::waitUntil([&] { return n.load() >= want; });
}

TEST(SingleInstance, SecondLaunchAsksTheFirstToShowItself) {
  // The second folder's name is built from 120 characters, which makes the socket's full path
  // longer than the 108 bytes Linux allows in sockaddr_un. Both the plain and the overlong case
  // must behave alike.
  for (fs::path dir : {test::tempDir("inst"), test::tempDir(std::string(120, 'x'))}) {
    SCOPED_TRACE(dir.string().size());
    std::atomic<int> shown{0};
    auto first = SingleInstance::acquire(dir, [&] { ++shown; });
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Outcome::First);
    // The second round checks that the first instance keeps listening after it has served one
    // request. The expected count rises with i, so each launch has to bring its own call of the
    // callback.
    for (int i = 1; i <= 2; ++i) {
      auto second = SingleInstance::acquire(dir, [] {});
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->first, SingleInstance::Outcome::Second);
      // A second launch owns no lock and no socket, so it gets a null instance beside its outcome.
      EXPECT_EQ(second->second, nullptr);
      EXPECT_TRUE(waitFor(shown, i));
    }
    // Mode 0600 keeps other users from connecting, since Linux asks for write permission on a
    // socket file. The first instance is still held here, so its socket file still exists.
    auto mode = fs::status(dir / ("tavio-" + std::string(kInstanceID) + ".sock")).permissions();
    EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(SingleInstance, AStaleSocketOfAnEndedInstanceIsReplaced) {
  fs::path dir = test::tempDir("stale");
  {
    // The inner scope destroys this instance before the leftover file is written, so the next
    // acquire finds a file with nobody behind it.
    auto gone = SingleInstance::acquire(dir, nullptr);
    ASSERT_TRUE(gone);
  }
  // A crashed instance leaves its socket file behind.
  test::writeFile(dir / ("tavio-" + std::string(kInstanceID) + ".sock"), "");
  std::atomic<int> shown{0};
  // The socket's path is now taken by an ordinary empty file. Binding to an existing path fails
  // with EADDRINUSE, so the file has to be gone before this instance can listen.
  auto first = SingleInstance::acquire(dir, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->first, SingleInstance::Outcome::First);
  // Winning the lock is not enough: this launch shows that the replaced socket is listening and
  // reaches the callback.
  auto second = SingleInstance::acquire(dir, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::Second);
  EXPECT_TRUE(waitFor(shown, 1));
}

TEST(SingleInstance, ALaunchWhileTheFirstIsEndingWaitsForItAndStarts) {
  fs::path dir = test::tempDir("ending");
  std::atomic<int> shown{0};
  auto first = SingleInstance::acquire(dir, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().message();
  first->second->setEnding();
  // The ending instance goes away a little later; the launch meanwhile waits.
  std::thread ends([&] {
    // The delay makes it likely that the launch below is already waiting when the lock is given
    // up.
    std::this_thread::sleep_for(300ms);
    first->second.reset();
  });
  // The 20 s bound is far above the 300 ms the first instance needs, so a slow machine still ends
  // with outcome First.
  auto next = SingleInstance::acquire(dir, nullptr, 20s);
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  ends.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->first, SingleInstance::Outcome::First);
  ASSERT_NE(next->second, nullptr);
  EXPECT_EQ(shown.load(), 0) << "an ending instance shows nothing";

  // One that never ends holds the launch only for the bounded wait.
  next->second->setEnding();
  // Here the ending instance stays alive in next, so the 200 ms run out. The launch then gets an
  // error with a text for the user, not the outcome Second.
  auto late = SingleInstance::acquire(dir, nullptr, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "TavioAI漫剧 正在退出，请稍后再打开");
}

// Takes any method in spite of its name, since the rows also send HEAD and POST.
app::AssetRequest get(std::string method, std::string path) {
  app::AssetRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Assets, EmbeddedPageFilesByExactPathAndEverythingElseToTheMediaHandler) {
  app::App a;
  AssetHandler assets(a);
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* type;
  };
  // Paths are compared as written: "/src/../index.html" is a 404 although it would resolve to an
  // embedded page. POST is a 405 for present and missing files alike, so the method decides before
  // the path does.
  const Row rows[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"HEAD", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/src/frame/main.js", 200, "text/javascript; charset=utf-8"},
      {"POST", "/index.html", 405, ""},
      {"GET", "/src/../index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8"},
      {"POST", "/missing.js", 405, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = assets.handle(get(r.method, r.path));
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.header("Content-Type"), r.type);
    if (r.status == 200) {
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_GT(res.contentLength, 0);
      // A HEAD answer has an empty body but still reports the length a GET would deliver, hence
      // the positive contentLength checked for both.
      EXPECT_EQ(res.body.empty(), std::string(r.method) == "HEAD");
    }
  }
}

TEST(Assets, BridgeScriptListsExactlyTheBoundMethods) {
  std::string s = bridgeScript({"http", {"GetVersion", "ListProjects"}, ""});
  EXPECT_NE(s.find(R"({"transport":"http","methods":["GetVersion","ListProjects"],"mediaBase":""})"), std::string::npos);
  // The placeholder must be gone from the finished script, which shows that the configuration
  // replaced it and was not merely added.
  EXPECT_EQ(s.find("@TAVIO_BRIDGE_CONFIG@"), std::string::npos);
}

// One project "P" whose asset "a1" is stored at projects/P/assets/a1.png.
class OneAsset : public app::MediaSource {
 public:
  explicit OneAsset(fs::path root) : root_(std::move(root)) {}
  bool ready() override { return true; }
  fs::path storageRoot() override { return root_; }
  Result<std::optional<app::MediaProject>> project(const std::string& id) override {
    // Not found is a successful Result holding an empty optional, which callers can tell apart
    // from an error.
    if (id != "P") return std::optional<app::MediaProject>();
    return std::optional<app::MediaProject>(app::MediaProject{"img-to-video", ""});
  }
  Result<std::optional<std::string>> assetPath(const std::string& p, const std::string& id) override {
    if (p != "P" || id != "a1") return std::optional<std::string>();
    return std::optional<std::string>("projects/P/assets/a1.png");
  }
  Result<std::optional<std::string>> characterImage(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
  Result<std::optional<app::MediaStoryboard>> storyboard(const std::string&, const std::string&) override {
    return std::optional<app::MediaStoryboard>();
  }
  Result<std::vector<app::MediaEpisode>> hotEpisodes(const std::string&) override {
    return std::vector<app::MediaEpisode>{};
  }

 private:
  fs::path root_;
};

// While one thread keeps putting a link to a file outside the storage root,
// a FIFO or the asset itself under the asset's name (and then the asset's
// folder and a link to an outside folder in turns), the media port answers
// every fetch at once, with the asset's bytes or 404, never the outside file.
TEST(MediaPort, AnAssetNameSwappedForALinkOrAFifoWhileFetchedNeverServesAnOutsideFile) {
  fs::path root = test::tempDir("storage");
  fs::path outside = test::tempDir("outside");
  fs::path assets = root / "projects/P/assets";
  // The inside file is all 'i' and the outside file all 's', with equal sizes, so the letters
  // alone tell which file was served.
  const std::string inside(64 * 1024, 'i');
  test::writeFile(assets / "keep.png", inside);
  // A hard link gives the asset a second name, so replacing a1.png later leaves the bytes
  // reachable through keep.png.
  ASSERT_EQ(::link((assets / "keep.png").c_str(), (assets / "a1.png").c_str()), 0);
  test::writeFile(outside / "a1.png", std::string(64 * 1024, 's'));
  fs::create_directory_symlink(outside, root / "projects/P/assets-out");

  app::App a;
  app::setMediaSource(a, std::make_shared<OneAsset>(root));
  AssetHandler handler(a);
  auto port = MediaPort::start(handler);
  ASSERT_TRUE(port) << port.error().message();
  std::string base = (*port)->base();
  // Drops scheme, host and port from the base and keeps the path from "/m/" on, because the client
  // below is given host and port separately.
  std::string path = base.substr(base.find("/m/")) + "/media/P/asset/a1";

  // Builds the replacement under a temporary name and renames it over a1.png. The rename is
  // atomic, so a fetch meets the old or the new entry and no gap between them. If make fails, the
  // current entry stays.
  auto put = [&](const char* temp, const std::function<int(const char*)>& make) {
    fs::path t = assets / temp;
    if (make(t.c_str()) == 0) ::rename(t.c_str(), (assets / "a1.png").c_str());
  };
  const std::string keep = (assets / "keep.png").string();
  const std::string away = (outside / "a1.png").string();
  // The real file comes between the link and the FIFO on purpose: renaming one hard link over
  // another of the same file does nothing and would leave tmp-real behind. It also comes last, so
  // a finished round leaves the real asset in place.
  auto swapName = [&] {
    put("tmp-link", [&](const char* t) { return ::symlink(away.c_str(), t); });
    put("tmp-real", [&](const char* t) { return ::link(keep.c_str(), t); });
    put("tmp-fifo", [&](const char* t) { return ::mkfifo(t, 0600); });
    put("tmp-real", [&](const char* t) { return ::link(keep.c_str(), t); });
  };
  // RENAME_EXCHANGE swaps both names in one step, so neither is ever missing. Two calls restore
  // the start; an odd number leaves a link where the assets folder was.
  auto swapFolder = [&] {
    ::renameat2(AT_FDCWD, assets.c_str(), AT_FDCWD, (root / "projects/P/assets-out").c_str(), RENAME_EXCHANGE);
  };
  for (const auto& [what, swap] : {std::pair<const char*, std::function<void()>>{"the asset's name", swapName},
                                   {"the asset's folder", swapFolder}}) {
    SCOPED_TRACE(what);
    std::atomic<bool> stop{false};
    // The flag is looked at between whole swaps, so the name round ends with the real asset back
    // before the folder round begins.
    std::thread swapper([&] {
      while (!stop) swap();
    });
    httplib::Client cli("127.0.0.1", (*port)->port());
    // Opening a FIFO that has no writer can block; the timeout turns such a hang into a counted
    // failure.
    cli.set_read_timeout(test::limit(10s));
    int served = 0, refused = 0, outsideBytes = 0, failed = 0;
    for (int i = 0; i < 400; ++i) {
      auto r = cli.Get(path);
      if (!r) {
        ++failed;
        continue;
      }
      // Each fetch that gets an answer adds to exactly one counter, and a 200 counts as served
      // only when the whole body matches.
      if (r->status == 200 && r->body == inside) ++served;
      else if (r->status == 404) ++refused;
      else if (r->body.find('s') != std::string::npos) ++outsideBytes;
      else ++failed;
    }
    stop = true;
    swapper.join();
    // Puts the real folder back after an odd number of exchanges.
    if (fs::is_symlink(assets)) swapFolder();
    EXPECT_EQ(outsideBytes, 0);
    EXPECT_EQ(failed, 0);
    // Without this a port that refused every fetch would pass.
    EXPECT_GT(served, 0);
    EXPECT_EQ(served + refused, 400);
  }
}

}  // namespace
}  // namespace tavio::shell
