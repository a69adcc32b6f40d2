// The demo server's per-installation secrets, kept in "demo-secrets.json"
// (mode 0600) in the server data folder: made on the first start, read on
// every later one. The server reads the same file when started on its own.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tavio::runtime {

inline constexpr const char* kDemoSecretsFile = "demo-secrets.json";

struct DemoSecrets {
  std::string jwtSecret;  // TAVIO_JWT_SECRET: 29 characters when made here
  std::string smsCode;    // TAVIO_DEV_SMS_CODE: 6 digits
  std::string healthKey;  // TAVIO_HEALTH_KEY: 64 hex digits when made here
};

// Reads the file in dir, making (and writing, atomically) whatever is missing.
// A file that does not read as the expected object is refused, never replaced.
Result<DemoSecrets> loadOrCreateDemoSecrets(const std::filesystem::path& dir);

}  // namespace tavio::runtime
