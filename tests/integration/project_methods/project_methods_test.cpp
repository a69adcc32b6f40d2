// Projects, characters, storyboards, tasks and image previews through the
// method table.
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>

#include "core/crypto.h"
#include "colliding_keys.h"
#include "core/json_limits.h"
#include "studioai/job.h"
#include "fixture.h"
#include "test_limits.h"

using namespace tavio;
using namespace tavio::test;

namespace {

TEST(ProjectMethodsWithoutStore, AnswerNotReadyOrTheirEmptyForms) {
  app::App bare;
  struct Case {
    const char* method;
    const char* args;
  };
  const Case notReady[] = {
      {"OpenProjectFolder", R"(["p"])"},
      {"CreateProject", R"([{"category":"hot-drama","title":"x","duration":"60s"}])"},
      {"UpdateProject", R"([{"id":"p"}])"},
      {"DeleteProject", R"(["p"])"},
      {"GetProjectWorkspace", R"(["p"])"},
      {"CreateCharacter", R"([{"project_id":"p","name":"a"}])"},
      {"UpdateCharacter", R"([{"id":"c"}])"},
      {"DeleteCharacter", R"(["p","c"])"},
      {"CreateStoryboard", R"([{"project_id":"p"}])"},
      {"UpdateStoryboard", R"([{"id":"s"}])"},
      {"DeleteStoryboard", R"(["p","s"])"},
      {"ReorderStoryboards", R"(["p",["s"]])"},
      {"ApplyLocalCharacterRename", R"(["p","c","n"])"},
      {"ChooseAndAddCharacter", R"(["p","n","d"])"},
      {"ApplyRiskSuggestions", R"(["p",["f"]])"},
      {"RetryTask", R"(["t"])"},
      {"CancelTask", R"(["t"])"},
      {"CancelPlanTasks", R"(["p"])"},
      {"ResumeTask", R"(["t"])"},
      {"GetLocalImagePreview", R"(["a.png"])"},
      {"GetWorkflowSettings", R"(["p"])"},
      {"SaveProjectSettings", R"(["p","{}"])"},
      {"UpdateWorkflowSettings", R"(["p","{}"])"},
      {"GetWorkflowStepStatus", R"(["p"])"},
      {"ChooseAndImportProjectAssets", R"(["p","subtitle",true])"},
      {"ChooseAndImportAsset", R"(["p","subtitle"])"},
      {"ImportProjectAssets", R"([{"project_id":"p","role":"subtitle","paths":["/x.srt"]}])"},
      {"ImportAssetPath", R"(["p","subtitle","/x.srt"])"},
      {"GetAsset", R"(["p","a"])"},
      {"UpdateAsset", R"([{"id":"a","project_id":"p"}])"},
      {"DeleteAsset", R"(["p","a"])"},
      {"AttachAssetToStoryboard", R"(["p","a","s","video"])"},
      {"BindAssetToStoryboard", R"(["p","a","s","video"])"},
      {"CreateOfflinePlan", R"(["p"])"},
  };
  for (const auto& c : notReady) {
    auto out = bare.call(c.method, c.args);
    EXPECT_FALSE(out.ok) << c.method;
    EXPECT_EQ(out.error, "数据库未就绪") << c.method;
  }

  const Case answered[][2] = {
      {{"ListProjects", R"(["hot-drama"])"}, {"", "[]"}},
      {{"ListProjectTasks", R"(["p"])"}, {"", R"({"tasks":[],"total":0,"counts":{},"offset":0,"limit":100})"}},
      {{"GetProjectStats", "[]"}, {"", R"({"drama_count":0,"total_projects":0,"output_count":0})"}},
      {{"CheckMediaTools", "[]"}, {"", R"({"available":false,"message":"媒体工具未初始化"})"}},
      {{"ValidateProjectSettings", R"(["viral-drama","{\"STYLE\":\"动漫\"}"])"},
       {"", R"("{\"aspect_ratio\":\"9:16\",\"target_duration_seconds\":60,\"segment_duration_seconds\":5,)"
            R"(\"style\":\"动漫\",\"subtitles_enabled\":true,\"slice_a_duration\":5,)"
            R"(\"slice_b_start\":5,\"slice_b_duration\":5}")"}},
  };
  for (const auto& c : answered) {
    auto out = bare.call(c[0].method, c[0].args);
    ASSERT_TRUE(out.ok) << c[0].method << ": " << out.error;
    EXPECT_EQ(out.result, c[1].args) << c[0].method;
  }

  auto risk = bare.call("RunRiskCheck", R"(["p"])");
  EXPECT_EQ(risk.error, "阶段4离线模式已暂停远端风险检查，不发送 API");
  auto offline = bare.call("GetOfflineState", "[]");
  EXPECT_EQ(offline.result,
            R"({"remote_generation_paused":true,"remote_risk_paused":true,"notice":"本地模式：台词识别使用 )"
            R"(video-transcriber / SenseVoice；真实短信及火山方舟、TOS、Seedream、Seedance、云端 ASR/TTS 调用已暂停"})");
}

using ProjectMethods = MethodsFixture;

TEST_F(ProjectMethods, DeleteProjectMovesTheFolderAsideAndPutsItBackWhenTheRowStays) {
  std::string id = newProject("img-to-video");
  writeFile(projectDir(id) / "assets/keep.bin", "kept bytes");
  ASSERT_TRUE(db->execScript("CREATE TRIGGER hold BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'row held'); END;"));

  // The engine's refusal reaches the page as a sentence of its own, not as the engine's text.
  std::string err = refused("DeleteProject", args(id));
  EXPECT_NE(err.find("操作没有完成"), std::string::npos) << err;
  EXPECT_EQ(err.find("row held"), std::string::npos) << err;
  EXPECT_EQ(readFile(projectDir(id) / "assets/keep.bin"), "kept bytes");
  EXPECT_EQ(entries(root / "projects"), std::vector<std::string>{id});  // no ".delete_" sibling
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ?", {id}), 1);

  ASSERT_TRUE(db->execScript("DROP TRIGGER hold;"));
  ok("DeleteProject", args(id));
  EXPECT_TRUE(entries(root / "projects").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

  // Without a folder only the row goes; an unknown id of a valid form is no error.
  std::string bare = newProject("long-video");
  fs::remove_all(projectDir(bare));
  ok("DeleteProject", args(bare));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  ok("DeleteProject", args("proj_unknown"));
  EXPECT_EQ(refused("DeleteProject", args("../root")), "无效项目 ID");
}

TEST_F(ProjectMethods, CreateProjectAppliesTheNewProjectRulesFirst) {
  std::vector<std::pair<std::string, bool>> seen;
  app::setCloudSettingsRule(app, [&](std::string_view category, std::string_view settings,
                                     bool creating) -> Result<std::string> {
    seen.emplace_back(std::string(category), creating);
    if (category == "hot-drama") return fail("此模块已由运维停用");
    return std::string(R"({"style":"动漫"})");
  });
  std::string id = newProject(" img-to-video ", R"({"style":"写实"})");
  EXPECT_NE(project(id)["settings_json"].get<std::string>().find(R"("style":"动漫")"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("img-to-video"), true));

  Json refusedProject = {{"category", "hot-drama"}, {"title", "停用"}, {"duration", "60s"}};
  EXPECT_EQ(refused("CreateProject", args(refusedProject)), "此模块已由运维停用");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(entries(root / "projects"), std::vector<std::string>{id});
}

// A record of very many keys is read in time linear in its size, so that the
// call answers within a bounded wait (a reader that looks each key up among
// those before it takes minutes) and the keys that are no field are ignored;
// arguments of more values than the reader takes are refused before the
// method runs.
TEST_F(ProjectMethods, ARecordOfVeryManyKeysIsReadInTimeAndOneOfTooManyValuesIsRefused) {
  std::string wide = R"([{"category":"long-video","title":"宽记录","duration":"60s")";
  for (int i = 0; i < 600000; ++i) wide += ",\"x" + std::to_string(i) + "\":1";
  wide += "}]";
  std::string tooMany = R"([{"category":"long-video","title":"太多","duration":"60s","x":[0)";
  for (std::size_t i = 0; i < json::kMaxValues; ++i) tooMany += ",0";
  tooMany += "]}]";
  struct Row {
    const char* name;
    const std::string& args;
    bool ok;
  };
  const Row rows[] = {{"600,000 keys", wide, true}, {"a million values", tooMany, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto call = std::async(std::launch::async, [&] { return app.call("CreateProject", r.args); });
    ASSERT_EQ(call.wait_for(limit(std::chrono::seconds(30))), std::future_status::ready) << "no answer in time";
    auto out = call.get();
    ASSERT_EQ(out.ok, r.ok) << out.error;
    if (r.ok) {
      auto p = json::parse(out.result);
      ASSERT_TRUE(p);
      EXPECT_EQ(project((*p)["id"].get<std::string>())["title"], "宽记录");
    } else {
      EXPECT_EQ(out.error, "调用参数包含的值超过 1000000 个");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
}

// A record whose extra keys were chosen to share one value of the standard
// library's string hash is read in about the time of one of ordinary keys.
TEST_F(ProjectMethods, ARecordOfKeysChosenToCollideIsReadInAboutTheTimeOfOrdinaryKeys) {
  const auto keys = chosenKeys(20000);
  const std::string head = R"("category":"long-video","title":"碰撞","duration":"60s",)";
  const std::string colliding = "[" + objectOf(keys.colliding, head) + "]",
                    ordinary = "[" + objectOf(keys.ordinary, head) + "]";
  int made = 0;
  std::string said;
  EXPECT_TRUE(aboutTheTimeOfOrdinaryKeys(
      [&](bool chosen) {
        const double start = threadCpuSeconds();
        auto out = app.call("CreateProject", chosen ? colliding : ordinary);
        const double took = threadCpuSeconds() - start;
        EXPECT_TRUE(out.ok) << out.error;
        made += out.ok;
        return took;
      },
      said))
      << said;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), made);
}

// Every free text of the page's records has a bound that fits what it holds
// (counted in characters; a path in bytes, at the system's path limit): a
// text at its bound is stored, one past it is refused in the system's words
// and stores nothing, and a path past the limit is refused before any work,
// named once and cut to a readable length.
TEST_F(ProjectMethods, EveryFreeTextHasItsBoundAndALongerOneStoresNothing) {
  std::string id = newProject("long-video");
  Json character = ok("CreateCharacter", args(Json{{"project_id", id}, {"name", "林"}}));
  Json shot = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  const auto chars = [](std::size_t n) {  // n characters of three bytes each
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "字";
    return s;
  };
  const std::string path4095 = "/" + std::string(4094, 'p'), path4096 = path4095 + "q";
  // A stored media path is relative to the storage root.
  const std::string media4095 = std::string(4095, 'p'), media4096 = media4095 + "q";
  // What the store holds of the project, its character and its storyboard.
  const auto stored = [&] {
    Json w = ok("GetProjectWorkspace", args(id));
    Json p = w["project"];
    p.erase("updated_at");
    p.erase("last_opened_at");
    return json::encode(Json::array({p, w["characters"], w["storyboards"]})) +
           std::to_string(count("SELECT COUNT(*) FROM projects"));
  };
  struct Row {
    std::string method, field;
    std::string ok, over;  // at the bound, one past it
    std::string want;
  };
  const Row rows[] = {
      {"UpdateProject", "prompt", chars(8000), chars(8001), "提示词不能超过 8000 字"},
      {"UpdateProject", "style", chars(100), chars(101), "风格不能超过 100 字"},
      {"UpdateProject", "status", chars(40), chars(41), "项目状态不能超过 40 字"},
      {"UpdateProject", "output_path", media4095, media4096, "成片路径不能超过 4095 字节"},
      {"CreateProject", "prompt", chars(8000), chars(8001), "提示词不能超过 8000 字"},
      {"UpdateCharacter", "name", chars(80), chars(81), "人物名称不能超过 80 字"},
      {"UpdateCharacter", "description", chars(20000), chars(20001), "人物描述不能超过 20000 字"},
      {"CreateCharacter", "description", chars(20000), chars(20001), "人物描述不能超过 20000 字"},
      {"UpdateStoryboard", "scene_description", chars(4000), chars(4001), "画面描述不能超过 4000 字"},
      {"UpdateStoryboard", "voiceover_text", chars(4000), chars(4001), "台词不能超过 4000 字"},
      {"UpdateStoryboard", "prompt", chars(8000), chars(8001), "分镜提示词不能超过 8000 字"},
      {"UpdateStoryboard", "video_path", media4095, media4096, "分镜视频路径不能超过 4095 字节"},
      {"CreateStoryboard", "subtitle_text", chars(4000), chars(4001), "字幕不能超过 4000 字"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.field);
    Json record;
    if (r.method.ends_with("Project")) {
      record = r.method == "UpdateProject" ? project(id) : Json{{"category", "long-video"}, {"title", "新"}, {"duration", "60s"}};
    } else if (r.method.ends_with("Character")) {
      record = r.method == "UpdateCharacter" ? character : Json{{"project_id", id}, {"name", "新"}};
    } else {
      record = r.method == "UpdateStoryboard" ? shot : Json{{"project_id", id}, {"duration_seconds", 5}};
    }
    const std::string before = stored();
    record[r.field] = r.over;
    EXPECT_EQ(refused(r.method, args(record)), r.want);
    EXPECT_EQ(stored(), before);
    if (r.method.starts_with("Update")) {
      record[r.field] = r.ok;
      auto out = app.call(r.method, json::encode(args(record)));
      EXPECT_TRUE(out.ok) << out.error;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM storyboards"), 1);

  // A rename and a character with its image take the same bounds.
  EXPECT_EQ(refused("ApplyLocalCharacterRename", args(id, character["id"], chars(81))), "人物名称不能超过 80 字");
  shell->answer = {writeSource("face.png", pngBytes()).string()};
  EXPECT_EQ(refused("ChooseAndAddCharacter", args(id, "林", chars(20001))), "人物描述不能超过 20000 字");
  EXPECT_TRUE(shell->asked.empty()) << "the dialog opened for a refused text";
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters"), 1);

  // A path past the system's limit: refused before any work, named once,
  // cut to its start and its end.
  const std::string cut = "/" + std::string(79, 'p') + "…" + std::string(78, 'p') + "q";
  EXPECT_EQ(refused("ImportAssetPath", args(id, "source-video", path4096)), "源文件无法访问（" + cut + "）：文件名或路径太长");
  EXPECT_EQ(refused("ImportProjectAssets", args(Json{{"project_id", id}, {"role", "source-video"}, {"paths", {path4096}}})),
            "源文件无法访问（" + cut + "）：文件名或路径太长");
  EXPECT_EQ(refused("OpenFolder", args(path4096)), "文件名或路径太长（" + cut + "）");
  EXPECT_TRUE(shell->opened.empty());
  // A missing file of a long name is named once, cut, with the system's reason.
  std::string missing = (dir / "src").string();
  for (int i = 0; i < 300; ++i) missing += "/mmmmmmmmm";
  missing += "/clip.mp4";
  const std::string told = refused("ImportAssetPath", args(id, "source-video", missing));
  EXPECT_EQ(told, "源文件无法访问（" + missing.substr(0, 80) + "…" + missing.substr(missing.size() - 79) +
                      "）：找不到所指的文件或文件夹");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(entries(projectDir(id) / "assets"), std::vector<std::string>{});
}

// A page sends only what the user changed: the update puts those fields onto
// the row as stored at that moment, and what another window stored meanwhile
// stays, and answers the row as then stored; a whole record (the older form)
// still replaces every field it holds.
TEST_F(ProjectMethods, AnUpdateChangesOnlyTheFieldsItSendsOntoTheRowAsStored) {
  std::string id = newProject("long-video");
  Json character = ok("CreateCharacter", args(Json{{"project_id", id}, {"name", "林"}}));
  Json shot = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  const auto storedOf = [&](const std::string& method) {
    Json w = ok("GetProjectWorkspace", args(id));
    return method == "UpdateProject" ? w["project"] : method == "UpdateCharacter" ? w["characters"][0] : w["storyboards"][0];
  };
  struct Row {
    std::string method;
    Json key;                   // what names the row
    std::string other, mine;    // the field another window stores, the one this page changes
  };
  const Row rows[] = {
      {"UpdateProject", Json{{"id", id}}, "status", "title"},
      {"UpdateCharacter", Json{{"id", character["id"]}, {"project_id", id}}, "status", "name"},
      {"UpdateStoryboard", Json{{"id", shot["id"]}, {"project_id", id}}, "video_path", "scene_description"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    Json before = storedOf(r.method);   // this tab's old copy
    Json theirs = before;
    theirs[r.other] = "别处的修改";
    ok(r.method, args(theirs));
    Json mine = r.key;
    mine[r.mine] = "这里的修改";
    Json answered = ok(r.method, args(mine));
    Json after = storedOf(r.method);
    EXPECT_EQ(after[r.other], "别处的修改");
    EXPECT_EQ(after[r.mine], "这里的修改");
    // The answer is the row as now stored, so a page saving one field reads nothing else.
    EXPECT_EQ(answered, after);
    // The old copy sent whole puts back what it holds: the older form still works.
    ok(r.method, args(before));
    EXPECT_EQ(storedOf(r.method)[r.other], before[r.other]);
  }
  EXPECT_EQ(refused("UpdateProject", args(Json{{"id", "proj-gone"}, {"title", "新"}})), "项目不存在");
  EXPECT_EQ(refused("UpdateStoryboard", args(Json{{"id", "shot-gone"}, {"project_id", id}, {"prompt", "新"}})), "分镜不存在");
}

TEST_F(ProjectMethods, ReorderStoryboardsRenumbersAndRefusalsKeepTheOrder) {
  std::string id = newProject("long-video");
  std::vector<std::string> sb;
  for (int i = 0; i < 3; ++i) {
    Json s = {{"project_id", id}, {"duration_seconds", 5}};
    sb.push_back(ok("CreateStoryboard", args(s))["id"].get<std::string>());
  }
  auto order = [&] {
    std::vector<std::string> out;
    Json w = ok("GetProjectWorkspace", args(id));
    for (const auto& s : w["storyboards"]) {
      EXPECT_EQ(s["sequence_num"].get<int>(), static_cast<int>(out.size()) + 1);
      out.push_back(s["id"].get<std::string>());
    }
    return out;
  };
  std::vector<std::string> want = {sb[2], sb[0], sb[1]};
  ok("ReorderStoryboards", args(id, want));
  EXPECT_EQ(order(), want);

  struct Case {
    std::vector<std::string> ids;
    const char* message;
  };
  const Case cases[] = {
      {{sb[0], sb[1]}, "重排列表必须包含项目全部分镜"},
      {{sb[0], sb[0], sb[1]}, "重排列表存在重复分镜"},
      {{sb[0], sb[1], "shot_other"}, "重排列表包含无效分镜"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("ReorderStoryboards", args(id, c.ids)), c.message);
    EXPECT_EQ(order(), want);
  }
}

TEST_F(ProjectMethods, ChooseAndAddCharacterStoresTheImageAndLeavesNothingOnRefusal) {
  std::string id = newProject("hot-drama");
  auto characters = [&] { return count("SELECT COUNT(*) FROM characters WHERE project_id = ?", {id}); };

  EXPECT_EQ(refused("ChooseAndAddCharacter", args(id, "阿青", "")), "未选择图片");
  ASSERT_EQ(shell->asked.size(), 1u);
  EXPECT_EQ(shell->asked[0].title, "选择人物图片");
  ASSERT_EQ(shell->asked[0].filters.size(), 1u);
  EXPECT_EQ(shell->asked[0].filters[0].name, "人物图片");
  EXPECT_EQ(shell->asked[0].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp");
  EXPECT_EQ(characters(), 0);

  std::string jpeg = jpegBytes();
  shell->answer = {writeSource("photo.JPEG", jpeg).string()};
  Json r = ok("ChooseAndAddCharacter", args(id, "阿青", "女主"));
  std::string cid = r["character"]["id"].get<std::string>();
  std::string aid = r["asset"]["id"].get<std::string>();
  std::string rel = "projects/" + id + "/assets/" + aid + ".jpeg";
  EXPECT_EQ(r["character"]["avatar_image"], rel);
  EXPECT_EQ(r["character"]["description"], "女主");
  EXPECT_EQ(r["asset"]["kind"], "character");
  EXPECT_EQ(r["asset"]["character_id"], cid);
  EXPECT_EQ(r["asset"]["path"], rel);
  EXPECT_EQ(r["asset"]["mime_type"], "image/jpeg");
  EXPECT_EQ(r["asset"]["sha256"], crypto::sha256Hex(jpeg));
  EXPECT_EQ(r["asset"]["size_bytes"], jpeg.size());
  EXPECT_EQ(r["preview_data_url"], "data:image/jpeg;base64," + crypto::base64Encode(jpeg));
  EXPECT_EQ(readFile(root / rel), jpeg);
  struct stat st {};
  ASSERT_EQ(::stat((root / rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  fs::create_directories(dir / "src/folder.png");
  struct Case {
    fs::path file;
    const char* message;
  };
  const Case cases[] = {
      {writeSource("wrong.JPG", pngBytes()), "图片内容与扩展名不匹配"},
      {writeSource("anim.gif", "GIF89a" + std::string(40, 'g')), "仅支持 png/jpg/jpeg/webp 图片"},
      {dir / "src/folder.png", "所选图片不可读取"},
      {dir / "src/missing.png", "所选图片不可读取"},
  };
  for (const auto& c : cases) {
    shell->answer = {c.file.string()};
    EXPECT_EQ(refused("ChooseAndAddCharacter", args(id, "阿紫", "")), c.message) << c.file;
  }
  EXPECT_EQ(characters(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(entries(projectDir(id) / "assets"), std::vector<std::string>{aid + ".jpeg"});

  // A failure after the character was made takes the character away again.
  fs::remove_all(projectDir(id) / "assets");
  writeFile(projectDir(id) / "assets", "a file where the folder should be");
  shell->answer = {writeSource("late.png", pngBytes()).string()};
  EXPECT_FALSE(refused("ChooseAndAddCharacter", args(id, "阿紫", "")).empty());
  EXPECT_EQ(characters(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(ProjectMethods, LocalImagePreviewChecksSizeAndSniffedType) {
  fs::path folder = root / "projects/p1/assets";
  std::string limit = pngBytes(app::kCharacterImageLimit);
  writeFile(folder / "limit.png", limit);
  writeFile(folder / "over.png", pngBytes(app::kCharacterImageLimit + 1));
  writeFile(folder / "anim.png", "GIF89a" + std::string(40, 'g'));
  writeFile(folder / "photo.bin", jpegBytes());
  fs::create_directories(folder / "dir.png");
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  writeFile(dir / "outside.png", pngBytes());

  Json preview = ok("GetLocalImagePreview", args("  projects/p1/assets/limit.png \n"));
  EXPECT_EQ(preview.get<std::string>(), "data:image/png;base64," + crypto::base64Encode(limit));
  EXPECT_EQ(ok("GetLocalImagePreview", args("projects/p1/assets/photo.bin")).get<std::string>(),
            "data:image/jpeg;base64," + crypto::base64Encode(jpegBytes()));

  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"projects/p1/assets/over.png", "人物图片不能超过 12 MiB"},
      {"projects/p1/assets/anim.png", "文件内容不是支持的图片"},
      {"projects/p1/assets/missing.png", "人物图片不可读取"},
      {"projects/p1/assets/dir.png", "人物图片不可读取"},
      {"projects/p1/assets/pipe.png", "人物图片不可读取"},  // never blocks on a pipe
      {"../outside.png", "媒体路径越界"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("GetLocalImagePreview", args(c.path)), c.message) << c.path;
}

class ProjectTasks : public MethodsFixture {
 protected:
  // A pending task of a new project; the project's id.
  std::string projectWithTask(const std::string& taskID) {
    std::string id = newProject("long-video");
    store::Task t;
    t.ID = taskID;
    t.ProjectID = id;
    t.Kind = "probe";
    EXPECT_TRUE(tasks->Create(t));
    return id;
  }
};

TEST_F(ProjectTasks, TaskMethodsForwardToTheStoreAndRefuseFinishedTasks) {
  std::string id = projectWithTask("task_a");

  ok("CancelTask", args("task_a"));
  Json listed = ok("ListProjectTasks", args(id))["tasks"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "canceled");
  EXPECT_EQ(refused("CancelTask", args("task_a")), "任务当前不能取消");
  EXPECT_EQ(ok("ListProjectTasks", args(id))["tasks"][0]["status"], "canceled");

  ok("ResumeTask", args("task_a"));
  EXPECT_EQ(ok("ListProjectTasks", args(id))["tasks"][0]["status"], "pending");
  EXPECT_EQ(refused("RetryTask", args("task_a")), "任务当前不能重试");
  EXPECT_EQ(ok("ListProjectTasks", args(id))["tasks"][0]["status"], "pending");
}

// A composition or a video being made on a studio, long-video or workbench
// project, whichever tab started it: the project is not deleted under it, and
// is once it has ended.
TEST_F(ProjectTasks, AProjectIsNotDeletedWhileItsCompositionOrVideoRunsAndIsOnceItEnds) {
  struct Case {
    const char* category;
    const char* kind;  // a task row; "" for the studio's replacement compose
    const char* refusal;
  };
  const Case cases[] = {
      {"long-video", "compose_normalized", "正在合成成片，完成后才能删除"},
      {"img-to-video", "image_to_video", "正在生成视频，完成后才能删除"},
      {"img-to-video", "compose", "正在合成成片，完成后才能删除"},
      {"char-replace", "", "正在合成成片，完成后才能删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + " " + c.kind);
    std::string id = newProject(c.category);
    std::string other = newProject(c.category);
    std::shared_ptr<studioai::studioJob> job;
    std::string taskID = "task_" + id;
    if (*c.kind) {
      store::Task t;
      t.ID = taskID;
      t.ProjectID = id;
      t.Kind = c.kind;
      ASSERT_TRUE(tasks->Create(t));
    } else {
      job = studioai::studioJobFor(id);
      ASSERT_TRUE(job->start("正在调整视频长度", 0.1));
    }
    EXPECT_EQ(refused("DeleteProject", args(id)), c.refusal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ?", {id}), 1) << "the project is kept";
    ok("DeleteProject", args(other));  // another project is not held by it
    if (job) job->finish("成片已生成");
    else ok("CancelTask", args(taskID));
    ok("DeleteProject", args(id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ?", {id}), 0);
  }
}

// A task or a storyboard deleted meanwhile (in another tab, say): the page
// is told the item is gone, not that the database failed.
TEST_F(ProjectTasks, AnItemDeletedMeanwhileIsToldAsGone) {
  std::string id = projectWithTask("task_gone");
  Json sb = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  ok("CancelTask", args("task_gone"));
  ok("DeleteStoryboard", args(id, sb["id"]));
  ASSERT_TRUE(db->exec("DELETE FROM tasks WHERE id = 'task_gone'"));

  const std::string gone = "所指的内容已不存在，可能已被删除";
  struct Case {
    const char* method;
    Json args;
  };
  const Case cases[] = {
      {"ResumeTask", args("task_gone")},
      {"DeleteStoryboard", args(id, sb["id"])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(refused(c.method, c.args), gone);
  }
}

TEST_F(ProjectMethods, FoldersOpenAsAbsolutePathsInTheFileManager) {
  std::string id = newProject("long-video");
  ok("OpenProjectFolder", args(id));
  ok("OpenFolder", args("rel/x"));
  ASSERT_EQ(shell->opened.size(), 2u);
  EXPECT_EQ(shell->opened[0], projectDir(id).string());
  EXPECT_EQ(shell->opened[1], (fs::current_path() / "rel/x").string());
  EXPECT_EQ(refused("OpenProjectFolder", args("a/b")), "无效项目 ID");
}

// A second connection to the file: its data version moves only when the
// program's connection commits a change.
class FileWatch {
 public:
  explicit FileWatch(const fs::path& file) { EXPECT_EQ(sqlite3_open_v2(file.c_str(), &h_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK); }
  ~FileWatch() { sqlite3_close_v2(h_); }
  std::int64_t version() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h_, "PRAGMA data_version", -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* h_ = nullptr;
};

TEST_F(ProjectTasks, APollOfAnUnchangedWorkspaceAnswersItsRevisionAndWritesNothing) {
  std::string id = projectWithTask("task_poll");
  std::string other = newProject("long-video");
  Json shot = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  FileWatch file(dir / "tavio_data.db");
  Json first = ok("GetProjectWorkspace", args(id));
  ASSERT_TRUE(first["revision"].is_string());
  EXPECT_EQ(first["tasks"][0]["id"], "task_poll");
  EXPECT_FALSE(first["project"]["last_opened_at"].is_null());
  std::string rev = first["revision"];

  // The first read stamped the opening; polls and reads within the minute commit nothing.
  Json full = ok("GetProjectWorkspace", args(id, nullptr));
  rev = full["revision"];
  std::int64_t before = file.version();
  for (int i = 0; i < 3; ++i) {
    auto out = app.call("GetProjectWorkspace", json::encode(args(id, rev)));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.result, R"({"unchanged":true,"revision":")" + rev + R"("})");
  }
  EXPECT_EQ(ok("GetProjectWorkspace", args(id))["revision"], rev);
  EXPECT_EQ(file.version(), before);
  // A change to another project leaves this one's revision.
  ok("CreateStoryboard", args(Json{{"project_id", other}, {"duration_seconds", 5}}));
  EXPECT_TRUE(ok("GetProjectWorkspace", args(id, rev))["unchanged"]);

  // Every change the page draws gives the next poll that change, and only it.
  struct Change {
    std::function<void()> make;
    std::string key, id;  // what the answer holds: a changed row of key (id), or "removed/<key>"
  };
  const std::string shotID = shot["id"];
  const Change changes[] = {
      {[&] { ASSERT_TRUE(db->exec("UPDATE tasks SET status = 'running' WHERE id = 'task_poll'")); }, "tasks", "task_poll"},
      {[&] { ASSERT_TRUE(tasks->UpdateProgress("task_poll", 0.5)); }, "tasks", "task_poll"},
      {[&] {
         shot["scene_description"] = "海边";
         ok("UpdateStoryboard", args(shot));
       },
       "storyboards", shotID},
      {[&] { ok("CreateCharacter", args(Json{{"project_id", id}, {"name", "林"}})); }, "characters", ""},
      {[&] { ok("UpdateWorkflowSettings", args(id, R"({"style":"动漫"})")); }, "project", id},
      {[&] { ok("DeleteStoryboard", args(id, shotID)); }, "removed/storyboards", shotID},
  };
  const std::string keys[] = {"project", "characters", "storyboards", "assets", "tasks"};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    changes[i].make();
    Json next = ok("GetProjectWorkspace", args(id, rev));
    ASSERT_FALSE(next.contains("unchanged"));
    ASSERT_EQ(next.value("changes", false), true) << next.dump();
    EXPECT_NE(next["revision"], rev);
    for (const auto& key : keys) {
      if (key == changes[i].key) {
        ASSERT_TRUE(next.contains(key));
        if (key == "project") EXPECT_EQ(next[key]["id"], changes[i].id);
        else ASSERT_EQ(next[key].size(), 1u) << next.dump();
        if (!changes[i].id.empty() && key != "project") EXPECT_EQ(next[key][0]["id"], changes[i].id);
      } else if (next.contains(key)) {
        EXPECT_TRUE(next[key].empty()) << key << ": " << next.dump();
      }
    }
    if (changes[i].key.starts_with("removed/")) {
      EXPECT_EQ(next["removed"][changes[i].key.substr(8)], Json::array({changes[i].id}));
    } else {
      EXPECT_TRUE(next["removed"].empty()) << next.dump();
    }
    EXPECT_EQ(next.contains("task_summary"), changes[i].key == "tasks");
    rev = next["revision"];
  }
  EXPECT_DOUBLE_EQ(ok("GetProjectWorkspace", args(id))["tasks"][0]["progress"].get<double>(), 0.5);

  // An opening stamped more than a minute ago is stamped again.
  ASSERT_TRUE(db->exec("UPDATE projects SET last_opened_at = datetime('now', '-2 minutes') WHERE id = ?", {id}));
  before = file.version();
  ok("GetProjectWorkspace", args(id));
  EXPECT_NE(file.version(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id = ? AND last_opened_at >= datetime('now', '-5 seconds')", {id}), 1);

  // A revision of no form the program gave, or of a project gone, reads in full.
  EXPECT_TRUE(ok("GetProjectWorkspace", args(id, "1.2")).contains("project"));
  EXPECT_EQ(refused("GetProjectWorkspace", args(id, 7)), refused("GetProjectWorkspace", args(id, true)));
  ASSERT_TRUE(db->exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'task_poll'"));
  rev = ok("GetProjectWorkspace", args(id))["revision"];
  ok("DeleteProject", args(id));
  EXPECT_EQ(refused("GetProjectWorkspace", args(id, rev)), "项目不存在");
}

}  // namespace
