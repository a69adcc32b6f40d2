// Videos from a brief over a real SQLite file and storage root: the project,
// its reference assets in the order of the brief and its studio document; a
// refused brief creates nothing, and a failure after the project was made
// leaves no project, folder or asset behind. The works list of these videos
// says what each whole document says, after edits and deletes too.
#include <gtest/gtest.h>

#include <set>

#include "app/studio/studio.h"
#include "core/crypto.h"
#include "fixture.h"
#include "store/studio_repo.h"
#include "studioai/kinds.h"

namespace tavio::test {
namespace {

// A real image of the given size and format ("png" or "jpg"), made by ffmpeg.
std::string image(const std::string& ext, int w, int h) {
  requireTool("ffmpeg");
  fs::path out = tempDir("img") / ("ref." + ext);
  EXPECT_EQ(shell("ffmpeg -loglevel error -y -f lavfi -i color=c=teal:s=" + std::to_string(w) + "x" + std::to_string(h) +
                  " -frames:v 1 " + out.string()),
            0);
  return readFile(out);
}

std::string dataURL(const std::string& ext, const std::string& bytes) {
  return std::string(ext == "png" ? "data:image/png;base64," : "data:image/jpeg;base64,") + crypto::base64Encode(bytes);
}

class CreationVideoTest : public MethodsFixture {
 protected:
  Json studioDoc(const std::string& id) {
    auto doc = store::NewStudioRepo(db)->Document(id);
    EXPECT_TRUE(doc) << doc.error().message();
    return doc ? store::toJson(*doc) : Json();
  }
};

TEST_F(CreationVideoTest, BriefBecomesAProjectWithItsReferencesAndPrompt) {
  std::string idea;
  for (int i = 0; i < 70; ++i) idea += "字";
  Json brief = {{"purpose", "show-product"}, {"idea", "  " + idea + "  "}, {"prompt", "  咖啡罐缓慢旋转  "},
                {"references", {"first-frame", "scene"}},
                {"image_data_urls", {dataURL("jpg", image("jpg", 64, 48)), dataURL("png", image("png", 32, 32))}}};
  Json p = ok("CreateVideoFromBrief", args(brief));
  const std::string id = p.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(p["category"], "img-to-video");
  EXPECT_EQ(p["title"], idea.substr(0, 60 * 3));
  EXPECT_EQ(p["status"], "待生成视频");
  EXPECT_EQ(p["duration"], "15 秒");
  EXPECT_EQ(p["aspect_ratio"], "16:9");

  auto assets = work->Workspace->ListAssets(id);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 2u);
  std::vector<std::string> names;
  for (const auto& a : *assets) {
    EXPECT_EQ(a.Kind, "reference-image");
    names.push_back(a.OriginalName);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"reference-01.jpg", "reference-02.png"}));
  EXPECT_EQ(entries(projectDir(id) / "temp"), std::vector<std::string>{}) << "the temporary copies are gone";

  Json doc = studioDoc(id);
  auto refs = app::creationVideoReferences(app, id);
  ASSERT_TRUE(refs);
  EXPECT_EQ(doc["image_asset_id"], (*refs)[0].ID);
  EXPECT_EQ(doc["idea"], idea);
  EXPECT_EQ(doc["ratio"], "16:9");
  EXPECT_EQ(doc["duration_seconds"], 5);
  EXPECT_EQ(doc["chosen_prompt"], "confirmed");
  EXPECT_EQ(json::encode(doc["prompts"]["items"]),
            R"([{"id":"confirmed","type":"creation-video","title":"已确认","prompt":"咖啡罐缓慢旋转"}])");
  auto stored = store::NewStudioRepo(db)->Document(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(doc["prompts"]["basis"], studioai::Basis("img-to-video", *stored));

  // Without references and idea: the purpose's label, no picture; the ratio and duration as given.
  Json plain = ok("CreateVideoFromBrief", args(Json{{"purpose", "creative-shot"}, {"prompt", "雨夜车站"}, {"ratio", "9:16"},
                                                    {"duration", 10}}));
  EXPECT_EQ(plain["title"], "漫剧镜头");
  EXPECT_EQ(plain["aspect_ratio"], "9:16");
  Json plainDoc = studioDoc(plain["id"]);
  EXPECT_FALSE(plainDoc.contains("image_asset_id"));
  EXPECT_FALSE(plainDoc.contains("idea"));
  EXPECT_EQ(plainDoc["duration_seconds"], 10);

  // The works list: only the projects made from a brief.
  newProject("img-to-video");
  Json listed = ok("ListCreationVideos", Json::array());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], plain["id"]) << "newest first";
  EXPECT_EQ(listed[1]["id"], id);
}

