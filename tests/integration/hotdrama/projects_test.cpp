/*
 * Covers the life of a project: creating it, saving the page's edits, writing its series with the
 * model and deleting it. Saves come in three forms, a whole list, changed episodes alone, or
 * changes sent beside what they were read as, and the tests check how each is put onto the stored
 * document. Clips and outputs belong to the program, so a save may neither add nor remove them.
 * Refused saves are followed by a look at the stored document, which must be unchanged. Two tests
 * use threads, one for saves at the same moment and one for a second model action.
 */
#include <future>

#include "core/id.h"
#include "fixture.h"

namespace tavio::test {
namespace {

using Projects = HotDramaFixture;

// A shorter name for tables of limits, where only the number of characters matters.
std::string chars(int n) { return longScript(n); }

TEST_F(Projects, OwnSubjectMustBeTwoToSixtyCharactersAfterTrimming) {
  struct Case {
    std::string subject;
    bool ok;
  } cases[] = {{"字", false}, {chars(61), false}, {"  字字  ", true}, {chars(60), true}, {"  A ", false}};
  // One character is refused though it is three bytes long, so characters are counted. The fifth
  // row is four characters long but only one after trimming.
  for (const auto& c : cases) {
    auto out = app.call("CreateHotDrama", json::encode(args("", c.subject)));
    EXPECT_EQ(out.ok, c.ok) << c.subject << " " << out.error;
    if (!c.ok) {
      EXPECT_EQ(out.error, "请写一个 2 到 60 字的题材");
    }
  }
  std::string id = newProject("  一个题材 ");
  auto p = projectRow(id);
  EXPECT_EQ(p.Title, "一个题材");
  EXPECT_EQ(p.Status, "待写剧本");
  EXPECT_EQ(p.Duration, "90 秒");
  // The encoded text is compared in full, which shows that a series or request not yet written is
  // left out and not stored as null.
  EXPECT_EQ(json::encode(store::toJson(document(id))), R"({"topic":{"word":"一个题材"},"episodes":[]})");
  // The first argument names an entry of the hot list and is empty for the user's own subject. An
  // entry that is not in the list is refused.
  EXPECT_EQ(refused("CreateHotDrama", args("123", "")), "这个热点已经下榜，请刷新列表");
}

TEST_F(Projects, DetailCarriesTheDocumentAndAnIdleJob) {
  std::string id = newProject();
  Json d = ok("GetHotDrama", args(id));
  EXPECT_EQ(d["project"]["id"], id);
  EXPECT_EQ(json::encode(d["job"]), R"({"running":false,"message":"","progress":0,"error":""})");
  EXPECT_EQ(refused("GetHotDrama", args("proj_missing")), "项目不存在");
  // A project of another category exists but has no drama, and it must answer just as a missing
  // one does.
  Json other = ok("CreateProject", args(Json{{"category", "img-to-video"}, {"title", "x"}, {"duration", "15 秒"}}));
  EXPECT_EQ(refused("GetHotDrama", args(other["id"])), "项目不存在");
}

// Builds an episode in the form the page sends. The two-character script is fine here: a save
// accepts drafts that the storyboard step would refuse as too short.
Json editEpisode(int number, std::vector<store::HotDramaShot> shots, std::vector<store::HotDramaSegment> segs = {}) {
  store::HotDramaEpisode ep;
  ep.number = number;
  ep.title = "集";
  ep.script = "剧本";
  ep.shots = std::move(shots);
  ep.segments = std::move(segs);
  return store::toJson(ep);
}

TEST_F(Projects, SaveRefusesOverLongEditsAndChangesNothing) {
  std::string id = newProject();
  Json series = store::toJson(sampleSeries());
  // The callback changes one valid shot, so a case goes wrong only in the fields it sets.
  auto withShot = [](std::function<void(store::HotDramaShot&)> f) {
    auto s = shot("", 5);
    f(s);
    return Json::array({editEpisode(1, {s})});
  };
  // The rows go just past a limit: 501 characters of request against 500, or 13 characters in the
  // cast against 12. A prompt of 1500 with an image prompt of 901 is refused, while 1500 with 900
  // passes below.
  struct Case {
    const char* name;
    Json edit;
    std::string want;
  } cases[] = {
      {"request", {{"request", chars(501)}}, "额外要求最多 500 字"},
      {"blank title", {{"series", Json{{"title", "  "}}}}, "剧名不能为空"},
      {"13 characters", {{"series", Json{{"title", "t"}, {"characters", Json(std::vector<Json>(13, Json::object()))}}}},
       "设定内容过长"},
      {"41 shots", {{"episodes", Json::array({editEpisode(1, std::vector<store::HotDramaShot>(41, shot("", 5)))})}},
       "剧本或分镜内容过长"},
      {"prompt and image prompt", {{"episodes", withShot([](auto& s) {
                                      s.prompt = chars(1500);
                                      s.image_prompt = chars(901);
                                    })}},
       "分镜内容过长"},
      {"41 segments", {{"episodes", Json::array({editEpisode(1, {}, std::vector<store::HotDramaSegment>(41))})}},
       "片段太多"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("SaveHotDrama", args(id, c.edit)), c.want) << c.name;
  // The document was empty before the table ran, so anything found here would have come from a
  // refused save.
  EXPECT_EQ(document(id).episodes.size(), 0u);
  EXPECT_FALSE(document(id).series);

  // The boundaries themselves pass.
  Json fine = {{"series", store::toJson(sampleSeries())}, {"episodes", withShot([](auto& s) {
                                                              s.prompt = chars(1500);
                                                              s.image_prompt = chars(900);
                                                            })}};
  // Twelve characters are the most that pass; with the request limit above, this pins the edge
  // from both sides.
  fine["series"]["characters"] = Json(std::vector<Json>(12, store::toJson(store::HotDramaCharacter{"甲", "", "", ""})));
  ok("SaveHotDrama", args(id, fine));
  (void)series;
}

TEST_F(Projects, SaveKeepsClipsAndOutputsOwnedByTheProgram) {
  std::string id = newProject();
  store::HotDramaDocument stored = document(id);
  store::HotDramaEpisode ep;
  ep.number = 1;
  ep.shots = {shot("a", 5), shot("b", 5), shot("c", 5)};
  // The stored state holds a clip on shot a, one on segment g1, and an output whose key names the
  // clips it was made from. The save below tries to change each kind.
  ep.shots[0].clip_asset_id = "asset_a";
  ep.shots[0].clip_source = "local";
  ep.segments = {{"g1", {"a", "b"}, 10, "合", "asset_g", "doubao"}, {"g2", {"c"}, 5, "独", "", ""}};
  ep.output = "projects/" + id + "/exports/hot-ep01-1.mp4";
  ep.output_key = "true|g1=asset_g|g2=";
  stored.episodes = {ep};
  saveDocument(id, stored);

  // Texts and durations only: segments stay with recomputed durations; a
  // clip or output the page adds is ignored.
  store::HotDramaEpisode edit = ep;
  // The page leaves out a clip the program has stored and invents one for b. Neither may take
  // effect: a keeps asset_a and b stays empty.
  edit.shots[0].clip_asset_id = "";
  edit.shots[1].clip_asset_id = "asset_forged";
  // Durations are brought into range instead of being refused: 30 becomes 12 and 0 becomes 2.
  edit.shots[1].duration_seconds = 30;
  edit.shots[2].duration_seconds = 0;
  edit.segments[1].clip_asset_id = "asset_forged";
  edit.output = "projects/" + id + "/exports/forged.mp4";
  store::HotDramaEpisode added;
  // A number that is not stored yet makes a new episode, but its output is dropped like the forged
  // one.
  added.number = 7;
  added.output = "x.mp4";
  added.shots = {shot("", 5)};
  Json saved = ok("SaveHotDrama", args(id, Json{{"episodes", Json::array({store::toJson(edit), store::toJson(added)})}}));
  auto doc = document(id);
  ASSERT_EQ(doc.episodes.size(), 2u);
  const auto& e1 = doc.episodes[0];
  EXPECT_EQ(e1.output, ep.output);
  EXPECT_EQ(e1.output_key, ep.output_key);
  EXPECT_EQ(e1.shots[0].clip_asset_id, "asset_a");
  EXPECT_EQ(e1.shots[1].clip_asset_id, "");
  EXPECT_EQ(e1.shots[1].duration_seconds, 12);
  EXPECT_EQ(e1.shots[2].duration_seconds, 2);
  ASSERT_EQ(e1.segments.size(), 2u);
  // g1 covers a and b, so its length is 5 + 12 = 17 after b was cut to 12. Its clip stays, because
  // the same shots are still in it in the same order.
  EXPECT_EQ(e1.segments[0].duration_seconds, 17);
  EXPECT_EQ(e1.segments[0].clip_asset_id, "asset_g");
  EXPECT_EQ(e1.segments[1].clip_asset_id, "");
  const auto& e7 = doc.episodes[1];
  EXPECT_EQ(e7.output, "");
  ASSERT_EQ(e7.shots.size(), 1u);
  // A shot sent without an id is given one by the program, which later saves and clips can refer
  // to.
  EXPECT_TRUE(e7.shots[0].id.starts_with("shot_")) << e7.shots[0].id;
  // The reply must equal the stored document, since the page goes on from what it was answered.
  EXPECT_EQ(json::encode(saved), json::encode(store::toJson(doc)));

  // Moving a shot drops the segments; null keeps the episodes; [] clears them.
  store::HotDramaEpisode moved = e1;
  // With a and b exchanged, g1 no longer lists the shots in their order, so the old grouping
  // cannot be kept.
  std::swap(moved.shots[0], moved.shots[1]);
  ok("SaveHotDrama", args(id, Json{{"episodes", Json::array({store::toJson(moved)})}}));
  EXPECT_TRUE(document(id).episodes[0].segments.empty());
  ok("SaveHotDrama", args(id, Json{{"request", " 快 "}, {"episodes", nullptr}}));
  EXPECT_EQ(document(id).episodes.size(), 1u);
  EXPECT_EQ(document(id).request, "快");
  ok("SaveHotDrama", args(id, Json{{"episodes", Json::array()}}));
  EXPECT_EQ(document(id).episodes.size(), 0u);
}

TEST_F(Projects, SavingChangedEpisodesLeavesTheOthersAsStoredByWhoeverChangedThem) {
  std::string id = newProject();
  store::HotDramaDocument stored = document(id);
  stored.request = "原要求";
  for (int n = 1; n <= 3; ++n) {
    store::HotDramaEpisode ep;
    ep.number = n;
    ep.title = "第" + std::to_string(n) + "集";
    ep.shots = {shot("s" + std::to_string(n), 5, "原台词")};
    stored.episodes.push_back(ep);
  }
  // The clip and the output are set on the stored copy before the page's edit is made from it, and
  // must outlast that edit.
  stored.episodes[0].shots[0].clip_asset_id = "asset_1";
  stored.episodes[0].output = "out1.mp4";
  saveDocument(id, stored);

  // This page read the document; another writer then saves episode 2.
  store::HotDramaEpisode mine = stored.episodes[0];
  mine.shots[0].line = "我的台词";
  mine.shots[0].clip_asset_id = "asset_forged";
  // Only episode 2 is sent. Episodes 1 and 3 are not in the list, and under this key that means
  // unchanged, not deleted.
  ok("SaveHotDrama", args(id, Json{{"changed_episodes", Json::array({editEpisode(2, {shot("s2", 5, "别处的台词")})})}}));

  // This page's save of episode 1 (and a new episode 4) leaves episode 2 as
  // the other writer stored it, the request as it was, and adds 4 at the end.
  store::HotDramaEpisode added;
  added.number = 4;
  added.shots = {shot("", 3)};
  Json saved = ok("SaveHotDrama", args(id, Json{{"changed_episodes", Json::array({store::toJson(mine), store::toJson(added)})}}));
  auto doc = document(id);
  EXPECT_EQ(json::encode(saved), json::encode(store::toJson(doc)));
  // The save named no request, and a field that is not sent keeps its stored value.
  EXPECT_EQ(doc.request, "原要求");
  ASSERT_EQ(doc.episodes.size(), 4u);
  EXPECT_EQ(doc.episodes[0].shots[0].line, "我的台词");
  // The forged clip came with a genuine change of the line; the line is taken and the clip is not.
  EXPECT_EQ(doc.episodes[0].shots[0].clip_asset_id, "asset_1");
  EXPECT_EQ(doc.episodes[0].output, "out1.mp4");
  EXPECT_EQ(doc.episodes[1].shots[0].line, "别处的台词");
  EXPECT_EQ(doc.episodes[2].title, "第3集");
  EXPECT_EQ(doc.episodes[3].number, 4);
  EXPECT_TRUE(doc.episodes[3].shots[0].id.starts_with("shot_"));

  // What is sent is checked as sent, and the merged list within the series' size; a refusal changes nothing.
  const std::string before = json::encode(store::toJson(document(id)));
  std::vector<Json> many;
  // The 27 episodes numbered 5 to 31 would pass as a list of their own. Only together with the
  // four stored ones do they make 31, one over the limit.
  for (int n = 5; n <= 31; ++n) many.push_back(editEpisode(n, {}));
  struct Case {
    const char* name;
    Json edit;
    std::string want;
  } cases[] = {
      {"41 shots", {{"changed_episodes", Json::array({editEpisode(3, std::vector<store::HotDramaShot>(41, shot("", 5)))})}},
       "剧本或分镜内容过长"},
      {"31 episodes", {{"changed_episodes", Json(many)}}, "一个系列最多 30 集"},
      {"one number twice", {{"changed_episodes", Json::array({editEpisode(3, {}), editEpisode(3, {})})}},
       "剧集修改有误，请刷新后重试"},
      {"both lists", {{"episodes", Json::array()}, {"changed_episodes", Json::array({editEpisode(3, {})})}},
       "剧集修改有误，请刷新后重试"},
  };
  // Sending both lists is refused even when one is empty, because an empty whole list means delete
  // everything and contradicts the other.
  for (const auto& c : cases) EXPECT_EQ(refused("SaveHotDrama", args(id, c.edit)), c.want) << c.name;
  EXPECT_EQ(json::encode(store::toJson(document(id))), before);
}

TEST_F(Projects, TheWholeEpisodeListNamesEachEpisodeOnceWithinTheSeriesSize) {
  std::string id = newProject();
  const std::string before = json::encode(store::toJson(document(id)));
  std::vector<Json> many;
  // The last number and the length of the list are both 31 here, one past the limit in either
  // sense.
  for (int n = 1; n <= 31; ++n) many.push_back(editEpisode(n, {}));
  struct Case {
    const char* name;
    Json episodes;
    std::string want;
  } cases[] = {
      {"number -5", Json::array({editEpisode(-5, {})}), "集数应在 1 到 30 之间"},
      {"number 0", Json::array({editEpisode(1, {}), editEpisode(0, {})}), "集数应在 1 到 30 之间"},
      {"number 2147483647", Json::array({editEpisode(2147483647, {})}), "一个系列最多 30 集"},
      {"31 episodes", Json(many), "一个系列最多 30 集"},
      {"one number twice", Json::array({editEpisode(2, {}), editEpisode(2, {})}), "剧集修改有误，请刷新后重试"},
  };
  // Numbers below 1 get the message about the range, while one far above 30 gets the message about
  // the series size. A valid episode before the bad one does not save the list.
  for (const auto& c : cases) EXPECT_EQ(refused("SaveHotDrama", args(id, Json{{"episodes", c.episodes}})), c.want) << c.name;
  EXPECT_EQ(json::encode(store::toJson(document(id))), before) << "nothing stored on a refusal";
  // Taking off the last episode leaves exactly 30, which is stored.
  many.pop_back();
  ok("SaveHotDrama", args(id, Json{{"episodes", Json(many)}}));
  EXPECT_EQ(document(id).episodes.size(), 30u);
}

// A save sent as what changed beside what it was read as goes onto the
// document as stored at that moment.
TEST_F(Projects, AChangeSentWithItsReadIsPutOntoTheDocumentAsStoredThen) {
  std::string id = newProject();
  store::HotDramaDocument d = document(id);
  d.request = "原要求";
  d.series = sampleSeries();
  // The fifth value is the id. Changes are matched to stored characters by it, so the test sets
  // known ones and can name a deleted character later.
  d.series->characters = {{"甲", "", "", "原性格", "char_a"}, {"乙", "", "", "原性格", "char_b"}, {"丙", "", "", "原性格", "char_c"}};
  store::HotDramaEpisode ep;
  ep.number = 1;
  ep.shots = {shot("s1", 5, "原台词"), shot("s2", 5, "原台词")};
  ep.shots[0].clip_asset_id = "asset_1";
  d.episodes = {ep};
  saveDocument(id, d);
  // The read is taken once and not refreshed, so the edits built from it grow stale as the saves
  // below land.
  const Json read = store::toJson(document(id));
  const Json readCharacters = read["series"]["characters"];
  const Json readEpisode = read["episodes"][0];
  // The change of one character by two tabs that both read the document above.
  auto personality = [&](int i, const std::string& text) {
    // Sends the whole list twice, as changed and as read. Only where the two differ did this tab
    // change something; the rest is not its edit.
    Json mine = readCharacters;
    mine[i]["personality"] = text;
    return Json{{"series_changes", {{"characters", mine}}}, {"series_from", {{"characters", readCharacters}}}};
  };
  // Does the same for one shot's line, with the read copy of the episode sent as episodes_from.
  auto line = [&](int i, const std::string& text) {
    Json mine = readEpisode;
    mine["shots"][i]["line"] = text;
    return Json{{"changed_episodes", Json::array({mine})}, {"episodes_from", Json::array({readEpisode})}};
  };
  // Reads the database anew at each use, so it shows the effect of the save just before it.
  auto stored = [&]() { return store::toJson(document(id)); };

  // Different items: both kept, whichever lands first; the clip stays the program's.
  ok("SaveHotDrama", args(id, personality(1, "乙的新性格")));
  // This tab's list still holds the old personality of 乙, both as changed and as read. That makes
  // it no change, so the new text the first tab stored is kept.
  Json answer = ok("SaveHotDrama", args(id, personality(2, "丙的新性格")));
  EXPECT_FALSE(answer.contains("not_stored"));
  EXPECT_EQ(stored()["series"]["characters"][1]["personality"], "乙的新性格");
  EXPECT_EQ(stored()["series"]["characters"][2]["personality"], "丙的新性格");
  ok("SaveHotDrama", args(id, line(0, "第一镜新台词")));
  ok("SaveHotDrama", args(id, line(1, "第二镜新台词")));
  EXPECT_EQ(stored()["episodes"][0]["shots"][0]["line"], "第一镜新台词");
  EXPECT_EQ(stored()["episodes"][0]["shots"][1]["line"], "第二镜新台词");
  // The clip is in the page's copy as well, but the program's stored value is what counts.
  EXPECT_EQ(stored()["episodes"][0]["shots"][0]["clip_asset_id"], "asset_1");

  // The same field another writer stored since the read: refused, nothing of the save stored.
  const std::string before = json::encode(stored());
  // In the first row the tab read 原性格, the store now holds 乙的新性格 and the tab wants a third text. A
  // change is refused when the stored value is no longer the one read. The last row adds a request
  // that would be fine alone, to show that one conflict holds back the whole save.
  struct Case {
    const char* name;
    Json edit;
  } conflicts[] = {
      {"a character's field", personality(1, "又一个性格")},
      {"a shot's line", line(0, "又一句台词")},
      {"the request", {{"request", "我的要求"}, {"request_from", "更早的要求"}}},
      {"a field with another changed beside it", [&] {
         Json e = personality(1, "又一个性格");
         e["request"] = "不会存下";
         return e;
       }()},
  };
  for (const auto& c : conflicts)
    EXPECT_EQ(refused("SaveHotDrama", args(id, c.edit)), "内容已在别处修改，再次保存将以本页为准") << c.name;
  // The text 不会存下 must not appear either: the save is applied as a whole or not at all.
  EXPECT_EQ(json::encode(stored()), before);
  // Sent again over what is stored now (the page read it with the refusal), it is stored.
  Json again = personality(1, "又一个性格");
  // Taking what is stored now as the read makes the same edit a plain change again, so the second
  // attempt goes through.
  again["series_from"]["characters"] = stored()["series"]["characters"];
  again["series_changes"]["characters"] = again["series_from"]["characters"];
  again["series_changes"]["characters"][1]["personality"] = "又一个性格";
  ok("SaveHotDrama", args(id, again));
  EXPECT_EQ(stored()["series"]["characters"][1]["personality"], "又一个性格");

  // A character another writer deleted: left out and named, the rest stored.
  Json now = stored()["series"]["characters"];
  // A whole series is sent without 乙, which deletes that character as another page would.
  Json without = Json::array({now[0], now[2]});
  Json s = stored()["series"];
  s["characters"] = without;
  ok("SaveHotDrama", args(id, Json{{"series", s}}));
  Json mine = now;
  // This page still lists three characters and renames two of them; 乙 is already gone from the
  // store.
  mine[0]["name"] = "甲改名";
  mine[1]["name"] = "乙改名";
  answer = ok("SaveHotDrama", args(id, Json{{"series_changes", {{"characters", mine}, {"genre", "悬疑"}}},
                                            {"series_from", {{"characters", now}, {"genre", s["genre"]}}}}));
  // A change to a deleted item does not bring it back and does not fail the save. The reply names
  // the list and the id, so the page can tell the user what was lost.
  EXPECT_EQ(json::encode(answer["not_stored"]), R"([{"part":"series:characters","id":"char_b"}])");
  EXPECT_EQ(stored()["series"]["characters"].size(), 2u);
  EXPECT_EQ(stored()["series"]["characters"][0]["name"], "甲改名");
  EXPECT_EQ(stored()["series"]["genre"], "悬疑");
}

// Writers that each change their own character at the same moment all keep theirs.
TEST_F(Projects, ChangesOfDifferentCharactersSavedAtOnceAreAllKept) {
  std::string id = newProject();
  store::HotDramaDocument d = document(id);
  d.series = sampleSeries();
  d.series->characters.clear();
  for (int i = 0; i < 8; ++i) d.series->characters.push_back({"人物" + std::to_string(i), "", "", "", "char_" + std::to_string(i)});
  saveDocument(id, d);
  // The eight writers start from this same read, so each sends the others' characters with their
  // old, empty personality.
  const Json read = store::toJson(document(id))["series"]["characters"];
  std::vector<std::future<bool>> saves;
  // Reading the stored document, merging and writing it must happen as one step in the app. If two
  // saves both read before either wrote, the later write would erase the earlier change.
  for (int i = 0; i < 8; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] {
      // A copy for each thread; read itself is shared and must not be changed.
      Json mine = read;
      mine[i]["personality"] = "第" + std::to_string(i) + "个的性格";
      Json edit = {{"series_changes", {{"characters", mine}}}, {"series_from", {{"characters", read}}}};
      return app.call("SaveHotDrama", json::encode(args(id, edit))).ok;
    }));
  // Waiting for the results here means the document below is read after the last save has ended.
  for (auto& f : saves) EXPECT_TRUE(f.get());
  const auto stored = document(id).series->characters;
  ASSERT_EQ(stored.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(stored[i].personality, "第" + std::to_string(i) + "个的性格") << i;
}

// The episode comes without a title, so the program has to take that of the first outline row, 开端.
// The second row has no hook, and the answer is accepted all the same.
Json seriesAnswer(const std::string& title = "新剧名") {
  Json outline = Json::array({{{"title", "开端"}, {"summary", "s"}, {"hook", "h"}}, {{"title", "发展"}, {"summary", "s"}}});
  return {{"series",
           {{"title", title}, {"logline", "卖点"}, {"characters", Json::array({{{"name", "林夏"}}})}, {"outline", outline}}},
          {"episode", {{"title", ""}, {"script", longScript(120)}}}};
}

TEST_F(Projects, WritingTheSeriesReplacesEpisodesAndRenamesOnlyAnUntouchedTitle) {
  std::string id = newProject("原题材");
  store::HotDramaDocument d = document(id);
  // Three episodes with shots and outputs stand for earlier work. Writing the series anew must
  // leave one fresh episode and nothing of these.
  d.episodes.resize(3);
  for (int i = 0; i < 3; ++i) {
    d.episodes[i].number = i + 1;
    d.episodes[i].shots = {shot("s", 5)};
    d.episodes[i].output = "projects/" + id + "/exports/x.mp4";
  }
  saveDocument(id, d);
  answer({seriesAnswer()});
  Json doc = ok("GenerateHotDrama", args(id));
  EXPECT_EQ(model->tasks, std::vector<std::string>{"series"});
  ASSERT_EQ(doc["episodes"].size(), 1u);
  // Comparing the full text shows that neither shots nor output were carried over from the old
  // first episode.
  EXPECT_EQ(json::encode(doc["episodes"][0]),
            R"({"number":1,"title":"开端","script":")" + longScript(120) + R"("})");
  EXPECT_TRUE(doc.contains("written_at"));
  auto p = projectRow(id);
  // The title was still the subject given at creation, so it follows the series; the project below
  // has one chosen by the user, which is kept.
  EXPECT_EQ(p.Title, "新剧名");
  EXPECT_EQ(p.Status, "剧本已就绪");

  std::string renamed = newProject("另一个题材");
  auto row = projectRow(renamed);
  row.Title = "我改的名字";
  // The rename goes through the workspace service, the same one the app holds.
  ASSERT_TRUE(work->UpdateProject(row));
  // No new answer is scripted: the last one repeats, so the model offers 新剧名 here too and the
  // title is kept regardless.
  ok("GenerateHotDrama", args(renamed));
  EXPECT_EQ(projectRow(renamed).Title, "我改的名字");
}

TEST_F(Projects, EveryCharacterAndOutlineRowIsKnownByTheIdTheProgramGaveIt) {
  std::string id = newProject();
  answer({seriesAnswer()});
  Json written = ok("GenerateHotDrama", args(id))["series"];
  const std::string hero = written["characters"][0]["id"];
  // The model's answer holds no ids, so this one was given while the answer was applied.
  EXPECT_TRUE(isNewID(hero, "char")) << hero;
  EXPECT_TRUE(isNewID(written["outline"][0]["id"].get<std::string>(), "outline"));
  EXPECT_NE(written["outline"][0]["id"], written["outline"][1]["id"]);

  // The page's edit: its own character keeps the id it was made with, one
  // sent without an id gets one, the model's keeps its own.
  Json edit = written;
  // Any id the page made is kept as sent, so the page can go on referring to its new character
  // without waiting for the reply.
  edit["characters"].push_back({{"id", "char_made_on_the_page"}, {"name", "外婆"}});
  edit["characters"].push_back({{"name", "周医生"}});
  Json saved = ok("SaveHotDrama", args(id, Json{{"series", edit}}))["series"]["characters"];
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["id"], hero);
  EXPECT_EQ(saved[1]["id"], "char_made_on_the_page");
  EXPECT_TRUE(isNewID(saved[2]["id"].get<std::string>(), "char")) << saved[2];
  // A later read must give the same ids; new ones on each read would break edits matched by id.
  EXPECT_EQ(json::encode(ok("GetHotDrama", args(id))["document"]["series"]["characters"]), json::encode(saved));

