// Release notices, the update check and the self-update through the bound
// methods, against an HTTPS cloud on loopback that serves ZIP packages made
// here; the installed program is a file in a temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/shell_services.h"
#include "cloud_fixtures.h"
#include "core/crypto.h"
#include "core/json.h"
#include "test_env.h"
#include "test_limits.h"
#include "update/download.h"
#include "update/install.h"
#include "update/release.h"
#include "update/settings.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using cloudtest::FakeCloud;
using cloudtest::dataEnvelope;

// link() builds its address from kPackage while serve() registers kPackagePath, so the two must
// name the same file. If they drift apart, the fake answers 404 and the tests stop reaching the
// checks they are about.
constexpr const char* kPackage = "tavio-ai-drama-0.5.50-linux-amd64.zip";
constexpr const char* kPackagePath = "/api/v1/downloads/tavio-ai-drama-0.5.50-linux-amd64.zip";

// A ZIP holding the given (name, bytes) entries, in order.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // libarchive hands over its output in pieces through the write callback, and returning n tells
  // it that the whole piece was taken. The string needs no open or close step, hence the two null
  // callbacks. out must stay in scope until the archive is closed, because the last pieces arrive
  // only then.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    // The size has to be set before the header is written, since libarchive accepts no more data
    // for an entry than its header declares. An empty string gives a valid entry of length 0,
    // which the "empty entry" row relies on.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory through the callback, so out is a complete archive
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Stands in for the desktop window. Dialogs answer with an empty string or list, and the rest
// either does nothing or leaves a record the tests read: opened links, emitted events and the
// number of quits. The lists are guarded by mu and quits is atomic, because a test may read them
// while the application calls in from another thread.
class RecordingShell : public app::ShellServices {
 public:
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions&) override {
    return std::vector<std::string>();
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Status clipboardSetText(const std::string&) override { return {}; }
  Status openURL(const std::string& u) override {
    std::lock_guard lk(mu);
    opened.push_back(u);
    return {};
  }
  Status openPath(const std::string&) override { return {}; }
  void emit(const std::string& name, const std::string& data) override {
    std::lock_guard lk(mu);
    // The event data is stored parsed, so tests can look at single fields such as stage and
    // percent without depending on the rest of the text.
    events.emplace_back(name, *json::parse(data));
  }
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override { quits++; }

  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<int> quits{0};
};

// Builds a release as the cloud would send it. version_code stays 50 whatever the version, so a
// test that varies only the name shows that the name decides. There is no title on purpose:
// UpdateCheckAnswers checks that the key stays absent from the answer.
Json release(const std::string& version, const std::string& url = "", const std::string& sha = "") {
  return Json{{"id", 1}, {"version_code", 50}, {"version_name", version}, {"download_url", url},
              {"sha256", sha}, {"force_update", false}, {"changelog", "- fix"}, {"published_at", "2026-01-01T00:00:00Z"}};
}

// A cloud-edition application object whose client talks to a FakeCloud, and
// an installed program in a temporary folder.
struct UpdateFixture : ::testing::Test {
  // The declaration order matters. Members are destroyed in reverse, so app goes before the shell
  // and the cloud it talks to, and program and zip are built from installDir and newProgram, which
  // must already exist.
  FakeCloud cloud;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::unique_ptr<app::App> app;
  fs::path installDir = test::tempDir("install");
  fs::path program = installDir / "tavio-ai-drama";
  // Only the parent folder is asked for here. The updates folder is left to the update, so the
  // 0700 mode checked later is the one the update gave it.
  fs::path updateDir = test::tempDir("cache") / "updates";
  std::string newProgram = "#!/bin/sh\necho 0.5.50\n";
  std::string zip = makeZip({{"tavio-ai-drama", newProgram}});

