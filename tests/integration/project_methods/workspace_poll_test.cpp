// The workspace as a page polls it while work runs on the project: a poll
// answers only what changed since the page's revision, the task list comes a
// window at a time, and whatever cannot be told by its changes is read whole.
#include <sqlite3.h>

#include "fixture.h"

using namespace tavio;
using namespace tavio::test;

namespace {

class WorkspacePoll : public MethodsFixture {
 protected:
  // A long-video project of `n` pending tasks with payloads of a real size
  // (task_000 the oldest), two storyboards and a clip.
  std::string projectWithTasks(int n) {
    std::string id = newProject("long-video");
    EXPECT_TRUE(db->exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?) "
        "INSERT INTO tasks (id, project_id, kind, status, payload_json, idempotency_key) "
        "SELECT printf('task_%03d', i), ?, 'normalize_segment', 'pending', "
        "'{\"input_path\":\"' || hex(randomblob(300)) || '\"}', printf('idem_%03d', i) FROM k",
        {n, id}));
    for (int i = 0; i < 2; ++i) shots.push_back(ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}})));
    return id;
  }
  std::string answer(const std::string& id, const Json& since) {
    auto out = app.call("GetProjectWorkspace", json::encode(args(id, since)));
    EXPECT_TRUE(out.ok) << out.error;
    return out.result;
  }
  static Json parsed(const std::string& text) { return json::parse(text).value_or(Json()); }

  std::vector<Json> shots;
};

TEST_F(WorkspacePoll, APollWhileATaskMovesAnswersThatTaskAndNotTheOthers) {
  std::string id = projectWithTasks(300);
  answer(id, nullptr);  // the opening is stamped once a minute
  std::string whole = answer(id, nullptr);
  Json first = parsed(whole);
  // The first read holds the newest window of list rows and the count of all.
  ASSERT_EQ(first["tasks"].size(), 100u);
  EXPECT_EQ(first["tasks"][0]["id"], "task_299");
  EXPECT_FALSE(first["tasks"][0].contains("payload_json"));
  EXPECT_EQ(first["task_summary"]["total"], 300);
  EXPECT_EQ(first["task_summary"]["counts"]["pending"], 300);
  EXPECT_EQ(first["storyboards"].size(), 2u);

  ASSERT_TRUE(db->exec("UPDATE tasks SET status = 'running', progress = 0.25 WHERE id = 'task_007'"));
  std::string polled = answer(id, first["revision"]);
  Json next = parsed(polled);
  ASSERT_TRUE(next.value("changes", false)) << polled;
  ASSERT_EQ(next["tasks"].size(), 1u);
  EXPECT_EQ(next["tasks"][0]["id"], "task_007");
  EXPECT_EQ(next["tasks"][0]["status"], "running");
  EXPECT_FALSE(next.contains("storyboards"));
  EXPECT_FALSE(next.contains("project"));
  EXPECT_EQ(next["task_summary"]["counts"]["running"], 1);
  EXPECT_EQ(next["task_summary"]["counts"]["pending"], 299);
  EXPECT_DOUBLE_EQ(next["task_summary"]["active_progress"].get<double>(), 0.25);
  // The bytes follow the one task, not the project's 300.
  EXPECT_LT(polled.size() * 10, whole.size()) << polled.size() << " of " << whole.size();
  EXPECT_LT(polled.size(), 8u * 1024);

  // Nothing moved since: only the revision comes back.
  EXPECT_TRUE(parsed(answer(id, next["revision"])).value("unchanged", false));
}

TEST_F(WorkspacePoll, NewAndRemovedRowsReachThePoll) {
  std::string id = projectWithTasks(3);
  std::string rev = parsed(answer(id, nullptr))["revision"];
  ASSERT_TRUE(db->exec("DELETE FROM tasks WHERE id = 'task_001'"));
  ok("DeleteStoryboard", args(id, shots[0]["id"]));
  store::Task t;
  t.ID = "task_new";
  t.ProjectID = id;
  t.Kind = "compose_normalized";
  t.IdempotencyKey = "idem_new";
  ASSERT_TRUE(tasks->Create(t));
  Json next = parsed(answer(id, rev));
  ASSERT_TRUE(next.value("changes", false)) << next.dump();
  EXPECT_EQ(next["removed"]["tasks"], Json::array({"task_001"}));
  EXPECT_EQ(next["removed"]["storyboards"], Json::array({shots[0]["id"]}));
  ASSERT_EQ(next["tasks"].size(), 1u);
  EXPECT_EQ(next["tasks"][0]["id"], "task_new");
  EXPECT_GT(next["tasks"][0]["seq"].get<std::int64_t>(), 0);
  EXPECT_EQ(next["task_summary"]["total"], 3);
  EXPECT_EQ(next["task_summary"]["latest"]["compose_normalized"]["id"], "task_new");
  EXPECT_EQ(next["task_summary"]["counts"]["pending"], 3);
}

