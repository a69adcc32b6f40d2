// Briefs of the video mode: the prompt and purpose, the shared prompt-input
// checks, the data URLs of the reference images with their limits, and the
// title of the project made from them.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "creation/brief.h"
#include "image_bytes.h"

namespace tavio::creation {
namespace {

// Builds briefs in memory, hands them to checkBrief and looks at the outcome: the refusal message
// in the first test, the decoded images and the title in the second. Most refusal rows spoil one
// part of a brief, so the message shows which check answered. The sizes come in pairs around a
// limit, with the refused value in the first test and the largest accepted one in the second.
std::string dataURL(const std::string& header, const std::string& bytes) {
  return header + "," + crypto::base64Encode(bytes);
}
const std::string kPNG = "data:image/png;base64";
const std::string kJPEG = "data:image/jpeg;base64";

// Roles and images are matched by position, so a usable brief needs as many refs as urls; the rows
// pass unequal lists on purpose. Style and duration keep the struct's defaults, which the second
// test shows to be accepted.
CreationVideoBrief brief(std::vector<std::string> refs, std::vector<std::string> urls, std::string purpose = "show-product") {
  CreationVideoBrief b;
  b.purpose = std::move(purpose);
  b.idea = "咖啡罐转一圈";
  b.prompt = "咖啡罐在桌面缓慢旋转";
  b.references = std::move(refs);
  b.image_data_urls = std::move(urls);
  return b;
}

TEST(CreationBrief, Refusals) {
  struct Row {
    const char* name;
    CreationVideoBrief b;
    std::string err;
  };
  auto noPrompt = brief({}, {});
  noPrompt.prompt = "  ";
  auto longPrompt = brief({}, {});
  longPrompt.prompt = std::string(8001, 'a');
  auto styled = brief({}, {});
  styled.style = "realistic";
  auto eightSeconds = brief({}, {});
  eightSeconds.duration = 8;
  const std::string png = dataURL(kPNG, test::pngHeader(64, 64));
  // 300 KiB is below what one image may have, so three of them, 921600 bytes, can only be refused
  // for their sum.
  const std::string big = dataURL(kJPEG, test::jpegHeader(64, 64, 0xC0, 300 * 1024));
  // Base64 turns 3 bytes into 4 characters, so 524288 and 524289 bytes both give 699052
  // characters. The extra byte can therefore only be noticed after decoding, while 699056
  // characters, one group more, are refused as an invalid image. Payloads that don't decode share
  // the message of images that are too large.
  const Row rows[] = {
      {"blank prompt", noPrompt, "请确认提示词和参考图"},
      {"8001 characters", longPrompt, "请确认提示词和参考图"},
      {"roles and images differ", brief({"scene"}, {}), "请确认提示词和参考图"},
      {"image purpose", brief({}, {}, "design-image"), "请选择视频用途"},
      {"animate without images", brief({}, {}, "animate-image"), "请添加首帧"},
      {"two first frames", brief({"first-frame", "first-frame"}, {png, png}), "首帧只能选择一张"},
      {"a style", styled, "请选择有效的画面风格"},
      {"eight seconds", eightSeconds, "视频时长可选 5 秒或 10 秒"},
      {"webp", brief({"scene"}, {dataURL("data:image/webp;base64", test::pngHeader(4, 4))}), "参考图无效，请重新选择"},
      {"png without base64 marker", brief({"scene"}, {dataURL("data:image/png", test::pngHeader(4, 4))}), "参考图无效，请重新选择"},
      {"no comma", brief({"scene"}, {"data:image/png;base64"}), "参考图无效，请重新选择"},
      {"payload too long", brief({"scene"}, {kPNG + "," + std::string(699056, 'A')}), "参考图无效，请重新选择"},
      {"payload not base64", brief({"scene"}, {kPNG + ",@@@@"}), "参考图太大，请重新选择"},
      {"missing padding", brief({"scene"}, {kPNG + ",QUJD" + "RA"}), "参考图太大，请重新选择"},
      {"png announced, jpeg sent", brief({"scene"}, {dataURL(kPNG, test::jpegHeader(8, 8))}), "参考图无法读取，请重新选择"},
      {"4097 pixels wide", brief({"scene"}, {dataURL(kJPEG, test::jpegHeader(4097, 8))}), "参考图无法读取，请重新选择"},
      {"zero height", brief({"scene"}, {dataURL(kPNG, test::pngHeader(8, 0))}), "参考图无法读取，请重新选择"},
      {"one image over 512 KiB", brief({"scene"}, {dataURL(kJPEG, test::jpegHeader(8, 8, 0xC0, 524289))}),
       "参考图太大，请重新选择"},
      {"three of 300 KiB", brief({"product", "scene", "scene"}, {big, big, big}), "参考图太大，请重新选择"},
  };
  for (const auto& r : rows) {
    auto got = checkBrief(r.b);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.err) << r.name;
  }
}

TEST(CreationBrief, DecodedImagesAndTitle) {
  // Sits on both limits at once: 4097 pixels or 524289 bytes are refused in the rows above.
  const std::string jpeg = test::jpegHeader(4096, 4096, 0xC0, 524288);
  auto b = brief({"first-frame", "scene"}, {dataURL(kJPEG, jpeg), dataURL(kPNG, test::pngHeader(1, 1))});
  b.idea = "  ";
  // The 60th of 70 characters is the odd one out, so the title must end exactly there. Counting
  // the leading spaces, or counting bytes at 3 per character, would cut it elsewhere.
  for (int i = 0; i < 70; ++i) b.idea += i == 59 ? "尾" : "字";
  b.idea += "  ";
  auto got = checkBrief(b);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->images.size(), 2u);
  EXPECT_EQ(got->images[0].ext, ".jpg");
  EXPECT_EQ(got->images[0].bytes, jpeg);
  EXPECT_EQ(got->images[1].ext, ".png");
  std::string want;
  for (int i = 0; i < 59; ++i) want += "字";
  EXPECT_EQ(got->title, want + "尾");

  // An empty idea: the purpose's label; the checks still see an idea.
  auto plain = brief({"first-frame"}, {dataURL(kPNG, test::pngHeader(2, 2))}, "animate-image");
  plain.idea = " ";
  auto p = checkBrief(plain);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->title, "图片动起来");
  EXPECT_EQ(p->idea, "");
}

}  // namespace
}  // namespace tavio::creation