  void SetUp() override {
    // A pending restart belongs to the process and not to an App, so one left by an earlier test
    // would still be visible here. It is cleared before and after each test.
    update::cancelRestart();
    app = std::make_unique<app::App>(app::BuildSettings{"0.5.49", cloud.base(), ""});
    // The fake serves HTTPS with a certificate from the test's own CA, so the client must be given
    // that CA. An ordinary client would fail the handshake before any request was answered.
    auto c = apiclient::Client::NewWithPrivateCA(cloud.base(), cloudtest::testCerts().ca.pem());
    ASSERT_TRUE(c) << c.error().message();
    app->state<apiclient::Cloud>().attach(std::make_shared<apiclient::Client>(std::move(*c)), "");
    app->shell = shell;
    auto& s = app->state<update::UpdateSettings>();
    // These settings point the update at the temporary program and folder instead of the real
    // installation. They must be in place before apply() runs. The short quit delay keeps the
    // successful test quick and lets the failure test rule out a late quit after 50 ms.
    s.program = program;
    s.updateDir = updateDir;
    s.quitDelay = std::chrono::milliseconds(10);
    test::writeFile(program, "old program");
  }
  void TearDown() override { update::cancelRestart(); }

  std::string link(const std::string& file = kPackage) const { return cloud.base() + "/api/v1/downloads/" + file; }
  // With chunked set, the answer carries no Content-Length, so the client learns the size only by
  // reading the body. That separates the limit on the declared length from the limit on the bytes
  // received.
  void serve(const std::string& body, bool chunked = false) {
    FakeCloud::Answer a{200, body, "application/zip"};
    a.chunked = chunked;
    cloud.on("GET", kPackagePath, a);
  }
  // Goes through the bound method by name with JSON arguments, as the user interface would. The
  // array order is the address first, then the checksum.
  app::CallOutcome apply(const std::string& url, const std::string& sha) {
    return app->call("ApplyDesktopUpdate", json::encode(Json::array({url, sha})));
  }
  // Returns a copy taken under updateMu, so the caller can examine one consistent state after the
  // lock is released.
  app::DesktopUpdateProgress progress() {
    std::lock_guard lk(app->updateMu);
    return app->updateProgress;
  }
};

// ---- versions, paging, links ----

TEST(DesktopVersion, ComparisonTable) {
  // Parts compare as numbers: 0.5.10 is newer than 0.5.9, although it sorts lower as text. Spaces
  // around the version and one lower-case v are accepted. Anything else that is not exactly three
  // plain numbers makes the answer false, on either side: "0.5.49" against "V0.0.1" is false even
  // though its numbers are higher.
  struct Row {
    const char* a;
    const char* b;
    bool newer;
  } rows[] = {
      {"v0.5.50", "0.5.49", true},   {"0.5.49", "v0.5.49", false}, {"0.6.0", "0.5.99", true},
      {"1.0.0", "0.99.99", true},    {"0.5.10", "0.5.9", true},    {" v0.5.50 ", "0.5.49", true},
      {"0.5.48", "0.5.49", false},   {"V1.0.0", "0.0.1", false},   {"1.0", "0.0.1", false},
      {"1.0.0.1", "0.0.1", false},   {"1.-1.0", "0.0.1", false},   {"1.a.0", "0.0.1", false},
      {"vv1.0.0", "0.0.1", false},   {"1..0", "0.0.1", false},     {"0.5.49", "V0.0.1", false},
  };
  for (const auto& r : rows) EXPECT_EQ(update::desktopVersionNewer(r.a, r.b), r.newer) << r.a << " vs " << r.b;
}

TEST(ExternalLinks, OnlyHTTPSWithHostAndNoUser) {
  EXPECT_TRUE(update::parseExternalHTTPS(" HTTPS://example.com/a "));
  // Each address breaks one rule: plain http, user information, no host, no scheme, and nothing at
  // all. All of them must give the same message.
  for (const char* bad : {"http://example.com/", "https://user@example.com/", "https:///path", "example.com", ""}) {
    auto r = update::parseExternalHTTPS(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "链接必须是有效的 HTTPS 地址");
  }
}

