// The clone project's detail as its page polls it: a poll naming the
// revision the page holds answers only what changed since (the rows written,
// the document and the source when theirs were), which put into what the page
// holds gives what a whole read gives; what the changes cannot tell is read
// whole.
#include <functional>

#include "clone_fixture.h"

using namespace tavio;
using namespace tavio::test;

namespace {

class ClonePoll : public CloneFixture {
 protected:
  void SetUp() override {
    CloneFixture::SetUp();
    id = cloneProject();
    ok("DetectCloneTimeline", args(id, revision(id)));
    const Json ws = workspace(id);
    for (const auto& s : ws["storyboards"]) shots.push_back(s["id"]);
    ASSERT_EQ(shots.size(), 3u);
    read(nullptr);  // the opening is stamped once a minute
  }
  Json read(const Json& since) { return ok("GetCloneProject", args(id, since)); }

  // A list of records as an object by their ids: two reads compare whatever
  // order their lists come in.
  static Json byID(const Json& list) {
    Json out = Json::object();
    for (const auto& r : list) out[r["id"].get<std::string>()] = r;
    return out;
  }
  static Json comparable(const Json& d) {
    Json out = d;
    for (const char* key : {"characters", "storyboards", "assets", "tasks", "risk_findings"})
      out["workspace"][key] = byID(d["workspace"][key]);
    return out;
  }
  // What the page holds once it put the changes into its detail.
  static Json merged(const Json& held, const Json& delta) {
    Json out = comparable(held);
    const Json& ws = delta["workspace"];
    for (const char* key : {"project", "clone_revision", "clone_cut_revision"})
      if (ws.contains(key)) out["workspace"][key] = ws[key];
    for (const char* key : {"characters", "storyboards", "assets", "tasks"}) {
      for (const auto& r : ws.value(key, Json::array())) out["workspace"][key][r["id"].get<std::string>()] = r;
      if (ws.contains("removed") && ws["removed"].contains(key))
        for (const auto& gone : ws["removed"][key]) out["workspace"][key].erase(gone.get<std::string>());
    }
    if (delta.contains("document")) out["document"] = delta["document"];
    if (delta.contains("source")) {
      if (delta["source"].is_null()) out.erase("source");
      else out["source"] = delta["source"];
    }
    for (const char* key : {"fetch", "steps", "revision"}) out[key] = delta[key];
    return out;
  }
  void exec(const std::string& sql, const store::Params& params = {}) {
    auto r = db->exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  std::string id;
  std::vector<std::string> shots;
};

TEST_F(ClonePoll, EachWriteIsAnsweredByItsChangesAndTheMergedDetailIsTheWholeRead) {
  struct Write {
    std::string what;
    std::function<void()> make;
    // The parts the answer carries beside the workspace's: the document, the source.
    std::vector<std::string> parts;
    // The workspace's lists that carry rows, and those that name removed ones.
    std::vector<std::string> changed, removed;
  };
  const std::vector<Write> writes = {
      {"a shot's prompt changed",
       [&] { exec("UPDATE storyboards SET prompt = '站台上的人回头' WHERE id = ?", {shots[1]}); },
       {},
       {"storyboards"},
       {}},
      {"a shot removed", [&] { exec("DELETE FROM storyboards WHERE id = ?", {shots[2]}); }, {}, {}, {"storyboards"}},
      {"the composition queued",
       [&] {
         exec("INSERT INTO tasks (id, project_id, kind, status, payload_json, idempotency_key) VALUES "
              "('compose-1', ?, 'clone_compose', 'pending', '{\"Revision\":\"时间轴-1\",\"Clips\":[]}', 'k-compose-1')",
              {id});
       },
       {},
       {"tasks"},
       {}},
      {"the composition moved",
       [&] { exec("UPDATE tasks SET status = 'running', progress = 0.4 WHERE id = 'compose-1'"); },
       {},
       {"tasks"},
       {}},
      {"the document changed",
       [&] {
         store::CloneDocument doc = document(id);
         doc.FramesRevision = "帧-2";
         ASSERT_TRUE(store::CloneRepo(db).SaveDocument(id, doc));
       },
       {"document"},
       {},
       {}},
      {"the project renamed and its output stored",
       [&] { exec("UPDATE projects SET title = '复刻成片', output_path = 'exports/a.mp4' WHERE id = ?", {id}); },
       {"source"},
       {},
       {}},
      {"the source's row rewritten", [&] { exec("UPDATE assets SET sort_order = 3 WHERE id = ?", {source}); },
       {"source"},
       {"assets"},
       {}},
  };
  Json held = read(nullptr);
  ASSERT_FALSE(held.contains("changes"));
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.make();
    Json delta = read(held["revision"]);
    ASSERT_TRUE(delta.value("changes", false)) << delta.dump();
    EXPECT_NE(delta["revision"], held["revision"]);
    for (const char* part : {"document", "source"})
      EXPECT_EQ(delta.contains(part), std::ranges::find(w.parts, part) != w.parts.end()) << part;
    const Json& ws = delta["workspace"];
    for (const char* key : {"characters", "storyboards", "assets", "tasks"}) {
      const bool rows = ws.contains(key) && !ws[key].empty();
      EXPECT_EQ(rows, std::ranges::find(w.changed, key) != w.changed.end()) << key << ": " << delta.dump();
      const bool gone = ws["removed"].contains(key);
      EXPECT_EQ(gone, std::ranges::find(w.removed, key) != w.removed.end()) << key << ": " << delta.dump();
    }
    // A moved shot brings the timeline's revisions; nothing else does.
    EXPECT_EQ(ws.contains("clone_revision"), ws.contains("storyboards")) << delta.dump();

    Json now = read(nullptr);
    EXPECT_EQ(merged(held, delta), comparable(now)) << "changes " << delta.dump() << "\nwhole " << now.dump();
    held = now;
  }
  // The composition's row names the timeline it was asked for, and comes as
  // a list row without its documents.
  const Json task = byID(held["workspace"]["tasks"])["compose-1"];
  EXPECT_EQ(task["timeline_revision"], "时间轴-1");
  EXPECT_FALSE(task.contains("payload_json"));
  EXPECT_DOUBLE_EQ(task["progress"].get<double>(), 0.4);
  // Nothing written since: only the revision comes back.
  EXPECT_TRUE(read(held["revision"]).value("unchanged", false));
}

TEST_F(ClonePoll, WhatTheChangesCannotTellIsReadWhole) {
  const std::vector<std::pair<std::string, std::function<Json(const Json&)>>> cases = {
      // A row of a kind the detail does not answer by its changes.
      {"a finding written",
       [&](const Json& held) {
         exec("INSERT INTO risk_findings (id, project_id, message) VALUES ('risk-1', ?, '画面含有文字')", {id});
         return held["revision"];
       }},
      // A revision of another opening of the database.
      {"a revision of another opening",
       [&](const Json& held) {
         exec("UPDATE storyboards SET prompt = '另一次打开' WHERE id = ?", {shots[0]});
         const std::string rev = held["revision"];
         return Json("1" + rev);
       }},
      // More rows than a change answer holds.
      {"more rows written than the changes hold",
       [&](const Json& held) {
         exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 450) "
              "INSERT INTO tasks (id, project_id, kind, status, idempotency_key) "
              "SELECT printf('shot-task-%03d', i), ?, 'clone_shot_video', 'succeeded', printf('k-%03d', i) FROM k",
              {id});
         return held["revision"];
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    Json held = read(nullptr);
    Json since = make(held);
    Json answer = read(since);
    EXPECT_FALSE(answer.contains("changes")) << answer.dump().substr(0, 400);
    EXPECT_FALSE(answer.contains("unchanged"));
    Json now = read(nullptr);
    EXPECT_EQ(comparable(answer), comparable(now));
  }
}

}  // namespace
