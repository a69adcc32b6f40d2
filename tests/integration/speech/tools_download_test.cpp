// The media-tools download end to end: archives of stand-in ffmpeg/ffprobe
// scripts made at test time, served by loopback mirrors, unpacked, checked,
// put in place and handed to the media tool manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/process.h"
#include "core/scope.h"
#include "media/download.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::media {
namespace {

using speechtest::answer;
using speechtest::serveRange;
using speechtest::RawAnswer;
using speechtest::RawRequest;
using speechtest::RawServer;
namespace fs = std::filesystem;

// Size and digest in `info` are computed from `bytes`, so a download of these bytes passes
// verification unless a test alters one of the two.
struct Archive {
  std::string bytes;
  toolArchive info;
};

// A ZIP with bin/ffmpeg, bin/ffprobe and LICENSE; `working` false makes
// programs that fail their check.
Archive toolsZip(bool working, const std::string& padding = std::string(150'000, '#')) {
  fs::path p = test::tempDir("zip") / "tools.zip";
  std::string ff = working ? speechtest::toolScript("ffmpeg") : "#!/bin/sh\nexit 1\n";
  std::string fp = working ? speechtest::toolScript("ffprobe") : "#!/bin/sh\nexit 1\n";
  // The padding follows the script as a shell comment. The program behaves the same while its
  // entry grows by 150,000 bytes, well past the 30,000 and 40,000 bytes at which the mirrors below
  // break off.
  speechtest::makeZip(p, {{"pkg/bin/ffmpeg", ff + "# " + padding + "\n"}, {"pkg/bin/ffprobe", fp}, {"pkg/LICENSE", "GPL"}});
  Archive a;
  a.bytes = test::readFile(p);
  a.info = {static_cast<std::int64_t>(a.bytes.size()), crypto::sha256Hex(a.bytes)};
  return a;
}

// A manager without tool paths, so that a download cannot end early because the machine has its
// own ffmpeg.
std::shared_ptr<Manager> noTools() { return Manager::NewWithTools(nullptr, "", ""); }

// An end state alone is not enough: Start does nothing while the download is running, so a test
// that starts again right after seeing "failed" or "cancelled" could have its second start
// ignored.
bool finished(const ToolsDownload& d) {
  auto s = d.Status().State;
  return !d.running() && (s == "ready" || s == "failed" || s == "cancelled");
}

// A timeout is recorded as a failure but does not stop the test, and the status of that moment is
// returned. It may be called again on the same object, as the lock and pause tests do for their
// second attempt.
ToolsDownloadStatus runToEnd(ToolsDownload& d) {
  d.Start(Context::background());
  EXPECT_TRUE(speechtest::waitUntil([&] { return finished(d); }, std::chrono::seconds(30)));
  return d.Status();
}

// Puts the two programs directly into `dir`, the layout of an installed build, not under bin/ as
// they are in the ZIP.
void writeBuild(const fs::path& dir, bool working) {
  speechtest::writeExecutable(dir / "ffmpeg", working ? speechtest::toolScript("ffmpeg") : "#!/bin/sh\nexit 1\n");
  speechtest::writeExecutable(dir / "ffprobe", working ? speechtest::toolScript("ffprobe") : "#!/bin/sh\nexit 1\n");
}

// Lists unpacking folders and the lock file, the things a run must clear away however it ends. A
// partial archive is not listed, since it may be kept for resuming. The folder must exist, or the
// directory iterator throws.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("media-install-") || n == kToolsLockName) out.push_back(n);
  }
  return out;
}

class ToolsDownloadTest : public ::testing::Test {
 protected:
  // The temporary folder exists but "media-tools" below it does not yet. Tests that need something
  // in it before the download create it themselves.
  fs::path root = test::tempDir("cache") / "media-tools";
  Archive good = toolsZip(true);

  std::shared_ptr<ToolsDownload> make(std::shared_ptr<Manager> m, std::vector<toolBundle> bundles,
                                      std::string server = "") {
    ToolsDownload::Options o;
    o.bundles = std::move(bundles);
    // No ready-made build is given and the server address is empty by default, so the mirrors are
    // those the test lists.
    return ToolsDownload::NewToolsDownload(root, server, std::nullopt, std::move(m), o);
  }
};

