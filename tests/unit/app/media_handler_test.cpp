// The local media addresses and the output export: which addresses serve
// which files, what is refused, how ranges and HEAD are answered, and that an
// export never replaces a file the user was not asked about.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/app.h"
#include "app/media_handler.h"
#include "app/media_source.h"
#include "app/outputs.h"
#include "app/serve.h"
#include "fake_shell.h"
#include "test_env.h"

namespace tavio::app {
namespace {

namespace fs = std::filesystem;

// Runs the media handler and the export functions against real files in scratch folders, with the
// stored records held in plain maps. The MediaAddresses fixture lays out the files and links,
// fills the maps of FakeSource and hands it to the App before each test body runs. A GET then goes
// through mediaHandler, which answers with either a text body or an open file plus an offset and a
// length. The OutputExport tests need no source: they call the export functions directly, and a
// fake shell supplies the path the user would have picked.
class FakeSource : public MediaSource {
 public:
  fs::path root;
  std::map<std::string, MediaProject> projects;
  std::map<std::string, std::string> assets;      // "P/id" → stored path
  std::map<std::string, std::string> characters;  // "P/id" → avatar
  std::map<std::string, MediaStoryboard> storyboards;
  std::map<std::string, std::vector<MediaEpisode>> episodes;

  bool ready() override { return true; }
  fs::path storageRoot() override { return root; }
  // An unknown project is a successful Result holding an empty optional, not an error. The 404
  // rows therefore test how an absent record is answered, not how a failing lookup is.
  Result<std::optional<MediaProject>> project(const std::string& id) override {
    auto it = projects.find(id);
    if (it == projects.end()) return std::optional<MediaProject>();
    return std::optional<MediaProject>(it->second);
  }
  // Shared lookup for the maps below: an absent key gives an empty optional, a present one a copy
  // of the value. Callers join project and record id with a slash, so the same id under another
  // project is a different key.
  template <class M>
  static auto get(const M& m, const std::string& key) {
    auto it = m.find(key);
    using V = typename M::mapped_type;
    return it == m.end() ? std::optional<V>() : std::optional<V>(it->second);
  }
  Result<std::optional<std::string>> assetPath(const std::string& p, const std::string& id) override {
    return get(assets, p + "/" + id);
  }
  Result<std::optional<std::string>> characterImage(const std::string& p, const std::string& id) override {
    return get(characters, p + "/" + id);
  }
  Result<std::optional<MediaStoryboard>> storyboard(const std::string& p, const std::string& id) override {
    return get(storyboards, p + "/" + id);
  }
  // A project without episodes gives an empty list, so a caller cannot tell it from an unknown
  // project here.
  Result<std::vector<MediaEpisode>> hotEpisodes(const std::string& p) override {
    auto e = get(episodes, p);
    return e ? *e : std::vector<MediaEpisode>{};
  }
};

AssetRequest request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h = {}) {
  AssetRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(h);
  return r;
}

class MediaAddresses : public ::testing::Test {
 protected:
  // The files must exist even for most of the addresses that are refused. Otherwise a 404 could
  // come from a missing file and the rule under test would go unproved.
  void SetUp() override {
    root = test::tempDir("storage");
    outside = test::tempDir("outside");
    src = std::make_shared<FakeSource>();
    src->root = root;
    put("projects/P/assets/a1.png", "0123456789");
    put("projects/P/assets/face.gif", "GIF89a");
    put("projects/Q/assets/other.png", "other");
    put("projects/L/exports/long-final.mp4", "long-video-bytes");
    put("projects/L/exports/cut.mov", "mov");
    put("projects/V/exports/final.mov", "viral-mov");
    put("projects/C/shots/s1.mp4", "shot-one");
    put("projects/C/shots/s2.mp4", "shot-two");
    put("projects/C/clone-frames/s1.jpg", "frame");
    put("projects/H/exports/ep2.mp4", "episode-two");
    test::writeFile(outside / "secret.png", "secret");
    // The target exists and is readable, so following the link would serve "secret". The refusal
    // has to come from where the link leads.
    fs::create_symlink(outside / "secret.png", root / "projects/P/assets/link.png");
    fs::create_symlink(root / "projects/P/assets/a1.png", root / "projects/P/assets/inner.png");
    // Opening a FIFO for reading normally blocks until a writer appears. A handler that opened it
    // that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((root / "projects/P/assets/pipe.png").c_str(), 0600), 0);
    // The parent folder has to be made first, because creating a symlink does not create missing
    // parents.
    fs::create_directories(root / "projects/R");
    // R's whole exports folder is a link into Q. The path projects/R/exports/stolen.mp4 looks like
    // R's own, yet the file written by the next step lies in Q's assets.
    fs::create_directory_symlink(root / "projects/Q/assets", root / "projects/R/exports");
    put("projects/Q/assets/stolen.mp4", "q-video");

    src->projects = {{"P", {"img-to-video", ""}},         {"L", {"long-video", "projects/L/exports/long-final.mp4"}},
                     {"V", {"viral-drama", "projects/V/exports/final.mov"}},
                     {"M", {"long-video", "projects/L/exports/cut.mov"}},
                     {"C", {"video-clone", ""}},          {"H", {"hot-drama", ""}},
                     {"R", {"long-video", "projects/R/exports/stolen.mp4"}}};
    // The keys say which project asks, the values where the file lies. "P/up" begins with
    // projects/P/, so a plain prefix comparison would accept it although it ends at Q's existing
    // file.
    src->assets = {{"P/a1", "projects/P/assets/a1.png"},
                   {"P/foreign", "projects/Q/assets/other.png"},
                   {"P/link", "projects/P/assets/link.png"},
                   {"P/up", "projects/P/../Q/assets/other.png"},
                   {"P/inner", "projects/P/assets/inner.png"},
                   {"P/pipe", "projects/P/assets/pipe.png"}};
    src->characters = {{"P/c1", "projects/P/assets/face.gif"}, {"P/c2", "projects/P/assets/a1.png"}};
    // Both shots have a file on disk, so the status alone decides that s1 is served and s2 is not.
    src->storyboards = {{"C/s1", {"generated", "projects/C/shots/s1.mp4"}},
                        {"C/s2", {"failed", "projects/C/shots/s2.mp4"}}};
    // Two entries carry the number 2, and old.mp4 is never written. Taking the first match would
    // give a 404, taking the last gives "episode-two".
    src->episodes = {{"H", {{2, "projects/H/exports/old.mp4"}, {2, "projects/H/exports/ep2.mp4"}, {3, ""}}}};
    setMediaSource(app, src);
  }
  void put(const std::string& rel, const std::string& bytes) { test::writeFile(root / rel, bytes); }

