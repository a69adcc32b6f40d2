// The three per-installation secrets: the token-signing key, the development
// SMS code and the health key. The launcher normally passes them in the
// environment; a server started without them makes its own and keeps them in
// "demo-secrets.json" (mode 0600) in its data folder, so that a restart keeps
// the sessions valid.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tavio::demo {

struct Secrets {
  std::string jwtSecret;  // 29 characters when made here
  std::string smsCode;    // 6 digits
  std::string healthKey;  // 64 hex digits when made here
};

inline constexpr const char* kSecretsFile = "demo-secrets.json";

// Fills the empty members of `given` from the file, then makes the still
// missing ones and writes them to the file (atomically, 0600). A file that
// exists but cannot be read as the expected object is an error: it is never
// overwritten.
Result<Secrets> resolveSecrets(const std::filesystem::path& dataDir, Secrets given);

}  // namespace tavio::demo
