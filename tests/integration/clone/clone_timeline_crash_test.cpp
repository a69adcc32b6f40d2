// Kill-and-reopen for the clone timeline save: a child process saves a
// seeded edit of the shot list through the bound method and is killed at a
// named point of the replacement. Reopened, the list must be exactly the one
// before the save (its revision and every row intact) or, once the save has
// committed, exactly the edited one, numbered 1..n, and the next save must
// work on whatever revision was left.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "clone_fixture.h"
#include "kill_child.h"

namespace tavio::test {
namespace {

const std::vector<KillAt> kKills = {
    {"clone.timeline.renumbered", 1}, {"clone.timeline.shot", 1},      {"clone.timeline.shot", 2},
    {"clone.timeline.pruned", 1},     {"clone.timeline.committed", 1},
};

class CloneTimelineCrash : public CloneFixture {
 protected:
  void SetUp() override {
    CloneFixture::SetUp();
    id = cloneProject();
    ok("DetectCloneTimeline", args(id, revision(id)));
    const Json shots = workspace(id)["storyboards"];
    ASSERT_FALSE(shots.empty());
    const Json& last = shots.back();
    lengthMs = std::llround(
        (last.value("source_start_seconds", 0.0) + last.value("source_duration_seconds", 0.0)) * 1000);
    journal = dir / "edits.json";
    ASSERT_TRUE(db->Close());
  }

  // A seeded edit of the current list: 2 to 6 contiguous shots over the
  // whole source, some keeping an existing shot's id, with fresh prompts.
  Json seededEdits(std::mt19937& rng, const Json& shots, int round) {
    const int n = 2 + static_cast<int>(rng() % 5);
    std::set<std::int64_t> cuts;
    while (static_cast<int>(cuts.size()) < n - 1) cuts.insert(100 * (1 + static_cast<std::int64_t>(rng() % (lengthMs / 100 - 1))));
    std::vector<std::string> ids;
    for (const auto& s : shots) ids.push_back(s.value("id", ""));
    std::shuffle(ids.begin(), ids.end(), rng);
    Json edits = Json::array();
    std::int64_t start = 0;
    auto next = cuts.begin();
    for (int i = 0; i < n; ++i) {
      const std::int64_t end = next == cuts.end() ? lengthMs : *next++;
      std::string keep;
      if (!ids.empty() && rng() % 2 == 0) {
        keep = ids.back();
        ids.pop_back();
      }
      edits.push_back(edit(keep, static_cast<int>(start), static_cast<int>(end),
                           "第" + std::to_string(round) + "轮镜头" + std::to_string(i + 1)));
      start = end;
    }
    return edits;
  }

  // The child: the page's save of a seeded edit on the current revision; the
  // edit is written to the journal first.
  int save(unsigned seed, int round) {
    if (!reopen()) return 3;
    std::mt19937 rng(seed * 100 + static_cast<unsigned>(round));
    const Json ws = workspace(id);
    const Json edits = seededEdits(rng, ws["storyboards"], round);
    std::ofstream(journal, std::ios::trunc) << json::encode(edits);
    const auto out = app.call("SaveCloneTimeline", json::encode(args(id, ws.value("clone_revision", ""), source, edits)));
    if (!out.ok) return 4;
    return db->Close() ? 0 : 5;
  }

  // The rows as they are, every column the list shows.
  Json rows() {
    Json out = Json::array();
    auto st = db->query("SELECT id, sequence_num, duration_seconds, source_asset_id, source_start_seconds, "
                        "source_duration_seconds, prompt, video_path, status FROM storyboards WHERE project_id = ? "
                        "ORDER BY sequence_num",
                        {id}, [&](const store::Row& r) -> Status {
                          out.push_back(Json::array({r.text(0), r.int64(1), r.real(2), r.text(3), r.real(4), r.real(5),
                                                     r.text(6), r.text(7), r.text(8)}));
                          return {};
                        });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // The list matches the edit: bounds, prompts and kept ids, numbered 1..n.
  void expectEdited(const Json& now, const Json& edits) {
    ASSERT_EQ(now.size(), edits.size()) << now.dump();
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const Json& e = edits[i];
      const Json& r = now[i];
      EXPECT_EQ(r[1], static_cast<std::int64_t>(i + 1));
      if (!e.value("id", "").empty()) EXPECT_EQ(r[0], e["id"]);
      EXPECT_EQ(std::llround(r[4].get<double>() * 1000), e["start_ms"].get<std::int64_t>());
      EXPECT_EQ(std::llround((r[4].get<double>() + r[5].get<double>()) * 1000), e["end_ms"].get<std::int64_t>());
      EXPECT_EQ(r[6], e["prompt"]);
      EXPECT_EQ(r[3], source);
    }
  }

  std::string id;
  std::int64_t lengthMs = 0;
  fs::path journal;  // the edit of the latest save
};

TEST_F(CloneTimelineCrash, AKilledSaveLeavesTheEarlierRevisionOrTheWholeEdit) {
  int round = 0;
  for (unsigned seed : {3u, 7u, 11u}) {
    for (const auto& kill : kKills) {
      ++round;
      const std::string context = "seed " + std::to_string(seed) + " at " + kill.point + " #" + std::to_string(kill.hit);
      SCOPED_TRACE(context);
      ASSERT_TRUE(reopen());
      const std::string revisionBefore = revision(id);
      const Json before = rows();
      ASSERT_TRUE(db->Close());

      ASSERT_EQ(runKilledChild(kill, [&] { return save(seed, round); }, std::chrono::seconds(60)),
                "KILLED " + kill.point);

      ASSERT_TRUE(reopen());
      const Json now = rows();
      EXPECT_EQ(count("SELECT COUNT(*) FROM storyboards WHERE project_id = ? AND sequence_num <= 0", {id}), 0);
      if (kill.point == "clone.timeline.committed") {
        expectEdited(now, json::parse(readFile(journal)).value());
        EXPECT_NE(revision(id), revisionBefore);
      } else {
        EXPECT_EQ(now, before) << "an unfinished save changed the list";
        EXPECT_EQ(revision(id), revisionBefore);
      }
      ASSERT_TRUE(db->Close());
      if (HasFatalFailure()) return;
    }
  }

  // The next save works on the revision the kills left.
  ASSERT_EQ(runKilledChild({}, [&] { return save(1, ++round); }, std::chrono::seconds(60)), "DONE");
  ASSERT_TRUE(reopen());
  expectEdited(rows(), json::parse(readFile(journal)).value());
}

}  // namespace
}  // namespace tavio::test
