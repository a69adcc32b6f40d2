/*
 * Checks that a hot drama document survives the trip through HotDramaRepo into its project's row
 * and back. Several tests compare the encoded JSON text itself, so key order, omitted keys and the
 * form of numbers and times are part of what is fixed here. The fixture opens a database and adds
 * project p1 first, because a document row refers to its project by foreign key. Tests then either
 * save through the repo or write the JSON by SQL, and read it back through Document. The later
 * tests turn to item ids, which have to be filled in, distinct and stable from one read to the
 * next.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/id.h"
#include "core/json.h"
#include "store/db.h"
#include "store/hot_drama_repo.h"
#include "test_env.h"

namespace tavio::store {
namespace {

class HotDramaRepoTest : public ::testing::Test {
 protected:
  // The ASSERT checks are fatal, and gtest skips the test body after a fatal failure in SetUp, so
  // a body does not run with a null db.
  void SetUp() override {
    auto opened = OpenDB(test::tempDir("db") / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(db->exec("INSERT INTO projects(id, category, title, status, duration) VALUES('p1', 'hot-drama', '剧', '待写剧本', '90 秒')"));
  }
  // Reads the row by SQL instead of through the repo, so a comparison shows what is really stored.
  // A row for p1 must exist by then, since the query result is dereferenced directly.
  std::string stored() { return *db->queryText("SELECT document_json FROM hot_drama_documents WHERE project_id='p1'"); }
  std::shared_ptr<DB> db;
};

TEST_F(HotDramaRepoTest, MissingRowReadsAsAnEmptyDocument) {
  HotDramaRepo repo(db);
  auto doc = repo.Document("nope");
  ASSERT_TRUE(doc) << doc.error().message();
  // A project without a row is not an error. The topic word and the episodes list are written even
  // when empty, while series, request and written_at are left out.
  EXPECT_EQ(json::encode(toJson(*doc)), R"({"topic":{"word":""},"episodes":[]})");
}

TEST_F(HotDramaRepoTest, SavesReplaceTheOneRowAndLeaveEmptyKeysOut) {
  HotDramaRepo repo(db);
  HotDramaDocument doc;
  doc.topic.word = "热点";
  HotDramaEpisode ep;
  ep.number = 1;
  ep.title = "一";
  ep.shots.push_back(HotDramaShot{.id = "shot_1", .duration_seconds = 5, .scene = "街"});
  doc.episodes.push_back(ep);
  ASSERT_TRUE(repo.SaveDocument("p1", doc));
  doc.request = "快";
  // Half a second is chosen to show that the fraction is kept and comes back as .5, without
  // padding zeros.
  doc.written_at = *timefmt::parseRFC3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(repo.SaveDocument("p1", doc));
  EXPECT_EQ(*db->queryInt("SELECT COUNT(*) FROM hot_drama_documents"), 1);
  // An episode's script is written although it is empty, whereas the shot's empty prompts and the
  // missing segments list leave no key behind.
  EXPECT_EQ(stored(),
            R"({"topic":{"word":"热点"},"request":"快","episodes":[{"number":1,"title":"一","script":"",)"
            R"("shots":[{"id":"shot_1","duration_seconds":5,"scene":"街"}]}],"written_at":"2026-01-02T03:04:05.5Z"})");
  auto back = repo.Document("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(toJson(*back)), stored());
}

TEST_F(HotDramaRepoTest, StoredTextIsReadLenientlyButWrongTypesAndTrailingDataFail) {
  HotDramaRepo repo(db);
  // A null list reads as an empty one and an unknown key is dropped. An integer field refuses 1.0
  // as well as "1", a time has to parse, and a second JSON value after the first fails the read.
  struct Case {
    const char* text;
    bool ok;
    const char* encoded;  // when ok
  } cases[] = {
      {R"({"topic":{"word":"w"},"episodes":null})", true, R"({"topic":{"word":"w"},"episodes":[]})"},
      {R"({"topic":{"word":"w"},"extra":[1]})", true, R"({"topic":{"word":"w"},"episodes":[]})"},
      {R"({"episodes":[{"number":1.0}]})", false, nullptr},
      {R"({"episodes":[{"number":"1"}]})", false, nullptr},
      {R"({"written_at":"yesterday"})", false, nullptr},
      {R"({} {})", false, nullptr},
  };
  for (const auto& c : cases) {
    // The upsert lets each case overwrite the p1 row left by the case before it; a plain insert
    // would fail from the second case on.
    ASSERT_TRUE(db->exec("INSERT INTO hot_drama_documents(project_id, document_json) VALUES('p1', ?) "
                         "ON CONFLICT(project_id) DO UPDATE SET document_json=excluded.document_json",
                         {c.text}));
    auto doc = repo.Document("p1");
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
    // The encoded text is null for the refused cases, so it is compared only when success was
    // expected and a document came back.
    if (doc && c.ok) EXPECT_EQ(json::encode(toJson(*doc)), c.encoded) << c.text;
  }
}

// The ids of the characters, outline rows, shots and segments of a document, in order.
std::vector<std::string> itemIDs(const HotDramaDocument& d) {
  std::vector<std::string> out;
  // A document without a series contributes only the ids of its episodes, which shifts the
  // positions that callers index by.
  if (d.series) {
    for (const auto& c : d.series->characters) out.push_back(c.id);
    for (const auto& o : d.series->outline) out.push_back(o.id);
  }
  for (const auto& ep : d.episodes) {
    for (const auto& s : ep.shots) out.push_back(s.id);
    for (const auto& g : ep.segments) out.push_back(g.id);
  }
  return out;
}

TEST_F(HotDramaRepoTest, ItemsStoredWithoutIdsGetThemOnTheFirstReadStoredAtOnce) {
  // None of these items has an id key. The other fields are filled so that the test can see that
  // adding ids leaves them alone.
  const char* old = R"({"topic":{"word":"w"},"series":{"title":"剧","genre":"","logline":"","world":"","style":"",)"
                    R"("characters":[{"name":"林小满","role":"学生"},{"name":"外婆","role":"老人"}],)"
                    R"("outline":[{"title":"一","summary":"起"},{"title":"二","summary":"承"}]},)"
                    R"("episodes":[{"number":1,"title":"一","script":"","shots":[{"duration_seconds":5,"scene":"街"}],)"
                    R"("segments":[{"shot_ids":[],"duration_seconds":0,"prompt":""}]}]})";
  ASSERT_TRUE(db->exec("INSERT INTO hot_drama_documents(project_id, document_json) VALUES('p1', ?)", {old}));
  HotDramaRepo repo(db);
  auto first = repo.Document("p1");
  ASSERT_TRUE(first) << first.error().message();
  auto ids = itemIDs(*first);
  // Two characters, two outline rows, one shot and one segment make six ids, at positions 0-1,
  // 2-3, 4 and 5.
  ASSERT_EQ(ids.size(), 6u);
  for (const auto& id : ids) EXPECT_FALSE(id.empty());
  EXPECT_TRUE(ids[0].starts_with("char_") && ids[2].starts_with("outline_") && ids[4].starts_with("shot_")) << ids[0];
  EXPECT_NE(ids[0], ids[1]);
  // Stored at once: the row holds them, and every later read (another
  // reader of the same file) answers the same ids without writing again.
  EXPECT_EQ(stored(), json::encode(toJson(*first)));
  // A second repo object starts without the first one's members, so equal ids have to come from
  // the row.
  auto again = HotDramaRepo(db).Document("p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(itemIDs(*again), ids);
  EXPECT_EQ(stored(), json::encode(toJson(*first)));
  EXPECT_EQ(first->series->characters[1].name, "外婆");
  EXPECT_EQ(first->series->characters[1].role, "老人");
}

TEST_F(HotDramaRepoTest, ASaveGivesNewItemsIdsAndKeepsTheUsableOnes) {
  HotDramaRepo repo(db);
  HotDramaDocument doc;
  HotDramaSeries s;
  s.title = "剧";
  // The last field is the id. The cases are a usable id, an empty one, a repeat of the first, one
  // with a space and one of 65 characters; only the first is kept.
  s.characters = {{"甲", "", "", "", "char_kept"}, {"乙", "", "", "", ""}, {"丙", "", "", "", "char_kept"},
                  {"丁", "", "", "", "带 空格"}, {"戊", "", "", "", std::string(65, 'a')}};
  s.outline = {{"一", "", "", "outline_1"}, {"二", "", "", ""}};
  doc.series = s;
  // A segment follows its shot when the shot's id is replaced.
  HotDramaEpisode ep;
  ep.number = 1;
  ep.shots = {HotDramaShot{.id = "shot 1", .duration_seconds = 5}, HotDramaShot{.id = "shot_2", .duration_seconds = 5}};
  ep.segments = {HotDramaSegment{.id = "seg_1", .shot_ids = {"shot 1", "shot_2"}, .duration_seconds = 10}};
  doc.episodes = {ep};
  ASSERT_TRUE(repo.SaveDocument("p1", doc));
  // The ids are read from the same doc that was passed in, because SaveDocument writes the new ids
  // back into it.
  auto ids = itemIDs(doc);
  EXPECT_EQ(ids[0], "char_kept");
  EXPECT_EQ(ids[5], "outline_1");
  // Positions 1 to 4 are the four characters with unusable ids, and 6 is the outline row without
  // one. Positions 0 and 5 hold the kept ids checked above.
  for (int i : {1, 2, 3, 4, 6}) EXPECT_TRUE(isNewID(ids[i], i == 6 ? "outline" : "char")) << i << ": " << ids[i];
  // A set drops duplicates, so equal sizes mean that no id repeats, not even between different
  // kinds of item.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "every id once";
  const auto& shots = doc.episodes[0].shots;
  EXPECT_TRUE(isNewID(shots[0].id, "shot")) << shots[0].id;
  EXPECT_EQ(doc.episodes[0].segments[0].shot_ids, (std::vector<std::string>{shots[0].id, "shot_2"}));
  auto back = repo.Document("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(itemIDs(*back), ids) << "the saved ids are the stored ones";
}

TEST_F(HotDramaRepoTest, SavingForAnUnknownProjectFailsOnTheForeignKey) {
  HotDramaRepo repo(db);
  HotDramaDocument doc;
  auto st = repo.SaveDocument("ghost", doc);
  ASSERT_FALSE(st);
  // The project ghost was not inserted, so the failure has to come from the database's own
  // constraint. This also shows that the opened connection enforces foreign keys.
  EXPECT_NE(st.error().message().find("FOREIGN KEY"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tavio::store
