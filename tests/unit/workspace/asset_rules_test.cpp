/*
 * Checks which files each asset role accepts and which MIME type is stored for them. A path is
 * first reduced to its extension, the extension is tested against the role, and only then is it
 * weighed with the sniffed type to give a stored type or a refusal.
 */
#include <gtest/gtest.h>

#include "workspace/asset_rules.h"

using namespace tavio;
using namespace tavio::workspace;

TEST(AssetRules, RolesExtensionsAndStoredTypes) {
  struct Row {
    const char* role;
    const char* path;
    const char* sniffed;
    const char* want;  // stored MIME type, or the refusal
    bool ok;
  };
  // For video and audio the extension decides the stored type, even where the sniffed one differs.
  // Images need an exact match between both. Subtitles accept plain text or unrecognised bytes.
  const Row rows[] = {
      {"source-video", "/a/clip.MP4", "application/octet-stream", "video/mp4", true},
      {"storyboard-video", "x.mov", "video/mp4", "video/quicktime", true},
      {"storyboard-video", "x.mkv", "video/webm", "video/x-matroska", true},
      {"source-video", "x.webm", "video/webm", "video/webm", true},
      {"voice-sample", "v.wav", "audio/wave", "audio/wav", true},
      {"storyboard-audio", "v.mp3", "audio/mpeg", "audio/mpeg", true},
      {"voice-sample", "v.m4a", "video/mp4", "audio/mp4", true},
      {"voice-sample", "v.AAC", "application/octet-stream", "audio/aac", true},
      {"reference-image", "a.png", "image/png", "image/png", true},
      {"character-reference", "a.jpeg", "image/jpeg", "image/jpeg", true},
      {"product-reference", "a.webp", "image/webp", "image/webp", true},
      {"character-reference", "photo.JPG", "image/png", "图片扩展名 .jpg 与真实 MIME image/png 不精确匹配，应为 image/jpeg", false},
      {"storyboard-first-frame", "a.png", "text/plain", "图片扩展名 .png 与真实 MIME text/plain 不精确匹配，应为 image/png", false},
      {"subtitle", "a.srt", "text/plain", "application/x-subrip", true},
      {"subtitle", "a.srt", "application/octet-stream", "application/x-subrip", true},
      {"subtitle", "a.srt", "text/html", "字幕内容不是纯文本", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.role) + " " + r.path);
    // The extension comes back in lower case, so "clip.MP4" is looked up as ".mp4".
    std::string ext = assetExtension(r.path);
    ASSERT_TRUE(allowedAssetExtension(r.role, ext));
    auto got = validateAssetContent(r.role, ext, r.sniffed);
    if (r.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
  EXPECT_FALSE(allowedAssetExtension("source-video", ".mp3"));
  EXPECT_FALSE(allowedAssetExtension("subtitle", ".txt"));
  EXPECT_FALSE(allowedAssetExtension("reference-image", ""));
  EXPECT_FALSE(assetRoleClass("subtitles"));
  EXPECT_FALSE(assetRoleClass("image"));
  EXPECT_EQ(assetExtension("dir.d/noext"), "");
  EXPECT_EQ(assetExtension("a.tar.GZ"), ".gz");
  // The limits are bytes: 8 * 1024^3 for video, which exceeds 32 bits, and 12 * 1024^2 for images.
  EXPECT_EQ(assetClassLimit(AssetClass::Video), 8589934592LL);
  EXPECT_EQ(assetClassLimit(AssetClass::Image), 12582912);
}
