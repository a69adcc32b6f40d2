// The comic drama as its page polls it: a poll naming the revision the page
// holds answers a patch of what changed since (an episode's shot, one episode
// among many, the series' fields), which put into what the page holds gives
// what a whole read gives; a revision whose answer the program does not hold
// is read whole.
#include <functional>

#include "../project_methods/answer_patch.h"
#include "fixture.h"

namespace tavio::test {
namespace {

class HotDramaPoll : public HotDramaFixture {
 protected:
  void SetUp() override {
    HotDramaFixture::SetUp();
    id = newProject("雨夜的车站");
    store::HotDramaDocument d = document(id);
    d.series = store::HotDramaSeries{};
    d.series->title = "车站";
    for (int n = 1; n <= 6; ++n) {
      store::HotDramaEpisode ep;
      ep.number = n;
      ep.title = "第" + std::to_string(n) + "集";
      ep.script = longScript(400);
      for (int i = 0; i < 8; ++i) ep.shots.push_back(shot("s" + std::to_string(n) + "_" + std::to_string(i), 5, "台词"));
      d.episodes.push_back(ep);
    }
    saveDocument(id, d);
  }
  Json read(const Json& since) { return ok("GetHotDrama", args(id, since)); }
  void change(const std::function<void(store::HotDramaDocument&)>& edit) {
    store::HotDramaDocument d = document(id);
    edit(d);
    saveDocument(id, d);
  }
  std::string id;
};

TEST_F(HotDramaPoll, EachWriteIsAnsweredByAPatchThatGivesTheWholeRead) {
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a shot's line", [&] { change([](auto& d) { d.episodes[2].shots[3].line = "我回来了"; }); }},
      {"a shot removed", [&] { change([](auto& d) { d.episodes[4].shots.erase(d.episodes[4].shots.begin() + 1); }); }},
      {"an episode's output stored", [&] { change([](auto& d) { d.episodes[0].output = "exports/ep1.mp4"; }); }},
      {"an episode added", [&] {
         change([](auto& d) {
           store::HotDramaEpisode ep;
           ep.number = 7;
           ep.title = "第7集";
           d.episodes.push_back(ep);
         });
       }},
      {"the series renamed", [&] { change([](auto& d) { d.series->title = "末班车"; }); }},
      {"the project's status", [&] { ASSERT_TRUE(db->exec("UPDATE projects SET status = '合成中' WHERE id = ?", {id})); }},
  };
  read(nullptr);  // the opening is stamped once a minute
  Json held = read(nullptr);
  for (const auto& [what, make] : writes) {
    SCOPED_TRACE(what);
    make();
    Json answer = read(held["revision"]);
    ASSERT_TRUE(answer.value("changes", false)) << answer.dump().substr(0, 400);
    Json now = read(nullptr);
    Json merged = mergedAnswer(held, answer);
    EXPECT_EQ(merged, now) << "patch " << answer["patch"].dump();
    // One episode among the drama's: the patch holds what moved.
    EXPECT_LT(answer.dump().size() * 5, now.dump().size()) << answer.dump();
    held = merged;
  }
  EXPECT_TRUE(read(held["revision"]).value("unchanged", false));
}

TEST_F(HotDramaPoll, ARevisionWhoseAnswerIsNotHeldIsReadWhole) {
  Json held = read(nullptr);
  change([](auto& d) { d.series->title = "另一个名字"; });
  // Another opening's revision, and one older than every answer kept.
  std::vector<std::string> revisions = {"1" + held["revision"].get<std::string>()};
  revisions.push_back(held["revision"]);
  for (int i = 0; i < 6; ++i) {
    change([i](auto& d) { d.episodes[0].title = "标题" + std::to_string(i); });
    read(nullptr);
  }
  for (const auto& since : revisions) {
    SCOPED_TRACE(since);
    Json answer = read(since);
    EXPECT_FALSE(answer.contains("changes"));
    EXPECT_EQ(answer["document"]["series"]["title"], "另一个名字");
  }
}

}  // namespace
}  // namespace tavio::test