  App app;
  fs::path root, outside;
  std::shared_ptr<FakeSource> src;
};

TEST_F(MediaAddresses, EachKindServesItsFileOrNotFound) {
  struct Row {
    const char* path;
    int status;
    // Null means the row makes no claim of its own about the body; a 404 still has its fixed text
    // checked below.
    const char* body;
  };
  // The clone-frame rows have no record in the fake source: the id itself picks the file, s1
  // giving clone-frames/s1.jpg, which is why ".." is tried as an id. The two creation-image rows
  // differ only in the case of the hex digits: the lower-case id is not an address at all, while
  // the upper-case one is accepted and then fails with 502.
  const Row rows[] = {
      {"/media/P/asset/a1", 200, "0123456789"},
      {"/media/P/asset/missing", 404, nullptr},
      {"/media/P/asset/foreign", 404, nullptr},  // under another project's folder
      {"/media/P/asset/up", 404, nullptr},       // leaves the project through ".."
      {"/media/P/asset/link", 404, nullptr},     // a link out of the storage root
      {"/media/P/asset/inner", 200, "0123456789"},  // a link inside the project's folder
      {"/media/P/asset/pipe", 404, nullptr},     // a FIFO: refused, not waited on
      {"/media/P/character/c1", 404, nullptr},   // ".gif" is not served
      {"/media/P/character/c2", 200, "0123456789"},
      {"/media/L/output/final", 200, "long-video-bytes"},
      {"/media/L/output/latest", 404, nullptr},
      {"/media/V/output/final", 200, "viral-mov"},  // other categories: the media path rule
      {"/media/M/output/final", 404, nullptr},      // the output rule wants an MP4
      {"/media/R/output/final", 404, nullptr},      // output folder linked into another project
      {"/media/C/clone-shot/s1", 200, "shot-one"},
      {"/media/C/clone-shot/s2", 404, nullptr},  // not generated
      {"/media/P/clone-shot/s1", 404, nullptr},  // not a clone project
      {"/media/C/clone-frame/s1", 200, "frame"},
      {"/media/C/clone-frame/..", 404, nullptr},
      {"/media/H/hot-episode/2", 200, "episode-two"},  // the last episode of that number
      {"/media/H/hot-episode/3", 404, nullptr},        // empty output
      {"/media/H/hot-episode/x", 404, nullptr},
      {"/media/Z/asset/a1", 404, nullptr},  // no such project
      {"/media/P/asset/a1/x", 404, nullptr},
      {"/media/P/asset", 404, nullptr},
      {"/other/P/asset/a1", 404, nullptr},
      {"/hot-cover/123", 404, nullptr},
      {"/creation-image/AIT-0123456789abcdef0123456789abcdef", 404, nullptr},
      {"/creation-image/AIT-0123456789ABCDEF0123456789ABCDEF", 502, "image unavailable\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    AssetResponse a = mediaHandler(app, request("GET", r.path));
    EXPECT_EQ(a.status, r.status);
    // Each refusal carries the same text, so the page cannot tell a forbidden file from a missing
    // one.
    if (r.status == 404) EXPECT_EQ(a.body, "404 page not found\n");
    if (r.body) {
      std::string got = a.body;
      // A served file is not copied into the body. The response holds an open descriptor, and the
      // bytes are read from it at the given offset, without moving the descriptor's own position.
      if (a.file) {
        got.assign(static_cast<std::size_t>(a.fileLength), '\0');
        EXPECT_EQ(::pread(a.file->fd(), got.data(), got.size(), a.fileOffset), a.fileLength);
      }
      EXPECT_EQ(got, r.body);
    }
    if (r.status == 200 && std::string_view(r.path).starts_with("/media/")) {
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
      // "no-cache" lets the browser keep a copy but makes it ask again before using it.
      // Last-Modified is what it asks with, and the 304 case in the next test is the answer.
      EXPECT_EQ(a.header("Cache-Control"), "no-cache");
      EXPECT_FALSE(a.header("Last-Modified").empty());
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(MediaAddresses, OtherMethodsRangesAndHead) {
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    AssetResponse a = mediaHandler(app, request(m, "/media/P/asset/a1"));
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_FALSE(a.hasBody()) << m;
  }
  struct Row {
    const char* range;
    int status;
    std::int64_t offset, length;
    const char* contentRange;
  };
  // The asset is ten bytes, at positions 0 to 9. "bytes=-3" means the last three, so it starts at
  // 10 - 3 = 7. "bytes=8-100" is cut to the last position, 9, leaving two bytes. "bytes=10-"
  // starts just past the end and gets 416 with the size in Content-Range. A reversed range and an
  // unknown unit are answered 416 as well, not ignored.
  const Row rows[] = {
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/10"},     {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},      {"bytes=8-100", 206, 8, 2, "bytes 8-9/10"},
      {"bytes=10-", 416, 0, 0, "bytes */10"},       {"bytes=20-30", 416, 0, 0, "bytes */10"},
      {"bytes=5-2", 416, 0, 0, "bytes */10"},       {"items=0-1", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", 200, 0, 10, ""},  // several ranges: the whole file
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.range);
    AssetResponse a = mediaHandler(app, request("GET", "/media/P/asset/a1", {{"Range", r.range}}));
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.header("Content-Range"), r.contentRange);
    if (r.status != 416) {
      EXPECT_EQ(a.fileOffset, r.offset);
      EXPECT_EQ(a.fileLength, r.length);
      // The announced length must equal the part sent, not the file's size, or the client would
      // wait for bytes that never come.
      EXPECT_EQ(a.contentLength, r.length);
    }
  }
  // HEAD reports the length and type a GET would have, but carries no body.
  AssetResponse head = mediaHandler(app, request("HEAD", "/media/P/asset/a1"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentLength, 10);
  EXPECT_FALSE(head.hasBody());
  EXPECT_EQ(head.header("Content-Type"), "image/png");

  // HTTP dates hold whole seconds. Sending the file's own date back must count as unchanged, even
  // if its time on disk has a fraction of a second more.
  AssetResponse first = mediaHandler(app, request("GET", "/media/P/asset/a1"));
  AssetResponse again =
      mediaHandler(app, request("GET", "/media/P/asset/a1", {{"If-Modified-Since", first.header("Last-Modified")}}));
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.hasBody());
}

// Calls the resolver directly, because the handler turns each of these failures into the same 404
// and the message would be lost.
TEST_F(MediaAddresses, OutputRuleMessages) {
  struct Row {
    const char* project;
    const char* stored;
    const char* error;  // nullptr: resolved
  };
  // The ".." path names an existing MP4 and is still refused for its form, with the same message
  // as a wrong extension. R's path has a valid form and an existing file, so it fails later, once
  // the link is followed, with the message about ownership.
  const Row rows[] = {
      {"L", "projects/L/exports/long-final.mp4", nullptr},
      {"L", "", "当前项目尚未合成成片"},
      {"L", "projects/L/../Q/assets/stolen.mp4", "成片路径无效"},
      {"L", "projects/L/exports/cut.mov", "成片路径无效"},
      {"L", "projects/L/exports/none.mp4", "成片文件不存在"},
      {"R", "projects/R/exports/stolen.mp4", "成片路径不属于当前项目"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    auto out = resolveLongVideoOutput(root, r.project, r.stored);
    if (!r.error) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(test::readFile(*out), "long-video-bytes");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), r.error);
    }
  }
}

TEST(OutputExport, CopiesAndNeverReplacesAFileTheDialogDidNotConfirm) {
  fs::path dir = test::tempDir("export");
  fs::path source = dir / "videos" / "final.mp4";
  test::writeFile(source, "video-bytes");
  test::writeFile(dir / "taken.mp4", "keep me");
  // Together with "videos" this needs a case-sensitive file system; elsewhere the two names would
  // be one folder.
  fs::create_directories(dir / "Videos");
  fs::create_symlink(dir / "videos", dir / "alias");
  App app;
  auto shell = std::make_shared<testing::FakeShell>();
  app.shell = shell;
  struct Row {
    std::string answer;
    std::string want;   // the returned path
    std::string error;  // or the error
  };
  // An empty answer is a cancelled dialog: success with an empty path, and nothing is copied. A
  // name without an extension gets ".mp4" added, so the dialog never asked about the final name;
  // "taken" becomes taken.mp4, which exists, and is refused. An extension in capitals counts as
  // present. The source is recognised through a folder link, and through "sub/.." although no
  // folder "sub" exists.
  const Row rows[] = {
      {"", "", ""},
      {(dir / "video").string(), (dir / "video.mp4").string(), ""},
      {(dir / "VIDEO.MP4").string(), (dir / "VIDEO.MP4").string(), ""},
      {(dir / "taken").string(), "", "已存在同名文件“" + (dir / "taken.mp4").string() + "”，请重新选择导出位置"},
      {source.string(), "", "导出位置与原成片相同"},
      {(dir / "alias/final.mp4").string(), "", "导出位置与原成片相同"},
      {(dir / "videos/sub/../final.mp4").string(), "", "导出位置与原成片相同"},
      // File names are case-sensitive: these are other files beside the source.
      {(dir / "videos/FINAL.mp4").string(), (dir / "videos/FINAL.mp4").string(), ""},
      {(dir / "Videos/final.mp4").string(), (dir / "Videos/final.mp4").string(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    shell->answers = {r.answer};
    auto out = exportOutputMP4(app, source, "雨夜/车站");
    if (r.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, r.want);
      if (!r.want.empty()) EXPECT_EQ(test::readFile(r.want), "video-bytes");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), r.error);
    }
  }
  EXPECT_EQ(shell->dialogs.back().title, "导出成片");
  // The dialog proposes the title the user gave, not the stored file's name.
  EXPECT_EQ(shell->dialogs.back().defaultFilename, "雨夜 车站.mp4");
  ASSERT_EQ(shell->dialogs.back().filters.size(), 1u);
  EXPECT_EQ(shell->dialogs.back().filters[0].pattern, "*.mp4");
  // Checked after all the rows, so neither the refused exports nor the attempts to write onto the
  // source changed a byte.
  EXPECT_EQ(test::readFile(dir / "taken.mp4"), "keep me");
  EXPECT_EQ(test::readFile(source), "video-bytes");
  // An explicit ".mp4" name was confirmed by the dialog: it is replaced.
  shell->answers = {(dir / "taken.mp4").string()};
  // With no title to build a name from, the dialog proposes the fallback name instead.
  ASSERT_TRUE(exportOutputMP4(app, source, ""));
  EXPECT_EQ(shell->dialogs.back().defaultFilename, "成片.mp4");
  EXPECT_EQ(test::readFile(dir / "taken.mp4"), "video-bytes");
  // The search goes into subfolders because some rows exported there, and a leftover would lie
  // beside its target.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavio-export-")) << e.path();
}

