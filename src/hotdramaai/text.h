// Helpers shared by the prompt and segment files of this module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "hotdramaai/hotdramaai.h"

namespace tavio::hotdramaai::text {

// Leading and trailing full-width full stops removed.
std::string_view trimFullStops(std::string_view s);
// Trailing full-width full stops removed.
std::string_view trimTrailingFullStops(std::string_view s);
// The last n characters of s (all of it when shorter).
std::string lastChars(std::string_view s, std::size_t n);
// Lenient fields of an answer object; nullopt for null, an error for any other type.
Result<std::optional<json::Fields>> objectFields(const Json& j);
// The model's segment list; null leaves `out` empty.
Status decodeRawSegments(const Json* v, std::vector<RawSegment>& out);

}  // namespace tavio::hotdramaai::text
