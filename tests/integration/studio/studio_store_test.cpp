// The studio document kept in a real SQLite file, changed through the one
// locked road, the compose job record, and the project media path checks over
// a storage root in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "app/studio/studio.h"
#include "core/format.h"
#include "project_methods/fixture.h"
#include "store/studio_repo.h"
#include "studioai/job.h"
#include "studioai/media_paths.h"

namespace tavio::test {
namespace {

// Reads and writes the document row with plain SQL, past the repository, so that the tests see the
// exact stored text and can plant text the repository would not write.
class StudioStore : public MethodsFixture {
 protected:
  // The marker keeps a project without a row apart from one whose stored text is empty.
  std::string storedText(const std::string& projectID) {
    auto t = db->queryText("SELECT document_json FROM studio_documents WHERE project_id = ?", {projectID});
    return t ? *t : std::string("<no row>");
  }
  // Replaces the row if there is one, so a test can plant several texts in turn for one project.
  void store(const std::string& projectID, const std::string& text) {
    auto r = db->exec("INSERT OR REPLACE INTO studio_documents (project_id, document_json) VALUES (?, ?)",
                      {projectID, text});
    ASSERT_TRUE(r) << r.error().message();
  }
};

// Reading must not create the row: the repository answers with an empty document, and the table is
// looked at afterwards.
TEST_F(StudioStore, ANeverWrittenProjectReadsAsAnEmptyDocumentAndWritesNothing) {
  std::string p = newProject("img-to-video");
  auto repo = app::studioRepo(app);
  ASSERT_TRUE(repo);
  auto doc = (*repo)->Document(p);
  ASSERT_TRUE(doc) << doc.error().message();
  // The clips list is written even when it is empty, while unset fields are left out.
  EXPECT_EQ(json::encode(store::toJson(*doc)), R"({"clips":[]})");
  EXPECT_EQ(storedText(p), "<no row>");
}

// Compares whole texts, so a changed key order, a new key or another number format fails here.
TEST_F(StudioStore, AFullDocumentKeepsItsKeyOrderAndRoundTrips) {
  std::string p = newProject("char-replace");
  store::StudioDocument d;
  d.image_asset_id = "asset_a";
  d.source_asset_id = "asset_s";
  d.start_seconds = 0;  // set, and distinct from absent
  d.end_seconds = 4.5;
  d.target = "换成红衣女孩";
  d.idea = "想法";
  d.ratio = "9:16";
  d.duration_seconds = 8;
  d.prompts = store::StudioPrompts{.basis = "b",
                                   .idea = "",
                                   .items = {{.id = "faithful", .type = "faithful", .title = "严格还原", .prompt = "p", .tip = ""}},
                                   .created_at = "2026-01-02T03:04:05.5Z"};
  d.chosen_prompt = "faithful";
  d.clips = {{.id = "clip_1", .asset_id = "asset_1", .prompt_id = "", .source = "doubao",
              .created_at = "2026-01-02T03:04:05.123456789Z"}};
  d.selected = "clip_1";
  d.composed = "clip_1|asset_s|0.000-4.500";
  auto repo = app::studioRepo(app);
  ASSERT_TRUE(repo);
  ASSERT_TRUE((*repo)->SaveDocument(p, d));
  // The empty strings set above (the prompts' idea, the tip, the clip's prompt_id) do not appear,
  // but start_seconds does, because it is set to 0 rather than absent. Both time texts keep their
  // fraction as given, with one digit or nine.
  const std::string want =
      R"({"image_asset_id":"asset_a","source_asset_id":"asset_s","start_seconds":0,"end_seconds":4.5,)"
      R"("target":"换成红衣女孩","idea":"想法","ratio":"9:16","duration_seconds":8,)"
      R"("prompts":{"basis":"b","items":[{"id":"faithful","type":"faithful","title":"严格还原","prompt":"p"}],)"
      R"("created_at":"2026-01-02T03:04:05.5Z"},"chosen_prompt":"faithful",)"
      R"("clips":[{"id":"clip_1","asset_id":"asset_1","source":"doubao","created_at":"2026-01-02T03:04:05.123456789Z"}],)"
      R"("selected":"clip_1","composed":"clip_1|asset_s|0.000-4.500"})";
  EXPECT_EQ(storedText(p), want);
  auto back = (*repo)->Document(p);
  ASSERT_TRUE(back) << back.error().message();
  // Writing out what was read must give the same text again, so neither direction drops a field.
  EXPECT_EQ(json::encode(store::toJson(*back)), want);
}

// Null counts as absent, a null clips list reads as an empty one, and unknown keys are dropped. A
// value of the wrong type, text after the object or text that is not JSON fails the whole read
// instead of giving a partly filled document.
TEST_F(StudioStore, StoredDocumentsAreReadLeniently) {
  std::string p = newProject("img-to-video");
  auto repo = *app::studioRepo(app);
  struct Case {
    std::string stored;
    std::string readsAs;  // empty: the read fails
  } cases[] = {
      {R"({"clips":null,"idea":"x"})", R"({"idea":"x","clips":[]})"},
      {R"({"idea":"x","extra":{"a":1},"prompts":null})", R"({"idea":"x","clips":[]})"},
      {R"({"start_seconds":null,"end_seconds":2})", R"({"end_seconds":2,"clips":[]})"},
      {R"({"idea":"x"} trailing)", ""},
      {R"({"duration_seconds":"8"})", ""},
      {R"({"clips":{}})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    store(p, c.stored);
    auto doc = repo->Document(p);
    if (c.readsAs.empty()) {
      EXPECT_FALSE(doc) << c.stored;
      continue;
    }
    ASSERT_TRUE(doc) << c.stored << ": " << doc.error().message();
    EXPECT_EQ(json::encode(store::toJson(*doc)), c.readsAs) << c.stored;
  }
}

// The callback edits a loaded document, and that edit may reach the table only if the callback
// returns success.
TEST_F(StudioStore, ARefusedOrImpossibleChangeLeavesTheStoredDocument) {
  std::string p = newProject("img-to-video");
  ASSERT_TRUE(app::studioChange(app, p, [](store::StudioDocument& d) -> Status {
    d.idea = "旧想法";
    return {};
  }));
  std::string before = storedText(p);
  // The edit comes before the failure on purpose: a save that ignored the returned status would
  // store the new idea and be caught by the comparison below.
  auto refused = app::studioChange(app, p, [](store::StudioDocument& d) -> Status {
    d.idea = "新想法";
    return fail("视频不存在");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "视频不存在");
  EXPECT_EQ(storedText(p), before);

  // A corrupt document cannot be changed: every change loads it first.
  store(p, "{broken");
  // This callback succeeds, so the refusal can only come from loading the broken text. The text is
  // left in place and not replaced by an empty document.
  EXPECT_FALSE(app::studioChange(app, p, [](store::StudioDocument&) -> Status { return {}; }));
  EXPECT_EQ(storedText(p), "{broken");
}

// Each change loads, edits and saves the whole document. If two of them loaded the same state, the
// later save would wipe out the other's clip and the final count would fall short.
TEST_F(StudioStore, ConcurrentChangesOfOneDocumentLoseNoUpdate) {
  std::string p = newProject("img-to-video");
  constexpr int kThreads = 8, kEach = 10;
  // Lets the threads start their changes together, so that they really overlap.
  std::barrier go(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto r = app::studioChange(app, p, [&](store::StudioDocument& d) -> Status {
          d.clips.push_back({.id = format("clip_%d_%d", t, i), .asset_id = "a", .source = "local"});
          return {};
        });
        EXPECT_TRUE(r);
      }
    });
  }
  // Destroying a jthread joins it, so all changes are finished before the document is read.
  threads.clear();
  auto doc = (*app::studioRepo(app))->Document(p);
  ASSERT_TRUE(doc);
  // 8 threads with 10 clips each must leave 80.
  EXPECT_EQ(doc->clips.size(), std::size_t(kThreads * kEach));
}

// An App with nothing set up has no database. Both the repository lookup and the change report
// this as an error, and the callback's own success does not hide it.
TEST_F(StudioStore, WithoutTheDatabaseTheStudioIsNotReady) {
  app::App bare;
  auto repo = app::studioRepo(bare);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(), "数据库未就绪");
  auto change = app::studioChange(bare, "p", [](store::StudioDocument&) -> Status { return {}; });
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), "数据库未就绪");
}

