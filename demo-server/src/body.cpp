/*
 * Backs the JSON routes' body reading: BodyCollector::take gathers pieces up to its limit, and
 * readJsonBody parses the finished text under a value bound scaled to its size.
 */
#include "body.h"

#include <algorithm>

#include "core/format.h"
#include "core/json_limits.h"

namespace tavio::demo {

ApiError bodyTooLarge() { return {413, "REQUEST_TOO_LARGE", "请求数据超过大小限制"}; }

ApiError bodyIncomplete() { return {400, "REQUEST_INVALID", "请求数据不完整"}; }

bool BodyCollector::take(const char* data, std::size_t size) {
  // Subtracting from the limit cannot wrap, since bytes_ never outgrows limit_. The flag makes a
  // refusal final, even for a smaller later piece.
  if (tooLarge_ || size > limit_ - bytes_.size()) {
    tooLarge_ = true;
    return false;
  }
  bytes_.append(data, size);
  return true;
}

std::size_t valueBound(std::size_t bytes) {
  // 1 MiB / 16 gives exactly 65536, so the floor decides for smaller bodies.
  return std::min(json::kMaxValues, std::max(kFewValues, bytes / kBytesPerValue));
}

ApiResult<Json> readJsonBody(std::string_view bytes) {
  const std::size_t bound = valueBound(bytes.size());
  auto parsed = json::parse(bytes, bound);
  // Must precede the general check, which would swallow both specific messages.
  if (!parsed && is(parsed.error(), json::ErrTooDeep))
    return apiFail(400, "REQUEST_INVALID", format("请求数据的嵌套层数超过 %d 层", json::kMaxDepth));
  if (!parsed && is(parsed.error(), json::ErrTooMany))
    return apiFail(400, "REQUEST_INVALID", format("请求数据包含的值超过 %d 个", bound));
  if (!parsed || !parsed->is_object()) return apiFail(400, "REQUEST_INVALID", "请求数据不是有效的 JSON 对象");
  return std::move(*parsed);
}

}  // namespace tavio::demo
