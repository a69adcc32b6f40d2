// The direct upload of one replacement input to object storage: a grant from
// the cloud service (presigned PUT address and headers), one PUT of the file
// without the session token, and the service's confirmation, which must echo
// the file's size, type and digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "aiclient/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tavio::cloudvideo {

inline constexpr std::string_view kPurposeVideo = "REPLACEMENT_VIDEO";
inline constexpr std::string_view kPurposeImage = "REPLACEMENT_IMAGE";
inline constexpr std::int64_t kReplacementImageLimit = 10LL * 1024 * 1024;
inline constexpr std::int64_t kReplacementVideoLimit = 100LL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kUploadTimeout{120'000};

// A grant the client may use: a PUT to an https address (or plain http to
// exactly 127.0.0.1 or ::1) with a host and neither user information nor
// fragment, an asset number, and no simulation.
bool validUploadGrant(const aiclient::UploadURL& grant);

// The headers of the PUT: from the grant only x-tos-acl, content-type,
// x-tos-meta-sha256, x-tos-meta-user-id and x-tos-content-sha256 (canonical
// names), then Content-Type set to the file's own type.
http::Headers uploadHeaders(const std::map<std::string, std::string>& grantHeaders, std::string_view contentType);

// Uploads the file for the purpose and answers the confirmed asset number.
// The grant and the confirmation carry the key "<task id>:<purpose>", so a
// repeated upload after an interruption names the same remote asset.
Result<std::string> uploadReplacementInput(const Context& ctx, const aiclient::Client& client, std::string_view token,
                                           std::string_view taskID, const std::filesystem::path& path,
                                           std::string_view purpose);

}  // namespace tavio::cloudvideo