TEST_F(StudioStore, DeletingTheProjectDeletesItsDocument) {
  std::string p = newProject("img-to-video");
  // A project that was never changed has no row, so without this step the last check would pass
  // with nothing to delete.
  ASSERT_TRUE(app::studioChange(app, p, [](store::StudioDocument&) -> Status { return {}; }));
  ASSERT_TRUE(app.projectRepo->DeleteProject(p));
  EXPECT_EQ(storedText(p), "<no row>");
}

// Walks one record through its states: idle, running, failed, running again, finished. The encoded
// snapshot is compared whole, so a value left over from an earlier state shows up.
TEST(StudioJobRecord, StatesOfARunAndItsStartTest) {
  studioai::JobMap jobs;
  // Looking a job up does not create it; loadOrStore does, and it hands out the same record on
  // later calls.
  EXPECT_EQ(jobs.find("p"), nullptr);
  auto job = jobs.loadOrStore("p");
  EXPECT_EQ(jobs.loadOrStore("p"), job);
  EXPECT_EQ(json::encode(toJson(job->snapshot())), R"({"running":false,"message":"","progress":0,"error":""})");

  ASSERT_TRUE(job->start("正在调整视频长度", 0.1));
  // A refused start must not touch the run in progress: the snapshot below still has the first
  // message and 0.1, not 0.2.
  EXPECT_FALSE(job->start("第二次", 0.2));
  EXPECT_EQ(json::encode(toJson(job->snapshot())),
            R"({"running":true,"message":"正在调整视频长度","progress":0.1,"error":""})");

  // A failure clears message and progress and keeps only the error. The next start clears that
  // error, and finish leaves its message with progress 1.
  job->failed("合成失败");
  EXPECT_EQ(json::encode(toJson(job->snapshot())), R"({"running":false,"message":"","progress":0,"error":"合成失败"})");
  ASSERT_TRUE(job->start("正在调整视频长度", 0.1));
  EXPECT_EQ(job->snapshot().error, "");
  job->finish("成片已生成");
  EXPECT_EQ(json::encode(toJson(job->snapshot())), R"({"running":false,"message":"成片已生成","progress":1,"error":""})");
}

