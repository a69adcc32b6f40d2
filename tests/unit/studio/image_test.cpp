// Pictures for the vision model: decoding with a pixel cap, the downscale over
// white and the JPEG data URL. Fixtures are encoded here with libpng and
// compared by decoded size and flat colours, never by bytes.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "core/crypto.h"
#include "studioai/image.h"
#include "test_env.h"

namespace tavio::studioai {
namespace {

namespace fs = std::filesystem;

// A PNG of one flat colour; format is a png_image format (RGBA, GRAY, ...).
std::string flatPNG(int w, int h, std::uint32_t format, std::vector<std::uint8_t> pixel) {
  // libpng's simplified API needs the struct zeroed and its version set before use.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = format;
  std::vector<std::uint8_t> buf;
  // The pixel must have as many bytes as the format has channels, four for RGBA and one for GRAY.
  // Rows are packed without padding, which the row stride of 0 in the calls below relies on.
  for (int i = 0; i < w * h; ++i) buf.insert(buf.end(), pixel.begin(), pixel.end());
  png_alloc_size_t size = 0;
  // With no output buffer this call only reports the size needed; the second call writes the
  // picture and sets size to the bytes used.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, buf.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, buf.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Four bytes per pixel, row by row: (3, 3) in a picture 8 wide starts at byte (3 * 8 + 3) * 4 =
// 108. The point must lie inside the picture, as nothing checks it. The tolerance of 6 absorbs
// JPEG loss, and alpha is not compared.
void expectColour(const RGBAImage& img, int x, int y, int r, int g, int b) {
  const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  EXPECT_NEAR(p[0], r, 6) << x << "," << y;
  EXPECT_NEAR(p[1], g, 6) << x << "," << y;
  EXPECT_NEAR(p[2], b, 6) << x << "," << y;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed decode the caller gets an empty image and has to check its width before reading
// pixels.
RGBAImage decodeDataURL(const std::string& url) {
  const std::string head = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(head));
  auto bytes = crypto::base64Decode(url.substr(head.size()));
  EXPECT_TRUE(bytes);
  auto img = decodeImage(bytes ? *bytes : std::string());
  EXPECT_TRUE(img);
  return img ? *img : RGBAImage{};
}

TEST(StudioImage, TransparentPicturesLandOnWhiteAtTheWantedSize) {
  // The longer side shrinks to the edge and the other follows, rounded down: 1000 * 768 / 4000 =
  // 192, and 3 * 640 / 1000 = 1.92 gives 1. The 100x50 picture is already within the edge and is
  // not enlarged. Red at alpha 128 over white leaves 255 - 128 = 127 in green and blue.
  struct Case {
    int w, h;
    std::vector<std::uint8_t> rgba;
    int edge, wantW, wantH, r, g, b;
  } cases[] = {
      {4000, 1000, {0, 0, 0, 0}, 768, 768, 192, 255, 255, 255},
      {1080, 1920, {255, 0, 0, 128}, 768, 432, 768, 255, 127, 127},
      {100, 50, {0, 0, 255, 255}, 768, 100, 50, 0, 0, 255},
      {3, 1000, {0, 255, 0, 255}, 640, 1, 640, 0, 255, 0},
  };
  for (const auto& c : cases) {
    fs::path file = test::tempDir("img") / "picture.png";
    test::writeFile(file, flatPNG(c.w, c.h, PNG_FORMAT_RGBA, c.rgba));
    auto url = ImageDataURL(file, c.edge);
    ASSERT_TRUE(url) << url.error().message();
    RGBAImage img = decodeDataURL(*url);
    EXPECT_EQ(img.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(img.height, c.wantH) << c.w << "x" << c.h;
    if (img.width > 0) {
      expectColour(img, 0, 0, c.r, c.g, c.b);
      expectColour(img, img.width / 2, img.height / 2, c.r, c.g, c.b);
    }
  }
}

TEST(StudioImage, DecodesTheCommonFormatsAndRefusesTheRest) {
  // A single grey channel must come back spread over red, green and blue alike.
  std::string gray = flatPNG(8, 4, PNG_FORMAT_GRAY, {200});
  auto g = decodeImage(gray);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->width, 8);
  expectColour(*g, 3, 3, 200, 200, 200);

  RGBAImage red{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
  for (std::size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = 250, red.pixels[i + 3] = 255;
  auto jpeg = encodeJPEG(red, 80);
  ASSERT_TRUE(jpeg);
  auto back = decodeImage(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 16);
  expectColour(*back, 8, 8, 250, 0, 0);

  std::string png = flatPNG(64, 64, PNG_FORMAT_RGBA, {1, 2, 3, 255});
  // A header that claims far more pixels than the cap, with almost no data.
  std::string huge = flatPNG(1, 1, PNG_FORMAT_RGBA, {0, 0, 0, 255});
  // The IHDR fields follow the 8-byte signature, the chunk length and the chunk type, so width
  // starts at byte 16 and height at 20, both big-endian; 0x2710 is 10000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x27, huge[19] = 0x10;  // width 10000
  huge[20] = 0, huge[21] = 0, huge[22] = 0x27, huge[23] = 0x10;  // height 10000
  // The checksum covers the 4 type bytes and 13 data bytes from offset 12 and is stored big-endian
  // at 29. Without renewing it, the picture could be refused as corrupt before its size mattered.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  struct Case {
    std::string name, bytes;
  } refused[] = {
      {"empty", ""},
      {"text", "just some text"},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"truncated jpeg", jpeg->substr(0, 40)},
      {"over the pixel cap", huge},
      {"gif", "GIF89a\x01\x00\x01\x00"},
  };
  for (const auto& c : refused) {
    auto r = decodeImage(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "图片无法读取，请换一张 PNG 或 JPEG 图片") << c.name;
  }
  // 64 * 64 is 4096 pixels against a cap of 4095, the smallest possible excess.
  auto capped = decodeImage(png, 64 * 64 - 1);
  EXPECT_FALSE(capped) << "one pixel over a smaller cap";
}

TEST(StudioImage, AMissingFileKeepsItsOwnError) {
  auto r = ImageDataURL(test::tempDir("img") / "absent.png", 768);
  ASSERT_FALSE(r);
  // Only the difference is checked: a file that cannot be opened must not be reported as an
  // unreadable picture.
  EXPECT_NE(r.error().message(), "图片无法读取，请换一张 PNG 或 JPEG 图片");
}

}  // namespace
}  // namespace tavio::studioai
