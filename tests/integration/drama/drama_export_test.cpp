// A series character's reference image saved through the save dialog with
// its refusals, and the published field rules of "drama-video" on creating
// and saving a video (a fixed or optioned duration, a fixed template).
#include "apiclient/cloud.h"
#include "cloud_fixtures.h"
#include "cloud_harness.h"
#include "drama_app_fixture.h"

namespace tavio::test {
namespace {

// A small PNG made by ffmpeg.
void makePNG(const fs::path& out) {
  requireTool("ffmpeg");
  fs::create_directories(out.parent_path());
  // The command goes through the shell, so the path sits in single quotes and must hold none
  // itself. Container and codec are named outright, so the written format does not hang on how the
  // extension is spelled, as in Face.PNG.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=32x48 -frames:v 1 -f image2 -c:v png '" +
                          out.string() + "'";
  ASSERT_EQ(shell(cmd), 0) << cmd;
}

class DramaExportTest : public DramaAppTest {
 protected:
  // Leaves a series with one imported episode, its source folder holding a single clip, and
  // returns its id for the character and video calls of the tests below.
  std::string newSeries() {
    makeToneClip(dir / "videos" / "ep1.mp4", 1);
    std::string id = ok("CreateDramaSeries", args("剧", (dir / "videos").string()))["id"];
    ok("ImportDramaEpisodes", args(id));
    return id;
  }
};

// The character's image goes in through the open dialog and out through the save dialog. One table
// covers the answers the save dialog can give; the refusals after it must come before a dialog is
// shown.
TEST_F(DramaExportTest, ACharacterImageIsSavedWhereTheUserChose) {
  const std::string sid = newSeries();
  makePNG(dir / "pick" / "Face.PNG");
  dialogs->answer = (dir / "pick" / "Face.PNG").string();
  Json added = ok("ChooseAndAddCharacter", args(sid, "林晚", "女主"));
  const std::string cid = added["character"]["id"];
  const std::string stored = added["character"]["avatar_image"];
  auto avatar = work->ResolveMediaPath(stored);
  ASSERT_TRUE(avatar);
  // Read before any export, so the later comparisons show both that a copy is exact and that
  // exporting left the stored image as it was.
  const std::string bytes = readFile(*avatar);
  // Stands in the way of the "taken" row below: the name is typed without an extension and
  // collides only once ".png" is added.
  test::writeFile(dir / "taken.png", "keep me");

  struct Row {
    std::string answer;
    std::string want;   // the returned path
    std::string error;  // or the error
  };
  // An empty answer is a cancelled dialog and gives an empty path, not an error. "mine" gains
  // ".png", while "MINE.PNG" is kept, as its extension counts in either case. The last row picks
  // the stored image itself, which exists too, yet must get its own sentence and not the one about
  // a taken name.
  const Row rows[] = {
      {"", "", ""},
      {(dir / "mine").string(), (dir / "mine.png").string(), ""},
      {(dir / "MINE.PNG").string(), (dir / "MINE.PNG").string(), ""},
      {(dir / "taken").string(), "", "已存在同名文件“" + (dir / "taken.png").string() + "”，请重新选择保存位置"},
      {avatar->string(), "", "导出位置与原成片相同"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    dialogs->answer = r.answer;
    if (r.error.empty()) {
      EXPECT_EQ(ok("ExportDramaCharacter", args(sid, cid)), r.want);
      // A cancelled row has no file to compare.
      if (!r.want.empty()) EXPECT_EQ(readFile(r.want), bytes);
    } else {
      EXPECT_EQ(refused("ExportDramaCharacter", args(sid, cid)), r.error);
    }
  }
  // This is the last row's dialog. It was recorded although that row was refused, since a bad
  // destination is only known after the user has answered.
  const auto& asked = dialogs->asked.back();
  EXPECT_EQ(asked.title, "保存人物参考图");
  EXPECT_EQ(asked.defaultFilename, "林晚.png");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "人物参考图");
  EXPECT_EQ(asked.filters[0].pattern, "*.png");
  EXPECT_EQ(readFile(dir / "taken.png"), "keep me");
  EXPECT_EQ(readFile(*avatar), bytes);

  // Counted here so that the three refusals below can be shown to add no dialog.
  const std::size_t dialogsBefore = dialogs->asked.size();
  EXPECT_EQ(refused("ExportDramaCharacter", args(sid, "char_none")), "人物不属于当前剧集");
  // The character id is a real one, so the sentence shows that the missing series is what gets
  // reported.
  EXPECT_EQ(refused("ExportDramaCharacter", args("proj_none", cid)), "剧集不存在");
  // A character of another series is not this series' character.
  makeToneClip(dir / "other" / "ep1.mp4", 2);
  const std::string other = ok("CreateDramaSeries", args("另一部", (dir / "other").string()))["id"];
  EXPECT_EQ(refused("ExportDramaCharacter", args(other, cid)), "人物不属于当前剧集");
  EXPECT_EQ(dialogs->asked.size(), dialogsBefore) << "a refusal asks nothing";
}

// Allows 15 or 45 seconds and fixes the template. The 30 seconds refused below is a length the
// flow test creates without published rules, so the refusal comes from this document.
const char* kRules = R"({"fields":{"drama-video":{
  "duration_seconds":{"options":[15,45],"default":45},
  "template_id":{"fixed":"hook"}}}})";
