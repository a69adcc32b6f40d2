// Prompt generation through the method table with a model of the test's own
// (to hold the model's answer back while the test edits the material); the
// road through the cloud is covered against the demo server.
#include <future>

#include "studio_fixture.h"

namespace tavio::test {
namespace {

// What the test's model was given on its latest call. Each call overwrites the record, and an
// empty task means that the model has not been asked in this test.
struct Seen {
  std::string projectType, task, prompt;
  // An absent image list and an empty one both count as 0.
  std::size_t images = 0;
};

// SetUp puts a generator into the prompt hooks that notes its input in seen, waits in hold if that
// is set, and then answers from the kind's own table of types. The tests reach it only through
// GenerateStudioPrompts.
class StudioPrompts : public StudioFixture {
 protected:
  void SetUp() override {
    StudioFixture::SetUp();
    app.state<app::StudioPromptHooks>().generator = [this](std::string_view projectType) -> Result<studioai::Generator> {
      // The project type arrives as a view, so it is copied into a string that the generator owns
      // and can still read when it is called later.
      return studioai::Generator([this, type = std::string(projectType)](
                                     const Context&, const std::string& task, const std::string& prompt,
                                     const std::optional<std::vector<std::string>>& images) -> Result<Json> {
        seen = {type, task, prompt, images ? images->size() : 0};
        if (hold) hold();
        Json items = Json::array();
        studioai::Kind kind = *studioai::KindFor(kindOf(type));
        // One prompt for each type, in the kind's order, which lets the tests expect fixed ids and
        // counts.
        for (const auto& t : kind.types) items.push_back({{"type", t.key}, {"prompt", "写给" + t.key}});
        return Json{{"prompts", items}};
      });
    };
  }
  // KindFor takes a category while the generator is told the project type, so this looks the
  // category up.
  static std::string kindOf(const std::string& projectType) {
    for (const auto& k : studioai::Kinds())
      if (k.project_type == projectType) return k.category;
    return "";
  }
  // A duration of 0 skips the save, so the project has no stored duration rather than a stored
  // zero.
  std::string imageProject(int duration) {
    std::string p = newProject("img-to-video");
    ok("ImportStudioPath", args(p, "image", makePicture("pic.png").string()));
    if (duration) ok("SaveStudioInputs", args(p, Json{{"duration_seconds", duration}}));
    return p;
  }

