// The update package: which release links name one, its download from the
// cloud's download folder with progress reports and its SHA-256 check, and
// the extraction of the one program file it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "core/error.h"
#include "core/http_url.h"

namespace tavio::update {

using std::chrono::milliseconds;

inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
inline constexpr milliseconds kPackageDownloadTimeout{300'000};
inline constexpr milliseconds kProgressReportInterval{80};
// The one entry of a package and the name of the staged program.
inline constexpr std::string_view kProgramFileName = "tavio-ai-drama";

// "tavio-ai-drama-X.Y.Z-linux-amd64.zip".
bool isUpdatePackageName(std::string_view name);

// The addresses that decide whether a link names the cloud's release folder
// beside the client's routes: a link on the legacy host is also known when
// the client's primary address is the production address.
struct ReleaseHosts {
  std::string productionURL;
  std::string legacyURL;
};

// The link names `file` in the download folder of one of the client's routes.
bool knownReleaseLink(const apiclient::Client& c, const http::Url& link, std::string_view file,
                      const ReleaseHosts& hosts = {});

using ProgressReport = std::function<void(std::int64_t done, std::int64_t total)>;
using Writer = std::function<Status(std::string_view bytes)>;

// Passes writes on to `dst` and reports (done, total) on the first write,
// when done reaches total, and otherwise at most every `interval`.
struct downloadProgressWriter {
  Writer dst;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::chrono::steady_clock::time_point last{};
  ProgressReport report;
  milliseconds interval = kProgressReportInterval;

  Status write(std::string_view bytes);
};

struct DownloadOptions {
  ReleaseHosts hosts;
  std::uint64_t maxBytes = kMaxPackageBytes;  // tests lower it
};

// Fetches "api/v1/downloads/<file>" over the client's routes (the link only
// names the file), copies it into `dst` and checks its length and SHA-256.
Status DownloadDesktopUpdateProgress(const apiclient::Client& c, const Context& ctx, std::string_view link,
                                     std::string_view sha256, const Writer& dst, const ProgressReport& report,
                                     const DownloadOptions& opts = {});
inline Status DownloadDesktopUpdate(const apiclient::Client& c, const Context& ctx, std::string_view link,
                                    std::string_view sha256, const Writer& dst, const DownloadOptions& opts = {}) {
  return DownloadDesktopUpdateProgress(c, ctx, link, sha256, dst, nullptr, opts);
}

struct StagedProgram {
  std::filesystem::path path;
  std::string sha256;  // of the entry's bytes as they were extracted
};

// Writes the package's one entry "tavio-ai-drama" (1 byte up to maxBytes)
// into `folder` with mode 0700. Nothing is left behind on a failure.
Result<StagedProgram> extractDesktopUpdateZip(std::string_view package, const std::filesystem::path& folder,
                                              std::uint64_t maxBytes = kMaxPackageBytes);

}  // namespace tavio::update
