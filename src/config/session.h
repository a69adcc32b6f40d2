// The protected session file "session.dat" beside "config.json": the session
// token of the cloud edition, bound to the server address it was issued for
// and sealed for the current user (platform/protect.h). The file holds the
// base64 text (standard, padded) of the sealed compact JSON
// {"server":...,"token":...} and nothing else.
//
// No lock here: callers hold one lock around saving, restoring and clearing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::config {

inline constexpr std::string_view kSessionFileName = "session.dat";
// A larger session file is refused when read.
inline constexpr std::size_t kMaxSessionFileBytes = 16384;

// The messages of the session file; each error carries its sentinel.
inline const ErrorId ErrSessionIncomplete{"登录会话缺少服务地址或凭据"};
inline const ErrorId ErrProtectSecret{"无法使用系统加密保存凭据"};
inline const ErrorId ErrSecretFormat{"凭据格式无效，请重新填写"};
inline const ErrorId ErrUnprotectSecret{"无法解密凭据，请在当前系统账户重新填写"};
inline const ErrorId ErrSessionSize{"保存的登录凭据大小无效"};
inline const ErrorId ErrSessionInvalid{"保存的登录凭据无效"};

// ConfigDir() joined with "session.dat".
std::filesystem::path sessionPath();

// Saves the session for server, replacing an earlier one. Both must be
// non-empty (white space counts), else ErrSessionIncomplete and nothing is
// written. A failed save leaves an earlier file as it was.
Status SaveSession(std::string_view server, std::string_view token);
// The token saved for exactly this server (byte for byte). An empty token and
// no error: no file, or a session of another server (left in place).
Result<std::string> LoadSession(std::string_view server);
// Deletes the file; a missing file is no error.
Status ClearSession();

// Seals text for the current user as base64 (empty stays empty); a failure is
// ErrProtectSecret.
Result<std::string> ProtectSecret(std::string_view text);
// Opens what ProtectSecret gave (empty stays empty): ErrSecretFormat when it
// is not base64 or decodes to nothing, ErrUnprotectSecret when it cannot be
// opened by this user.
Result<std::string> UnprotectSecret(std::string_view text);

}  // namespace tavio::config