TEST_F(CreationVideoTest, RefusedBriefsAndLateFailuresLeaveNothing) {
  const std::string png = dataURL("png", image("png", 16, 16));
  struct Row {
    Json brief;
    std::string err;
  };
  const Row rows[] = {
      {{{"purpose", "animate-image"}, {"prompt", "动起来"}}, "请添加首帧"},
      {{{"purpose", "design-image"}, {"prompt", "x"}}, "请选择视频用途"},
      {{{"purpose", "show-product"}, {"prompt", " "}}, "请确认提示词和参考图"},
      {{{"purpose", "show-product"}, {"prompt", "x"}, {"references", {"scene"}},
        {"image_data_urls", {"data:image/webp;base64,AAAA"}}},
       "参考图无效，请重新选择"},
      {{{"purpose", "show-product"}, {"prompt", "x"}, {"references", {"scene"}},
        {"image_data_urls", {"data:image/png;base64," + crypto::base64Encode(image("jpg", 8, 8))}}},
       "参考图无法读取，请重新选择"},
  };
  for (const auto& r : rows) EXPECT_EQ(refused("CreateVideoFromBrief", args(r.brief)), r.err) << json::encode(r.brief);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

  // The studio document cannot be written: the project made before goes again, with its folder and assets.
  ASSERT_TRUE(db->execScript("CREATE TRIGGER refuse_studio BEFORE INSERT ON studio_documents "
                             "BEGIN SELECT RAISE(ABORT, 'studio documents refused'); END;"));
  Json brief = {{"purpose", "show-product"}, {"prompt", "x"}, {"references", {"scene"}}, {"image_data_urls", {png}}};
  refused("CreateVideoFromBrief", args(brief));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(entries(root / "projects"), std::vector<std::string>{});
}

// The list is read from the summaries kept beside the documents; whatever
// road changed a document, the list names exactly the image-to-video
// projects whose whole document is a video made from a brief, newest first.
TEST_F(CreationVideoTest, TheListSaysWhatEachWholeDocumentSays) {
  auto repo = store::NewStudioRepo(db);
  auto expectListMatches = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> want;
    auto all = work->Projects->ListProjectsByCategory("img-to-video");
    ASSERT_TRUE(all);
    for (const auto& p : *all) {
      auto doc = repo->Document(p.ID);
      ASSERT_TRUE(doc) << p.ID << ": " << doc.error().message();
      if (studioai::isCreationVideo(p.Category, *doc)) want.push_back(p.ID);
    }
    std::vector<std::string> listed;
    for (const auto& p : ok("ListCreationVideos", Json::array())) listed.push_back(p.value("id", ""));
    EXPECT_EQ(listed, want);
  };
  auto change = [&](const std::string& id, const std::function<void(store::StudioDocument&)>& edit) {
    auto r = app::studioChange(app, id, [&](store::StudioDocument& d) -> Status {
      edit(d);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  };
  auto fromBrief = [&](const std::string& prompt) {
    return ok("CreateVideoFromBrief", args(Json{{"purpose", "creative-shot"}, {"prompt", prompt}})).value("id", "");
  };
  const store::StudioPrompt briefPrompt{"confirmed", "creation-video", "已确认", "雨夜车站", ""};

  std::map<std::string, std::string> ids = {
      {"brief", fromBrief("雨夜车站")},
      {"brief edited", fromBrief("海边日出")},
      {"brief re-prompted", fromBrief("山间小路")},
      {"brief deleted", fromBrief("城市夜景")},
      {"plain, no document", newProject("img-to-video")},
      {"plain with inputs", newProject("img-to-video")},
      {"plain given the brief's prompt", newProject("img-to-video")},
      {"replacement with the brief's prompt", newProject("char-replace")},
  };
  ok("SaveStudioInputs", args(ids["plain with inputs"], Json{{"idea", "想法"}, {"ratio", "9:16"}}));
  change(ids["replacement with the brief's prompt"], [&](store::StudioDocument& d) {
    d.prompts = store::StudioPrompts{.items = {briefPrompt}};
  });
  expectListMatches("made");
  EXPECT_EQ(ok("ListCreationVideos", Json::array()).size(), 4u);

  // Edits that keep the brief's prompt keep the entry; a batch of the model's
  // prompts in its place takes it out; the brief's prompt put in adds one.
  ok("SaveStudioInputs", args(ids["brief edited"], Json{{"idea", "新的想法"}, {"duration_seconds", 8}}));
  ok("SetStudioPrompt", args(ids["brief edited"], "confirmed"));
  change(ids["brief re-prompted"], [&](store::StudioDocument& d) {
    d.prompts->items.push_back({"faithful", "faithful", "严格还原", "另一版", ""});
  });
  change(ids["plain given the brief's prompt"], [&](store::StudioDocument& d) {
    d.prompts = store::StudioPrompts{.items = {briefPrompt}};
  });
  expectListMatches("edited");
  std::set<std::string> listed;
  for (const auto& p : ok("ListCreationVideos", Json::array())) listed.insert(p.value("id", ""));
  EXPECT_EQ(listed, (std::set<std::string>{ids["brief"], ids["brief edited"], ids["brief deleted"],
                                           ids["plain given the brief's prompt"]}));

  // Deletes: the project leaves the list, and its summary goes with it.
  ok("DeleteProject", args(ids["brief deleted"]));
  ok("DeleteProject", args(ids["plain given the brief's prompt"]));
  expectListMatches("deleted");
  EXPECT_EQ(ok("ListCreationVideos", Json::array()).size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM studio_summaries WHERE project_id NOT IN (SELECT id FROM projects)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM studio_summaries"), count("SELECT COUNT(*) FROM studio_documents"));
}

}  // namespace
}  // namespace tavio::test
