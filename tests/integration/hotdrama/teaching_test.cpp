/*
 * Checks how course files are read, validated, unpacked and turned into stored projects, and how
 * those projects are then edited, listed and deleted. The first three tests call the reader,
 * validator and ZIP opener directly on manifests and archives built here. The rest go through the
 * fixture, which invokes app methods by name and expects either a result or an exact refusal
 * message. File choices are fed in beforehand through the fixture's shell answers, so an answer
 * has to be set before the call that uses it. Results are then checked against the stored
 * document, the database and the files on disk.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "app/media_source.h"
#include "fixture.h"
#include "hotdramaai/course.h"
#include "store/record_change.h"

namespace tavio::test {
namespace {

using hotdramaai::readTeachingManifest;
using hotdramaai::validateTeachingCourse;

// One archive member. The type defaults to a regular file, so most cases give a name and data; for
// folders and links makeZip ignores the data.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
};

// A ZIP archive written with libarchive.
fs::path makeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  // Opening the archive for writing does not create missing folders, so the parent has to exist
  // first.
  fs::create_directories(path.parent_path());
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0644);
    // The link points at the manifest's name, and a link entry needs its target set before the
    // header is written.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, "course.json");
    // The size is declared before the data and has to agree with what follows: the byte count for
    // a regular file, 0 for a folder or link, which get no data.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the ZIP's central directory, so the file is complete before its path is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// Builds a manifest that passes validation at stage 1 by default, so a test can spoil one field
// and know which rule answered. With zero shots the list is still an empty array, not null.
Json course(int stage, int shots = 2, const std::string& title = "雨夜练习") {
  Json list = Json::array();
  for (int i = 0; i < shots; ++i) list.push_back({{"duration_seconds", 4}, {"scene", "画面"}, {"prompt", "提示"}, {"line", "台词"}});
  return {{"stage", stage}, {"title", title}, {"script", "A：你好。B：再见。"}, {"shots", list}};
}

// Reading and validating are two steps, and validation runs only on a manifest that could be read.
// The table tells them apart by message: text or 1.0 as the stage gives the unreadable error,
// while a bare null gets the stage error.
TEST(TeachingCourseFile, ReadsLenientlyAndValidatesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    // Only a count is passed to the validator; no material files exist in this test.
    std::size_t materials;
    std::string want;  // empty: accepted
  } cases[] = {
      {"plain", json::encode(course(1)), 0, ""},
      {"keys in other case", R"({"STAGE":3,"Title":"t","Script":"s","Shots":[{"Duration_Seconds":2,"SCENE":"x","prompt":"p"}]})", 0, ""},
      {"stage as text", R"({"stage":"1"})", 0, "课程分镜 JSON 无法读取或超过大小上限"},
      {"stage with fraction", R"({"stage":1.0})", 0, "课程分镜 JSON 无法读取或超过大小上限"},
      {"trailing data", json::encode(course(1)) + "{}", 0, "课程分镜 JSON 无法读取或超过大小上限"},
      {"null", "null", 0, "课程阶段应为 1、2 或 3"},
      {"no shots", json::encode(course(1, 0)), 0, "请填写完整剧本和分镜，最多 40 个镜头"},
      {"41 shots", json::encode(course(1, 41)), 0, "请填写完整剧本和分镜，最多 40 个镜头"},
      {"stage 2 bare", json::encode(course(2)), 0, "第二阶段请使用包含配套素材的 ZIP 课程包"},
      {"stage 2 with material", json::encode(course(2)), 1, ""},
  };
  for (const auto& c : cases) {
    auto r = readTeachingManifest(c.text);
    // A read error is carried over as the status, so both steps are compared through one variable.
    Status st = r ? validateTeachingCourse(*r, c.materials) : Status(fail(r.error()));
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  Json shot = course(1);
  // 13 is one above the longest allowed duration. Shots are numbered from 1 in messages, so index
  // 0 is reported as 分镜 1.
  shot["shots"][0]["duration_seconds"] = 13;
  auto r = readTeachingManifest(json::encode(shot));
  ASSERT_TRUE(r);
  EXPECT_EQ(validateTeachingCourse(*r, 0).error().message(), "分镜 1 需要画面描述、镜头提示词和 2 至 12 秒时长");
  // Back at the limit of 12 the first shot passes, which moves the error to the second one, where
  // a scene of spaces counts as missing.
  shot["shots"][0]["duration_seconds"] = 12;
  shot["shots"][1]["scene"] = "   ";
  EXPECT_EQ(validateTeachingCourse(*readTeachingManifest(json::encode(shot)), 0).error().message(),
            "分镜 2 需要画面描述、镜头提示词和 2 至 12 秒时长");
  Json big = course(1);
  // The script limit is inclusive: 80,000 letters pass and 80,001 fail. The letters are ASCII, so
  // bytes and characters give the same count here.
  big["script"] = std::string(80'000, 'a');
  EXPECT_TRUE(validateTeachingCourse(*readTeachingManifest(json::encode(big)), 0));
  big["script"] = std::string(80'001, 'a');
  EXPECT_FALSE(validateTeachingCourse(*readTeachingManifest(json::encode(big)), 0));
}

// The extension is matched without regard to case, and spaces at either end are refused. The
// length limit includes the extension: 176 + 4 = 180 characters pass, 177 + 4 = 181 do not.
TEST(TeachingCourseFile, MaterialNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"a.png", true},  {"说明.TXT", true}, {"a.gif", false}, {"a.png ", false}, {" a.png", false},
               {"a:b.png", false}, {"noext", false},  {std::string(176, 'x') + ".png", true},
               {std::string(177, 'x') + ".png", false}, {"a\x01.png", false}};
  for (const auto& c : cases) EXPECT_EQ(hotdramaai::validTeachingMaterialName(c.name), c.ok) << c.name;
}

TEST(TeachingCoursePackage, EntryRulesAndLimits) {
  fs::path dir = tempDir("zips");
  std::string manifest = json::encode(course(1));
  auto materials = [](int n) {
    std::vector<ZipEntry> out;
    for (int i = 0; i < n; ++i) out.push_back({"materials/m" + std::to_string(i) + ".txt", "x"});
    return out;
  };
  // Puts the manifest first, then the optional folder entry, then the extras, so a case states
  // only what differs from a plain valid package.
  auto with = [&](std::vector<ZipEntry> extra, bool dirEntry) {
    std::vector<ZipEntry> e{{"course.json", manifest}};
    if (dirEntry) e.push_back({"materials/", "", AE_IFDIR});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // Two limits meet here. The manifest, the folder and 40 materials make 42 entries and pass. 41
  // materials without the folder are also 42 entries, so the material count refuses them; adding
  // the folder makes 43 and brings the other message.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"40 materials and the folder", with(materials(40), true), ""},
      {"41 materials", with(materials(41), false), "课程包需要根目录的 course.json，最多包含 40 个素材"},
      {"43 entries", with(materials(41), true), "课程包最多包含 40 个素材"},
      {"names differing in case", with({{"materials/a.PNG", "x"}, {"materials/A.png", "y"}}, false),
       "素材应放在 materials/，文件名须唯一"},
      {"sub-folder", with({{"materials/sub/a.png", "x"}}, false), "素材应放在 materials/，文件名须唯一"},
      {"capital folder", with({{"Materials/a.png", "x"}}, false), "素材应放在 materials/，文件名须唯一"},
      {"second course", with({{"course.json", manifest}}, false), "素材应放在 materials/，文件名须唯一"},
      {"gif", with({{"materials/a.gif", "x"}}, false), "素材应放在 materials/，文件名须唯一"},
      {"link", with({{"materials/a.png", "", AE_IFLNK}}, false), "课程包包含不支持的文件类型"},
      {"empty material", with({{"materials/a.png", ""}}, false), "课程素材不能为空，总大小最多 200 MB"},
      {"no course", {{"materials/a.png", "x"}}, "课程包需要根目录的 course.json，最多包含 40 个素材"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own archive, and the upper-case extension shows that .ZIP is
    // accepted like .zip.
    fs::path zip = makeZip(dir / ("c" + std::to_string(++n) + ".ZIP"), c.entries);
    auto r = hotdramaai::openTeachingCourse(zip);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The content is a valid manifest, so the refusal comes from the file name, which has no
  // extension.
  writeFile(dir / "course", manifest);
  EXPECT_EQ(hotdramaai::openTeachingCourse(dir / "course").error().message(), "请选择 JSON 课程分镜或 ZIP 课程包");
}

using Teaching = HotDramaFixture;

// The manifest sits between the two materials in the archive, so the import cannot depend on
// finding it first. Materials keep archive order and are numbered without counting the folder or
// the manifest: 台词.txt is stored as 01 and bg.png as 02.
TEST_F(Teaching, ImportedPackageBecomesACompleteCourseProject) {
  fs::path zip = makeZip(dir / "in" / "course.zip",
                         {{"materials/", "", AE_IFDIR}, {"materials/台词.txt", "第一句"}, {"course.json", json::encode(course(2))},
                          {"materials/bg.png", "png-bytes"}});
  // The import call takes no path; the file comes from this answer.
  shell->openAnswer = zip.string();
  Json p = ok("ImportTeachingCourse", args());
  std::string id = p["id"];
  auto d = document(id);
  // Stops the test if the record is absent, since the lines below dereference it.
  ASSERT_TRUE(d.teaching);
  EXPECT_EQ(d.teaching->stage, 2);
  EXPECT_EQ(d.teaching->materials, (std::vector<std::string>{"台词.txt", "bg.png"}));
  ASSERT_EQ(d.episodes.size(), 1u);
  EXPECT_EQ(d.episodes[0].title, "第 1 集");
  EXPECT_EQ(d.episodes[0].shots.size(), 2u);
  // The manifest gives no shot ids, so the import has to assign them.
  EXPECT_TRUE(d.episodes[0].shots[0].id.starts_with("shot_"));
  EXPECT_EQ(d.series->title, "雨夜练习");
  fs::path m1 = root / "projects" / id / "assets" / "teaching-material-01";
  EXPECT_EQ(readFile(m1), "第一句");
  // The stored copy is readable and writable by its owner alone, although the archive entry was
  // written with 0644.
  EXPECT_EQ(fs::status(m1).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(root / "projects" / id / "assets" / "teaching-material-02"), "png-bytes");

  // Stored material names are matched exactly, so another case is not found.
  EXPECT_EQ(refused("DownloadTeachingMaterial", args(id, "BG.png")), "课程素材不存在");
  shell->saveAnswer = (dir / "out" / "bg.png").string();
  fs::create_directories(dir / "out");
  EXPECT_EQ(ok("DownloadTeachingMaterial", args(id, "bg.png")), shell->saveAnswer);
  EXPECT_EQ(readFile(dir / "out" / "bg.png"), "png-bytes");
  // The suggested name is the material's original one, not the numbered name it is stored under.
  EXPECT_EQ(shell->saveAsked.back().defaultFilename, "bg.png");

  Json list = ok("ListTeachingProjects", args());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["stage"], 2);
}

// Both manifests get past the course rules and fail later, when the project is made. The title " 雨
// " is refused because outer spaces do not count, leaving one character where two are needed.
// Afterwards neither a database row nor a project folder may remain.
TEST_F(Teaching, AFailedCourseLeavesNoProjectBehind) {
  Json tooLong = course(1);
  tooLong["script"] = longScript(20001);  // within the course limit, over the episode's
  writeFile(dir / "in" / "long.json", json::encode(tooLong));
  shell->openAnswer = (dir / "in" / "long.json").string();
  EXPECT_EQ(refused("ImportTeachingCourse", args()), "剧本或分镜内容过长");
  writeFile(dir / "in" / "short.json", json::encode(course(1, 2, " 雨 ")));
  shell->openAnswer = (dir / "in" / "short.json").string();
  EXPECT_EQ(refused("ImportTeachingCourse", args()), "请写一个 2 到 60 字的题材");
  EXPECT_EQ(*db->queryInt("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_TRUE(!fs::exists(root / "projects") || fs::is_empty(root / "projects"));
  // With no file to open, the import succeeds with null instead of reporting an error.
  shell->openAnswer.clear();
  EXPECT_EQ(ok("ImportTeachingCourse", args()), Json());
}

TEST_F(Teaching, ExampleFreePracticeAndTheProductionRecord) {
  Json ex = ok("StartTeachingExample", args());
  auto d = document(ex["id"]);
  ASSERT_TRUE(d.teaching);
  EXPECT_TRUE(d.teaching->example);
  EXPECT_EQ(d.episodes[0].shots[1].line, "停了，我们走吧。");
  EXPECT_EQ(refused("CreateFreeDrama", args("  A ")), "请写一个 2 到 60 字的题材");
  Json free = ok("CreateFreeDrama", args(" 自由练习 "));
  EXPECT_EQ(free["title"], "自由练习");
  auto fd = document(free["id"]);
  EXPECT_FALSE(fd.teaching);
  ASSERT_EQ(fd.episodes[0].shots.size(), 1u);
  EXPECT_EQ(fd.episodes[0].shots[0].duration_seconds, 5);
  Json list = ok("ListTeachingProjects", args());
  // The project made later comes first, so index 0 is the free practice and index 1 the example.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("stage"));
  EXPECT_EQ(list[1]["example"], true);

  EXPECT_EQ(refused("SaveTeachingDecisions", args(ex["id"], "记录")), "这个项目没有第三阶段的制作记录");
  writeFile(dir / "in" / "three.json", json::encode(course(3)));
  shell->openAnswer = (dir / "in" / "three.json").string();
  std::string three = ok("ImportTeachingCourse", args())["id"];
  // The limit is applied before outer spaces are dropped: 1999 characters and two spaces make 2001
  // and are refused. The next save shows that the stored text is trimmed.
  EXPECT_EQ(refused("SaveTeachingDecisions", args(three, longScript(1999) + "  ")), "制作记录最多 2000 字");
  Json saved = ok("SaveTeachingDecisions", args(three, "  换了节奏  "));
  EXPECT_EQ(saved["teaching"]["decisions"], "换了节奏");

  // Two tabs read the record "换了节奏"; the other tab's save lands first.
  const std::string since(store::MsgChangedElsewhere);
  // Besides plain text, the call takes the new text with the record it was based on, which lets a
  // save notice that the stored record has moved on.
  const Json mine = {{"text", " 本页的记录 "}, {"from", "换了节奏"}};
  struct Case {
    std::string name;
    Json elsewhere;  // null: nothing stored since the read
    std::string error, stored;
  };
  // In the last case the stored record no longer equals "from", yet the save is accepted because
  // the trimmed new text is already what is stored.
  for (const auto& c : std::vector<Case>{
           {"nothing stored since the read", nullptr, "", "本页的记录"},
           {"another record stored since", {{"text", "别处的记录"}, {"from", "换了节奏"}}, since, "别处的记录"},
           {"the same record stored since", "本页的记录", "", "本页的记录"},
       }) {
    // The plain form carries no "from" and overwrites whatever the previous case left, so each
    // case starts from the same record.
    ok("SaveTeachingDecisions", args(three, "换了节奏"));
    if (!c.elsewhere.is_null()) ok("SaveTeachingDecisions", args(three, c.elsewhere));
    // Called directly because either outcome may be expected; the stored record is checked in
    // both, so a refused save must leave the other tab's text in place.
    auto out = app.call("SaveTeachingDecisions", json::encode(args(three, mine)));
    EXPECT_EQ(out.ok ? "" : out.error, c.error) << c.name;
    EXPECT_EQ(document(three).teaching->decisions, c.stored) << c.name;
  }
  // Saved again from what the refusal read, it goes over.
  ok("SaveTeachingDecisions", args(three, "别处的记录"));
  ok("SaveTeachingDecisions", args(three, Json{{"text", "本页的记录"}, {"from", "别处的记录"}}));
  EXPECT_EQ(document(three).teaching->decisions, "本页的记录");
}

// The list reads only the summaries kept beside the documents: for every
// kind of comic-drama project, and after edits and deletes, each entry says
// what the project's whole document says, and every project is listed once.
TEST_F(Teaching, TheListSaysWhatEachWholeDocumentSays) {
  // Compares the row count first, then every list item with its full document. The assertion on
  // the count leaves only this lambda, not the whole test, and the trace names the stage at which
  // a mismatch appeared.
  auto expectListMatches = [&](const std::string& when) {
    SCOPED_TRACE(when);
    Json list = ok("ListTeachingProjects", args());
    auto rows = *db->queryInt("SELECT COUNT(*) FROM projects WHERE category = 'hot-drama'");
    ASSERT_EQ(static_cast<std::int64_t>(list.size()), rows);
    for (const auto& item : list) {
      std::string id = item["project"]["id"];
      Json doc = ok("GetHotDrama", args(id))["document"];
      int stage = doc.contains("teaching") ? doc["teaching"].value("stage", 0) : 0;
      bool example = doc.contains("teaching") && doc["teaching"].value("example", false);
      EXPECT_EQ(item.value("stage", 0), stage) << id;
      // A project without a stage must lack the key altogether; a stage of 0 in the list would
      // fail here.
      EXPECT_EQ(item.contains("stage"), stage != 0) << id;
      EXPECT_EQ(item.value("example", false), example) << id;
    }
  };
  // Pairs a label with a function that creates such a project and returns its id. The label is
  // also the key for finding that id later.
  struct Kind {
    std::string name;
    std::function<std::string()> make;
  };
  int n = 0;
  // A second-stage course comes as a package with its materials.
  auto courseProject = [&](int stage) {
    std::string name = "course-" + std::to_string(++n);
    std::string text = json::encode(course(stage, 2, "课程练习 " + std::to_string(n)));
    fs::path file = dir / "in" / (name + ".json");
    if (stage == 2)
      file = makeZip(dir / "in" / (name + ".zip"), {{"course.json", text}, {"materials/bg.png", "png-bytes"}});
    else
      writeFile(file, text);
    shell->openAnswer = file.string();
    return ok("ImportTeachingCourse", args())["id"].get<std::string>();
  };
  std::vector<Kind> kinds = {
      {"a project without a document", [&] { return newProject("没有内容的题材"); }},
      {"free practice", [&] { return ok("CreateFreeDrama", args("自由练习"))["id"].get<std::string>(); }},
      {"the example", [&] { return ok("StartTeachingExample", args())["id"].get<std::string>(); }},
      {"a stage 1 course", [&] { return courseProject(1); }},
      {"a stage 2 course", [&] { return courseProject(2); }},
      {"a stage 3 course", [&] { return courseProject(3); }},
  };
  std::map<std::string, std::string> ids;
  for (const auto& k : kinds) ids[k.name] = k.make();
  expectListMatches("made");

  // Edits: the page's save of a course keeps its record; a record changed,
  // marked, or dropped; a plain project given a teaching record.
  std::string three = ids["a stage 3 course"];
  ok("SaveTeachingDecisions", args(three, "换了节奏"));
  auto d = document(ids["a stage 2 course"]);
  // Changes the document without going through a course call, so the list is right only if saving
  // a document also refreshes its summary.
  d.teaching->stage = 3;
  d.teaching->example = true;
  saveDocument(ids["a stage 2 course"], d);
  d = document(ids["the example"]);
  d.teaching.reset();
  saveDocument(ids["the example"], d);
  d = document(ids["a project without a document"]);
  // The record has to be created before its stage is set, because this project has none.
  d.teaching = store::HotDramaTeaching{};
  d.teaching->stage = 1;
  saveDocument(ids["a project without a document"], d);
  expectListMatches("edited");
  Json list = ok("ListTeachingProjects", args());
  auto entry = [&](const std::string& id) {
    for (const auto& item : list)
      if (item["project"]["id"] == id) return item;
    return Json();
  };
  // The project part is taken from the entry itself, so the comparison pins the stage, the example
  // mark and the absence of further keys.
  EXPECT_EQ(entry(ids["a stage 2 course"]), (Json{{"project", entry(ids["a stage 2 course"])["project"]}, {"stage", 3}, {"example", true}}));
  EXPECT_FALSE(entry(ids["the example"]).contains("stage"));
  EXPECT_EQ(entry(ids["a project without a document"])["stage"], 1);

  // Deletes: the project leaves the list, and so does its summary.
  for (const char* gone : {"a stage 1 course", "free practice"}) ok("DeleteProject", args(ids[gone]));
  expectListMatches("deleted");
  // Looks at the table directly, since a summary left without its project might not show in the
  // list.
  EXPECT_EQ(*db->queryInt("SELECT COUNT(*) FROM hot_drama_summaries WHERE project_id NOT IN (SELECT id FROM projects)"), 0);
  EXPECT_EQ(ok("ListTeachingProjects", args()).size(), kinds.size() - 2);
}

// An image can be adopted only together with the reference ids currently stored for its step. The
// test follows that rule through choosing, adopting, repeating, downloading and choosing again.
TEST_F(Teaching, ReferencesAndAdoptedImagesStayTiedTogether) {
  requireTool("ffmpeg");
  auto png = [&](const std::string& name) {
    fs::path p = dir / "img" / name;
    fs::create_directories(p.parent_path());
    // The qualified name is needed because the fixture's own shell member would hide the function.
    EXPECT_EQ(::tavio::test::shell("ffmpeg -v error -y -f lavfi -i color=red:s=16x16 -frames:v 1 '" + p.string() + "'"), 0);
    return p.string();
  };
  std::string a = png("a.png"), b = png("b.png");
  std::string generated = readFile(a);
  // Replaces the image lookup with one that returns the same PNG for any creation id, so the AIT
  // ids below need no real creations.
  app::mediaFeatureHooks(app).readCreationImage = [generated](app::App&, const Context&, const std::string&) -> Result<std::string> {
    return generated;
  };
  std::string id = ok("StartTeachingExample", args())["id"];
  shell->multiAnswer = {a};
  EXPECT_EQ(refused("ChooseTeachingReferences", args(id, "prop")), "找不到课程的资产步骤");
  // Seven files are one more than a step accepts.
  shell->multiAnswer = std::vector<std::string>(7, a);
  EXPECT_EQ(refused("ChooseTeachingReferences", args(id, "scene")), "请选择 1 至 6 张参考图");
  shell->multiAnswer = {a, b};
  Json doc = ok("ChooseTeachingReferences", args(id, "scene"));
  Json refs = doc["teaching"]["scene"]["reference_ids"];
  ASSERT_EQ(refs.size(), 2u);

  // An empty list does not match the two stored references, so the image counts as made from other
  // ones.
  EXPECT_EQ(refused("AcceptTeachingImage", args(id, "scene", Json::array(), "AIT-1")), "参考图已变化，请用当前参考图重新生成");
  ok("AcceptTeachingImage", args(id, "scene", refs, "AIT-1"));
  auto count = [&] { return *db->queryInt("SELECT COUNT(*) FROM assets WHERE project_id=?", {id}); };
  // Counted after the first adoption. Adopting the same creation again adds no asset, while
  // another creation id does add a second image, even with identical bytes.
  std::int64_t before = count();
  doc = ok("AcceptTeachingImage", args(id, "scene", refs, "AIT-1"));
  EXPECT_EQ(count(), before);
  doc = ok("AcceptTeachingImage", args(id, "scene", refs, "AIT-2"));
  ASSERT_EQ(doc["teaching"]["scene"]["images"].size(), 2u);

  shell->saveAnswer = (dir / "out" / "x.png").string();
  fs::create_directories(dir / "out");
  // The second adopted image is downloaded, which is where the 02 in the suggested name comes
  // from.
  ok("DownloadTeachingImage", args(id, "scene", doc["teaching"]["scene"]["images"][1]["asset_id"]));
  EXPECT_EQ(shell->saveAsked.back().defaultFilename, "环境资产-02.png");
  // A reference belongs to the same step but is not an adopted image, so it cannot be downloaded
  // this way.
  EXPECT_EQ(refused("DownloadTeachingImage", args(id, "scene", refs[0])), "请先采用生成的资产");

  // Choosing again replaces the references, which makes the ids held in refs outdated. Images
  // adopted earlier stay, and the project's temp folder ends up empty even after refusals.
  shell->multiAnswer = {b};
  ok("ChooseTeachingReferences", args(id, "scene"));
  EXPECT_EQ(refused("AcceptTeachingImage", args(id, "scene", refs, "AIT-3")), "参考图已变化，请用当前参考图重新生成");
  EXPECT_EQ(document(id).teaching->scene.images.size(), 2u);
  EXPECT_TRUE(fs::is_empty(root / "projects" / id / "temp"));
}

}  // namespace
}  // namespace tavio::test
