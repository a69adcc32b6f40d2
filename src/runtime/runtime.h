// The managed runtime: what the process arranges before any window exists.
//
// The cloud edition (a built-in server address) fixes its storage root under
// the user's local data folder. An installation that carries the local demo
// server beside the program (install root/server/tavio-server) gives the client
// its folders and address through TAVIO_CLIENT_* variables, starts the server
// with an environment of its own (the server's secrets never enter ours) and
// waits until the server proves that it is ours. Any other installation changes
// nothing. In both editions a storage root that the user moved to (the saved
// configuration names a root other than the default) is the root given to
// the client in place of the edition's folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tavio::runtime {

namespace fs = std::filesystem;

// Time limits of the start (nominal; shortened in tests through clock::scaled).
inline constexpr int kHealthRounds = 40;
inline constexpr std::chrono::milliseconds kHealthRoundWait{250};
inline constexpr std::chrono::milliseconds kHealthCheckTimeout{500};
// How long stopping a started server may take: a polite SIGTERM first, then
// SIGKILL for what is left.
inline constexpr std::chrono::milliseconds kServerStopWait{3000};
inline constexpr std::chrono::milliseconds kServerStopGrace{2000};

// The demo server's fixed loopback port.
inline constexpr int kDefaultServerPort = 18080;

// Settings fixed when the program is built (test builds may pass their own).
struct BuildSettings {
  std::string builtinServerURL;     // non-empty: the cloud edition
  std::string transcriberHome;      // folder given to TAVIO_TRANSCRIBER_HOME
  std::string modelConfigDir;       // folder given to TAVIO_MODEL_CONFIG_DIR
  std::string customerModelConfig;  // base64 of the customer test-model JSON object

  bool isCloudEdition() const { return !builtinServerURL.empty(); }
};
// The settings this program was built with.
BuildSettings defaultBuildSettings();

// Read and write access to an environment: the process's own, or a table in
// tests. An unset variable reads as nullopt.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& key) const = 0;
  virtual Status set(const std::string& key, const std::string& value) = 0;
  virtual Status unset(const std::string& key) = 0;
  // Every variable as "KEY=value", the base of a child's environment.
  virtual std::vector<std::string> entries() const = 0;

  // The value, or empty when unset.
  std::string value(const std::string& key) const { return get(key).value_or(std::string()); }
};

// The process environment (setenv/unsetenv: use it only while the process is
// still single-threaded).
Environment& processEnvironment();

// An environment held in a table.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  std::optional<std::string> get(const std::string& key) const override;
  Status set(const std::string& key, const std::string& value) override;
  Status unset(const std::string& key) override;
  std::vector<std::string> entries() const override;

 private:
  std::map<std::string, std::string> vars_;
};

struct RuntimeOptions {
  BuildSettings build = defaultBuildSettings();
  // Finds the program file; empty: this process's own executable.
  std::function<Result<fs::path>()> programPath;
  // nullptr: the process environment.
  Environment* env = nullptr;
  // The port of the default address; tests use a port of their own.
  int serverPort = kDefaultServerPort;
  // How long the check of an already running server may take.
  std::chrono::milliseconds healthTimeout = kHealthCheckTimeout;
};

class BundledServer;

// What the entry point runs once the main window has gone: stops the demo
// server that prepareBundledRuntime started, and does nothing otherwise.
// Runs at most once; the destructor runs it when nobody did.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::shared_ptr<BundledServer> server) : server_(std::move(server)) {}
  Cleanup(Cleanup&&) noexcept = default;
  Cleanup& operator=(Cleanup&& other) noexcept;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup();

  void operator()();
  // The process id (and group) of the server this process started, or nullopt.
  std::optional<pid_t> serverPid() const;

 private:
  std::shared_ptr<BundledServer> server_;
};

// Prepares the process environment for its edition and installation, and
// starts the demo server when this installation has one and none answers.
// Called once by the entry point before anything else is created.
Result<Cleanup> prepareBundledRuntime(const RuntimeOptions& opt = {});

// Copies the transcriber home and model configuration settings into
// TAVIO_TRANSCRIBER_HOME and TAVIO_MODEL_CONFIG_DIR, each only when the
// variable is empty and the setting names an existing folder.
void configureBundledModelRuntime(const BuildSettings& build, Environment& env);

// The server environment entries ("NAME=value") of the customer test-model
// setting (base64 of a JSON object); empty when the setting is empty.
Result<std::vector<std::string>> customerModelEnvironment(std::string_view setting);

// The start-up error box (caption "TavioAI漫剧启动失败", the error's text):
// a GTK message dialog when a display can be opened, else one line on standard
// error. Returns when the user has closed the box.
void showStartupError(const Error& err);

}  // namespace tavio::runtime