TEST_F(ToolsDownloadTest, WorkingToolsNeedNoDownload) {
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  // Takes the tools from the machine's PATH, so this test needs ffmpeg and ffprobe installed.
  auto m = Manager::NewWithTools(nullptr, proc::lookPath("ffmpeg"), proc::lookPath("ffprobe"));
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/b1.zip")}}});
  EXPECT_EQ(d->Status().State, "idle");
  // The size is known before the start: it comes from the bundle's entry, not from a mirror.
  EXPECT_EQ(d->Status().TotalBytes, good.info.Size);
  auto s = runToEnd(*d);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Message, "FFmpeg 和 FFprobe 已就绪");
  EXPECT_EQ(s.CompletedBytes, 0);
  EXPECT_EQ(srv.count(), 0);
  d->Start(Context::background());  // nothing once ready
  EXPECT_FALSE(d->running());
}

TEST_F(ToolsDownloadTest, ABuildInTheCacheIsAdopted) {
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  // The build lies in the folder of the second bundle, while the first has a working mirror. The
  // count of 0 requests shows that the cached builds of all bundles are looked at before anything
  // is fetched.
  writeBuild(root / "b2", true);
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/b1.zip")}}, {"b2", "b2.zip.part", good.info, {}}});
  EXPECT_EQ(runToEnd(*d).State, "ready");
  EXPECT_EQ(srv.count(), 0);
  EXPECT_EQ(m->toolPaths().first, (root / "b2" / "ffmpeg").string());
}

TEST_F(ToolsDownloadTest, SecondMirrorResumesWhereTheFirstBrokeOff) {
  // Sends the first 40,000 bytes of a full answer and then breaks off.
  RawServer first([&](auto&, int) {
    RawAnswer a = answer(200, good.bytes);
    a.cutAfter = 40'000;
    return a;
  });
  RawServer second([&](auto& r, int) { return serveRange(good.bytes, r); });
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {first.url("/a.zip"), second.url("/a.zip")}}});
  auto s = runToEnd(*d);
  ASSERT_EQ(s.State, "ready") << s.Message;
  // Stops the test here if there was no request, because the next line reads the first one.
  ASSERT_EQ(second.count(), 1);
  // Bytes 0 to 39,999 came from the first mirror, so the second is asked from 40,000 on. A partial
  // file belongs to the bundle and not to the mirror that began it.
  EXPECT_EQ(second.seen()[0].header("range"), "bytes=40000-");
  // The ZIP holds the programs under pkg/bin, and they end up directly in the bundle's folder.
  EXPECT_EQ(m->toolPaths(), std::make_pair((root / "b1" / "ffmpeg").string(), (root / "b1" / "ffprobe").string()));
  EXPECT_TRUE(m->Check(Context::background()).Available);
  EXPECT_EQ(test::readFile(root / "b1" / "LICENSE"), "GPL");
  EXPECT_FALSE(fs::exists(root / "b1.zip.part")) << "the archive goes after a successful activation";
  EXPECT_TRUE(leftovers(root).empty());
  // Counts the whole archive, including the 40,000 bytes that came from the first mirror.
  EXPECT_EQ(s.CompletedBytes, good.info.Size);
}

TEST_F(ToolsDownloadTest, EveryBundleFailingEndsWithTheLastError) {
  // The first bundle's mirror answers 500 and both of the second's answer 404. The 404 in the
  // message thus identifies the last failure, and three requests mean that no mirror was skipped
  // or asked twice.
  RawServer srv([](auto& r, int) { return r.target == "/b1.zip" ? answer(500, "") : answer(404, ""); });
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/b1.zip")}},
                    {"b2", "b2.zip.part", good.info, {srv.url("/b2a.zip"), srv.url("/b2b.zip")}}});
  auto s = runToEnd(*d);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Message, "下载媒体工具失败，可重试：下载线路返回 HTTP 404");
  EXPECT_EQ(srv.count(), 3);
  EXPECT_EQ(m->toolPaths().first, "");
  EXPECT_TRUE(leftovers(root).empty());

  // Without mirrors there is no transfer error to report, so the message has its own ending.
  auto none = make(noTools(), {{"b1", "b1.zip.part", good.info, {}}});
  EXPECT_EQ(runToEnd(*none).Message, "下载媒体工具失败，可重试：没有可用的媒体工具下载线路");
}

TEST_F(ToolsDownloadTest, ABundleWithoutADigestIsNeverFetched) {
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  // The mirror would deliver a good archive of the right size, so b1 is passed over because of its
  // entry and not because a transfer failed.
  toolArchive undigested{good.info.Size, ""};
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", undigested, {srv.url("/b1.zip")}},
                    {"b2", "b2.zip.part", good.info, {srv.url("/b2.zip")}}});
  ASSERT_EQ(runToEnd(*d).State, "ready");
  ASSERT_EQ(srv.count(), 1);
  EXPECT_EQ(srv.seen()[0].target, "/b2.zip");
  EXPECT_EQ(m->toolPaths().first, (root / "b2" / "ffmpeg").string());

  auto only = make(noTools(), {{"b3", "b3.zip.part", undigested, {srv.url("/b3.zip")}}});
  EXPECT_EQ(runToEnd(*only).Message, "下载媒体工具失败，可重试：没有可用的媒体工具下载线路");
  // Still the one request from the first half of the test, as both halves use the same server.
  EXPECT_EQ(srv.count(), 1);
  EXPECT_FALSE(fs::exists(root / "b3.zip.part"));
}

