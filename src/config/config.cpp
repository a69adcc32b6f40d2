/*
 * Finds, reads and writes the configuration file, prepares the storage folders and measures folder
 * trees. Values are layered: the defaults come first, the file's values replace them, and
 * LoadConfig puts the environment's on top in memory. ReadConfigFile and ReadSavedConfig stop
 * before that last layer, so their result can be changed and saved without writing an override
 * into the file. The path is worked out afresh on each call, so a changed environment variable
 * takes effect at once.
 */
#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/replace_file.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/folders.h"

namespace tavio::config {

Config DefaultConfig() {
  Config c;
  c.StoragePath = std::string(kDefaultStoragePath);
  c.ServerURL = std::string(kDefaultServerURL);
  return c;
}

fs::path ConfigFilePathFor(std::string_view dirSetting, const std::optional<fs::path>& appDir) {
  // An empty setting cleans to ".", so unset, empty and "./" all fall through to the user
  // configuration folder.
  std::string dir = paths::clean(dirSetting);
  if (dir != ".") return fs::path(dir) / kConfigFileName;
  if (!appDir) return fs::path(kConfigFileName);
  return *appDir / kConfigFileName;
}

fs::path GetConfigFilePath() {
  const char* env = std::getenv("TAVIO_CLIENT_CONFIG_DIR");
  fs::path path = ConfigFilePathFor(env ? env : "", platform::appConfigDir());
  if (path.has_parent_path()) (void)paths::mkdirAll(path.parent_path(), 0755);
  return path;
}

// Both sides are cleaned before comparing, so "user_data" and "./user_data/" count as the default
// as well.
bool IsDefaultStoragePath(std::string_view storagePath) {
  return storagePath.empty() || paths::clean(storagePath) == paths::clean(kDefaultStoragePath);
}

// Goes through GetConfigFilePath, so asking for the folder also tries to create it.
fs::path ConfigDir() { return GetConfigFilePath().parent_path(); }

namespace {

Error notAnObject(std::string_view what) {
  return Error(format("json: cannot read %s as object", what), json::ErrType);
}

// Reads the file's values over the defaults: keys match without regard to
// letter case, unknown keys are ignored, null keeps the default, and a value
// of the wrong type fails the whole file.
Result<Config> decodeConfig(std::string_view text) {
  // Starting from the defaults is what lets a partial file work: a file with only "server_url"
  // still gets the default storage path.
  Config cfg = DefaultConfig();
  TRY(Json doc, json::parse(text));
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return fail(notAnObject("configuration"));
  json::Fields f(doc, json::Mode::Lenient, true);
  TRY_STATUS(f.get("storage_path", cfg.StoragePath));
  TRY_STATUS(f.get("server_url", cfg.ServerURL));
  const Json* speech = f.find("speech");
  // A missing or null "speech" leaves the whole section empty; any other value that is not an
  // object fails the file.
  if (speech != nullptr && !speech->is_null()) {
    if (!speech->is_object()) return fail(notAnObject("\"speech\""));
    SpeechConfig& s = cfg.Speech;
    json::Fields sf(*speech, json::Mode::Lenient, true);
    TRY_STATUS(sf.get("python_path", s.PythonPath));
    TRY_STATUS(sf.get("model_path", s.ModelPath));
    TRY_STATUS(sf.get("device", s.Device));
    TRY_STATUS(sf.get("region", s.Region));
    TRY_STATUS(sf.get("bucket", s.Bucket));
    TRY_STATUS(sf.get("api_key_encrypted", s.APIKeyEncrypted));
    TRY_STATUS(sf.get("access_key_encrypted", s.AccessKeyEncrypted));
    TRY_STATUS(sf.get("secret_key_encrypted", s.SecretKeyEncrypted));
  }
  return cfg;
}

void putIfSet(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

std::string EncodeConfig(const Config& cfg) {
  const SpeechConfig& s = cfg.Speech;
  Json speech = json::object();
  putIfSet(speech, "python_path", s.PythonPath);
  putIfSet(speech, "model_path", s.ModelPath);
  putIfSet(speech, "device", s.Device);
  speech["region"] = s.Region;
  speech["bucket"] = s.Bucket;
  putIfSet(speech, "api_key_encrypted", s.APIKeyEncrypted);
  putIfSet(speech, "access_key_encrypted", s.AccessKeyEncrypted);
  putIfSet(speech, "secret_key_encrypted", s.SecretKeyEncrypted);
  Json doc = json::object();
  doc["storage_path"] = cfg.StoragePath;
  doc["server_url"] = cfg.ServerURL;
  doc["speech"] = std::move(speech);
  return json::encodeIndent(doc, 2);
}

// Unlike LoadConfig, this returns the error of a file that does not parse instead of falling back
// to the defaults.
Result<Config> ReadConfigFile(const fs::path& file) {
  auto text = files::readFile(file);
  if (!text && is(text.error(), ErrNotFound)) return DefaultConfig();
  if (!text) return fail(text.error());
  return decodeConfig(*text);
}

Status SaveConfig(const Config& cfg) {
  fs::path path = GetConfigFilePath();
  std::string text = EncodeConfig(cfg);
  // GetConfigFilePath ignores a failure to create this folder; a save needs it, so here the
  // failure is returned.
  if (path.has_parent_path()) TRY_STATUS(paths::mkdirAll(path.parent_path(), 0755));
  return detail::replaceFile(path, text, {.tempPattern = ".config-*.json", .flush = true, .faultPrefix = "config.save"});
}

void applyEnvironmentOverrides(Config& cfg) {
  // A variable that is set but empty counts as unset and cannot blank out the configured value.
  if (const char* v = std::getenv("TAVIO_CLIENT_STORAGE_PATH"); v && *v) cfg.StoragePath = v;
  if (const char* v = std::getenv("TAVIO_CLIENT_SERVER_URL"); v && *v) cfg.ServerURL = v;
}

Result<Config> ReadSavedConfig() { return ReadConfigFile(GetConfigFilePath()); }

Result<Config> LoadConfig() {
  fs::path path = GetConfigFilePath();
  Config cfg = DefaultConfig();
  auto text = files::readFile(path);
  if (!text) {
    if (!is(text.error(), ErrNotFound)) return fail(text.error());
    // Saved before the overrides are applied, so the new file holds the plain defaults and not
    // values from the environment.
    TRY_STATUS(SaveConfig(cfg));
  } else if (auto parsed = decodeConfig(*text)) {
    // Text that does not parse reaches neither branch, so cfg keeps the defaults and loading goes
    // on.
    cfg = std::move(*parsed);
  }
  // Must come before the storage folders are made, so that they are created under the overridden
  // root.
  applyEnvironmentOverrides(cfg);
  // An empty path means the default root, as every reader of the root takes it.
  TRY_STATUS(EnsureStorageDirs(cfg.StoragePath.empty() ? fs::path(kDefaultStoragePath) : fs::path(cfg.StoragePath)));
  return cfg;
}

Status EnsureStorageDirs(const fs::path& root) {
  for (const char* sub : {"projects", "downloads", "exports", "temp"}) TRY_STATUS(paths::mkdirAll(root / sub, 0755));
  return {};
}

namespace {

// Adds the sizes under one folder. Returns false when the walk must end.
bool addFolder(const fs::path& dir, DirSize& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A folder that vanished after its parent was listed counts as nothing rather than ending the
    // walk.
    if (errno == ENOENT) return true;
    out.err = errorf("open %s: %s", dir.string(), files::errnoText(errno));
    return false;
  }
  // Subfolders are collected and visited only after this folder is closed, so one directory handle
  // is open at a time however deep the tree goes.
  std::vector<fs::path> folders;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset each round because a failed fstatat below may have set it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // size unreadable: skipped
    if (S_ISDIR(st.st_mode)) folders.push_back(dir / name);
    else out.bytes += st.st_size;
  }
  // Kept before closedir, which may change errno.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0 && readErr != ENOENT) {
    out.err = errorf("readdir %s: %s", dir.string(), files::errnoText(readErr));
    return false;
  }
  for (const auto& f : folders) {
    // Passes a failure up through all levels, so out.err keeps the first error and nothing more is
    // added.
    if (!addFolder(f, out)) return false;
  }
  return true;
}

}  // namespace

DirSize GetDirSizeBytes(const fs::path& folder) {
  DirSize out;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) out.err = errorf("lstat %s: %s", folder.string(), files::errnoText(errno));
    return out;
  }
  // A plain file gives its own size. Because of lstat, a symbolic link to a folder lands here too
  // and gives the size of the link.
  if (!S_ISDIR(st.st_mode)) {
    out.bytes = st.st_size;
    return out;
  }
  addFolder(folder, out);
  return out;
}

}  // namespace tavio::config
