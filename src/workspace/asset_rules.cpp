/*
 * Answers whether a file may be imported under a role and which MIME type is stored for it. A role
 * is first mapped to a class through kRoles, and the class then decides the size limit, the
 * extensions and the content rule. Extensions are expected in the form assetExtension returns,
 * lower-case with the dot. validateAssetContent doesn't check that the extension suits the role,
 * so allowedAssetExtension has to be asked beforehand, as the importer does.
 */
#include "workspace/asset_rules.h"

#include <array>
#include <utility>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::workspace {

namespace {

constexpr std::pair<std::string_view, AssetClass> kRoles[] = {
    {"source-video", AssetClass::Video},          {"storyboard-video", AssetClass::Video},
    {"voice-sample", AssetClass::Audio},          {"storyboard-audio", AssetClass::Audio},
    {"reference-image", AssetClass::Image},       {"character-reference", AssetClass::Image},
    {"product-reference", AssetClass::Image},     {"storyboard-first-frame", AssetClass::Image},
    {"subtitle", AssetClass::Subtitle},
};

constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".mp4", "video/mp4"},  {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
    {".wav", "audio/wav"},  {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
    {".png", "image/png"},  {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
    {".srt", "application/x-subrip"},
};

// Image extensions listed here need a row in kMimeTypes as well: without one, validateAssetContent
// would want an empty type and refuse the file.
bool extensionOfClass(AssetClass c, std::string_view ext) {
  switch (c) {
    case AssetClass::Video: return ext == ".mp4" || ext == ".mov" || ext == ".mkv" || ext == ".webm";
    case AssetClass::Audio: return ext == ".wav" || ext == ".mp3" || ext == ".m4a" || ext == ".aac";
    case AssetClass::Image: return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
    case AssetClass::Subtitle: return ext == ".srt";
  }
  return false;
}

}  // namespace

std::optional<AssetClass> assetRoleClass(std::string_view role) {
  for (const auto& [name, cls] : kRoles)
    if (name == role) return cls;
  return std::nullopt;
}

std::int64_t assetClassLimit(AssetClass c) {
  switch (c) {
    // kMiB is 64-bit, so 8192 * 1048576 = 8589934592 doesn't overflow.
    case AssetClass::Video: return 8192 * kMiB;
    case AssetClass::Audio: return 1024 * kMiB;
    case AssetClass::Image: return 12 * kMiB;
    case AssetClass::Subtitle: return 4 * kMiB;
  }
  return 0;
}

std::string assetExtension(std::string_view path) {
  // Directories are cut off first, so "v1.2/clip" has no extension; "a.tar.GZ" gives ".gz" and
  // "clip." gives ".".
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return utf8::toLowerASCII(name.substr(dot));
}

bool allowedAssetExtension(std::string_view role, std::string_view ext) {
  auto c = assetRoleClass(role);
  return c && extensionOfClass(*c, ext);
}

std::string mimeTypeByExtension(std::string_view ext) {
  for (const auto& [e, type] : kMimeTypes)
    if (e == ext) return std::string(type);
  return {};
}

Result<std::string> validateAssetContent(std::string_view role, std::string_view ext, std::string_view sniffed) {
  auto c = assetRoleClass(role);
  if (!c) return fail("资产角色无效");
  switch (*c) {
    case AssetClass::Image: {
      std::string want = mimeTypeByExtension(ext);
      // A PNG renamed to ".jpg" sniffs as image/png while image/jpeg is wanted, and is refused.
      if (sniffed != want) return fail(format("图片扩展名 %s 与真实 MIME %s 不精确匹配，应为 %s", ext, sniffed, want));
      return want;
    }
    case AssetClass::Subtitle:
      if (sniffed != "text/plain" && sniffed != "application/octet-stream") return fail("字幕内容不是纯文本");
      return std::string("application/x-subrip");
    case AssetClass::Video:
    case AssetClass::Audio: {
      std::string type = mimeTypeByExtension(ext);
      if (!type.empty()) return type;
      // Only an extension outside the table gets here: ".avi" would become "video/avi". An empty
      // one is cut at 0, since substr(1) on it would throw.
      return std::string(*c == AssetClass::Video ? "video/" : "audio/") + std::string(ext.substr(ext.empty() ? 0 : 1));
    }
  }
  return fail("资产角色无效");
}

}  // namespace tavio::workspace