TEST_F(ToolsDownloadTest, ToolsSlowToAnswerTheirCheckAreStillFoundAndNothingIsDownloaded) {
  // The check's 8 s become 0.2 s (its second try's 120 s become 3 s); the
  // tools answer after 0.5 s, as they do when a busy machine starts ffmpeg slowly.
  clock::setTimeScale(40);
  // The time scale is global. The guard puts it back even when an assertion leaves the test early,
  // so later tests keep normal timeouts.
  ScopeGuard normalTime{[] { clock::setTimeScale(1); }};
  // substr(10) drops the ten characters of "#!/bin/sh\n" from the script, and the new first line
  // with the sleep takes their place. This relies on toolScript beginning with exactly that line.
  auto slowTool = [](const std::string& name) { return "#!/bin/sh\nsleep 0.5\n" + speechtest::toolScript(name).substr(10); };
  fs::path system = test::tempDir("slow-system");
  speechtest::writeExecutable(system / "ffmpeg", slowTool("ffmpeg"));
  speechtest::writeExecutable(system / "ffprobe", slowTool("ffprobe"));
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "a build in the cache" : "the tools the manager has");
    // Clears what the previous round left, so the cached round finds nothing but the build written
    // below.
    fs::remove_all(root);
    auto m = cached ? noTools() : Manager::NewWithTools(nullptr, (system / "ffmpeg").string(), (system / "ffprobe").string());
    if (cached) {
      speechtest::writeExecutable(root / "b1" / "ffmpeg", slowTool("ffmpeg"));
      speechtest::writeExecutable(root / "b1" / "ffprobe", slowTool("ffprobe"));
    }
    auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/b1.zip")}}});
    auto s = runToEnd(*d);
    EXPECT_EQ(s.State, "ready") << s.Message;
    // The path shows which tools were taken: the system folder's in the first round, the cache's
    // in the second.
    EXPECT_EQ(m->toolPaths().first, ((cached ? root / "b1" : system) / "ffmpeg").string());
  }
  EXPECT_EQ(srv.count(), 0);
}

TEST_F(ToolsDownloadTest, ProgramsThatDoNotRunAreNeverHandedOver) {
  // This archive has a correct size and digest, so it gets through download and verification and
  // fails when its programs are run.
  Archive broken = toolsZip(false);
  RawServer srv([&](auto& r, int) { return serveRange(r.target == "/bad.zip" ? broken.bytes : good.bytes, r); });
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", broken.info, {srv.url("/bad.zip")}}});
  auto s = runToEnd(*d);
  EXPECT_EQ(s.Message, "下载媒体工具失败，可重试：媒体工具无法在当前系统运行");
  EXPECT_EQ(m->toolPaths().first, "");
  EXPECT_FALSE(fs::exists(root / "b1"));
  EXPECT_TRUE(leftovers(root).empty());

  // The next bundle is tried after a failed activation.
  auto d2 = make(m, {{"b1", "b1.zip.part", broken.info, {srv.url("/bad.zip")}},
                     {"b2", "b2.zip.part", good.info, {srv.url("/good.zip")}}});
  EXPECT_EQ(runToEnd(*d2).State, "ready");
  EXPECT_EQ(m->toolPaths().first, (root / "b2" / "ffmpeg").string());
}

TEST_F(ToolsDownloadTest, ABrokenBuildFolderIsSwappedOut) {
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  // The unusable build occupies the very folder the new one has to go to, so it can be neither
  // adopted nor left where it is.
  writeBuild(root / "b1", false);
  // This file is not in the archive. Its absence afterwards shows that the folder was replaced as
  // a whole, where unpacking over it would have left the file.
  test::writeFile(root / "b1" / "stale.txt", "old");
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/a.zip")}}});
  ASSERT_EQ(runToEnd(*d).State, "ready");
  EXPECT_FALSE(fs::exists(root / "b1" / "stale.txt"));
  EXPECT_TRUE(m->Check(Context::background()).Available);
  // The replaced folder must not stay behind under a name ending in "-old".
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().string().ends_with("-old"));
}

