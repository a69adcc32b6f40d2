/*
 * Drives the importer in process and compares three things after each step: the returned result,
 * the asset rows and the files in the project's assets folder. Refusals must leave rows and folder
 * as they were, successes must add both, and deletes must remove both or neither. Sources are made
 * on the spot, by ffmpeg where a real stream is needed and from a few header bytes elsewhere. Only
 * the tests that import audio or video build a media manager.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.h"
#include "fixture.h"

using namespace tavio;
using namespace tavio::test;

using ImportTest = WorkspaceFixture;

// The sources are built so that the check under test is the one that refuses them. They share one
// project, so anything a refused import leaves behind also fails the rows after it.
TEST_F(ImportTest, RefusedFilesLeaveNoRowAndNoFile) {
  auto media = mediaManager();
  auto p = newProject("img-to-video");
  fs::path empty = writeSource("empty.png", "");
  fs::path big = writeSource("big.png", pngBytes());
  // Growing the file keeps its valid PNG header, so at 13 MiB only the 12 MiB limit is broken.
  ASSERT_EQ(::truncate(big.c_str(), 13 * 1024 * 1024), 0);
  fs::path huge = writeSource("huge.mp4", "");
  // 8192 MiB is 8589934592 bytes, so this is a single byte over the limit.
  ASSERT_EQ(::truncate(huge.c_str(), 8589934592LL + 1), 0);  // sparse: nothing is read
  fs::path pngAsJpg = writeSource("photo.JPG", pngBytes());
  fs::path html = writeSource("page.srt", "<!DOCTYPE html><html><body>1</body></html>");
  // A sound MP4 that ffprobe can read, so the refusal must come from the missing video stream and
  // not from a failed probe.
  fs::path audioOnly = makeMedia("voice.mp4", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.5 -c:a aac");
  fs::path mp3 = writeSource("a.mp3", "ID3xxxx");
  fs::path folder = dir / "src" / "folder.mp4";
  fs::create_directories(folder);
  fs::path notVideo = writeSource("fake.mp4", "not a video at all");
  fs::path fifo = dir / "src" / "pipe.mp4";  // no one writes to it: an open to read would wait
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Row {
    std::string role;
    fs::path path;
    // The exact message, or just its start when it ends in "（" or ": ", where details of the
    // failure follow.
    std::string want;
  };
  // The last two rows pair a bad role with a file that is itself refused above, which shows that
  // the role is judged before content and size. The path with a NUL inside must be reported as
  // inaccessible, not cut short at "a". The folder and the pipe carry an .mp4 extension, so it is
  // their file type that refuses them.
  const Row rows[] = {
      {"reference-image", empty, "reference-image 资产必须大于 0 且不超过 12 MiB"},
      {"reference-image", big, "reference-image 资产必须大于 0 且不超过 12 MiB"},
      {"source-video", huge, "source-video 资产必须大于 0 且不超过 8192 MiB"},
      {"reference-image", fs::path(std::string("a\0b.png", 7)), "源文件无法访问（"},
      {"character-reference", pngAsJpg, "图片扩展名 .jpg 与真实 MIME image/png 不精确匹配，应为 image/jpeg"},
      {"subtitle", html, "字幕内容不是纯文本"},
      {"storyboard-video", audioOnly, "视频资产缺少视频流"},
      {"source-video", mp3, "资产扩展名与角色不匹配"},
      {"source-video", folder, "所选资产不是普通文件（" + fs::canonical(folder).string() + "）"},
      {"source-video", dir / "src" / "missing.mp4", "源文件无法访问（"},
      {"source-video", fifo, "所选资产不是普通文件（" + fs::canonical(fifo).string() + "）"},
      {"source-video", "", "要导入的文件路径为空"},
      {"source-video", " \t", "要导入的文件路径为空"},
      {"storyboard-video", notVideo, "媒体探测失败: "},
      {"subtitles", html, "资产角色无效"},
      {"image", big, "资产角色无效"},
  };
  auto im = importer(media.get());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.role + " " + r.path.string());
    auto got = im.Import(ctx, p.ID, r.role, r.path);
    // Fatal, since the lines below read the error, which a successful import does not have.
    ASSERT_FALSE(got);
    if (r.want.ends_with("（") || r.want.ends_with(": "))
      EXPECT_TRUE(got.error().message().starts_with(r.want)) << got.error().message();
    else
      EXPECT_EQ(got.error().message(), r.want);
    EXPECT_EQ(assetRows(p.ID), 0);
    // assetFiles lists temporary files too, so this also catches a half-made copy.
    EXPECT_EQ(assetFiles(p.ID), std::vector<std::string>{});
  }
  // Audio and video need the probe.
  auto noMedia = importer().Import(ctx, p.ID, "storyboard-video", makeClip("c.mp4"));
  ASSERT_FALSE(noMedia);
  EXPECT_EQ(noMedia.error().message(), "音视频导入必须使用 ffprobe 校验");
  EXPECT_EQ(assetFiles(p.ID), std::vector<std::string>{});
  // An ID that would climb out of the projects folder is refused. A subtitle needs no probe, so
  // the missing media manager plays no part here.
  EXPECT_EQ(importer().Import(ctx, "../x", "subtitle", html).error().message(), "获取项目目录失败：无效项目 ID");
  // A default-constructed importer has no service and must answer with an error instead of using
  // the null pointer.
  workspace::AssetImporter none;
  EXPECT_EQ(none.Import(ctx, p.ID, "subtitle", html).error().message(), "资产导入服务未就绪");
}

TEST_F(ImportTest, ImportedFilesAreHashedTypedAndPlaced) {
  auto media = mediaManager();
  auto p = newProject("img-to-video");
  auto im = importer(media.get());

  std::string jpeg = jpegBytes();
  // The link and its target have different names, so OriginalName below shows that the import
  // follows the link and records the target's name.
  fs::path link = dir / "src" / "link.jpeg";
  fs::path real = writeSource("real-name.jpeg", jpeg);
  fs::create_symlink(real, link);
  // The spaces around the role are deliberate: Kind must come back trimmed.
  auto img = im.Import(ctx, p.ID, " character-reference ", link);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Kind, "character-reference");
  EXPECT_EQ(img->MIMEType, "image/jpeg");
  // Pictures are stored without dimensions, so zero is the expected value and the metadata is an
  // empty object.
  EXPECT_EQ(img->Width, 0);
  EXPECT_EQ(img->Height, 0);
  EXPECT_EQ(img->MetadataJSON, "{}");
  EXPECT_EQ(img->OriginalName, "real-name.jpeg");
  EXPECT_EQ(img->SHA256, crypto::sha256Hex(jpeg));
  EXPECT_EQ(img->SizeBytes, static_cast<std::int64_t>(jpeg.size()));
  // The stored path is relative to the storage root and named by the asset ID, keeping the
  // source's .jpeg rather than turning it into .jpg.
  EXPECT_EQ(img->Path, "projects/" + p.ID + "/assets/" + img->ID + ".jpeg");
  EXPECT_EQ(readFile(root / img->Path), jpeg);

  // Subtitles may open with a UTF-8 or a UTF-16 byte order mark. In the second case only the mark
  // is UTF-16, as the text after it is single-byte. The upper-case .SRT must be stored as .srt.
  for (std::string bom : {std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
    auto srt = im.Import(ctx, p.ID, "subtitle", writeSource("s.SRT", bom + "1\n00:00:00,000 --> 00:00:01,000\nhi\n"));
    ASSERT_TRUE(srt) << srt.error().message();
    EXPECT_EQ(srt->MIMEType, "application/x-subrip");
    EXPECT_TRUE(srt->Path.ends_with(".srt"));
  }

  auto clip = im.Import(ctx, p.ID, "storyboard-video", makeClip("Clip.MP4"));
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(clip->MIMEType, "video/mp4");
  EXPECT_EQ(clip->Width, 160);
  EXPECT_EQ(clip->Height, 120);
  // The clip is cut at 0.5 s; the looser bound leaves room for rounding to whole frames.
  EXPECT_GT(clip->DurationSeconds, 0.3);
  auto meta = json::parse(clip->MetadataJSON);
  ASSERT_TRUE(meta);
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"codec", "duration", "fps", "height", "width"}));
  // dump gives compact text, so this pins the codec names and also that no further key is present.
  EXPECT_EQ((*meta)["codec"].dump(), R"({"audio":"aac","video":"h264"})");
  EXPECT_EQ((*meta)["fps"], 10);

  for (const auto& f : assetFiles(p.ID)) EXPECT_FALSE(f.starts_with(".import-")) << f;
}

// Pictures need no probe, so an importer without a media manager will do.
TEST_F(ImportTest, ImportingSeveralIsAllOrNothing) {
  auto p = newProject("img-to-video");
  auto im = importer();
  auto none = im.ImportProjectAssets(ctx, p.ID, "reference-image", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未选择资产");

  // The first two are valid and the third is a JPEG named .png, so the failure comes last and the
  // two good files must not stay behind.
  std::vector<fs::path> paths = {writeSource("1.png", pngBytes()), writeSource("2.png", pngBytes()),
                                 writeSource("3.png", jpegBytes())};
  auto got = im.ImportProjectAssets(ctx, p.ID, "reference-image", paths);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "图片扩展名 .png 与真实 MIME image/jpeg 不精确匹配，应为 image/png");
  EXPECT_EQ(assetRows(p.ID), 0);
  EXPECT_EQ(assetFiles(p.ID), std::vector<std::string>{});

  // Without the bad file the same two sources go in, so the failed batch has left nothing that
  // blocks them.
  paths.pop_back();
  auto ok = im.ImportProjectAssets(ctx, p.ID, "reference-image", paths);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(assetRows(p.ID), 2);
}

// Files imported together (in one second, as a quick import is) list in the
// order they were chosen: the long video lays its storyboards in that order.
TEST_F(ImportTest, FilesImportedTogetherListInTheOrderChosen) {
  auto p = newProject("img-to-video");
  std::vector<fs::path> paths;
  std::vector<std::string> chosen;
  // Neither numeric nor alphabetical order, so a listing sorted by name or number would fail.
  for (int n : {10, 2, 7, 1, 9, 3, 8, 4}) {
    chosen.push_back("第" + std::to_string(n) + "段.png");
    paths.push_back(writeSource(chosen.back(), pngBytes()));
  }
  auto got = importer().ImportProjectAssets(ctx, p.ID, "reference-image", paths);
  ASSERT_TRUE(got) << got.error().message();
  auto listed = work->Workspace->ListAssets(p.ID);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& a : *listed) names.push_back(a.OriginalName);
  EXPECT_EQ(names, chosen);
}

TEST_F(ImportTest, DeleteRemovesFileAndRowTogether) {
  auto p = newProject("img-to-video");
  auto im = importer();
  auto a = im.Import(ctx, p.ID, "reference-image", writeSource("a.png", pngBytes()));
  auto b = im.Import(ctx, p.ID, "reference-image", writeSource("b.png", pngBytes()));
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(im.Delete(p.ID, a->ID));
  EXPECT_FALSE(fs::exists(root / a->Path));
  EXPECT_EQ(assetRows(p.ID), 1);
  // Deleting the same ID again is an error, not a silent success.
  EXPECT_EQ(im.Delete(p.ID, a->ID).error().message(), "资产不存在");

  // A file already gone does not stop the deletion of its row.
  fs::remove(root / b->Path);
  ASSERT_TRUE(im.Delete(p.ID, b->ID));
  EXPECT_EQ(assetRows(p.ID), 0);
  EXPECT_EQ(assetFiles(p.ID), std::vector<std::string>{});
}

// The delete moves the file aside before it removes the row, so a failing row delete has to undo
// the move.
TEST_F(ImportTest, FailedRowDeleteGivesTheFileItsNameBack) {
  auto p = newProject("img-to-video");
  auto im = importer();
  auto a = im.Import(ctx, p.ID, "reference-image", writeSource("a.png", pngBytes()));
  ASSERT_TRUE(a);
  // The trigger aborts any delete on assets, which makes the row step fail while the file step
  // still works.
  ASSERT_TRUE(db->exec("CREATE TRIGGER keep BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto st = im.Delete(p.ID, a->ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(root / a->Path));
  EXPECT_EQ(assetRows(p.ID), 1);
  // Exactly one file: the asset is back under its own name and no moved-aside copy remains next to
  // it.
  EXPECT_EQ(assetFiles(p.ID).size(), 1u);
}
