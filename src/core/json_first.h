// Reading a JSON value that may be followed by more text, for formats that
// judge the first value before what comes after it.
#pragma once

#include <string_view>

#include "core/json.h"

namespace tavio::json {

// Parses the first JSON value of text and leaves what follows it in rest
// (the parse errors of parse, except that trailing data is no error here).
Result<Json> parseFirst(std::string_view text, std::string_view& rest);

}  // namespace tavio::json
