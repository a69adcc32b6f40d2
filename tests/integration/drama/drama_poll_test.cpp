// The series home and the drama video as their pages poll them: a poll
// naming the revision the page holds answers a patch of what changed since,
// which put into what the page holds gives what a whole read gives; a
// revision whose answer the program does not hold is read whole.
#include <functional>

#include "../project_methods/answer_patch.h"
#include "app/methods.h"
#include "drama_app_fixture.h"

namespace tavio::test {
namespace {

class DramaPollTest : public DramaAppTest {
 protected:
  void SetUp() override {
    DramaAppTest::SetUp();
    const fs::path source = dir / "videos" / "某剧";
    makeToneClip(source / "ep1.mp4", 1);
    makeToneClip(source / "ep2.mp4", 2);
    sid = ok("CreateDramaSeries", args("某剧", source.string()))["id"];
    ok("ImportDramaEpisodes", args(sid));
    vid = ok("CreateDramaVideo", args(sid, "第一条", 30))["id"];
    other = ok("CreateDramaVideo", args(sid, "第二条", 30))["id"];
  }
  std::string sid, vid, other;
};

TEST_F(DramaPollTest, EachWriteIsAnsweredByAPatchThatGivesTheWholeRead) {
  struct Read {
    std::string method, id;
  };
  struct Write {
    std::string what;
    std::function<void()> make;
    std::vector<Read> reads;  // the reads it changes
  };
  const Read series{"GetDramaSeries", ""}, video{"GetDramaVideo", ""};
  auto saveVideo = [&](const std::function<void(Json&)>& edit) {
    Json v = ok("GetDramaVideo", args(vid))["video"];
    edit(v);
    ok("SaveDramaVideo", args(v));
  };
  const std::vector<Write> writes = {
      {"the series renamed", [&] { ok("RenameDramaSeries", args(sid, "改名后的剧")); }, {series, video}},
      {"the plot saved", [&] { ok("SaveDramaPlot", args(sid, "第一集：主角回到小镇。")); }, {series}},
      {"a shot's line changed", [&] { saveVideo([](Json& v) { v["segments"][1]["shots"][2]["dialogue"] = "我回来了"; }); },
       {series, video}},
      {"a shot removed", [&] { saveVideo([](Json& v) { v["segments"][0]["shots"].erase(1); }); }, {series, video}},
      {"a video removed", [&] { ok("DeleteDramaVideo", args(other)); }, {series, video}},
  };
  auto id = [&](const Read& r) { return r.method == "GetDramaSeries" ? sid : vid; };
  std::map<std::string, Json> held;
  for (const Read& r : {series, video}) {
    ok(r.method, args(id(r), nullptr));  // the opening is stamped once a minute
    held[r.method] = ok(r.method, args(id(r), nullptr));
  }
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    w.make();
    for (const Read& r : {series, video}) {
      SCOPED_TRACE(r.method);
      Json answer = ok(r.method, args(id(r), held[r.method]["revision"]));
      const bool moves = std::ranges::any_of(w.reads, [&](const Read& x) { return x.method == r.method; });
      if (!moves && answer.value("unchanged", false)) continue;
      ASSERT_TRUE(answer.value("changes", false)) << answer.dump().substr(0, 400);
      Json now = ok(r.method, args(id(r), nullptr));
      Json merged = mergedAnswer(held[r.method], answer);
      EXPECT_EQ(merged, now) << "patch " << answer["patch"].dump();
      // The patch is of what moved, not the record again.
      EXPECT_LT(answer.dump().size() * 2, now.dump().size()) << answer.dump();
      held[r.method] = merged;
    }
  }
  // Nothing written since: only the revision comes back.
  for (const Read& r : {series, video}) EXPECT_TRUE(ok(r.method, args(id(r), held[r.method]["revision"])).value("unchanged", false));
}

TEST_F(DramaPollTest, ARevisionWhoseAnswerIsNotHeldIsReadWhole) {
  Json held = ok("GetDramaSeries", args(sid, nullptr));
  ok("RenameDramaSeries", args(sid, "另一个名字"));
  for (const std::string& since : {"1" + held["revision"].get<std::string>(), std::string("0.0.0"), std::string("不是修订")}) {
    SCOPED_TRACE(since);
    Json answer = ok("GetDramaSeries", args(sid, since));
    EXPECT_FALSE(answer.contains("changes"));
    EXPECT_EQ(answer["series"]["title"], "另一个名字");
  }
}

TEST(AnswerPatch, ListsOfRecordsArePatchedByTheirKeys) {
  struct Case {
    std::string what;
    Json before, after;
  };
  const std::vector<Case> cases = {
      {"a field of one record", {{"shots", {{{"id", "a"}, {"t", 1}}, {{"id", "b"}, {"t", 2}}}}},
       {{"shots", {{{"id", "a"}, {"t", 1}}, {{"id", "b"}, {"t", 3}}}}}},
      {"a record added and one gone", {{"shots", {{{"id", "a"}}, {{"id", "b"}}}}}, {{"shots", {{{"id", "b"}}, {{"id", "c"}}}}}},
      {"records reordered", {{"eps", {{{"number", 1}}, {{"number", 2}}}}}, {{"eps", {{{"number", 2}}, {{"number", 1}}}}}},
      {"a key removed and one added", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"c", 3}}},
      {"a list without keys", {{"tags", {"x", "y"}}}, {{"tags", {"y"}}}},
      {"a list that keys twice", {{"l", {{{"id", "a"}}, {{"id", "a"}, {"n", 1}}}}}, {{"l", {{{"id", "a"}}}}}},
      {"a scalar for an object", {{"v", {{"x", 1}}}}, {{"v", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = app::answerPatch(c.before, c.after);
    ASSERT_TRUE(p);
    EXPECT_EQ(applyAnswerPatch(c.before, *p), c.after) << p->dump();
  }
  EXPECT_FALSE(app::answerPatch(cases[0].before, cases[0].before));
  // One record's field: the patch names that record alone, and no order.
  const std::string one = app::answerPatch(cases[0].before, cases[0].after)->dump();
  EXPECT_EQ(one, R"({"{}":{"shots":{"[]":{"key":"id","items":{"b":{"{}":{"t":{"=":3}}}}}}}})");
}

}  // namespace
}  // namespace tavio::test