// Two races in one: the threads create the record of one id together and then all try to start it.
// Twenty rounds give the unlucky interleavings more chances.
TEST(StudioJobRecord, OfRacingStartersExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    // A new map for each round, so that the creation of the record is raced again and not only its
    // start.
    studioai::JobMap jobs;
    std::string id = format("p%d", round);
    constexpr int kThreads = 6;
    std::barrier go(kThreads);
    std::atomic<int> won{0};
    // Sized beforehand, and each thread writes only its own slot, so the vector needs no lock.
    std::vector<std::shared_ptr<studioai::studioJob>> seen(kThreads);
    {
      // The inner scope ends by joining the threads, before won and seen are read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          go.arrive_and_wait();
          seen[t] = jobs.loadOrStore(id);
          if (seen[t]->start("开始", 0.1)) won++;
        });
      }
    }
    EXPECT_EQ(won.load(), 1);
    // Had two records been created, two threads could each have won on a record of their own.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  }
}

// Two projects side by side, with a link inside p1 that leads to a file of p2.
class MediaPaths : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    writeFile(root / "projects/p1/exports/a.mp4", "a");
    writeFile(root / "projects/p2/b.mp4", "b");
    fs::create_directories(root / "projects/p1/assets");
    // The target is relative to the link's folder: from projects/p1/assets, two steps up and down
    // into p2 gives projects/p2/b.mp4.
    fs::create_symlink("../../p2/b.mp4", root / "projects/p1/assets/link.mp4");
  }
};

