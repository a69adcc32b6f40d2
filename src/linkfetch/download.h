// The source clip download: the checked video addresses of a work tried in
// order, each request looking like a desktop browser coming from the
// platform's site, redirects kept on the platform's video CDN, the body
// streamed to the target file with throttled progress reports. A failed
// address leaves no file behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tavio::linkfetch {

inline constexpr std::int64_t kMaxVideoBytes = 2147483648LL;  // 2 GiB
inline constexpr std::int64_t kMinVideoBytes = 1024;
inline constexpr int kMaxVideoRedirects = 4;
inline constexpr std::chrono::milliseconds kReportInterval{200};

// (bytes received, announced total or 0)
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes the body to the file, reporting at most once per interval; the
// first write always reports.
struct progressWriter {
  int dst = -1;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::chrono::steady_clock::time_point last{};
  ProgressFunc report;

  // The bytes written, or the write's error.
  tavio::Result<size_t> Write(std::string_view bytes);
};

// Saves the first address that works into target.
Status Download(const Context& ctx, const http::Client& client, std::string_view platform,
                const std::vector<std::string>& addresses, const std::filesystem::path& target,
                const ProgressFunc& report);

// One address.
Status downloadOne(const Context& ctx, const http::Client& client, std::string_view platform, const std::string& address,
                   const std::filesystem::path& target, const ProgressFunc& report);

}  // namespace tavio::linkfetch

namespace tavio::linkfetch {

// A file name made of text from outside: every run of path, wildcard,
// quoting, "#", "%" or control characters becomes one space; trimmed, cut to
// 40 characters; "source" when nothing is left.
std::string safeName(std::string_view text);

}  // namespace tavio::linkfetch