TEST(Changelogs, PagesAreClampedAndOldReleasesLoseTheirLink) {
  std::vector<update::ClientRelease> notices;
  for (int i = 0; i < 7; ++i) {
    update::ClientRelease r;
    r.version_name = "0.5." + std::to_string(45 + i);  // 0.5.45 ... 0.5.51
    r.download_url = "https://x/" + r.version_name;
    notices.push_back(r);
  }
  // Page 0 and size 0 become page 1 and size 3, and 7 notices in threes make 3 pages. The first
  // item is 0.5.45, older than the running 0.5.49, so its link is blanked while the notice itself
  // stays.
  auto first = update::changelogPage(notices, 0, 0, "0.5.49");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::encode(Json{first->page, first->page_size, first->total, first->total_pages}), "[1,3,7,3]");
  ASSERT_EQ(first->items.size(), 3u);
  EXPECT_EQ(first->items[0].download_url, "");
  // Page 9 is pulled back to page 3, which holds only the seventh notice, 0.5.51. That version is
  // newer than the running one and keeps its link.
  auto last = update::changelogPage(notices, 9, 3, "0.5.49");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->page, 3);
  ASSERT_EQ(last->items.size(), 1u);
  EXPECT_EQ(last->items[0].download_url, "https://x/0.5.51");
  // Page 2 holds 0.5.48, 0.5.49 and 0.5.50, so the boundary falls inside it: the link appears only
  // for a version strictly newer than the running one.
  auto mid = update::changelogPage(notices, 2, 3, "0.5.49");
  EXPECT_EQ(mid->items[1].download_url, "") << "the running version offers no download";
  EXPECT_EQ(mid->items[2].download_url, "https://x/0.5.50");
  // With nothing to show, the page is still 1 although the page count is 0, and a requested size
  // of 100 is cut to 50.
  auto empty = update::changelogPage(std::vector<update::ClientRelease>{}, 4, 100, "0.5.49");
  EXPECT_EQ(json::encode(toJson(*empty)), R"({"items":[],"page":1,"page_size":50,"total":0,"total_pages":0})");
}

// ---- the cloud calls through the bound methods ----

TEST_F(UpdateFixture, NoticesFallBackToChangelogsOnA404) {
  cloud.on("GET", "/api/v1/announcements", FakeCloud::Answer{404, cloudtest::errorEnvelope("NOT_FOUND", "无")});
  cloud.on("GET", "/api/v1/releases/changelogs",
           FakeCloud::Answer{200, dataEnvelope(json::encode(Json::array({release("0.5.50"), release("0.5.49")})))});
  auto out = app->call("GetChangelogs", "[1,20]");
  ASSERT_TRUE(out.ok) << out.error;
  Json page = *json::parse(out.result);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"][1]["version_name"], "0.5.49");
  // The cloud is asked for 50 entries although the caller wanted a page of 20, so the requested
  // page size does not travel to the cloud.
  EXPECT_EQ(cloud.last("GET", "/api/v1/releases/changelogs")->target, "/api/v1/releases/changelogs?limit=50");
  EXPECT_EQ(cloud.last("GET", "/api/v1/announcements")->header("Authorization"), "");
}

TEST_F(UpdateFixture, UpdateCheckAnswers) {
  // An empty want marks the row that is checked field by field below, because its answer also
  // carries the whole release. The empty object stands for a cloud without any release, which is a
  // successful answer with an empty latest.
  struct Row {
    Json latest;
    std::string want;
  } rows[] = {
      {Json::object(), R"({"current":"v0.5.49","latest":"","available":false})"},
      {release("0.5.49"), R"({"current":"v0.5.49","latest":"0.5.49","available":false})"},
      {release("v0.5.50", "https://a/b.zip"), ""},
  };
  for (const auto& r : rows) {
    cloud.on("GET", "/api/v1/releases/latest", FakeCloud::Answer{200, dataEnvelope(json::encode(r.latest))});
    auto out = app->call("CheckDesktopUpdate", "[]");
    ASSERT_TRUE(out.ok) << out.error;
    if (!r.want.empty()) {
      EXPECT_EQ(out.result, r.want);
      // The pending update must agree with the check just made: null when nothing newer exists,
      // and the release itself when there is one.
      EXPECT_EQ(app->call("PendingDesktopUpdate", "[]").result, "null");
    } else {
      Json j = *json::parse(out.result);
      EXPECT_EQ(j["available"], true);
      EXPECT_EQ(j["latest"], "v0.5.50");
      EXPECT_EQ(j["release"]["download_url"], "https://a/b.zip");
      EXPECT_FALSE(j["release"].contains("title")) << "an empty title is left out";
      EXPECT_EQ((*json::parse(app->call("PendingDesktopUpdate", "[]").result))["version_name"], "v0.5.50");
    }
  }
  // A server error must come back as a failed call. Reporting it as "no update available" would
  // hide it from the user.
  cloud.on("GET", "/api/v1/releases/latest", FakeCloud::Answer{500, cloudtest::errorEnvelope("BOOM", "服务异常")});
  EXPECT_FALSE(app->call("CheckDesktopUpdate", "[]").ok);
}

