#include <gtest/gtest.h>

#include "core/json.h"
#include "store/db.h"
#include "store/hot_drama_repo.h"
#include "test_env.h"

namespace tavio::store {
namespace {

class HotDramaRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenDB(test::tempDir("db") / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(db->exec("INSERT INTO projects(id, category, title, status, duration) VALUES('p1', 'hot-drama', '剧', '待写剧本', '90 秒')"));
  }
  std::string stored() { return *db->queryText("SELECT document_json FROM hot_drama_documents WHERE project_id='p1'"); }
  std::shared_ptr<DB> db;
};

TEST_F(HotDramaRepoTest, MissingRowReadsAsAnEmptyDocument) {
  HotDramaRepo repo(db);
  auto doc = repo.Document("nope");
  ASSERT_TRUE(doc) << doc.error().message();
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
  doc.written_at = *timefmt::parseRFC3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(repo.SaveDocument("p1", doc));
  EXPECT_EQ(*db->queryInt("SELECT COUNT(*) FROM hot_drama_documents"), 1);
  EXPECT_EQ(stored(),
            R"({"topic":{"word":"热点"},"request":"快","episodes":[{"number":1,"title":"一","script":"",)"
            R"("shots":[{"id":"shot_1","duration_seconds":5,"scene":"街"}]}],"written_at":"2026-01-02T03:04:05.5Z"})");
  auto back = repo.Document("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(toJson(*back)), stored());
}

TEST_F(HotDramaRepoTest, StoredTextIsReadLenientlyButWrongTypesAndTrailingDataFail) {
  HotDramaRepo repo(db);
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
    ASSERT_TRUE(db->exec("INSERT INTO hot_drama_documents(project_id, document_json) VALUES('p1', ?) "
                         "ON CONFLICT(project_id) DO UPDATE SET document_json=excluded.document_json",
                         {c.text}));
    auto doc = repo.Document("p1");
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
    if (doc && c.ok) EXPECT_EQ(json::encode(toJson(*doc)), c.encoded) << c.text;
  }
}

TEST_F(HotDramaRepoTest, SavingForAnUnknownProjectFailsOnTheForeignKey) {
  HotDramaRepo repo(db);
  auto st = repo.SaveDocument("ghost", HotDramaDocument{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("FOREIGN KEY"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tavio::store
