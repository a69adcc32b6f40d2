// Request bodies of the JSON routes: collected as they arrive, refused as soon
// as they pass their bound (whatever the request declared, chunked or not),
// and read as one JSON object through the one JSON reader, whose depth bound
// keeps deeply nested bodies away from every recursive step on values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api_error.h"
#include "core/json.h"

namespace tavio::demo {

inline constexpr std::size_t kMaxJSONBody = 8u << 20;

// The error answers of a body (the envelope's code and sentence).
ApiError bodyTooLarge();
ApiError bodyIncomplete();

// Takes the pieces of one body in the order they arrive.
class BodyCollector {
 public:
  explicit BodyCollector(std::size_t limit = kMaxJSONBody) : limit_(limit) {}
  // Appends a piece; false (and nothing kept of it) once the body passes the
  // bound, so the reading stops there.
  bool take(const char* data, std::size_t size);
  bool tooLarge() const { return tooLarge_; }
  const std::string& bytes() const { return bytes_; }
  // Hands the body over (the collector is empty after).
  std::string release() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  bool tooLarge_ = false;
  std::string bytes_;
};

// A read value takes memory beyond its text: an element some 16 bytes, an
// object's member some 70. So a body holds at most one value for every
// kBytesPerValue of its bytes (any body kFewValues, none past
// json::kMaxValues), and reading a body takes a small multiple of its size
// however its values are packed. Every body the client sends holds far fewer.
inline constexpr std::size_t kBytesPerValue = 16;
inline constexpr std::size_t kFewValues = 65536;
std::size_t valueBound(std::size_t bytes);

// A whole body read as one JSON object; anything else is a 400 in the
// service's words.
ApiResult<Json> readJsonBody(std::string_view bytes);

}  // namespace tavio::demo
