// Tool archives: the resumable transfer of one archive from one mirror into
// a partial file with HTTP ranges, its size and SHA-256 check, the unpacking
// that takes only the two programs and their licence texts and cannot write
// outside its target folder, and the HTTP client of the public mirrors with
// its proxy choice. Nothing here keeps state: the partial file on disk is the
// only memory between attempts, mirrors, runs and program starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tavio::media {

namespace fs = std::filesystem;

// The two errors after which a resumed transfer starts again from zero.
inline const ErrorId ErrToolDigest{"媒体工具 SHA-256 校验失败"};
inline const ErrorId ErrToolRange{"下载线路不接受当前续传范围"};

// Limits of the public-mirror client (nominal; shortened in tests).
inline constexpr std::chrono::milliseconds kMirrorHeaderTimeout{20'000};
inline constexpr std::chrono::milliseconds kMirrorRequestTimeout{480'000};
inline constexpr int kMirrorMaxRedirects = 4;
// Largest program or licence file taken from an archive.
inline constexpr std::int64_t kMaxToolEntryBytes = 256LL << 20;

// The exact size and the SHA-256 digest (64 hex digits) of an archive.
struct toolArchive {
  std::int64_t Size = 0;
  std::string SHA256;
};

// Called with the bytes of the archive on disk after every read.
using ToolProgress = std::function<void(std::int64_t)>;

// Brings the partial file at path to the complete, verified archive from one
// mirror. A resumed transfer that fails its range or its digest restarts from
// zero once; every other failure keeps the partial file for resuming.
Status fetchToolArchive(const Context& ctx, const http::Client& client, const std::string& url, const fs::path& path,
                        const ToolProgress& update, std::int64_t size, const std::string& digest);
// One request from offset to the end (or to the server's chosen end); the new
// offset, or the error.
Result<std::int64_t> fetchToolArchiveRange(const Context& ctx, const http::Client& client, const std::string& url,
                                           const fs::path& path, std::int64_t size, std::int64_t offset,
                                           const ToolProgress& update);
// ErrToolDigest unless the file has exactly size bytes with that digest.
Status verifyToolArchive(const fs::path& path, std::int64_t size, const std::string& digest);
// Writes "ffmpeg" and "ffprobe" (top level or a "bin" folder) and "LICENSE" /
// "README.txt" (at most one folder deep) of a ZIP archive flat into folder.
// Entry names that are absolute or climb with ".." are refused. On failure the
// files this call wrote are removed again.
Status unpackToolArchive(const fs::path& archive, const fs::path& folder);

// The proxy settings of the user's desktop, in the form "scheme=host:port;..."
// or "host:port", and a bypass list separated by ";", "," or blanks.
struct DesktopProxySettings {
  std::string proxy;
  std::string bypass;
};
using DesktopProxyReader = std::function<std::optional<DesktopProxySettings>()>;
// The GNOME proxy settings (org.gnome.system.proxy) when their mode is
// "manual" and an https proxy is set; nullopt otherwise or without the schema.
std::optional<DesktopProxySettings> gnomeProxySettings();
// Replaces the desktop step (tests); an empty function restores the GNOME reader.
void setDesktopProxyReader(DesktopProxyReader reader);

// The proxy of one request of the public-mirror client (empty: direct): the
// environment first, then the desktop's settings for https requests.
std::string mediaDownloadProxy(const http::Url& target);
// The desktop proxy text applied to one address.
std::string proxyForWindowsMediaURL(const http::Url& target, std::string_view proxyText, std::string_view bypassText);

// Test seams of the public-mirror client (never set by the program).
struct MirrorSeams {
  std::filesystem::path systemRoots;  // CA bundle in place of the system's roots
  std::vector<std::string> resolve;   // host-name pins
};
// The client of the public mirrors: mediaDownloadProxy, 480 s per request,
// at most 4 redirects and only to https addresses without user information.
http::Client newMirrorClient(const MirrorSeams& seams = {});

}  // namespace tavio::media
