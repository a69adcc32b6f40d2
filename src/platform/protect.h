// Data protection for the current user: bytes sealed here can be opened only
// by the same user account on the same machine (the key never leaves it).
//
// Sealed bytes: "TVP1", one length byte and the name of the protector that
// sealed them, a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
// tag; the header is authenticated too. Two protectors keep the random
// 256-bit key: "secret-service", the desktop keyring, used when one already
// runs on the session bus and answers within two seconds; else "keyfile", a
// key file in $XDG_DATA_HOME/TavioAIDrama/keys/ (folder 0700, file 0600, both
// owned by the user), kept apart from the configuration folder so that a
// copied configuration folder carries nothing that opens its secrets. Bytes
// open with the protector their header names, whichever seals today.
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
inline constexpr std::string_view kSecretServiceProtector = "secret-service";

// Seals plain bytes with the current user's protector (the key is made on
// first use, in the keyring or in the key file). Errors carry ErrProtectUnavailable and never hold the bytes.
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