// Both checks judge the path as written: dot segments may move about inside the project, but p10
// must not pass as p1, and the project folder itself is not a media file. Leaving the storage root
// and coming back through its name is refused as well. Only replacementMediaPath also refuses a
// link that leads out of the project. A file that does not exist yet passes both.
TEST_F(MediaPaths, APathMustStayInsideItsProjectAsWrittenAndAsResolved) {
  struct Case {
    std::string path;
    std::string clone;        // error of resolveCloneMedia, empty when it passes
    std::string replacement;  // error of replacementMediaPath, empty when it passes
  } cases[] = {
      {"projects/p1/assets/../exports/a.mp4", "", ""},
      {"projects/p1//exports/./a.mp4", "", ""},
      {"projects/p1/exports/not-yet.mp4", "", ""},
      {"projects/p1/../p2/b.mp4", "媒体文件不属于当前项目", "媒体文件不属于当前项目"},
      {"projects/p10/x.mp4", "媒体文件不属于当前项目", "媒体文件不属于当前项目"},
      {"../root/projects/p1/exports/a.mp4", "媒体文件不属于当前项目", "媒体文件不属于当前项目"},
      {"/projects/p1/exports/a.mp4", "媒体文件不属于当前项目", "媒体文件不属于当前项目"},
      {"projects/p1", "媒体文件不属于当前项目", "媒体文件不属于当前项目"},
      {"projects\\p1\\exports\\a.mp4", "媒体路径不能包含反斜杠", "媒体路径不能包含反斜杠"},
      {"projects/p1/assets/link.mp4", "", "替换素材路径不属于当前项目"},
  };
  for (const auto& c : cases) {
    auto a = app::resolveCloneMedia(app, "p1", c.path);
    EXPECT_EQ(a ? std::string() : a.error().message(), c.clone) << c.path;
    auto b = app::replacementMediaPath(app, "p1", c.path);
    EXPECT_EQ(b ? std::string() : b.error().message(), c.replacement) << c.path;
    // Where both accept a path, they must agree on the file it means.
    if (a && b) {
      EXPECT_EQ(*a, *b) << c.path;
    }
  }
  auto ok = app::resolveCloneMedia(app, "p1", "projects/p1/assets/../exports/a.mp4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(root / "projects/p1/exports/a.mp4"));
}

// The file resolves to a place under the real root, not under the link. A check that compared it
// with the root as given would refuse every path here, so the root has to be resolved too, also
// for a file that does not exist yet.
TEST_F(MediaPaths, AStorageRootReachedThroughALinkStillHoldsItsProjects) {
  fs::path linked = dir / "root-link";
  fs::create_directory_symlink(root, linked);
  auto p = studioai::replacementMediaPath(linked, "p1", "projects/p1/exports/a.mp4");
  ASSERT_TRUE(p) << p.error().message();
  auto missing = studioai::replacementMediaPath(linked, "p1", "projects/p1/exports/later.mp4");
  EXPECT_TRUE(missing) << missing.error().message();
}

TEST_F(MediaPaths, AnAssetIsFoundOnlyInItsOwnProject) {
  std::string p = newProject("char-replace");
  std::string other = newProject("char-replace");
  store::Asset a;
  a.ID = "asset_x";
  a.ProjectID = p;
  a.Kind = "source-video";
  a.Path = "projects/" + p + "/assets/x.mp4";
  a.MIMEType = "video/mp4";
  // The file has to exist, because fs::canonical in the check below fails on a path that does not.
  writeFile(root / a.Path, "x");
  ASSERT_TRUE(work->Workspace->AddAsset(&a));
  auto found = app::studioPath(app, p, "asset_x");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, fs::canonical(root / a.Path));
  // An asset of another project and an id that exists nowhere give the same error.
  for (auto [project, id] : {std::pair{other, std::string("asset_x")}, std::pair{p, std::string("asset_none")}}) {
    auto r = app::studioPath(app, project, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "素材已不存在，请重新选择");
  }
}

}  // namespace
}  // namespace tavio::test

namespace tavio::test {
namespace {

TEST(StudioTimes, UTCAndLocalTextsKeepTheFraction) {
  // The fraction is 123,450,000 nanoseconds, which is written as .12345 without the trailing
  // zeros.
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{20} +
           std::chrono::nanoseconds{123'450'000};
  EXPECT_EQ(store::studioTimeUTC(t), "2026-01-02T20:00:00.12345Z");
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library read TZ again.
  tzset();
  // Eight hours ahead, 20:00 falls on 04:00 of the next day. With the zone at UTC the local text
  // ends in Z rather than +00:00.
  EXPECT_EQ(store::studioTimeLocal(t), "2026-01-03T04:00:00.12345+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(store::studioTimeLocal(t), "2026-01-02T20:00:00.12345Z");
  // The environment belongs to the whole process, so later tests must find TZ as it was, whether
  // set or unset.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavio::test
