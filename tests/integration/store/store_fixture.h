// A fresh database file per test with the repositories over it, and small
// builders for rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"

namespace tavio::test {

// Opens one database in SetUp and shares that connection between both repositories and the direct
// SQL helpers, so each sees at once what the others wrote. The builders go through the
// repositories' own create methods, except task, which inserts its row directly. They report
// failures with EXPECT, so a test runs on after a failed build and may show follow-up errors. The
// readers turn rows into text lines, which lets a test compare whole tables with one check.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    file = tempDir("store") / "tavio_data.db";
    auto opened = store::OpenDB(file);
    // A failure here ends SetUp with db still null. GoogleTest then skips the test body but still
    // runs TearDown, which is why that method checks db first.
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    projects = std::make_unique<store::ProjectRepo>(db);
    work = std::make_unique<store::WorkspaceRepo>(db);
  }
  void TearDown() override {
    if (db) EXPECT_TRUE(db->Close());
  }

  store::Project project(const std::string& id, const std::string& category = "img-to-video") {
    store::Project p;
    p.ID = id;
    p.Category = category;
    p.Title = "标题 " + id;
    p.Status = "准备素材";
    p.Duration = "30s";
    // CreateProject fills defaults and stored times into p itself, so the copy returned below
    // matches the row and can be passed on to UpdateProject.
    auto st = projects->CreateProject(&p);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return p;
  }

  store::Storyboard shot(const std::string& project, const std::string& id, int seq = 0) {
    store::Storyboard s;
    s.ID = id;
    s.ProjectID = project;
    // Zero or a negative seq asks the store for the next free number, so the first shot of a
    // project gets 1 and the second 2.
    s.SequenceNum = seq > 0 ? seq : work->NextStoryboardSequence(project).value();
    s.DurationSeconds = 2.5;
    s.Status = "pending";
    auto st = work->CreateStoryboard(s);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return s;
  }

  store::Character character(const std::string& project, const std::string& id, const std::string& name) {
    store::Character c;
    c.ID = id;
    c.ProjectID = project;
    c.Name = name;
    auto st = work->CreateCharacter(&c);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return c;
  }

  store::Asset asset(const std::string& project, const std::string& id, const std::string& kind,
                     const std::string& mime, const std::string& path) {
    store::Asset a;
    a.ID = id;
    a.ProjectID = project;
    a.Kind = kind;
    a.MIMEType = mime;
    a.Path = path;
    auto st = work->AddAsset(&a);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return a;
  }

  void task(const std::string& project, const std::string& id, const std::string& kind, const std::string& status,
            bool cancelRequested = false) {
    // Writing the row directly lets a test start from any status the schema accepts. The key is
    // derived from the id, "t1" giving "idem-t1", so it is unique as long as ids are, and the
    // times are left to the column defaults.
    auto r = db->exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key, cancel_requested) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      {id, project, kind, status, "idem-" + id, cancelRequested});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }

  // Rows of a query, each as "a|b|c" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql, const store::Params& params = {}) {
    std::vector<std::string> out;
    auto st = db->query(sql, params, [&](const store::Row& r) -> Status {
      std::string line;
      for (int i = 0; i < r.columns(); ++i) {
        if (i > 0) line += '|';
        // NULL is tested first, so that it stays distinct from an empty text, which adds nothing
        // between the bars.
        line += r.isNull(i) ? "NULL" : r.text(i);
      }
      out.push_back(line);
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return out;
  }

  // Everything in the tables a workspace operation can touch.
  std::vector<std::string> workspaceRows() {
    std::vector<std::string> out;
    for (const char* t : {"projects", "characters", "storyboards", "assets", "risk_findings"}) {
      // The inner parentheses are needed: without them two C string pointers would be added, which
      // does not compile. Ordering by rowid keeps two calls comparable.
      for (auto& r : rows(std::string("SELECT * FROM ") + t + " ORDER BY rowid")) out.push_back(t + (": " + r));
    }
    return out;
  }

  // The ids of a project's storyboards in number order, checking that the
  // numbers are exactly 1..n.
  std::vector<std::string> order(const std::string& project) {
    std::vector<std::string> ids;
    auto list = work->ListStoryboards(project);
    EXPECT_TRUE(list);
    // The check on list is repeated here because the EXPECT above does not stop the method, and a
    // failed result must not be dereferenced.
    for (size_t i = 0; list && i < list->size(); ++i) {
      EXPECT_EQ((*list)[i].SequenceNum, static_cast<int>(i + 1)) << "numbers are not 1..n";
      ids.push_back((*list)[i].ID);
    }
    return ids;
  }

  std::filesystem::path file;
  // The repositories are declared after this pointer, so they are destroyed before it.
  std::shared_ptr<store::DB> db;
  std::unique_ptr<store::ProjectRepo> projects;
  std::unique_ptr<store::WorkspaceRepo> work;
};

// Success becomes a text of its own, so a table of cases can hold every expected outcome, good or
// bad, in a single string column.
inline std::string errText(const Status& st) { return st ? std::string("<ok>") : st.error().message(); }

}  // namespace tavio::test