// A revision the changes cannot answer from is answered with the whole
// workspace, so that nothing is missed.
TEST_F(WorkspacePoll, APollTheChangesCannotAnswerReadsInFull) {
  std::string id = projectWithTasks(450);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"more rows changed than a poll answers by rows",
       [&] { ASSERT_TRUE(db->exec("UPDATE tasks SET progress = 0.5 WHERE project_id = ?", {id})); }},
      {"another connection wrote to the file",
       [&] {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open((dir / "tavio_data.db").c_str(), &other), SQLITE_OK);
         sqlite3_busy_timeout(other, 5000);
         EXPECT_EQ(sqlite3_exec(other, "UPDATE tasks SET progress = 0.75 WHERE id = 'task_003'", nullptr, nullptr,
                                nullptr),
                   SQLITE_OK);
         sqlite3_close(other);
       }},
      {"a revision of another opening of the file", [&] { ASSERT_TRUE(reopen()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string rev = parsed(answer(id, nullptr))["revision"];
    c.change();
    Json next = parsed(answer(id, rev));
    EXPECT_FALSE(next.contains("changes"));
    EXPECT_TRUE(next.contains("project"));
    EXPECT_EQ(next["tasks"].size(), 100u);
    EXPECT_EQ(next["task_summary"]["total"], 450);
  }
}

TEST_F(WorkspacePoll, ListProjectTasksAnswersAWindowWithItsTotal) {
  std::string id = projectWithTasks(250);
  Json first = ok("ListProjectTasks", args(id));
  ASSERT_EQ(first["tasks"].size(), 100u);
  EXPECT_EQ(first["total"], 250);
  EXPECT_EQ(first["counts"]["pending"], 250);
  EXPECT_EQ(first["tasks"][0]["id"], "task_249");
  EXPECT_TRUE(first["tasks"][0]["payload_json"].get<std::string>().starts_with("{\"input_path\""));

  Json last = ok("ListProjectTasks", args(id, 200, 100));
  ASSERT_EQ(last["tasks"].size(), 50u);
  EXPECT_EQ(last["offset"], 200);
  EXPECT_EQ(last["tasks"][0]["id"], "task_049");
  EXPECT_EQ(last["tasks"][49]["id"], "task_000");
  EXPECT_EQ(ok("ListProjectTasks", args(id, 100, 30))["tasks"][0]["id"], "task_149");
  EXPECT_EQ(refused("ListProjectTasks", args(id, -1, 10)), "任务列表的起始位置不能为负数");
}

// A composition that failed because a clip's normalisation did carries, in
// the summary, the task that failed of itself with its payload.
TEST_F(WorkspacePoll, TheSummaryNamesWhyTheNewestCompositionFailed) {
  std::string id = projectWithTasks(3);
  ASSERT_TRUE(db->exec(
      "INSERT INTO tasks (id, project_id, kind, status, error_message, idempotency_key) VALUES "
      "('task_compose', ?, 'compose_normalized', 'failed', ?, 'idem_compose')",
      {id, store::MsgDependencyFailed}));
  ASSERT_TRUE(db->exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES "
                       "('task_compose', 'task_000'), ('task_compose', 'task_001')"));
  ASSERT_TRUE(db->exec("UPDATE tasks SET status = 'failed', error_message = '片段无法解码' WHERE id = 'task_001'"));
  Json summary = parsed(answer(id, nullptr))["task_summary"];
  EXPECT_EQ(summary["latest"]["compose_normalized"]["id"], "task_compose");
  EXPECT_EQ(summary["causes"]["task_compose"]["id"], "task_001");
  EXPECT_EQ(summary["causes"]["task_compose"]["error_message"], "片段无法解码");
  EXPECT_TRUE(summary["causes"]["task_compose"]["payload_json"].get<std::string>().starts_with("{\"input_path\""));
}

}  // namespace
