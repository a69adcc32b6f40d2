/*
 * Fetches a video over HTTP into a temporary file and renames it onto the target once everything
 * has passed. Redirects are followed by hand, so that each new address meets the same rule as the
 * first. The body callbacks check type and size while writing and leave their verdict in a
 * variable that the request loop reads after the transfer. After the loop the order is fixed:
 * close, caller's check, cancellation test, rename.
 */
#include "cloudvideo/image_video_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/format.h"

namespace tavio::cloudvideo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadURL = "生成视频下载地址无效";
constexpr std::string_view kUnreachable = "无法下载生成视频，请稍后重试";
constexpr std::string_view kTooLarge = "生成视频超过 128 MiB 的导入限制";
constexpr std::string_view kNotMP4 = "下载结果不是 MP4 文件";
constexpr std::string_view kInterrupted = "生成视频下载或写入中断，请重试";
// Enough bytes to see the type of the first MP4 box, which follows its four-byte size.
constexpr std::size_t kHead = 12;

struct PlatformTransport {
  std::mutex mu;
  fs::path bundle;
  std::shared_ptr<http::Transport> transport;
};
PlatformTransport& platform() {
  static PlatformTransport p;
  return p;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The address a Location header names, relative to the address it came from.
std::optional<std::string> resolveLocation(const http::Url& base, std::string_view location) {
  // Expects base to have passed acceptableMediaURL, since its scheme and host are reused. The
  // result is only a string; the caller must parse and check it again before requesting it.
  if (location.empty()) return std::nullopt;
  auto parsed = http::parseUrl(location);
  if (!parsed) return std::nullopt;
  if (!parsed->scheme.empty()) return std::string(location);
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  std::string origin = base.scheme + "://" + base.host;
  if (location.front() == '/') return origin + std::string(location);
  std::string dir = base.escapedPath();
  // Keeps everything through the last slash: from /v/a/clip.mp4, the location b.mp4 gives
  // /v/a/b.mp4. Without a slash, rfind gives npos, adding 1 wraps to 0, and the empty result
  // becomes "/".
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + std::string(location);
}

// The open temporary file of one download; removed unless handed over.
struct Temporary {
  // path and fd are owned from the moment they are set, so every early return closes and removes
  // the file. After a successful rename keep must be set, because the old name is no longer this
  // object's to delete.
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

// write may take only part of the buffer, so the loop advances until nothing is left; an
// interrupted call is simply repeated.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool acceptableMediaURL(const http::Url& url) {
  if (url.hasUser || url.hostname().empty()) return false;
  if (url.scheme == "https") return true;
  return url.scheme == "http" && http::isLoopbackIP(url.hostname());
}

std::shared_ptr<http::Transport> platformTransport() {
  // The lock covers both the test and the creation, so simultaneous first callers share one
  // transport.
  auto& p = platform();
  std::lock_guard lk(p.mu);
  if (!p.transport) {
    http::TransportOptions o;
    o.proxy = http::environmentProxy();
    o.trust.systemBundle = p.bundle;
    p.transport = http::makeTransport(std::move(o));
  }
  return p.transport;
}

void setPlatformTrustForTesting(const fs::path& caBundle) {
  auto& p = platform();
  std::lock_guard lk(p.mu);
  p.bundle = caBundle;
  // Callers still holding the old transport keep it alive through their shared_ptr; the next
  // platformTransport call builds one with the new bundle.
  p.transport.reset();
}

Status downloadImageVideo(const Context& ctx, std::string_view url, const fs::path& target, const DownloadCheck& check,
                          std::shared_ptr<http::Transport> transport) {
  auto first = http::parseUrl(url);
  if (!first || !acceptableMediaURL(*first)) return fail(std::string(kBadURL));
  http::Client client(transport ? std::move(transport) : platformTransport(), kDownloadTimeout);

  Temporary temp;
  {
    TRY(auto made, files::createTemp(target.parent_path(), ".image-video-*.mp4", 0644));
    temp.path = made.first;
    temp.fd = made.second;
  }

  std::string address(url);
  http::Url current = *first;
  for (int made = 1;; ++made) {
    // What the streaming callbacks found wrong, ahead of the transfer's own error.
    std::optional<Error> refusal;
    // Fresh for each request. A redirect's body is never written, so the file is still empty when
    // a 200 answer arrives.
    std::string head;
    std::int64_t copied = 0;
    bool writing = false;

    http::Request req;
    req.url = address;
    req.noRedirect = true;
    req.onHeaders = [&](const http::Response& r) {
      if (r.status != 200) return true;  // its short body is read and dropped
      // Refuses early when the announced length is already too large; onBody counts the actual
      // bytes, whatever was announced.
      if (r.contentLength > kGeneratedVideoLimit) {
        refusal = Error(std::string(kTooLarge));
        return false;
      }
      writing = true;
      return true;
    };
    req.onBody = [&](std::string_view chunk) {
      if (!writing) return true;
      // The first 12 bytes may arrive split. With chunks of 5 and 20 bytes, head takes 5, then 7,
      // and the remaining 13 go on to the ordinary write below. Nothing reaches the file before
      // the type is known.
      if (head.size() < kHead) {
        const std::size_t take = std::min(kHead - head.size(), chunk.size());
        head.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (head.size() < kHead) return true;
        if (head.compare(4, 4, "ftyp") != 0) {
          refusal = Error(std::string(kNotMP4));
          return false;
        }
        if (!writeAll(temp.fd, head.data(), head.size())) {
          refusal = errorf("write %s: %s", temp.path.string(), files::errnoText(errno));
          return false;
        }
      }
      if (chunk.empty()) return true;
      // copied leaves out the 12 head bytes, hence the limit reduced by kHead; a file of exactly
      // 128 MiB still passes.
      if (copied + static_cast<std::int64_t>(chunk.size()) > kGeneratedVideoLimit - static_cast<std::int64_t>(kHead)) {
        refusal = Error(std::string(kTooLarge));
        return false;
      }
      if (!writeAll(temp.fd, chunk.data(), chunk.size())) {
        refusal = Error(std::string(kInterrupted));
        return false;
      }
      copied += static_cast<std::int64_t>(chunk.size());
      return true;
    };

    auto answer = client.send(ctx, std::move(req));
    // A callback that returns false also ends the transfer, so its specific reason must be looked
    // at before the general failure.
    if (refusal) return fail(*refusal);
    if (!answer) return fail(std::string(kUnreachable));
    const http::Response& r = *answer;
    if (r.status != 200) {
      if (isRedirect(r.status) && made < kDownloadRequests) {
        auto next = resolveLocation(current, r.header("Location"));
        auto parsed = next ? http::parseUrl(*next) : Result<http::Url>(fail("no location"));
        if (parsed && acceptableMediaURL(*parsed)) {
          address = *next;
          current = *parsed;
          continue;
        }
      }
      // Also reached by a redirect on the fourth request, or one whose Location is missing or not
      // acceptable; the message then carries the redirect's own status.
      return fail(format("生成视频下载失败（HTTP %d）", r.status));
    }
    if (r.bodyError) return fail(std::string(kInterrupted));
    // A body shorter than 12 bytes never reached the type test in onBody.
    if (head.size() < kHead) return fail(std::string(kNotMP4));
    break;
  }

  const int fd = temp.fd;
  // Cleared before the close, so the destructor cannot close the same descriptor number a second
  // time, even when close fails.
  temp.fd = -1;
  if (::close(fd) != 0) return fail(std::string(kInterrupted));
  if (check) TRY_STATUS(check(temp.path));
  // The check may have taken a while; a cancellation in the meantime must still leave the target
  // untouched.
  if (auto err = ctx.err()) return fail(*err);
  TRY_STATUS(files::renameReplace(temp.path, target));
  temp.keep = true;
  return {};
}

}  // namespace tavio::cloudvideo
