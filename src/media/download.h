// The media-tools download: when the media tool manager has no working
// ffmpeg and ffprobe, fetch a build's ZIP archive into the cache folder
// (resuming with ranges, proved by size and SHA-256), unpack the two programs,
// check that they run, move them into a folder named after the build and
// point the one manager at them. One run at a time per program (on a worker of
// its own), one downloading instance per cache folder (a lock file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "media/archive.h"
#include "media/manager.h"

namespace tavio::media {

// Limits of a run (nominal; shortened in tests).
inline constexpr std::chrono::milliseconds kToolsRunLimit{1'200'000};
inline constexpr std::chrono::milliseconds kToolsCheckLimit{8'000};
// A check that ran out of kToolsCheckLimit proves nothing missing (a busy
// machine starts ffmpeg slowly): it is made once more under this limit.
inline constexpr std::chrono::milliseconds kToolsSlowCheckLimit{120'000};
// A lock file older than this is taken for one left by a crashed instance.
inline constexpr std::chrono::seconds kToolsLockStale{1500};
inline constexpr const char* kToolsLockName = "media-tools.lock";
// The file the cloud server offers as the second build's first mirror.
inline constexpr const char* kServerMirrorFile = "ffmpeg-9.0.2-essentials_build.zip";

struct toolBundle {
  std::string version;  // the name of its folder in the cache
  std::string partial;  // the name of its partial file
  toolArchive archive;
  std::vector<std::string> mirrors;  // tried in order
};

// The builds tried, in order. No public mirror of Linux builds is listed: the
// program uses the ffmpeg of the system, and the cloud server's mirror (added
// to the second build) is the only download source.
std::vector<toolBundle> defaultToolBundles();

struct ToolsDownloadStatus {
  std::string State;  // idle, checking, downloading, verifying, ready, failed, cancelled, waiting_activation
  std::string Message;
  std::int64_t CompletedBytes = 0;
  std::int64_t TotalBytes = 0;
};
Json toJson(const ToolsDownloadStatus& s);

class ToolsDownload {
 public:
  struct Options {
    std::optional<std::vector<toolBundle>> bundles;  // nullopt: defaultToolBundles()
    MirrorSeams seams;                                // of the public-mirror client
  };
  // root: the cache folder; serverAddress: the cloud server (an https address
  // without user information, query or fragment gives the server mirror);
  // serverClient: the client for that mirror (may be absent).
  static std::shared_ptr<ToolsDownload> NewToolsDownload(std::filesystem::path root, std::string_view serverAddress,
                                                         std::optional<http::Client> serverClient,
                                                         std::shared_ptr<Manager> manager, Options options);
  static std::shared_ptr<ToolsDownload> NewToolsDownload(std::filesystem::path root, std::string_view serverAddress,
                                                         std::optional<http::Client> serverClient,
                                                         std::shared_ptr<Manager> manager) {
    return NewToolsDownload(std::move(root), serverAddress, std::move(serverClient), std::move(manager), Options{});
  }
  ~ToolsDownload();
  ToolsDownload(const ToolsDownload&) = delete;
  ToolsDownload& operator=(const ToolsDownload&) = delete;

  ToolsDownloadStatus Status() const;
  // Starts a run on a worker; nothing while one runs or when "ready".
  void Start(const Context& ctx);
  // Ends the running run as "cancelled"; its partial file stays for resuming.
  void Cancel();
  // Whether a run is in progress.
  bool running() const;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<toolBundle>& bundles() const { return bundles_; }
  const std::string& serverMirror() const { return serverMirror_; }

 private:
  ToolsDownload() = default;
  tavio::Status install(const Context& ctx);
  bool adoptCached(const Context& ctx);
  bool adopt(const Context& ctx, const std::filesystem::path& folder);
  tavio::Status installBundle(const Context& ctx, const http::Client& client, const toolBundle& bundle);
  tavio::Status activateBundle(const Context& ctx, const std::filesystem::path& partial, const toolBundle& bundle);
  void progress(std::string state, std::string message, std::int64_t completed, std::int64_t total);
  std::shared_ptr<Manager> checker(const std::filesystem::path& folder) const;

  std::filesystem::path root_;
  std::shared_ptr<Manager> manager_;
  std::vector<toolBundle> bundles_;
  std::string serverMirror_;
  std::optional<http::Client> serverClient_;
  MirrorSeams seams_;

  mutable std::mutex mu_;  // guards status_, cancel_ and worker_
  ToolsDownloadStatus status_;
  std::optional<Context> cancel_;  // the running run's context
  std::thread worker_;
};

}  // namespace tavio::media
