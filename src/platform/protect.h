// Data protection for the current user: bytes sealed here can be opened only
// by the same user account on the same machine (the key never leaves it).
//
// Sealed bytes: "TVP1", one length byte and the name of the protector that
// sealed them, a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
// tag; the header is authenticated too. The protector here is "keyfile": a
// random 256-bit key in $XDG_DATA_HOME/TavioAIDrama/keys/ (folder 0700, file
// 0600, both owned by the user), kept apart from the configuration folder so
// that a copied configuration folder carries nothing that opens its secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::platform {

// No protector could seal the bytes (no key folder, an unsafe key file...).
inline const ErrorId ErrProtectUnavailable{"data protection unavailable"};
// The bytes cannot be opened: damaged, sealed by another user or machine, or
// sealed by a protector that is gone.
inline const ErrorId ErrUnprotectFailed{"protected data cannot be opened"};

inline constexpr std::string_view kKeyFileProtector = "keyfile";

// Seals plain bytes with the current user's protector (the key is made on
// first use). Errors carry ErrProtectUnavailable and never hold the bytes.
Result<std::string> protectData(std::string_view plain);
// Opens bytes sealed by protectData. Errors carry ErrUnprotectFailed.
Result<std::string> unprotectData(std::string_view sealed);
// The protector named by sealed bytes, or "" when they carry no valid header.
std::string protectorOf(std::string_view sealed);

// The key folder and key file of the "keyfile" protector (nullopt when the
// system names no data folder).
std::optional<std::filesystem::path> keyFileDir();
std::optional<std::filesystem::path> keyFilePath();

}  // namespace tavio::platform
