// The claim is one indexed query: on an empty file and on a file with a long
// queue behind a long history (with the planner's statistics gathered), its
// plan reads the tasks through the index of waiting tasks in claim order,
// with no sort and no full scan, and it still finds the right task.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/task_internal.h"
#include "store/task_repo.h"
#include "test_env.h"

namespace tavio::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> claimPlan(store::DB& db, timefmt::TimePoint now) {
  std::vector<std::string> plan;
  auto st = db.query("EXPLAIN QUERY PLAN " + store::taskdetail::selectTasks(store::taskdetail::kClaimQuery), {now},
                     [&](const store::Row& r) -> Status {
                       plan.push_back(r.text(3));
                       return {};
                     });
  EXPECT_TRUE(st) << st.error().message();
  return plan;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// `history` succeeded tasks, then `queued` pending ones, one second apart. In
// the queue every third task waits for the task after it, and the first
// `notDue` are retry_wait with a due time after now.
void fill(store::DB& db, int history, int queued, int notDue, timefmt::TimePoint now) {
  auto st = store::withTx(db, [&](store::Tx& tx) -> Status {
    TRY_STATUS(tx.exec("INSERT INTO projects (id, category, title, status, duration) "
                       "VALUES ('p', 'img-to-video', 't', '', '')"));
    const auto base = now - std::chrono::seconds(history + queued + 60);
    for (int i = 0; i < history + queued; ++i) {
      const std::string id = "t" + std::to_string(i);
      const bool done = i < history;
      const bool waiting = !done && i < history + notDue;
      TRY_STATUS(tx.exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key, next_attempt_at, "
                         "created_at) VALUES (?, 'p', 'normalize_segment', ?, ?, ?, ?)",
                         {id, done ? "succeeded" : waiting ? "retry_wait" : "pending", id,
                          waiting ? std::optional<timefmt::TimePoint>(now + 1h) : std::nullopt,
                          base + std::chrono::seconds(i)}));
    }
    for (int i = history; i + 1 < history + queued; ++i)
      if (i % 3 == 0)
        TRY_STATUS(tx.exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)",
                           {"t" + std::to_string(i), "t" + std::to_string(i + 1)}));
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST(TaskClaimPlan, ClaimReadsTheWaitingTasksIndexInOrderWithoutSortOrScan) {
  struct Case {
    const char* name;
    int history, queued, notDue;
    bool analyse;
  };
  for (const Case& c : {Case{"empty file", 0, 0, 0, false},
                        Case{"40,000 finished, 60,000 queued, statistics gathered", 40000, 60000, 100, true}}) {
    SCOPED_TRACE(c.name);
    auto opened = store::OpenDB(tempDir("claim-plan") / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    auto db = *opened;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    fill(*db, c.history, c.queued, c.notDue, now);
    if (c.analyse) ASSERT_TRUE(db->execScript("ANALYZE"));

    const auto plan = claimPlan(*db, now);
    const std::string text = joined(plan);
    EXPECT_NE(text.find("SCAN tasks USING INDEX idx_tasks_claim_queue"), std::string::npos) << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    for (const auto& line : plan) {
      // Every other read is a keyed search; a scan of anything but the index
      // of waiting tasks would grow with the file.
      if (line.starts_with("SCAN")) EXPECT_EQ(line, "SCAN tasks USING INDEX idx_tasks_claim_queue") << text;
    }

    if (c.queued > 0) {
      // Past the tasks not yet due and the first one that waits for its successor.
      store::TaskRepo repo(db);
      auto claimed = repo.Claim(now, 120s);
      ASSERT_TRUE(claimed) << claimed.error().message();
      ASSERT_TRUE(*claimed);
      int first = c.history + c.notDue;
      while (first % 3 == 0) ++first;
      EXPECT_EQ((*claimed)->ID, "t" + std::to_string(first));
    }
    EXPECT_TRUE(db->Close());
  }
}

}  // namespace
}  // namespace tavio::test
