// Contact sheets drawn from JPEG keyframes written at test time.
#include <gtest/gtest.h>

#include <random>

#include "cloneai/contact_sheets.h"
#include "core/crypto.h"
#include "test_env.h"

namespace tavio::cloneai {
namespace {

namespace fs = std::filesystem;

// Writes one flat-coloured JPEG whose red value is 20 times its number, which fits a byte up to
// number 12. With noise each byte is random, so the picture compresses badly and gives large
// sheets; seeding with the number makes every run draw the same one.
fs::path writeFrame(const fs::path& dir, int no, int w, int h, bool noise = false) {
  Image img(w, h, static_cast<std::uint8_t>(no * 20), 90, 200);
  if (noise) {
    std::mt19937 rng(no);
    for (auto& b : img.rgba) b = static_cast<std::uint8_t>(rng());
  }
  auto jpeg = encodeJPEG(img, 90);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(jpeg);
  fs::path p = dir / (std::to_string(no) + ".jpg");
  test::writeFile(p, *jpeg);
  return p;
}

// Sets only id, number and keyframe and leaves the other fields at their defaults.
std::vector<Shot> framedShots(int n, int w, int h, bool noise = false) {
  fs::path dir = test::tempDir("frames");
  std::vector<Shot> shots;
  for (int i = 1; i <= n; ++i) {
    Shot s;
    s.shot_id = "s" + std::to_string(i);
    s.no = i;
    s.keyframe = writeFrame(dir, i, w, h, noise).string();
    shots.push_back(s);
  }
  return shots;
}

// Undoes the data URL and goes through a file because loadImage is given a path. On failure a
// default Image comes back, so the caller's size check fails instead of reading a missing value.
Image decodeSheet(const std::string& dataURL) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(dataURL.rfind(prefix, 0), 0u);
  auto bytes = crypto::base64Decode(dataURL.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  fs::path p = test::tempDir("sheet") / "sheet.jpg";
  test::writeFile(p, *bytes);
  auto img = loadImage(p);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : Image();
}

// Landscape cells are 320 x 180 and portrait cells 180 x 320, three to a row. Nine landscape
// frames fill 960 x 540 and the tenth gets a sheet of one row, 960 x 180. Four portrait frames
// need two rows, 540 x 640. A row keeps its full width even when it is not full.
TEST(ContactSheets, SheetsHoldNineFramesEachInTheSourceOrientation) {
  struct Case {
    const char* name;
    int frames;
    bool portrait;
    std::vector<std::pair<int, int>> sizes;
  };
  const Case cases[] = {
      {"ten landscape", 10, false, {{960, 540}, {960, 180}}},
      {"four portrait", 4, true, {{540, 640}}},
      {"three landscape", 3, false, {{960, 180}}},
  };
  for (const auto& c : cases) {
    // The frames are 64 x 36 in all rows, so the orientation comes from the flag and not from the
    // pictures.
    auto set = ContactSheets(framedShots(c.frames, 64, 36), c.portrait);
    ASSERT_TRUE(set) << c.name << ": " << set.error().message();
    ASSERT_EQ(set->images.size(), c.sizes.size()) << c.name;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Image sheet = decodeSheet(set->images[i]);
      EXPECT_EQ(std::make_pair(sheet.width, sheet.height), c.sizes[i]) << c.name << " sheet " << i;
    }
  }
  auto ten = ContactSheets(framedShots(10, 64, 36), false);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->numbers, (std::vector<std::vector<int>>{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}));
}

// The expected indices are i * 39 / 35 rounded down for i from 0 to 35. For example, 8 gives 8 and
// 9 gives 10, so 9 is skipped, and likewise 19, 29 and 38; 35 gives 39, the last frame.
TEST(ContactSheets, FortyFramesAreSampledToThirtySixIncludingFirstAndLast) {
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i <= 8; ++i) want.push_back(i);
  for (std::size_t i = 10; i <= 18; ++i) want.push_back(i);
  for (std::size_t i = 20; i <= 28; ++i) want.push_back(i);
  for (std::size_t i = 30; i <= 37; ++i) want.push_back(i);
  want.push_back(39);
  EXPECT_EQ(sampleFrames(40), want);
  EXPECT_EQ(sampleFrames(3), (std::vector<std::size_t>{0, 1, 2}));
}

// The numbers are those of the shots, not positions on the sheet, so leaving out the second shot
// gives 1 and 3.
TEST(ContactSheets, ShotsWithoutAKeyframeAreLeftOut) {
  auto shots = framedShots(3, 32, 18);
  shots[1].keyframe.clear();
  auto set = ContactSheets(shots, false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->numbers, (std::vector<std::vector<int>>{{1, 3}}));
  for (auto& s : shots) s.keyframe.clear();
  EXPECT_EQ(ContactSheets(shots, false).error().message(), "缺少镜头关键帧");
}

// An empty path means there is no frame and is skipped, but a path that cannot be opened or
// decoded fails the set. Both kinds are tried: a file with other content, then a file that does
// not exist.
TEST(ContactSheets, AnUnreadableKeyframeFailsTheWholeSet) {
  auto shots = framedShots(2, 32, 18);
  test::writeFile(shots[1].keyframe, "not a jpeg");
  EXPECT_FALSE(ContactSheets(shots, false));
  shots[1].keyframe = (test::tempDir("gone") / "missing.jpg").string();
  EXPECT_FALSE(ContactSheets(shots, false));
}