// A saved file is named by what the user calls it, never by a stored id.
TEST(OutputExport, FileNamesAreMadeOfTheUsersTitle) {
  // Seventy characters go in and sixty must come out; the extension is added after the cut and
  // does not count.
  const std::string long60(70, 'a');
  // Forbidden characters each become one space, and runs are not merged: in the second title the
  // colon and the space after it give two spaces. Spaces at the ends are dropped afterwards, which
  // also removes the final "?". Leading dots go, so the file is not hidden, and a title with
  // nothing left takes the fallback.
  const struct {
    std::string title;
    std::string want;
  } rows[] = {
      {"雨夜的车站", "雨夜的车站.mp4"},
      {"  第1集: 开始?  ", "第1集  开始.mp4"},
      {"a/b\\c*d\"e<f>g|h", "a b c d e f g h.mp4"},
      {"..隐藏", "隐藏.mp4"},
      {"\t\n", "成片.mp4"},
      {"", "成片.mp4"},
      {long60, std::string(60, 'a') + ".mp4"},
  };
  for (const auto& r : rows) EXPECT_EQ(userFileName(r.title, "成片", ".mp4"), r.want) << r.title;
}

TEST(OutputExport, AFailedCopyLeavesNoTemporaryFile) {
  fs::path dir = test::tempDir("export-fail");
  test::writeFile(dir / "target.mp4", "old");
  // The source does not exist, so the copy must fail while the target keeps its old bytes.
  auto st = copyDramaOutput(dir / "missing.mp4", dir / "target.mp4");
  ASSERT_FALSE(st);
  EXPECT_EQ(test::readFile(dir / "target.mp4"), "old");
  int n = 0;
  // Adds one for each entry other than the target, whatever its name, so a leftover is found
  // without knowing how temporary files are named.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename() != "target.mp4";
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace tavio::app