TEST_F(UpdateFixture, OpenUpdateLinkChecksTheAddress) {
  EXPECT_TRUE(app->call("OpenUpdateLink", R"(["https://example.com/dl?x=1"])").ok);
  EXPECT_EQ(app->call("OpenUpdateLink", R"(["http://example.com/"])").error, "链接必须是有效的 HTTPS 地址");
  // The list must hold exactly one address, which shows that the refused http link never reached
  // the shell.
  std::lock_guard lk(shell->mu);
  EXPECT_EQ(shell->opened, std::vector<std::string>{"https://example.com/dl?x=1"});
}

// ---- the self-update ----

TEST_F(UpdateFixture, VerifiedPackageReplacesTheProgramAndRestartsWithTheOriginalArguments) {
  serve(zip);
  // The count of 3 leaves out the closing null, as in main. These arguments and the environment
  // are what the restart at the end of the test must hand on unchanged.
  const char* argv[] = {"tavio-ai-drama", "--autostart", "--lang=zh", nullptr};
  const char* envp[] = {"HOME=/home/u", "LANG=zh_CN.UTF-8", nullptr};
  update::captureLaunch(3, const_cast<char**>(argv), const_cast<char**>(envp));

  // The checksum covers the ZIP as downloaded, not the program inside it.
  auto out = apply(link(), crypto::sha256Hex(zip));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.result, "\"正在安装更新，客户端将关闭后重新打开\"");
  EXPECT_EQ(test::readFile(program), newProgram);
  // The replaced program survives next to the new one as .old, and .new exists only during the
  // swap. A leftover .new would mean that the swap stopped halfway.
  EXPECT_EQ(test::readFile(fs::path(program.string() + ".old")), "old program");
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(updateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(updateDir / "tavio-ai-drama"), newProgram);

  auto p = progress();
  EXPECT_EQ(json::encode(app::toJson(p)),
            R"({"active":true,"stage":"restart","done":0,"total":0,"percent":100,"message":"即将重启客户端","error":""})");
  EXPECT_FALSE(app->desktopBeforeClose()) << "a restart is never held back by the tray";
  {
    std::lock_guard lk(shell->mu);
    std::vector<std::string> stages;
    int maxDownload = 0;
    for (const auto& [name, data] : shell->events) {
      EXPECT_EQ(name, "desktop-update-progress");
      std::string stage = data["stage"];
      // Repeated stages are folded into one, because the number of download reports depends on
      // timing. Only the order of the stages is fixed.
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      if (stage == "download") maxDownload = std::max(maxDownload, data["percent"].get<int>());
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"download", "verify", "restart"}));
    // Downloading fills the bar to 90 percent at most, and the remainder belongs to the later
    // stages. The last download report must reach exactly 90.
    EXPECT_EQ(maxDownload, 90);
  }
  // The quit comes after quitDelay and not within the call, so the test has to wait for it. The
  // lock above is already released here, as emit() needs it too.
  EXPECT_TRUE(test::waitUntil([&] { return shell->quits > 0; })) << "the client never quit for its restart";
  EXPECT_EQ(shell->quits, 1);

  // The entry point's restart after the shutdown, with an exec that records.
  fs::path execd;
  std::vector<std::string> args, env;
  // The callback takes the place of the real exec, which would replace the test process itself. It
  // receives the program path apart from the arguments, whose first entry is the name the client
  // was started with.
  auto restarted = update::runPendingRestart([&](const fs::path& p, const std::vector<std::string>& a,
                                          const std::vector<std::string>& e) -> Status {
    execd = p;
    args = a;
    env = e;
    return {};
  });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(execd, program);
  EXPECT_EQ(args, (std::vector<std::string>{"tavio-ai-drama", "--autostart", "--lang=zh"}));
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/u", "LANG=zh_CN.UTF-8"}));
}

TEST_F(UpdateFixture, RefusedPackagesLeaveTheProgramAndNoStagedFile) {
  const std::string good = crypto::sha256Hex(zip);
  struct Row {
    std::string name;
    std::string body;
    std::string url;
    std::string sha;
    std::string want;
    bool chunked = false;
    std::uint64_t limit = update::kMaxPackageBytes;
  };
  // Each of these archives breaks one rule for the contents and is served with its own correct
  // checksum, so the checksum cannot be what refuses it.
  const std::string twoEntries = makeZip({{"tavio-ai-drama", newProgram}, {"readme.txt", "x"}});
  const std::string otherName = makeZip({{"tavio-ai-drama.exe", newProgram}});
  const std::string inFolder = makeZip({{"bin/tavio-ai-drama", newProgram}});
  const std::string emptyEntry = makeZip({{"tavio-ai-drama", ""}});
  const std::string base = cloud.base();
  std::vector<Row> rows = {
      {"checksum text", zip, link(), "abc", "更新包校验值无效"},
      {"wrong hash", zip, link(), std::string(64, 'a'), "更新包校验失败"},
      {"declared length over the limit", zip, link(), good, "更新包过大", false, zip.size() - 1},
      {"body over the limit", zip, link(), good, "更新包校验失败", true, zip.size() - 1},
      {"exactly the limit", zip, link(), good, "", true, zip.size()},
      {"second entry", twoEntries, link(), crypto::sha256Hex(twoEntries), "更新包内容无效"},
      {"other entry name", otherName, link(), crypto::sha256Hex(otherName), "更新包内容无效"},
      {"entry in a folder", inFolder, link(), crypto::sha256Hex(inFolder), "更新包内容无效"},
      {"empty entry", emptyEntry, link(), crypto::sha256Hex(emptyEntry), "更新包内容无效"},
      {"not a zip", "plain bytes", link(), crypto::sha256Hex("plain bytes"), "更新包内容无效"},
      {"query on the link", zip, link() + "?", good, "更新地址不属于当前服务的发布目录"},
      {"fragment on the link", zip, link() + "#x", good, "更新地址不属于当前服务的发布目录"},
      {"four version numbers", zip, link("tavio-ai-drama-0.5.50.1-linux-amd64.zip"), good,
       "更新地址不属于当前服务的发布目录"},
      {"windows package", zip, link("tavio-ai-drama-0.5.50-windows-amd64.zip"), good, "更新地址不属于当前服务的发布目录"},
      {"another host", zip, "https://evil.example/api/v1/downloads/" + std::string(kPackage), good,
       "更新地址不属于当前服务的发布目录"},
      {"another folder", zip, base + "/files/" + kPackage, good, "更新地址不属于当前服务的发布目录"},
      {"user information", zip, "https://u@" + base.substr(8) + kPackagePath, good, "更新地址不属于当前服务的发布目录"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts from the same state. The "exactly the limit" row installs the new program
    // and leaves a restart pending, which would otherwise make the checks of the rows after it
    // fail.
    update::cancelRestart();
    test::writeFile(program, "old program");
    fs::remove_all(updateDir);
    serve(r.body, r.chunked);
    // Set for every row, so that a small limit from one row does not carry over into the next.
    app->state<update::UpdateSettings>().maxPackageBytes = r.limit;
    auto out = apply(r.url, r.sha);
    if (r.want.empty()) {
      EXPECT_TRUE(out.ok) << out.error;
      EXPECT_EQ(test::readFile(program), newProgram);
      continue;
    }
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, r.want);
    EXPECT_EQ(test::readFile(program), "old program");
    EXPECT_FALSE(fs::exists(updateDir / "tavio-ai-drama"));
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
    EXPECT_FALSE(update::pendingRestart());
    auto p = progress();
    EXPECT_EQ(p.stage, "error");
    EXPECT_EQ(p.message, "更新失败");
    EXPECT_EQ(p.error, r.want);
  }
}

TEST_F(UpdateFixture, AMissingPackageReportsItsStatus) {
  auto out = apply(link(), crypto::sha256Hex(zip));  // nothing served: the fake answers 404
  EXPECT_EQ(out.error, "更新包不可用（HTTP 404）");
  // A single request is expected: a missing package is reported at once and not asked for again.
  EXPECT_EQ(cloud.count("GET", kPackagePath), 1);
}

TEST_F(UpdateFixture, FailedReplacementKeepsTheOldProgramRunningAndSaysSo) {
  serve(zip);
  // Something that cannot be removed sits where the new file must go.
  test::writeFile(fs::path(program.string() + ".new") / "keep", "x");
  auto out = apply(link(), crypto::sha256Hex(zip));
  ASSERT_FALSE(out.ok);
  // The message must name the path that blocked the update, so the user can find it. The same text
  // has to appear in the progress state, which is compared below.
  EXPECT_NE(out.error.find("tavio-ai-drama.new"), std::string::npos) << out.error;
  EXPECT_EQ(test::readFile(program), "old program");
  auto p = progress();
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message, "更新失败");
  EXPECT_EQ(p.error, out.error);
  EXPECT_FALSE(update::pendingRestart());
  // 50 ms is five times the quit delay set in SetUp, so a quit scheduled by the failed update
  // would have arrived by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shell->quits, 0) << "the client keeps running";
}