  // A document stored before items had ids: the first read gives them and
  // stores them, so a second tab's read answers the same ones.
  ASSERT_TRUE(db->exec("UPDATE hot_drama_documents SET document_json=? WHERE project_id=?",
                       {R"({"topic":{"word":"w"},"series":{"title":"剧","characters":[{"name":"林小满"},{"name":"外婆"}],)"
                        R"("outline":[{"title":"一"},{"title":"二"}]},"episodes":[]})",
                        id}));
  Json tabA = ok("GetHotDrama", args(id))["document"]["series"];
  // The first read must have stored the ids it gave. Otherwise this one would make others, and the
  // two tabs would name the same character differently.
  Json tabB = ok("GetHotDrama", args(id))["document"]["series"];
  for (const char* list : {"characters", "outline"}) {
    ASSERT_EQ(tabA[list].size(), 2u) << list;
    EXPECT_FALSE(tabA[list][0]["id"].get<std::string>().empty()) << list;
    EXPECT_NE(tabA[list][0]["id"], tabA[list][1]["id"]) << list;
  }
  EXPECT_EQ(json::encode(tabA), json::encode(tabB));
  // The document in the database is compared too, so the ids are stored and not merely remembered
  // by the running app.
  EXPECT_EQ(json::encode(tabA), json::encode(store::toJson(*document(id).series)));
}

TEST_F(Projects, ASecondModelActionIsRefusedWhileOneRuns) {
  std::string a = newProject("题材一");
  std::string b = newProject("题材二");
  std::promise<void> entered, release;
  // A shared future can be copied, which std::function requires of the lambda that holds it.
  auto releaseFuture = release.get_future().share();
  model->whileThinking = [&entered, releaseFuture] {
    // A promise can be set only once, so this hook also relies on the refused actions never
    // reaching the model.
    entered.set_value();
    releaseFuture.wait();
  };
  answer({seriesAnswer()});
  // Runs on its own thread because the call stays inside the model until release is set. Leaving
  // the test before that would hang, as the destructor of first waits for the thread; so use
  // EXPECT and not ASSERT until then.
  auto first = std::async(std::launch::async, [&] { return app.call("GenerateHotDrama", json::encode(args(a))); });
  // From here on the first action is known to be inside the model, so the refusals do not depend
  // on timing.
  entered.get_future().wait();
  EXPECT_EQ(refused("GenerateHotDrama", args(b)), "已有 AI 任务正在处理");
  // The project and the kind of action differ from the running one, and it is still refused: one
  // model action runs at a time in the whole app.
  EXPECT_EQ(refused("GenerateHotDramaEpisode", args(b)), "已有 AI 任务正在处理");
  // Must come before first.get(), or each side would wait for the other.
  release.set_value();
  EXPECT_TRUE(first.get().ok);
  model->whileThinking = nullptr;
}

TEST_F(Projects, AProjectIsNotDeletedWhileItsSeriesIsWrittenAndIsOnceItIsStored) {
  std::string id = newProject("题材一");
  std::string other = newProject("题材二");
  std::vector<std::string> refusals;
  model->whileThinking = [&] {
    // The deletions are tried from inside the model call. That of the other project is expected to
    // work, so it is called directly, as refused would count its success as a failure.
    refusals = {refused("DeleteProject", args(id)), app.call("DeleteProject", json::encode(args(other))).error};
  };
  answer({seriesAnswer()});
  ok("GenerateHotDrama", args(id));
  model->whileThinking = nullptr;
  EXPECT_EQ(refusals, (std::vector<std::string>{"正在写系列与剧本，完成后才能删除", ""}))
      << "refused on the project written only";
  auto kept = document(id);
  ASSERT_TRUE(kept.series) << "the project is kept";
  EXPECT_EQ(kept.series->title, "新剧名") << "the series is stored on it";
  // The refusal lasts only as long as the step, so the same call succeeds once the series is
  // stored.
  ok("DeleteProject", args(id));
  EXPECT_EQ(refused("GetHotDrama", args(id)), "项目不存在");
}

TEST_F(Projects, AFailedModelAnswerChangesNothing) {
  std::string id = newProject();
  // The answer has a title but no logline and no episode, so it must be turned down before any
  // part of it is applied.
  answer({Json{{"series", Json{{"title", "只有标题"}}}}});
  EXPECT_EQ(refused("GenerateHotDrama", args(id)), "模型没有返回剧名和卖点，请重试");
  EXPECT_FALSE(document(id).series);
  EXPECT_EQ(projectRow(id).Status, "待写剧本");
}

}  // namespace
}  // namespace tavio::test
