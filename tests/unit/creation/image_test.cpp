// Creation images without the cloud: the request's assembled text and its
// refusals, the image header reader, and the PNG save that never leaves a
// part behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "creation/image.h"
#include "image_bytes.h"
#include "test_env.h"

namespace tavio::creation {
namespace {

namespace fs = std::filesystem;

// A urls value of -1 attaches one data URL per reference; a count from 0 up sets the number of
// URLs apart from the number of roles, so a row can make the two disagree.
CreationImageInput input(std::string prompt, std::string purpose, std::vector<std::string> refs, int urls = -1) {
  CreationImageInput in;
  in.prompt = std::move(prompt);
  in.purpose = std::move(purpose);
  in.references = std::move(refs);
  // The size is read from in.references because refs was moved from on the line above and its
  // length can no longer be relied on.
  in.image_data_urls.assign(urls < 0 ? in.references.size() : static_cast<std::size_t>(urls), "data:image/png;base64,AAAA");
  return in;
}

TEST(CreationImageRequest, AssembledTextAndBody) {
  // The prompt is padded with spaces and "product" comes twice, so the expected text shows that
  // the prompt is trimmed and that a repeated role keeps a line and a number of its own.
  auto in = input("  海报，上方留空  ", "commerce-image", {"product", "scene", "product"});
  in.ratio = "9:16";
  in.style = "realistic";
  auto body = creationImageRequest(in);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ((*body)["prompt"],
            "海报，上方留空\n画面设置：画面比例 9:16，画面风格 自然写实\n按输入顺序使用参考图："
            "\n参考图 1：商品\n参考图 2：场景\n参考图 3：商品");
  EXPECT_EQ((*body)["project_type"], "GENERAL");
  EXPECT_EQ((*body)["image_data_urls"].size(), 3u);

  // With no ratio, style or references, the assembled text is the bare prompt, with neither a
  // settings line nor a reference list.
  auto plain = creationImageRequest(input("海报", "design-image", {}));
  ASSERT_TRUE(plain);
  // Comparing the whole encoded body also fixes its key set: an empty image_data_urls list would
  // fail here.
  EXPECT_EQ(json::encode(*plain), R"({"prompt":"海报","project_type":"GENERAL"})");
}

TEST(CreationImageRequest, Refusals) {
  struct Row {
    const char* name;
    CreationImageInput in;
    std::string err;
  };
  auto withDuration = input("x", "design-image", {});
  withDuration.duration = 5;
  // The assembled text of "x" is one byte; the cap counts bytes of the whole text.
  auto exact = input(std::string(20000, 'a'), "design-image", {});
  // One byte over the cap. No settings or references are set, so the prompt is the whole assembled
  // text: 20000 letters pass and 20001 are refused.
  auto over = input(std::string(20001, 'a'), "design-image", {});
  // The first row has 7 roles and 7 URLs, so the number itself is refused; the second has 3 roles
  // against 2 URLs. Messages that name a reference count from 1: in {"subject", "first-frame"} the
  // offender has index 1 and is reported as 参考图 2.
  const Row rows[] = {
      {"seven references", input("x", "design-image", std::vector<std::string>(7, "subject")), "参考图准备失败，请重新选择图片"},
      {"three roles two images", input("x", "design-image", {"subject", "style", "palette"}, 2), "参考图准备失败，请重新选择图片"},
      {"video purpose", input("x", "animate-image", {"first-frame"}), "请选择生图用途"},
      {"blank prompt", input("  ", "design-image", {}), "请先确认提示词"},
      {"duration on an image", withDuration, "视频时长可选 5 秒或 10 秒"},
      {"foreign role", input("x", "design-image", {"subject", "first-frame"}), "请检查参考图 2 的用途"},
      {"unique role twice", input("x", "edit-image", {"original", "original"}), "请检查参考图 2 的用途"},
      {"missing required role", input("x", "edit-image", {"effect"}), "请添加待修改原图"},
      {"20000 bytes", exact, ""},
      {"20001 bytes", over, "提示词过长，请精简后重新确认"},
  };
  for (const auto& r : rows) {
    auto body = creationImageRequest(r.in);
    if (r.err.empty()) {
      EXPECT_TRUE(body) << r.name << ": " << body.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a refused
      // result.
      ASSERT_FALSE(body) << r.name;
      EXPECT_EQ(body.error().message(), r.err) << r.name;
    }
  }
}

// The accepted form is "AIT-" and 32 upper-case hex digits. Each refused value breaks one part of
// it: lower-case digits, 31 digits, a lower-case prefix, or nothing at all.
TEST(CreationImageTaskNumber, OnlyUpperCaseHex) {
  EXPECT_TRUE(validImageTaskNo("AIT-0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(validImageTaskNo("AIT-0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validImageTaskNo("AIT-0123456789ABCDEF0123456789ABCDE"));
  EXPECT_FALSE(validImageTaskNo("ait-0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(validImageTaskNo(""));
}

TEST(CreationImageHeader, SizesOfPngAndJpeg) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string format;
    std::int64_t w, h;
  };
  // A width of 4097 is 0x1001, so both size bytes count: read in the wrong order they would give
  // 0x0110, or 272. A PNG's height ends at byte 24, so the 20-byte cut loses it. The explicit
  // length 6 keeps the zero byte, at which the literal would otherwise stop.
  const Row rows[] = {
      {"png", test::pngHeader(640, 360), "png", 640, 360},
      {"jpeg baseline", test::jpegHeader(4097, 10, 0xC0), "jpeg", 4097, 10},
      {"jpeg progressive", test::jpegHeader(12, 34, 0xC2), "jpeg", 12, 34},
      {"truncated png", test::pngHeader(1, 1).substr(0, 20), "", 0, 0},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "", 0, 0},
      {"text", "hello", "", 0, 0},
      {"empty", "", "", 0, 0},
  };
  for (const auto& r : rows) {
    auto h = readImageHeader(r.bytes);
    // An empty format marks a row that must be refused, and the loop moves on because there is no
    // header to read.
    if (r.format.empty()) {
      EXPECT_FALSE(h) << r.name;
      continue;
    }
    ASSERT_TRUE(h) << r.name;
    EXPECT_EQ(h->format, r.format) << r.name;
    EXPECT_EQ(h->width, r.w) << r.name;
    EXPECT_EQ(h->height, r.h) << r.name;
  }
}

// Looks by name prefix at the direct entries of dir only; a part inside a subfolder would not be
// noticed.
bool partialLeft(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tavio-image-")) return true;
  return false;
}

TEST(CreationImageSave, ReplacesTheTargetWholeAndLeavesNothingOnFailure) {
  fs::path dir = test::tempDir("save");
  // The upper-case extension is deliberate: the save has to accept it as a PNG name.
  fs::path target = dir / "out.PNG";
  test::writeFile(target, "old");
  ASSERT_TRUE(saveCreationPNG(target, test::pngHeader(2, 2)));
  EXPECT_EQ(test::readFile(target), test::pngHeader(2, 2));
  EXPECT_FALSE(partialLeft(dir));

  // A target that is a folder: the rename fails, the folder stays, no part is left.
  fs::create_directories(dir / "taken.png" / "inside");
  EXPECT_FALSE(saveCreationPNG(dir / "taken.png", "bytes"));
  EXPECT_TRUE(fs::is_directory(dir / "taken.png" / "inside"));
  EXPECT_FALSE(partialLeft(dir));

  // A folder that cannot be written: refused before anything exists.
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0500);
  // A privileged user can write in spite of mode 0500, so the refusal is checked only where
  // access() confirms the folder is locked. The mode keeps read and search rights, which
  // fs::is_empty needs, and write permission is restored afterwards in either case.
  if (::access(locked.c_str(), W_OK) != 0) {
    EXPECT_FALSE(saveCreationPNG(locked / "a.png", "bytes"));
    EXPECT_TRUE(fs::is_empty(locked));
  }
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace tavio::creation
