// The roles an asset can be imported as, and the file rules of each role's
// class: size limit, accepted extensions and the MIME type stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::workspace {

enum class AssetClass { Video, Audio, Image, Subtitle };

inline constexpr std::int64_t kMiB = 1024 * 1024;

// The class of a role ("source-video", "reference-image", ...), compared
// exactly; nullopt for anything else.
std::optional<AssetClass> assetRoleClass(std::string_view role);

// The size limit of a class in bytes.
std::int64_t assetClassLimit(AssetClass c);

// The extension of a path's final element from its last dot, lower-cased
// (".mp4"); empty when the name has no dot.
std::string assetExtension(std::string_view path);

// Whether the lower-cased extension belongs to the role's class.
bool allowedAssetExtension(std::string_view role, std::string_view ext);

// The MIME type of an extension in the fixed table of media types this
// program knows; empty for an extension outside it.
std::string mimeTypeByExtension(std::string_view ext);

// The MIME type to store for a file of the role with this extension whose
// content sniffs as `sniffed` (parameters already cut off), or the content
// error: images must sniff as exactly their extension's type, subtitles as
// plain text or unknown bytes; video and audio content is left to the probe.
Result<std::string> validateAssetContent(std::string_view role, std::string_view ext, std::string_view sniffed);

}  // namespace tavio::workspace
