// A fresh database file per test with the drama repository over it, and
// builders for series, episodes, videos and tasks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/id.h"
#include "store/db.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"

namespace tavio::test {

// Opens a database of its own for each test, puts the repositories over that one connection, and
// offers builders that insert the smallest valid rows. Builders that return a record report a
// failure with EXPECT and go on, because gtest's ASSERT macros return from the function and
// compile in void functions only. The same holds for ASSERT_OK, which evaluates its expression
// once and prints the error's text. Tables depend on each other, so series() must come before
// episode() or video() for the same series.
#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    auto _r = (expr);                                                    \
    ASSERT_TRUE(_r) << #expr << ": " << _r.error().message();            \
  } while (0)

inline std::string errText(const Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string errText(const Result<T>& r) {
  // Empty text means success, so a test can compare the outcome and the sentence in one check.
  return r ? std::string() : r.error().message();
}

class DramaStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure here skips the test body, so the tests may use the repositories without
    // checking them.
    auto opened = store::OpenDB(tempDir("drama") / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    projects = std::make_shared<store::ProjectRepo>(db);
    work = std::make_shared<store::WorkspaceRepo>(db);
    tasks = std::make_shared<store::TaskRepo>(db);
    repo = store::NewDramaRepo(db);
  }
  void TearDown() override {
    // TearDown runs even when opening failed, and db is null then.
    if (db) EXPECT_TRUE(db->Close());
  }

  void project(const std::string& id, const std::string& title = "") {
    store::Project p;
    p.ID = id;
    p.Category = "viral-drama";
    p.Title = title.empty() ? "标题 " + id : title;
    p.Status = "待导入";
    p.Duration = "15 秒";
    auto st = projects->CreateProject(&p);
    ASSERT_TRUE(st) << st.error().message();
  }

  void series(const std::string& id) {
    // A series is a project row plus a series row under the same id, and the project comes first.
    project(id);
    ASSERT_OK(repo->CreateSeries(id, "/videos/" + id));
  }

  store::DramaEpisode episode(const std::string& seriesID, int seq, double duration = 10) {
    store::Asset a;
    // The asset row is added before the episode that names it.
    a.ID = NewID("asset");
    a.ProjectID = seriesID;
    a.Kind = "source-video";
    a.Path = "projects/" + seriesID + "/assets/" + a.ID + ".mp4";
    a.MIMEType = "video/mp4";
    auto st = work->AddAsset(&a);
    EXPECT_TRUE(st) << errText(st);
    store::DramaEpisode e;
    e.ID = NewID("episode");
    e.SeriesID = seriesID;
    e.AssetID = a.ID;
    e.Sequence = seq;
    e.Title = "第" + std::to_string(seq) + "集.mp4";
    e.DurationSeconds = duration;
    // A new hash each time, because two episodes of a series may not share their content.
    e.SHA256 = NewID("hash");
    auto added = repo->AddEpisode(e);
    EXPECT_TRUE(added) << errText(added);
    return e;
  }

  store::DramaVideo video(const std::string& seriesID, const std::string& id) {
    // A video is a project of its own too, with the same id.
    project(id);
    store::DramaVideo v;
    v.ID = id;
    v.SeriesID = seriesID;
    v.Revision = 1;
    v.Title = "视频 " + id;
    v.TemplateID = "original";
    v.DurationSeconds = 15;
    v.GenerationMode = "doubao";
    store::DramaSegment seg;
    seg.ID = NewID("segment");
    seg.Shots.push_back({NewID("shot"), 0, 3, "", "", ""});
    v.Segments.push_back(seg);
    auto st = repo->CreateVideo(v);
    EXPECT_TRUE(st) << errText(st);
    return v;
  }

  store::Task task(const std::string& projectID, const std::string& status = "pending") {
    store::Task t;
    t.ID = NewID("task");
    t.ProjectID = projectID;
    t.Kind = "compose_normalized";
    t.Status = status;
    // The task's own id serves as the key, so two calls make two tasks.
    t.IdempotencyKey = t.ID;
    auto r = tasks->Create(t);
    EXPECT_TRUE(r) << errText(r);
    return r ? *r : t;
  }

  std::int64_t scalar(const std::string& sql, const store::Params& params = {}) {
    auto r = db->queryInt(sql, params);
    EXPECT_TRUE(r) << errText(r);
    // A failed query marks the test as failed and gives -1, which no count can equal.
    return r ? *r : -1;
  }
  std::string text(const std::string& sql, const store::Params& params = {}) {
    auto r = db->queryText(sql, params);
    EXPECT_TRUE(r) << errText(r);
    return r ? *r : std::string();
  }

  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::ProjectRepo> projects;
  std::shared_ptr<store::WorkspaceRepo> work;
  std::shared_ptr<store::TaskRepo> tasks;
  std::shared_ptr<store::DramaRepo> repo;
};

}  // namespace tavio::test
