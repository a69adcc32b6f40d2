// How the video service's status answers read, for both video task bodies.
#pragma once

#include <string_view>

#include "aiclient/client.h"

namespace tavio::cloudvideo {

// The service still works on the job.
inline bool remoteInProgress(std::string_view s) {
  return s == "queued" || s == "pending" || s == "running" || s == "polling" || s == "submitted";
}
// The service gave the job up.
inline bool remoteEnded(std::string_view s) {
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled";
}
// The first asset of type exactly video/mp4 that has an address, or nullptr.
inline const aiclient::RemoteAsset* firstMP4(const aiclient::TaskStatus& status) {
  for (const auto& a : status.assets)
    if (a.mime == "video/mp4" && !a.url.empty()) return &a;
  return nullptr;
}

}  // namespace tavio::cloudvideo
