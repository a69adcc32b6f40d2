// A task repository over a fresh database file, with projects of every
// category and helpers that put a task row into any state directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "test_env.h"

namespace tavio::test {

using namespace std::chrono_literals;

// "YYYY-MM-DD HH:MM:SS" of the store, for comparisons with stored times.
inline std::string dbText(const std::optional<timefmt::TimePoint>& t) { return t ? timefmt::dbTime(*t) : "NULL"; }

// Gives each test its own open database and a repository on top of it. The helper create goes
// through the repository and its rules, while force writes the row with plain SQL, which allows
// states that would otherwise take a whole run to reach. Results are read back with get, status,
// snapshot and count. Helpers that return a value use EXPECT, because a fatal ASSERT works only in
// void functions; on failure they return an empty task, partial text or -1, and the test goes on.
class TaskRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::OpenDB(tempDir("tasks") / "tavio_data.db");
    // Must be fatal, as the next line dereferences the result. GoogleTest then skips the test body
    // but still calls TearDown.
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    repo = std::make_unique<store::TaskRepo>(db);
    // The projects img and other share a category, so a test can cross projects without also
    // changing the category's rules.
    for (auto [id, category] : std::vector<std::pair<const char*, const char*>>{{"img", "img-to-video"},
                                                                                 {"long", "long-video"},
                                                                                 {"clone", "video-clone"},
                                                                                 {"repl", "char-replace"},
                                                                                 {"other", "img-to-video"}}) {
      auto r = db->exec("INSERT INTO projects (id, category, title, status, duration) VALUES (?, ?, ?, '草稿', '30')",
                        {id, category, id});
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  void TearDown() override {
    // The repository goes first, so that it does not outlive the open database. The check on db
    // covers a SetUp that failed before setting it.
    repo.reset();
    if (db) (void)db->Close();
  }

  // A task as a creator fills it.
  static store::Task task(const std::string& id, const std::string& project = "img",
                          const std::string& kind = "media_probe", const std::string& provider = "local") {
    store::Task t;
    t.ID = id;
    t.ProjectID = project;
    t.Kind = kind;
    // Derived from the ID, so tasks with different IDs do not clash unless a test sets the key
    // itself.
    t.IdempotencyKey = "key-" + id;
    t.Provider = provider;
    return t;
  }

  store::Task create(store::Task t, const std::vector<std::string>& deps = {}) {
    auto r = repo->Create(std::move(t), deps);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : store::Task{};
  }

  store::Task get(const std::string& id) {
    auto r = repo->Get(id);
    // Two things can go wrong: the query fails, or it succeeds and finds no row, which leaves the
    // inner optional empty.
    EXPECT_TRUE(r && *r) << "task " << id;
    return (r && *r) ? **r : store::Task{};
  }

  std::string status(const std::string& id) { return get(id).Status; }

  // Puts the row into a state directly (test setup only).
  void force(const std::string& id, const std::string& setClause, const store::Params& params = {}) {
    // The ID goes last because its placeholder follows those in setClause; params must be in the
    // order of the clause's own placeholders.
    store::Params p = params;
    p.push_back(id);
    auto r = db->exec("UPDATE tasks SET " + setClause + " WHERE id = ?", p);
    ASSERT_TRUE(r) << r.error().message();
    // Catches a mistyped ID, for which SQL would update nothing and report no error.
    ASSERT_EQ(r->changes, 1);
  }

  // Every column of the row as text, to show that a refusal changed nothing.
  std::string snapshot(const std::string& id) {
    std::string out;
    auto st = db->queryRow("SELECT " + std::string(store::kTaskColumns) + " FROM tasks WHERE id = ?", {id},
                           [&](const store::Row& r) -> Status {
                             for (int i = 0; i < r.columns(); ++i) out += r.optText(i).value_or("NULL") + "|";
                             return {};
                           });
    EXPECT_TRUE(st) << id;
    return out;
  }

  std::int64_t count(const std::string& sql, const store::Params& params = {}) {
    auto n = db->queryInt(sql, params);
    EXPECT_TRUE(n) << n.error().message();
    // No COUNT query can give -1, so a failed query cannot pass for an expected number.
    return n ? *n : -1;
  }

  std::shared_ptr<store::DB> db;
  std::unique_ptr<store::TaskRepo> repo;
  // Cut to whole seconds because the stored text holds nothing finer; otherwise a time read back
  // would differ from the one passed in.
  timefmt::TimePoint now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

}  // namespace tavio::test
