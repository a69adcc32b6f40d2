// Read operations that fetch content rather than call a task: the trending
// topics, a topic's cover image, and a generated PNG whose size and digest
// are known in advance.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/records.h"

namespace tavio::apiclient {

inline constexpr std::uint64_t kMaxCoverBytes = 768 * 1024;
inline constexpr std::int64_t kMaxPNGBytes = 24 * 1024 * 1024;
inline constexpr milliseconds kPNGDownloadTimeout{60'000};

// GET api/v1/hot-topics with the token.
Result<HotTopicList> ListHotTopics(const Client& c, const Context& ctx, std::string_view token);

struct Cover {
  std::string bytes;
  std::string mediaType;  // sniffed: image/jpeg, image/png or image/webp
};
// A cover under "api/v1/hot-topics/" (the token is sent only when set).
Result<Cover> HotTopicCover(const Client& c, const Context& ctx, std::string_view token, std::string_view path);

// A generated PNG: exactly `size` bytes (1 B to 24 MiB) whose SHA-256 is `sha256Hex`.
Result<std::string> DownloadPNG(const Client& c, const Context& ctx, std::string_view path, std::string_view token,
                                std::string_view sha256Hex, std::int64_t size);

}  // namespace tavio::apiclient
