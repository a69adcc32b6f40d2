// Pictures: PNG and JPEG reading, JPEG writing, crops and the reduction for
// the vision model.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <string>

#include "drama/image.h"

namespace tavio::drama {
namespace {

// A w × h picture whose pixel (x, y) is (x, y, x + y, 255).
Image gradient(int w, int h) {
  Image img{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &img.rgba[(static_cast<size_t>(y) * w + x) * 4];
      // The cast keeps the low 8 bits, so values repeat every 256 pixels: in a picture 1000 wide,
      // x = 300 is stored as 44.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 255;
    }
  return img;
}

std::string pngOf(const Image& img) {
  png_image png;
  // The simplified libpng API expects the structure zeroed and its version set before the first
  // call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width);
  png.height = static_cast<png_uint_32>(img.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only reports the size needed; the second call
  // then fills a buffer of that size.
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, img.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, img.rgba.data(), 0, nullptr));
  // The second call updates size to the bytes really written, so the string is cut to that length.
  out.resize(size);
  return out;
}

// The pointer leads into img.rgba and is valid only while img lives unchanged. x and y are not
// checked against the picture.
const std::uint8_t* pixel(const Image& img, int x, int y) { return &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4]; }

TEST(Pictures, PNGAndJPEGAreRead) {
  Image src = gradient(40, 30);
  auto png = decodeImage(pngOf(src));
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->width, 40);
  EXPECT_EQ(png->height, 30);
  EXPECT_EQ(png->rgba, src.rgba) << "PNG is lossless";

  auto jpeg = encodeJPEG(src, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  auto back = decodeImage(*jpeg);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->width, 40);
  EXPECT_EQ(back->height, 30);
  // JPEG is lossy, so the red value, 20 in the source at x = 20, may be off by up to 12.
  EXPECT_NEAR(pixel(*back, 20, 10)[0], 20, 12);
}

TEST(Pictures, UnreadableBytesGiveAnError) {
  // One input starts like neither format, and the other two have a correct PNG or JPEG start
  // followed by junk, so a matching start alone must not be enough.
  for (std::string bytes : {std::string("GIF89a...."), std::string("\x89PNG\r\n\x1a\n broken", 16),
                            std::string("\xff\xd8\xff\xe0 broken jpeg")}) {
    auto img = decodeImage(bytes);
    ASSERT_FALSE(img);
    EXPECT_FALSE(img.error().message().empty());
  }
}

TEST(Pictures, CropRules) {
  Image big = gradient(1000, 1000);
  struct Row {
    Crop crop;
    const char* error;
    int w, h;
  };
  const double nan = std::nan("");
  // Crops are fractions of the picture. On 1000 pixels 0.0015 is under two pixels and too small,
  // while 0.002 gives exactly 2. 0.6 + 0.5 passes the right edge, but an excess of 0.0000005 is
  // tolerated as rounding. NaN and infinity have their own message, apart from that for ranges
  // outside the picture.
  const Row rows[] = {
      {{0.5, 0.5, 0.5, 0.5}, nullptr, 500, 500},
      {{0.6, 0, 0.5, 1}, "裁剪范围须位于图片内", 0, 0},
      {{0, 0, 0.0015, 1}, "裁剪区域过小", 0, 0},
      {{0, 0, 0.002, 0.002}, nullptr, 2, 2},
      {{0, 0, 1.0000005, 1}, nullptr, 1000, 1000},
      {{-0.1, 0, 0.5, 0.5}, "裁剪范围须位于图片内", 0, 0},
      {{0, 0, 0, 0.5}, "裁剪范围须位于图片内", 0, 0},
      {{nan, 0, 0.5, 0.5}, "裁剪范围无效", 0, 0},
      {{0, 0, 0.5, HUGE_VAL}, "裁剪范围无效", 0, 0},
  };
  for (const auto& r : rows) {
    auto out = CropImage(big, r.crop);
    std::string name = std::to_string(r.crop.x) + "," + std::to_string(r.crop.width);
    if (r.error) {
      ASSERT_FALSE(out) << name;
      EXPECT_EQ(out.error().message(), r.error) << name;
    } else {
      ASSERT_TRUE(out) << name << ": " << out.error().message();
      EXPECT_EQ(out->width, r.w) << name;
      EXPECT_EQ(out->height, r.h) << name;
    }
  }
}

TEST(Pictures, CropCopiesTheRectangle) {
  Image img = gradient(10, 8);
  auto out = CropImage(img, Crop{0.3, 0.25, 0.5, 0.5});  // x 3..8, y 2..6
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->width, 5);
  ASSERT_EQ(out->height, 4);
  // A gradient pixel stores its own coordinates, so its value tells where it was copied from. The
  // crop starts at (3, 2), so its last pixel (4, 3) must come from (7, 5).
  EXPECT_EQ(pixel(*out, 0, 0)[0], 3);
  EXPECT_EQ(pixel(*out, 0, 0)[1], 2);
  EXPECT_EQ(pixel(*out, 4, 3)[0], 7);
  EXPECT_EQ(pixel(*out, 4, 3)[1], 5);
}

TEST(Pictures, ReductionForTheVisionModel) {
  Image wide = gradient(960, 540);
  // The longer side becomes 480, which halves both sides here: 960 × 540 turns into 480 × 270, and
  // pixel (10, 5) is taken from (20, 10).
  Image small = scaleToFit(wide, 480);
  EXPECT_EQ(small.width, 480);
  EXPECT_EQ(small.height, 270);
  EXPECT_EQ(pixel(small, 10, 5)[0], static_cast<std::uint8_t>(20)) << "nearest source pixel (x * 960 / 480)";
  EXPECT_EQ(pixel(small, 10, 5)[1], static_cast<std::uint8_t>(10));
  // 3 × 480 / 2000 is 0.72, which would come out as zero rows without a lower limit of one.
  Image thin = scaleToFit(gradient(2000, 3), 480);
  EXPECT_EQ(thin.width, 480);
  EXPECT_EQ(thin.height, 1) << "each side keeps at least one pixel";
  Image kept = scaleToFit(gradient(300, 200), 480);
  EXPECT_EQ(kept.width, 300) << "never enlarged";
}

}  // namespace
}  // namespace tavio::drama
