// The configuration file "config.json" in the per-user configuration folder:
// its defaults, the environment overrides, the storage folders it names, its
// atomic save, and the size of a folder tree.
//
// The configuration folder also holds the session file, the database and the
// other per-user files; each is placed in ConfigDir().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::config {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDefaultStoragePath = "./user_data";
inline constexpr std::string_view kDefaultServerURL = "http://127.0.0.1:8080";

// Carried through every load and save unchanged; nothing reads or sets them.
// Written keys, in order: "python_path", "model_path", "device" (left out when
// empty), "region", "bucket" (always), "api_key_encrypted",
// "access_key_encrypted", "secret_key_encrypted" (left out when empty).
struct SpeechConfig {
  std::string PythonPath;
  std::string ModelPath;
  std::string Device;
  std::string Region;
  std::string Bucket;
  std::string APIKeyEncrypted;
  std::string AccessKeyEncrypted;
  std::string SecretKeyEncrypted;
  bool operator==(const SpeechConfig&) const = default;
};

// Keys "storage_path", "server_url", "speech", in this order.
struct Config {
  std::string StoragePath;  // may be relative to the working folder
  std::string ServerURL;
  SpeechConfig Speech;
  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// The path of "config.json": $TAVIO_CLIENT_CONFIG_DIR (cleaned) when it names
// a folder other than ".", else the user configuration folder joined with
// "TavioAIDrama", else the bare "config.json" (relative to the working folder).
// Creates the folder (0755) when it names one; a failure there is ignored.
fs::path GetConfigFilePath();
// The same path for a TAVIO_CLIENT_CONFIG_DIR of `dirSetting` (empty when
// unset) and the program's user configuration folder `appDir` (the user
// configuration folder joined with "TavioAIDrama"), creating nothing.
fs::path ConfigFilePathFor(std::string_view dirSetting, const std::optional<fs::path>& appDir);
// The folder of GetConfigFilePath(): empty for the bare name, which means the
// working folder (an empty folder joined with a name gives the bare name).
fs::path ConfigDir();

// Loads the configuration over the defaults. A missing file is created with
// the defaults; a file that does not read as the configuration (bad JSON, a
// value of the wrong type) gives the defaults and is left untouched. Then
// TAVIO_CLIENT_STORAGE_PATH and TAVIO_CLIENT_SERVER_URL, when not empty,
// replace storage_path and server_url in memory, and the storage folders are
// made. Fails on a read failure other than absence, a failed first save, or a
// storage folder that cannot be made.
Result<Config> LoadConfig();

// The configuration that `file` holds, over the defaults, without the
// environment's overrides and without writing anything: the defaults when
// there is no file. Fails when the file cannot be read or does not read as
// the configuration.
Result<Config> ReadConfigFile(const fs::path& file);
// ReadConfigFile of GetConfigFilePath().
Result<Config> ReadSavedConfig();

// The environment overrides of LoadConfig, applied to cfg in memory.
void applyEnvironmentOverrides(Config& cfg);

// Whether a configured storage path names the default root: empty, or
// "./user_data" however it is spelt.
bool IsDefaultStoragePath(std::string_view storagePath);

// Writes the configuration (indented by two blanks, no final line break):
// a temporary ".config-*.json" (0600) in the folder, flushed, renamed over
// "config.json", then the folder flushed. Readers and a crash at any moment
// see the old file or the new one, never none.
Status SaveConfig(const Config& cfg);

// The JSON text that SaveConfig writes.
std::string EncodeConfig(const Config& cfg);

// Makes "projects", "downloads", "exports" and "temp" under root (0755, with
// parents), in that order; the first failure is returned.
Status EnsureStorageDirs(const fs::path& root);

// The total size of all entries under folder that are not folders (symbolic
// links by their own entry, never followed). A missing folder gives 0. On a
// walk error `err` holds it and `bytes` the sum so far.
struct DirSize {
  std::int64_t bytes = 0;
  std::optional<Error> err;
};
DirSize GetDirSizeBytes(const fs::path& folder);

// Fault points of the configuration and session saves, for tests: the hook
// is called at each named step ("config.save.created", ".written", ".synced",
// ".closed", ".renamed"; "session.save.created", ".written", ".closed") and an
// error it returns fails the save at that step. Unset (the default), nothing
// is called. Only test programs set it.
using FaultHook = std::function<Status(std::string_view point)>;
void setFaultHook(FaultHook hook);

}  // namespace tavio::config
