// The four model actions against the demo server program, through the real
// AI client: the prompts are recognised and every answer is applied.
#include "aiclient/client.h"
#include "aiclient/generator.h"
#include "apiclient/client.h"
#include "fixture.h"
#include "hotdramaai/hotdramaai.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

// The suite shares one server process and one login, since both are static, while the app and its
// database are made anew for each test by HotDramaFixture.
class DemoModel : public HotDramaFixture {
 public:
  static void SetUpTestSuite() {
    server_ = new DemoServer(tempDir("demo-server"));
    server_->start();
    token_ = server_->login("13800138000");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    HotDramaFixture::SetUp();
    // This must come after HotDramaFixture::SetUp, which installs the scripted generator: the
    // later call replaces it, so ScriptedModel plays no part here. The lambda captures nothing and
    // reads the static server_ and token_. A client that cannot be built comes back as the
    // factory's error.
    app::setHotDramaGenerator(app, []() -> Result<aiclient::Generate> {
      auto c = apiclient::Client::New(server_->base());
      if (!c) return fail(c.error());
      return aiclient::makeGenerator(aiclient::Client(*c), token_, "HOT_DRAMA");
    });
  }
  static inline DemoServer* server_ = nullptr;
  static inline std::string token_;
};

TEST_F(DemoModel, SeriesStoryboardMergeAndNextEpisode) {
  std::string id = newProject("城市夜跑");
  Json doc = ok("GenerateHotDrama", args(id));
  ASSERT_TRUE(doc.contains("series")) << json::encode(doc);
  EXPECT_EQ(projectRow(id).Title, doc["series"]["title"]);
  ASSERT_EQ(doc["episodes"].size(), 1u);

  doc = ok("GenerateHotDramaStoryboard", args(id, 1, 6));
  auto ep = document(id).episodes[0];
  EXPECT_EQ(ep.shots.size(), 6u);
  EXPECT_TRUE(hotdramaai::SegmentsMatch(ep.segments, ep.shots));

  // A count of 0 is accepted but names no number of shots, so only a lower bound can be checked,
  // unlike the six asked for above.
  doc = ok("GenerateHotDramaStoryboard", args(id, 1, 0));
  ep = document(id).episodes[0];
  EXPECT_GE(ep.shots.size(), 1u);

  ok("MergeHotDramaShots", args(id, 1));
  ep = document(id).episodes[0];
  EXPECT_TRUE(hotdramaai::SegmentsMatch(ep.segments, ep.shots));
  // Merging joins shots into longer segments, and the cap on a segment's length must still hold
  // for what results.
  for (const auto& s : ep.segments) EXPECT_LE(s.duration_seconds, hotdramaai::SegmentMaxSeconds);

  doc = ok("GenerateHotDramaEpisode", args(id));
  ASSERT_EQ(doc["episodes"].size(), 2u);
  // The series step left one episode, so the next one takes the number 2, and the status names the
  // same number.
  EXPECT_EQ(doc["episodes"][1]["number"], 2);
  EXPECT_EQ(projectRow(id).Status, "第 2 集剧本已就绪");
}

}  // namespace
}  // namespace tavio::test