TEST_F(UpdateFixture, OtherEditionRefusesWithoutTouchingProgress) {
  // An empty cloud address in the build settings gives the edition without online updates. It must
  // refuse before the progress is touched, unlike a refused package, which leaves the stage at
  // "error".
  app::App demo(app::BuildSettings{"0.5.49", "", ""});
  auto out = demo.call("ApplyDesktopUpdate", json::encode(Json::array({link(), crypto::sha256Hex(zip)})));
  EXPECT_EQ(out.error, "当前客户端不支持在线更新");
  EXPECT_EQ(demo.call("GetDesktopUpdateProgress", "[]").result,
            R"({"active":false,"stage":"","done":0,"total":0,"percent":0,"message":"","error":""})");
}

TEST(ProgramReplacement, StagedFileIsHashedAgainBeforeTheSwap) {
  fs::path dir = test::tempDir("swap");
  fs::path target = dir / "tavio-ai-drama", staged = dir / "staged";
  test::writeFile(target, "old");
  test::writeFile(staged, "new");
  const std::string verified = crypto::sha256Hex("new");
  // The file changes between the first check and the swap. replaceProgram must compare the bytes
  // it is about to install with the verified hash, and leave both the target and its folder as
  // they were.
  test::writeFile(staged, "changed after the check");
  auto st = update::replaceProgram(staged, verified, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "更新包校验失败");
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_FALSE(fs::exists(target.string() + ".new"));

  test::writeFile(staged, "new");
  // An .old file from an earlier update must not block the next one. It is overwritten, so
  // afterwards it holds "old", the program just replaced, and "older" is gone.
  test::writeFile(target.string() + ".old", "older");
  ASSERT_TRUE(update::replaceProgram(staged, verified, target));
  EXPECT_EQ(test::readFile(target), "new");
  EXPECT_EQ(test::readFile(target.string() + ".old"), "old");
}

TEST(DownloadProgress, ReportsFirstLastAndAtMostEveryInterval) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  std::string sink;
  // Five writes of 2 bytes reach 2, 4, 6, 8 and 10 of 10. No interval of an hour can pass during
  // the test, so only the first write and the one that completes the total are reported: {2, 10}
  // and {10, 10}. The sink still receives every byte.
  update::downloadProgressWriter w{[&](std::string_view b) -> Status {
                                     sink.append(b);
                                     return {};
                                   },
                                   0, 10, {}, [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); },
                                   std::chrono::hours(1)};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.write("ab"));
  EXPECT_EQ(sink, "ababababab");
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 10}, {10, 10}}));
}

}  // namespace
}  // namespace tavio
