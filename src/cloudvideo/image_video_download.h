// The guarded download of a generated MP4: an address the video service
// gave, fetched with a fresh client without the session token, streamed
// through a temporary file beside the target and moved into place only after
// the caller's check accepted it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tavio::cloudvideo {

inline constexpr std::int64_t kGeneratedVideoLimit = 128LL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDownloadTimeout{90'000};
// Requests of one download, the first one included (so at most 3 redirects).
inline constexpr int kDownloadRequests = 4;

// https with a host name and no user information; plain http only to a
// loopback address (127.0.0.0/8, ::1).
bool acceptableMediaURL(const http::Url& url);

// The transport of transfers that name none: the system's trust roots and the
// proxy settings of the environment, made once.
std::shared_ptr<http::Transport> platformTransport();
// Tests: the CA bundle that the platform transport trusts in place of the
// system's roots. Replaces the transport made so far.
void setPlatformTrustForTesting(const std::filesystem::path& caBundle);

// Accepts (or refuses with its own error) the downloaded temporary file.
using DownloadCheck = std::function<Status(const std::filesystem::path& temporary)>;

// Downloads url to target. The temporary ".image-video-*.mp4" beside the
// target is gone on every way out; the target is replaced only on success.
Status downloadImageVideo(const Context& ctx, std::string_view url, const std::filesystem::path& target,
                          const DownloadCheck& check, std::shared_ptr<http::Transport> transport = nullptr);

}  // namespace tavio::cloudvideo