TEST(ContactSheets, TheFirstQualityWithinTheBoundIsTakenAndNoneIsARefusal) {
  // Noise makes the size depend clearly on the quality, so a tighter bound leads to a smaller
  // result.
  const auto shots = framedShots(12, 320, 180, /*noise=*/true);
  auto best = ContactSheets(shots, false, SIZE_MAX);
  ASSERT_TRUE(best);
  // One byte below the best size rules out the first quality and forces a lower one. The check
  // after it shows that the bound itself is still allowed.
  auto lower = ContactSheets(shots, false, best->jpegBytes - 1);
  ASSERT_TRUE(lower);
  EXPECT_LT(lower->jpegBytes, best->jpegBytes);
  EXPECT_EQ(ContactSheets(shots, false, best->jpegBytes)->jpegBytes, best->jpegBytes);
  auto none = ContactSheets(shots, false, 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "关键帧过大，无法发送给 AI，请减少镜头数量后重试");
}

// Alpha is compared too, so drawing has to leave each checked pixel opaque.
bool isColour(const Image& img, int x, int y, int r, int g, int b) {
  const auto* p = img.at(x, y);
  return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
}

// A digit is 3 x 5 dots of 4 x 4 pixels, with 4 pixels of margin and 4 between digits. Two digits
// need 4 + 12 + 4 + 12 + 4 = 36 pixels across and 4 + 20 + 4 = 28 down, so the box ends at x = 41
// and y = 33.
TEST(ContactSheets, ANumberIsStampedInYellowOnABlackBox) {
  Image sheet(100, 60, 16, 16, 16);
  drawNumber(sheet, 6, 6, 12);
  // The box spans 36 x 28 pixels from (6, 6).
  EXPECT_TRUE(isColour(sheet, 6, 6, 0, 0, 0));
  EXPECT_TRUE(isColour(sheet, 41, 33, 0, 0, 0));
  EXPECT_TRUE(isColour(sheet, 42, 6, 16, 16, 16));
  EXPECT_TRUE(isColour(sheet, 6, 34, 16, 16, 16));
  // "1": top row .#. ; "2": top row ###, second row ..#
  EXPECT_TRUE(isColour(sheet, 6 + 4 + 0, 6 + 4, 0, 0, 0));
  EXPECT_TRUE(isColour(sheet, 6 + 4 + 4, 6 + 4, 255, 214, 10));
  // The far corner of the same dot, which shows that it is filled over all its 4 x 4 pixels.
  EXPECT_TRUE(isColour(sheet, 6 + 4 + 7, 6 + 7, 255, 214, 10));
  EXPECT_TRUE(isColour(sheet, 6 + 16 + 4, 6 + 4, 255, 214, 10));
  EXPECT_TRUE(isColour(sheet, 6 + 16 + 4, 6 + 8, 0, 0, 0));
  EXPECT_TRUE(isColour(sheet, 6 + 16 + 12, 6 + 8, 255, 214, 10));
  // Clipped at the sheet's edge instead of writing past it.
  drawNumber(sheet, 90, 50, 0);
  // The box of one digit is 20 x 28 and would reach x = 109 and y = 77. The sheet's last pixel
  // lies in the hollow of the 0 and is therefore black.
  EXPECT_TRUE(isColour(sheet, 99, 59, 0, 0, 0));
}

TEST(ContactSheets, AFrameIsScaledToFitAndCentredInItsCell) {
  Image sheet(320, 180, 16, 16, 16);
  Image tall(1080, 1920, 200, 10, 10);
  // The rectangle is given by its edges, with right and bottom excluded, so it measures 316 x 176
  // and its last row is 177.
  drawFit(sheet, {2, 2, 318, 178}, tall);
  // 1080 x 1920 in 316 x 176: 99 x 176, from x = 2 + (316 - 99) / 2 = 110.
  EXPECT_TRUE(isColour(sheet, 109, 90, 16, 16, 16));
  EXPECT_TRUE(isColour(sheet, 110, 90, 200, 10, 10));
  EXPECT_TRUE(isColour(sheet, 208, 90, 200, 10, 10));
  EXPECT_TRUE(isColour(sheet, 209, 90, 16, 16, 16));
  EXPECT_TRUE(isColour(sheet, 150, 2, 200, 10, 10));
  EXPECT_TRUE(isColour(sheet, 150, 177, 200, 10, 10));
  EXPECT_TRUE(isColour(sheet, 150, 178, 16, 16, 16));

  // A small frame is enlarged by repetition: a 2 x 1 picture of two colours.
  Image two(2, 1, 0, 0, 0);
  two.at(1, 0)[0] = 255;
  Image cell(10, 5, 16, 16, 16);
  // Both sides grow five times: columns 0 to 4 repeat the first pixel and 5 to 9 the second. The
  // colours at the seam must be exact, so blending would fail here.
  drawFit(cell, {0, 0, 10, 5}, two);
  EXPECT_TRUE(isColour(cell, 4, 2, 0, 0, 0));
  EXPECT_TRUE(isColour(cell, 5, 2, 255, 0, 0));
}

}  // namespace
}  // namespace tavio::cloneai
