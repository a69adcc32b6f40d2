// Candidate frames cut by ffmpeg and stored as assets, portraits proposed by
// the vision model on them, crops of a frame and the checks of a character
// edit.
#include <gtest/gtest.h>

#include "core/files.h"
#include "drama/image.h"
#include "model_fixture.h"

namespace tavio::test {
namespace {

// The helpers report a failed call without ending the test, so a test that indexes what they
// return must first assert that it is not empty.
class Frames : public ModelFixture {
 protected:
  // rfind with position 0 can match only at index 0, which makes it a prefix test. Only files
  // directly inside the assets directory are seen.
  std::vector<std::string> portraitFiles(const std::string& seriesID) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "projects" / seriesID / "assets"))
      if (e.path().filename().string().rfind(".import-portrait-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::vector<store::DramaFrame> extract(const std::string& s, const std::string& ep) {
    // Returns every frame the call hands back, which can include frames of other episodes of the
    // series. EXPECT is used because a fatal assertion cannot leave a function that returns a
    // value.
    auto frames = drama::ExtractFrames(deps(), ctx, s, ep);
    EXPECT_TRUE(frames) << errText(frames);
    return frames ? *frames : std::vector<store::DramaFrame>{};
  }
};

TEST_F(Frames, CandidateFramesAreCutOnceAndStoredAsImages) {
  std::string s = newSeries();
  auto e = episode(s, 1, 2.0);
  transcribed(e, {{0.1, 0.3, "一"}, {0.5, 0.7, "二"}});  // ends 1.3 s early: a tail instant
  auto frames = extract(s, e.ID);
  // The expected instants are computed from the stored episode, so the loop below checks both
  // their values and their order.
  auto times = drama::CandidateTimes(episodesByID(s)[e.ID]);
  ASSERT_EQ(frames.size(), times.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_DOUBLE_EQ(frames[i].Seconds, times[i]);
    auto asset = wsRepo->GetAsset(s, frames[i].AssetID);
    // There are two layers here: the lookup may fail, or it may succeed and find no asset.
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ((*asset)->Kind, "reference-image");
    // Asset paths are stored relative to the storage root.
    auto bytes = files::readFile(root / (*asset)->Path);
    ASSERT_TRUE(bytes);
    auto img = drama::decodeImage(*bytes);
    ASSERT_TRUE(img) << errText(img);
    EXPECT_EQ(img->width, 160);
  }
  for (const auto& f : frames)
    EXPECT_FALSE(fs::exists(root / "projects" / s / "assets" / (f.ID + ".jpg"))) << "the cut file is removed";

  auto again = extract(s, e.ID);
  EXPECT_EQ(again.size(), frames.size()) << "no frame twice at one instant";
  EXPECT_EQ(events(s).back(), "info 第 1 集候选画面已提取，可选图裁剪并添加人物");

  auto missing = drama::ExtractFrames(deps(), ctx, s, "episode_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到当前剧集中的视频");
}

TEST_F(Frames, DemoVisionModelProposesPortraitsPerEpisode) {
  std::string s = newSeries("林夏与陆沉");
  auto e1 = episode(s, 1, 1.0);
  auto e2 = episode(s, 2, 1.0);
  transcribed(e1, {});
  transcribed(e2, {});
  // Taken before the second episode is extracted, so this list holds frames of the first episode
  // only; the image count below relies on that.
  auto f1 = extract(s, e1.ID);
  std::string f2;  // a frame of the second episode
  for (const auto& f : extract(s, e2.ID))
    if (f.EpisodeID == e2.ID) f2 = f.ID;
  ASSERT_FALSE(f1.empty());
  ASSERT_FALSE(f2.empty());

  // The generator has no answers left to give. Had the model been asked, the message would be "no
  // answer left" instead of this refusal.
  auto none = drama::SuggestCharacters(deps(), ctx, s, "episode_without_frames", scripted({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "请先提取本集候选画面");

  Recorder rec;
  auto first = drama::SuggestCharacters(deps(), ctx, s, e1.ID, rec.wrap(demo()));
  ASSERT_TRUE(first) << errText(first);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].task, "portraits");
  ASSERT_TRUE(rec.calls[0].images);
  ASSERT_EQ(rec.calls[0].images->size(), f1.size());
  // "/9j/" is the base64 form of the bytes FF D8 FF, with which a JPEG begins.
  EXPECT_EQ(rec.calls[0].images->at(0).rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // The prompt carries the frame IDs so that an answer can point back to a frame through frame_id.
  EXPECT_NE(rec.calls[0].prompt.find("画面资料：[{\"id\":\"" + f1[0].ID + "\""), std::string::npos);
  EXPECT_NE(rec.calls[0].prompt.find("\n剧情：林夏与陆沉"), std::string::npos);
  ASSERT_FALSE(first->empty());
  for (const auto& p : *first) EXPECT_EQ(p.FrameID.empty(), false);

  // A change of the stored document while the model answers (a rename) is kept.
  auto second = drama::SuggestCharacters(
      deps(), ctx, s, e2.ID,
      scripted({json::encode(Json{{"characters", Json::array({Json{{"frame_id", f2},
                                                                   {"name", "陆沉"},
                                                                   {"description", "男主"},
                                                                   {"crop", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}}})}})},
               [&](const std::string&) {
                 // Runs inside the model call, after the step has begun and before its answer is
                 // used. The lock covers both the read and the save. A failed assertion here
                 // leaves only this callback.
                 std::lock_guard lock(mu);
                 auto d = repo->Analysis(s);
                 ASSERT_TRUE(d);
                 d->Portraits.at(0).Name = "林夏";
                 ASSERT_TRUE(repo->SaveAnalysis(s, *d));
               }));
  ASSERT_TRUE(second) << errText(second);
  auto doc = repo->Analysis(s);
  ASSERT_TRUE(doc);
  // Saving a copy of the document read before the model call would bring back the old name.
  EXPECT_EQ(doc->Portraits.at(0).Name, "林夏");
  ASSERT_EQ(doc->Portraits.size(), first->size() + 1) << "portraits of the other episode stay";
  EXPECT_EQ(doc->Portraits.back().Name, "陆沉");
  EXPECT_EQ(events(s).back(), "info 视觉模型返回 1 个人物候选，请确认姓名与裁剪范围");

  // Refused answers leave the stored portraits as they were.
  auto portrait = [&](const std::string& frame, const std::string& name, double width = 0.5) {
    return Json{{"frame_id", frame}, {"name", name}, {"description", "d"},
                {"crop", {{"x", 0}, {"y", 0}, {"width", width}, {"height", 0.5}}}};
  };
  // Each of the thirteen is acceptable by itself, so only their number can be refused.
  std::vector<Json> thirteen(13, portrait(f1[0].ID, "甲"));
  struct Row {
    std::string answer, error;
  };
  // In order: too many, no list at all, a frame of the other episode, a blank name, a name of 81
  // letters, and a crop 0.001 wide, which on a 160 pixel frame is 0.16 pixel.
  const Row rows[] = {
      {json::encode(Json{{"characters", thirteen}}), "人物结果数量无效"},
      {"{}", "人物结果数量无效"},
      {json::encode(Json{{"characters", {portrait(f2, "乙")}}}), "人物结果或来源无效"},
      {json::encode(Json{{"characters", {portrait(f1[0].ID, "  ")}}}), "人物结果或来源无效"},
      {json::encode(Json{{"characters", {portrait(f1[0].ID, std::string(81 * 3, 'x').substr(0, 81))}}}),
       "人物结果或来源无效"},
      {json::encode(Json{{"characters", {portrait(f1[0].ID, "丙", 0.001)}}}), "裁剪区域过小"},
  };
  for (const auto& r : rows) {
    auto out = drama::SuggestCharacters(deps(), ctx, s, e1.ID, scripted({r.answer}));
    ASSERT_FALSE(out) << r.answer.substr(0, 60);
    EXPECT_EQ(out.error().message(), r.error) << r.answer.substr(0, 60);
  }
  auto after = repo->Analysis(s);
  ASSERT_TRUE(after);
  // Comparing the whole encoded document catches a change in any stored field, not just in the
  // portraits.
  EXPECT_EQ(json::encode(store::toJson(*after)), json::encode(store::toJson(*doc)));

  // Stands in for another model step in progress. The call has to answer at once: waiting for this
  // lock would hang, as the test holds it until its end.
  std::lock_guard held(aiMu);
  auto busy = drama::SuggestCharacters(deps(), ctx, s, e1.ID, scripted({}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), drama::kModelBusy);
}

TEST_F(Frames, CropOfAFrameIsANewJPEGAndRefusalsLeaveNoFile) {
  std::string s = newSeries();
  auto e = episode(s, 1, 1.0);
  transcribed(e, {});
  auto frames = extract(s, e.ID);
  ASSERT_FALSE(frames.empty());

  // Crop values are fractions of the frame: half of 160 by 120 pixels gives the 80 by 60 expected
  // below.
  auto path = drama::CropFrame(deps(), s, frames[0].ID, drama::Crop{0.25, 0.5, 0.5, 0.5});
  ASSERT_TRUE(path) << errText(path);
  EXPECT_EQ(fs::path(*path).parent_path(), root / "projects" / s / "assets");
  auto bytes = files::readFile(*path);
  ASSERT_TRUE(bytes);
  auto img = drama::decodeImage(*bytes);
  ASSERT_TRUE(img) << errText(img);
  EXPECT_EQ(img->width, 80);
  EXPECT_EQ(img->height, 60);
  // The caller owns the crop file. Removing it here means that the final check sees only what the
  // refusals leave behind.
  fs::remove(*path);

  struct Row {
    std::string frame;
    drama::Crop crop;
    std::string error;
  };
  // The first crop is 0.005 × 160 = 0.8 pixel wide, the second ends at 0.6 + 0.5 = 1.1, past the
  // right edge, and the third is a valid crop of an unknown frame.
  const Row rows[] = {
      {frames[0].ID, {0, 0, 0.005, 1}, "裁剪区域过小"},
      {frames[0].ID, {0.6, 0, 0.5, 1}, "裁剪范围须位于图片内"},
      {"frame_elsewhere", {0, 0, 1, 1}, "候选画面不属于当前剧集"},
  };
  for (const auto& r : rows) {
    auto out = drama::CropFrame(deps(), s, r.frame, r.crop);
    ASSERT_FALSE(out) << r.error;
    EXPECT_EQ(out.error().message(), r.error);
  }
  EXPECT_TRUE(portraitFiles(s).empty());
}

TEST_F(Frames, CharacterEditChecks) {
  std::string s = newSeries();
  store::Character c;
  c.ProjectID = s;
  c.Name = "林夏";
  ASSERT_TRUE(wsRepo->CreateCharacter(&c));
  struct Row {
    std::string name, description, old, error;
  };
  // Only the last row has valid fields throughout; it is refused because the old name it gives is
  // not the stored one.
  const Row rows[] = {
      {"林夏", "", "   ", "原人物名称无效"},
      {"  ", "", "林夏", "人物名称或描述长度无效"},
      {std::string(81, 'a'), "", "林夏", "人物名称或描述长度无效"},
      {"林夏", std::string(20001, 'a'), "林夏", "人物名称或描述长度无效"},
      {"林小夏", "", "林夏旧名", "内容已在其他操作中更新，请重新打开后再编辑"},
  };
  for (const auto& r : rows) {
    // Starts from the created record, so the ID and project stay right and only the row's fields
    // differ.
    store::Character edit = c;
    edit.Name = r.name;
    edit.Description = r.description;
    auto st = drama::UpdateCharacter(deps(), edit, r.old);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error().message(), r.error);
  }
  store::Character renamed = c;
  renamed.Name = "  林小夏 ";
  // The old name is still accepted, so none of the refused edits reached the store. The new name
  // is trimmed before it is saved.
  ASSERT_TRUE(drama::UpdateCharacter(deps(), renamed, "林夏"));
  auto list = wsRepo->ListCharacters(s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).Name, "林小夏");
}

}  // namespace
}  // namespace tavio::test