// Says nothing of the template, so publishing it after kRules also shows that the earlier template
// rule is gone.
const char* kFixedDuration = R"({"fields":{"drama-video":{"duration_seconds":{"fixed":60}}}})";

// The application's cloud client signed in to a stand-in that publishes `doc`.
class PublishedRules : public DramaExportTest {
 protected:
  // Puts the document on the fake server under the next revision, then has the application's
  // client fetch it. The answer must be in place before the refresh. The client is set up on the
  // first call only; a later call just swaps the answer and refreshes.
  void publish(const char* doc) {
    fake.on("GET", "/api/v1/client/config",
            cloudtest::FakeCloud::Answer{200, cloudtest::dataEnvelope(std::string(R"({"schema":1,"revision":)") +
                                                                      std::to_string(++revision) +
                                                                      R"(,"config":)" + doc + "}")});
    auto& cloud = app.state<apiclient::Cloud>();
    if (!configured) {
      apiclient::CloudHooks h;
      h.cloudEdition = true;
      // The hooks give a constant signed-in token, discard any token handed back and keep the
      // configuration folder inside the test's own directory.
      h.token = [] { return cloudtest::tokenFor(7); };
      h.setToken = [](std::string) {};
      h.serverURL = [] { return std::optional<std::string>("https://cloud.test"); };
      h.configDir = [this] { return dir / "cloud-config"; };
      cloud.configure(std::move(h));
      cloud.attach(std::make_shared<apiclient::Client>(
                       *apiclient::Client::NewWithPrivateCA(fake.base(), cloudtest::testCerts().ca.pem())),
                   "");
      configured = true;
    }
    // Fetched before returning, so the next call a test makes already works under the new
    // document.
    ASSERT_TRUE(cloud.RefreshCloudConfig());
  }
  cloudtest::FakeCloud fake;
  bool configured = false;
  int revision = 0;
};

TEST_F(PublishedRules, DurationAndTemplateFollowThePublishedFields) {
  const std::string sid = newSeries();
  publish(kRules);
  // An offered duration is taken; one outside the options is refused.
  Json video = ok("CreateDramaVideo", args(sid, "一", 15));
  EXPECT_EQ(video["duration_seconds"], 15);
  // One segment stands for 15 seconds: 15 gives one here, and the fixed 60 below gives four.
  EXPECT_EQ(video["segments"].size(), 1u);
  EXPECT_EQ(video["template_id"], "hook");
  EXPECT_EQ(refused("CreateDramaVideo", args(sid, "二", 30)), "目标时长超出当前可选范围");

  // A save keeps the fixed template whatever the page sent.
  video["template_id"] = "sweet";
  // Changed along with the template to show that the save was carried out, with only the template
  // overruled.
  video["synopsis"] = "改过";
  Json saved = ok("SaveDramaVideo", args(video));
  EXPECT_EQ(saved["template_id"], "hook");
  EXPECT_EQ(saved["synopsis"], "改过");

  // A fixed duration replaces the one asked for.
  publish(kFixedDuration);
  // Unlike a value outside the options, a value other than the fixed one is not refused: 15 is
  // asked for and 60 is stored.
  Json fixed = ok("CreateDramaVideo", args(sid, "三", 15));
  EXPECT_EQ(fixed["duration_seconds"], 60);
  EXPECT_EQ(fixed["segments"].size(), 4u);
  EXPECT_EQ(fixed["template_id"], "original");
}

}  // namespace
}  // namespace tavio::test
