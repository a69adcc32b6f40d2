// The demo server's settings, read once from its environment at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavio::demo {

namespace fs = std::filesystem;

// One OpenAI-style model endpoint of the customer model settings.
struct ModelEndpoint {
  std::string endpoint;  // https address (plain http only to a loopback host)
  std::string model;
  std::string apiKey;
  std::string wireApi;  // "responses" or "chat"
  std::string reasoningEffort;
};

struct Config {
  bool demo = false;  // TAVIO_ENV == "demo": development SMS code, demo flag in health

  std::string host = "127.0.0.1";  // TAVIO_ADDR
  int port = 18080;
  std::string publicBaseURL;  // TAVIO_PUBLIC_BASE_URL; empty: http://<host>:<bound port>
  std::string portFile;       // TAVIO_PORT_FILE: the bound port is written here

  bool tls = false;  // TAVIO_TLS_ADDR set
  std::string tlsHost;
  int tlsPort = 0;
  std::string tlsCertFile;       // TAVIO_TLS_CERT_FILE (PEM chain)
  std::string tlsKeyFile;        // TAVIO_TLS_KEY_FILE (PEM key)
  std::string publicTLSBaseURL;  // TAVIO_PUBLIC_TLS_BASE_URL; empty: https://<tls host>:<bound port>
  std::string tlsPortFile;       // TAVIO_TLS_PORT_FILE

  fs::path dbPath;       // TAVIO_DB_PATH
  fs::path dataDir;      // the database's folder: media, secrets
  fs::path uploadDir;    // TAVIO_DEV_UPLOAD_DIR
  fs::path downloadsDir;  // TAVIO_DOWNLOADS_DIR

  std::string ffmpeg;          // TAVIO_FFMPEG_PATH, else ffmpeg from PATH; empty: no video
  int demoPolls = 2;           // TAVIO_DEMO_POLLS: status reads before a task finishes
  int aiDelayMs = 0;           // TAVIO_DEMO_AI_DELAY_MS
  int timeScale = 1;           // TAVIO_DEMO_TIME_SCALE: divides the connection limits (tests)
  std::string settingsFile;    // TAVIO_DEMO_SETTINGS_FILE: capabilities, configuration, releases
  std::int64_t tokenTTLSeconds = 30LL * 24 * 3600;  // TAVIO_TOKEN_TTL_SECONDS
  std::vector<std::string> allowedHosts;  // TAVIO_ALLOWED_HOSTS: extra Host names accepted

  // "configured-model" forwards text and vision tasks to the endpoints below.
  bool configuredModel = false;  // TAVIO_AI_PROVIDER
  std::optional<ModelEndpoint> textModel;    // TAVIO_TEXT_*
  std::optional<ModelEndpoint> visionModel;  // TAVIO_VISION_*
  std::string textModelProblem;    // why textModel is missing, for the capability message
  std::string visionModelProblem;
  int modelTimeoutSeconds = 120;  // TAVIO_MODEL_TIMEOUT_SECONDS
  std::string modelCAFile;        // TAVIO_MODEL_CA_FILE: extra trust for the model endpoints

  // Secrets given by the launcher; empty ones are made and kept in the data folder.
  std::string jwtSecret;  // TAVIO_JWT_SECRET
  std::string smsCode;    // TAVIO_DEV_SMS_CODE
  std::string healthKey;  // TAVIO_HEALTH_KEY
};

using Getenv = std::function<const char*(const char*)>;

// Reads and checks the settings. A listen address that is not loopback, a TLS
// listener without certificate or key, or a malformed number is refused.
Result<Config> loadConfig(const Getenv& getenv);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool isLoopbackHost(std::string_view host);

// Splits "host:port" or "[v6]:port"; the host comes back without brackets.
Result<std::pair<std::string, int>> splitHostPort(std::string_view addr);

}  // namespace tavio::demo
