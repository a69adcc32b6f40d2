// Prompt writing end to end: the application object started as the program
// starts it, signed in to the demo server by SMS code, writes a prompt batch
// for an image-to-video project through the cloud's vision model.
#include <gtest/gtest.h>

#include "app/app.h"
#include "cloud_fixtures.h"
#include "server_fixture.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;

// The reply of one method call with its result already parsed. On failure the result stays null,
// so ok has to be checked before any field is read.
struct Call {
  bool ok;
  Json result;
  std::string error;
};

// Arguments go in as the text of a JSON array in parameter order, the same form the method table
// takes.
Call call(app::App& a, std::string_view method, const Json& args) {
  auto out = a.call(method, json::encode(args));
  Call c{out.ok, Json(), out.error};
  if (out.ok) c.result = *json::parse(out.result);
  return c;
}

TEST(StudioDemo, ThePictureBecomesABatchOfPromptsFromTheCloudModel) {
  test::requireTool("ffmpeg");
  test::DemoServer server;
  server.start();
  fs::path dir = test::tempDir("studio-demo");
  // The variables are set before the application object exists, and env is declared ahead of it so
  // that it is also destroyed after it.
  cloudtest::ScopedEnv env({{"TAVIO_CLIENT_SERVER_URL", server.base()},
                            {"TAVIO_CLIENT_STORAGE_PATH", (dir / "storage").string()}});
  app::App a(app::BuildSettings{"1.0.0", "", ""});
  a.startup(Context::background());
  const std::string phone = "13712345679";
  Call sms = call(a, "SendLoginSMS", Json::array({phone}));
  ASSERT_TRUE(sms.ok) << sms.error;
  // The login code is taken from the demo server's own reply, so no real message has to be
  // received.
  ASSERT_TRUE(call(a, "Login", Json::array({phone, sms.result.value("dev_code", "")})).ok);

  Call created = call(a, "CreateProject", Json::array({Json{{"category", "img-to-video"}, {"title", "样片"}, {"duration", "60s"}}}));
  ASSERT_TRUE(created.ok) << created.error;
  std::string id = created.result["id"];
  fs::path picture = dir / "pic.png";
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i color=c=orange:s=320x240 -frames:v 1 -update 1 '" +
                        picture.string() + "'"),
            0);
  Call imported = call(a, "ImportStudioPath", Json::array({id, "image", picture.string()}));
  ASSERT_TRUE(imported.ok) << imported.error;
  // The idea is saved before the prompts are generated, because the batch is written from it and
  // records it.
  Call saved = call(a, "SaveStudioInputs", Json::array({id, Json{{"idea", "猫咪慢慢转头"}, {"ratio", "1:1"}}}));
  ASSERT_TRUE(saved.ok) << saved.error;

  Call generated = call(a, "GenerateStudioPrompts", Json::array({id}));
  ASSERT_TRUE(generated.ok) << generated.error;
  // This is a reference into generated, which must stay alive while it is used. The size is
  // asserted before the first item is read.
  const Json& items = generated.result["prompts"]["items"];
  ASSERT_EQ(items.size(), 8u) << json::encode(generated.result);
  EXPECT_EQ(items[0]["id"], "subtle");
  EXPECT_EQ(items[0]["title"], "轻微动态");
  EXPECT_NE(items[0]["prompt"].get<std::string>().find("猫咪慢慢转头"), std::string::npos);
  EXPECT_EQ(generated.result["prompts"]["idea"], "猫咪慢慢转头");
  // The first prompt becomes the chosen one without a separate call to choose it.
  EXPECT_EQ(generated.result["chosen_prompt"], "subtle");
  Call detail = call(a, "GetStudioProject", Json::array({id}));
  ASSERT_TRUE(detail.ok) << detail.error;
  // No input has changed since the batch was written, so it still counts as fresh.
  EXPECT_TRUE(detail.result["prompts_fresh"].get<bool>());
  EXPECT_EQ(detail.result["project"]["status"], "提示词已就绪");
  a.shutdown();
}

}  // namespace
}  // namespace tavio