  Seen seen;
  // Runs inside the model call, after the input is noted. While it blocks, the generation counts
  // as running.
  std::function<void()> hold;
};

TEST_F(StudioPrompts, ABatchIsStoredInKindOrderAndTheProjectSaysSo) {
  // An unset duration and 3 seconds both reach the prompt as about 5 seconds, while 12 is kept.
  struct Case {
    int duration;
    std::string about;
  } cases[] = {{0, "约 5 秒"}, {3, "约 5 秒"}, {12, "约 12 秒"}};
  for (const auto& c : cases) {
    std::string p = imageProject(c.duration);
    Json d = ok("GenerateStudioPrompts", args(p));
    EXPECT_EQ(seen.projectType, "IMAGE_TO_VIDEO");
    EXPECT_EQ(seen.task, "prompts");
    EXPECT_EQ(seen.images, 1u);
    EXPECT_NE(seen.prompt.find(c.about), std::string::npos) << c.duration;
    EXPECT_NE(seen.prompt.find("第 1 张是要变成视频的图片；"), std::string::npos);
    ASSERT_EQ(d["prompts"]["items"].size(), 8u);
    EXPECT_EQ(d["prompts"]["items"][0]["id"], "subtle");
    EXPECT_EQ(d["prompts"]["items"][0]["title"], "轻微动态");
    EXPECT_EQ(d["chosen_prompt"], "subtle");
    EXPECT_EQ(project(p)["status"], "提示词已就绪");
    EXPECT_TRUE(ok("GetStudioProject", args(p))["prompts_fresh"].get<bool>());
  }
}

// Each step supplies just what the last refusal asked for, so the test also fixes the order of the
// checks: picture, source and range, target, video tools, frames.
TEST_F(StudioPrompts, MissingMaterialIsNamedBeforeTheModelIsAsked) {
  std::string img = newProject("img-to-video");
  EXPECT_EQ(refused("GenerateStudioPrompts", args(img)), "请先选择要变成视频的图片");
  std::string rep = newProject("char-replace");
  EXPECT_EQ(refused("GenerateStudioPrompts", args(rep)), "请先选择参考图");
  ok("ImportStudioPath", args(rep, "image", makePicture("face.png").string()));
  EXPECT_EQ(refused("GenerateStudioPrompts", args(rep)), "请先选择原片并设置要替换的区间");
  addAsset(rep, "asset_src", "source-video", "src.mp4", 0, 0, 10);
  change(rep, [](store::StudioDocument& d) {
    d.source_asset_id = "asset_src";
    d.start_seconds = 2.5;
    d.end_seconds = 4;
  });
  EXPECT_EQ(refused("GenerateStudioPrompts", args(rep)), "请描述要替换成什么");
  change(rep, [](store::StudioDocument& d) { d.target = "红衣女孩"; });
  EXPECT_EQ(refused("GenerateStudioPrompts", args(rep)), "本地视频工具未就绪");
  useMedia();
  std::string err = refused("GenerateStudioPrompts", args(rep));
  // Only the prefix is compared, which leaves the detail after it free.
  EXPECT_TRUE(err.starts_with("截取原片画面失败：")) << err;
  // A failed cut has to clear its frame folder too.
  EXPECT_FALSE(fs::exists(projectDir(rep) / "temp" / "studio-frames"));
  EXPECT_TRUE(seen.task.empty()) << "the model was never asked";
  EXPECT_FALSE(document(rep).prompts);
}

TEST_F(StudioPrompts, AReplacementShowsThePictureAndThreeFramesOfTheRange) {
  useMedia();
  std::string rep = newProject("prod-replace");
  ok("ImportStudioPath", args(rep, "image", makePicture("product.png").string()));
  ok("ImportStudioPath", args(rep, "source", makeVideo("src.mp4", 5, "320x180").string()));
  ok("SaveStudioInputs", args(rep, Json{{"target", "蓝色水杯"}, {"start_seconds", 2.5}, {"end_seconds", 4.0}}));
  Json d = ok("GenerateStudioPrompts", args(rep));
  EXPECT_EQ(seen.images, 4u);
  // The range 2.5 to 4.0 lasts 1.5 seconds, which the prompt rounds to 2.
  EXPECT_NE(seen.prompt.find("约 2 秒的原视频里的产品"), std::string::npos);
  // The text refers to the images by position, so their order must match: the reference picture,
  // then start, middle and end of the range, 4 in all.
  EXPECT_NE(seen.prompt.find("第 1 张是产品参考图；第 2 张是原片这一段开头的画面；第 3 张是原片这一段中间的画面；第 4 张是原片这一段结尾的画面；"),
            std::string::npos);
  EXPECT_NE(seen.prompt.find("替换目标（用户描述）：蓝色水杯\n"), std::string::npos);
  EXPECT_NE(seen.prompt.find("画幅：横屏 16:9。"), std::string::npos) << "derived from the source";
  EXPECT_EQ(d["prompts"]["items"].size(), 7u);
  EXPECT_FALSE(fs::exists(projectDir(rep) / "temp" / "studio-frames"));
}

TEST_F(StudioPrompts, OneGenerationAtATimeAndAChangedMaterialDropsTheBatch) {
  std::string p = imageProject(0);
  std::string other = imageProject(0);
  ok("GenerateStudioPrompts", args(p));
  std::string oldBatch = json::encode(store::toJson(*document(p).prompts));

  // entered tells the test that the model has been reached, and release lets the model answer.
  // Between the two the generation is held at a known point, without sleeps.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  hold = [&] {
    entered.set_value();
    released.wait();
  };
  // Runs on a thread of its own, since the call blocks in hold while this thread reads and edits
  // the project.
  auto running = std::async(std::launch::async, [&] { return app.call("GenerateStudioPrompts", json::encode(args(p))); });
  entered.get_future().wait();
  // Every read of the project tells that its prompts are being written, whoever asked.
  auto writing = [&](const std::string& id) { return ok("GetStudioProject", args(id)).value("prompts_running", false); };
  EXPECT_TRUE(writing(p));
  EXPECT_FALSE(writing(other));
  // The refusal must come before the model: a second pass through hold would set entered again,
  // which throws.
  EXPECT_EQ(refused("GenerateStudioPrompts", args(other)), "已有 AI 任务正在处理") << "any project";
  EXPECT_TRUE(writing(p)) << "a refused writing does not end the one that runs";
  // Saved while the model still holds its answer, so the material no longer matches what the
  // prompt was built from.
  ok("SaveStudioInputs", args(p, Json{{"idea", "改了想法"}}));
  release.set_value();
  auto out = running.get();
  EXPECT_FALSE(writing(p));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "素材在写提示词期间被修改，请重新生成");
  // The late answer is thrown away and the earlier batch stays as it was, byte for byte.
  EXPECT_EQ(json::encode(store::toJson(*document(p).prompts)), oldBatch);
  // Has to be cleared before the next generation, because both promises are already used up.
  hold = nullptr;
  EXPECT_EQ(ok("GenerateStudioPrompts", args(other))["chosen_prompt"], "subtle") << "the lock was released";
}

}  // namespace
}  // namespace tavio::test