TEST_F(ToolsDownloadTest, ALockOfAnotherInstanceIsHonouredUntilItIsStale) {
  RawServer srv([&](auto& r, int) { return serveRange(good.bytes, r); });
  fs::create_directories(root);
  const fs::path lock = root / kToolsLockName;
  // Age is given through the file's modification time: lockAged(30) sets it 1,800 seconds back. A
  // lock of 10 minutes is respected and one of 30 is taken over, so the limit lies between them.
  auto lockAged = [&](int minutes) {
    test::writeFile(lock, "");
    struct utimbuf t{};
    t.actime = t.modtime = std::time(nullptr) - minutes * 60;
    ::utime(lock.c_str(), &t);
  };
  lockAged(10);
  auto d = make(noTools(), {{"b1", "b1.zip.part", good.info, {srv.url("/a.zip")}}});
  auto s = runToEnd(*d);
  EXPECT_EQ(s.Message, "媒体工具下载正在由另一实例处理，请稍后重试");
  EXPECT_TRUE(fs::exists(lock)) << "another instance's lock is not ours to remove";
  EXPECT_EQ(srv.count(), 0);

  lockAged(30);
  // The same object is used again, so being turned away by the lock does not stop a later attempt.
  EXPECT_EQ(runToEnd(*d).State, "ready");
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(ToolsDownloadTest, PauseKeepsThePartialFileAndRetryResumes) {
  // Atomic because the server's handler reads it while the test body changes it.
  std::atomic<bool> stall{true};
  RawServer srv([&](auto& r, int) {
    if (!stall) return serveRange(good.bytes, r);
    RawAnswer a = answer(200, good.bytes);
    a.cutAfter = 30'000;
    a.stall = true;
    return a;
  });
  auto m = noTools();
  auto d = make(m, {{"b1", "b1.zip.part", good.info, {srv.url("/a.zip")}}});
  d->Start(Context::background());
  // Waits for exactly 30,000 bytes, the point where the server stalls, so the sizes checked after
  // the cancellation do not depend on timing.
  ASSERT_TRUE(speechtest::waitUntil([&] {
    auto s = d->Status();
    return s.State == "downloading" && s.CompletedBytes == 30'000;
  }));
  EXPECT_EQ(d->Status().Message, "正在下载 FFmpeg 和 FFprobe");
  EXPECT_EQ(d->Status().TotalBytes, good.info.Size);
  d->Start(Context::background());  // nothing while running
  d->Cancel();
  // The cancelled transfer may still be winding up when Cancel returns, so the final state is
  // waited for.
  ASSERT_TRUE(speechtest::waitUntil([&] { return finished(*d); }));
  auto s = d->Status();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Message, "下载已暂停，可继续下载");
  EXPECT_EQ(s.CompletedBytes, 30'000);
  EXPECT_EQ(fs::file_size(root / "b1.zip.part"), 30'000u);
  EXPECT_FALSE(fs::exists(root / "b1"));
  EXPECT_TRUE(leftovers(root).empty());

  // Must be changed before the next start, or the resumed request would get the stalling answer
  // again.
  stall = false;
  EXPECT_EQ(runToEnd(*d).State, "ready");
  // The 30,000 bytes kept are 0 to 29,999, so the last request begins at 30,000.
  EXPECT_EQ(srv.seen().back().header("range"), "bytes=30000-");
}

TEST(ToolsDownloadServerMirror, OnlyAPlainHttpsAddressGivesOne) {
  const std::string file = "/api/v1/downloads/ffmpeg-9.0.2-essentials_build.zip";
  struct Row {
    const char* address;
    std::string want;
  } rows[] = {
      {"https://cloud.test", "https://cloud.test" + file},
      {"https://cloud.test/base/", "https://cloud.test/base" + file},
      {"http://cloud.test", ""},
      {"https://user@cloud.test", ""},
      {"https://cloud.test/?a=1", ""},
      {"https://cloud.test/#x", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    // No options are passed here, so the bundles looked at below are the built-in ones and not a
    // test's.
    auto d = ToolsDownload::NewToolsDownload(test::tempDir("m"), r.address, std::nullopt, noTools());
    EXPECT_EQ(d->serverMirror(), r.want) << r.address;
    // The server's mirror must come first in the second bundle's list. For a refused address the
    // expected value is empty, so the list must then hold no mirror either. at(1) throws if there
    // are fewer than two bundles.
    const auto& second = d->bundles().at(1).mirrors;
    EXPECT_EQ(second.empty() ? std::string() : second.front(), r.want) << r.address;
  }
}

}  // namespace
}  // namespace tavio::media
