// The bound on the values of one JSON text, beside the bound on its nesting
// (json.h): json::parse refuses a text of more than kMaxValues values before a
// value is built, with ErrTooMany. A value takes some tens of bytes besides
// its text, so the bound caps what reading a text costs in memory beyond its
// own size; every format this program and its service write holds far fewer.
// However many keys an object has, reading takes time linear in the text.
#pragma once

#include <cstddef>

#include "core/error.h"

namespace tavio::json {

inline const ErrorId ErrTooMany{"json: too many values"};
// A number past the range of a double (1e309): its text names the number.
inline const ErrorId ErrNumberRange{"json: number out of range"};

// Arrays, objects, members and elements of every kind, counted together.
inline constexpr std::size_t kMaxValues = 1000000;

}  // namespace tavio::json
