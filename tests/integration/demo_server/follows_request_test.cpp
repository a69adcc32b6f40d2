// The demo model's offline answers follow what the user asked for: prompts
// are built by the program's own prompt writers, sent to the demo server, and
// read back by the program's own parsers.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/utf8.h"
#include "creation/prompt.h"
#include "hotdramaai/hotdramaai.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

class DemoAnswersFollowTheRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DemoServer();
    server_->start();
    token_ = server_->login("13600000002");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The raw result of one text task, encoded as the client passes it to its parser.
  static std::string ask(const char* type, const char* task, const std::string& prompt) {
    Json body = {{"task", task}, {"prompt", prompt}, {"images", nullptr}, {"project_type", type}};
    Answer a = server_->post("/api/v1/ai/script/generate", body, token_, {{"Idempotency-Key", "follow_" + std::to_string(++n_)}});
    EXPECT_TRUE(a.ok()) << a.code << " " << a.message;
    return json::encode(a.data.value("result", Json::object()));
  }

  static bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

  static DemoServer* server_;
  static std::string token_;
  static int n_;
};
DemoServer* DemoAnswersFollowTheRequest::server_ = nullptr;
std::string DemoAnswersFollowTheRequest::token_;
int DemoAnswersFollowTheRequest::n_ = 0;

int counter = 0;
std::string newID() { return "shot_" + std::to_string(++counter); }

TEST_F(DemoAnswersFollowTheRequest, ASeriesEpisodeAndStoryboardCarryTheUsersTopicGenreNamesAndStyle) {
  store::HotDramaTopic topic;
  topic.word = "失忆女警重返旧案";
  auto series = hotdramaai::Parse(
      ask("HOT_DRAMA", "series", hotdramaai::Prompt("写一个都市悬疑故事，主角是失忆女警，名叫沈念，水彩画风", topic)));
  ASSERT_TRUE(series) << series.error().message();
  const auto& s = series->series;
  EXPECT_EQ(s.genre, "都市悬疑");
  EXPECT_TRUE(has(s.style, "水彩")) << s.style;
  EXPECT_TRUE(has(s.title + s.logline + s.world, "失忆女警")) << s.title << " / " << s.logline;
  ASSERT_FALSE(s.characters.empty());
  EXPECT_EQ(s.characters[0].name, "沈念");
  EXPECT_TRUE(has(s.characters[0].role, "失忆女警")) << s.characters[0].role;

  // Episode 1 is written by scenes: headings in 【】, pictures and "角色名：台词".
  const std::string& script = series->episode.script;
  EXPECT_TRUE(has(script, "【场景一：")) << script;
  EXPECT_TRUE(has(script, "【场景四：")) << script;
  EXPECT_TRUE(has(script, "\n沈念：")) << script;
  EXPECT_FALSE(has(script, "林夏")) << "no heroine of another story";

  // Every shot is drawn from a line of the script, and a spoken line's prompt names its speaker.
  store::HotDramaEpisode ep1 = series->episode;
  auto board = hotdramaai::ParseStoryboard(ask("HOT_DRAMA", "storyboard", hotdramaai::StoryboardPrompt(s, 6, ep1)), newID, 6);
  ASSERT_TRUE(board) << board.error().message();
  ASSERT_EQ(board->shots.size(), 6u);
  int spoken = 0;
  for (const auto& shot : board->shots) {
    SCOPED_TRACE(shot.prompt);
    EXPECT_TRUE(has(shot.prompt, "水彩"));
    if (shot.line.empty()) continue;
    ++spoken;
    EXPECT_TRUE(has(script, shot.line.c_str())) << shot.line;
    std::string speaker;
    for (const auto& c : s.characters)
      if (has(script, (c.name + "：" + shot.line).c_str())) speaker = c.name;
    EXPECT_FALSE(speaker.empty()) << shot.line;
    EXPECT_TRUE(has(shot.prompt, speaker.c_str()));
  }
  EXPECT_GE(spoken, 3);

  // The next episode follows its outline entry and keeps the cast.
  ep1.shots = board->shots;
  auto ep2 = hotdramaai::ParseEpisode(ask("HOT_DRAMA", "episode", hotdramaai::EpisodePrompt(s, {ep1}, "")), 2);
  ASSERT_TRUE(ep2) << ep2.error().message();
  ASSERT_GE(s.outline.size(), 2u);
  EXPECT_EQ(ep2->title, s.outline[1].title);
  EXPECT_TRUE(has(ep2->script, s.outline[1].hook.c_str())) << ep2->script;
  EXPECT_TRUE(has(ep2->script, "沈念：")) << ep2->script;
}

TEST_F(DemoAnswersFollowTheRequest, AStyleWrittenInTheIdeaIsNotOverriddenByTheStyleSetting) {
  creation::PromptInput in;
  in.purpose = "design-image";
  in.description = "一只趴在窗台上的橘猫，水彩风格";
  in.ratio = "1:1";
  in.style = "realistic";
  auto prompt = in.ModelPrompt();
  ASSERT_TRUE(prompt) << prompt.error().message();
  auto answer = json::parse(ask("GENERAL", "creation_prompt", *prompt));
  ASSERT_TRUE(answer);
  std::string text = answer->value("prompt", "");
  EXPECT_TRUE(has(text, "水彩")) << text;
  EXPECT_TRUE(has(text, "1:1")) << text;
  EXPECT_FALSE(has(text, "自然写实")) << text;

  // Without a style of the user's own, the chosen one is kept.
  in.description = "一只趴在窗台上的橘猫";
  answer = json::parse(ask("GENERAL", "creation_prompt", *in.ModelPrompt()));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(has(answer->value("prompt", ""), "自然写实"));
}

}  // namespace
}  // namespace tavio::test
