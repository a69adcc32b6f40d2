/*
 * Downloads a video to a file by trying addresses in order until one succeeds. For each address
 * downloadOne sends a request, follows redirects by hand, and lets the header callback decide
 * between refusing, redirecting and opening the target. Body chunks then go through
 * progressWriter, which writes them and reports progress. Size and close errors are checked after
 * the transfer, and a failed attempt removes the file it opened. A separate helper turns outside
 * text into a file name.
 */
#include "linkfetch/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"
#include "linkfetch/hosts.h"
#include "linkfetch/link.h"

namespace tavio::linkfetch {

namespace fs = std::filesystem;

namespace {

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Expects lower-case input. Prefix matching lets parameters follow, as in "video/mp4; codecs=...",
// and a missing type is accepted, while "text/html" is refused.
bool acceptedType(const std::string& lower) {
  return lower.empty() || lower.starts_with("video/") || lower.starts_with("application/octet-stream") ||
         lower.starts_with("binary/");
}

Error offSite() { return Error("视频地址跳转到了其他网站"); }

}  // namespace

tavio::Result<size_t> progressWriter::Write(std::string_view bytes) {
  size_t written = 0;
  std::optional<Error> err;
  // write may take only part of the chunk, so the loop continues from the first unwritten byte; a
  // call interrupted by a signal is repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(dst, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error(files::errnoText(errno));
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Counted even after an error, so done matches what reached the file. Chunks arriving within the
  // report interval are included in the next report.
  done += static_cast<std::int64_t>(written);
  auto now = std::chrono::steady_clock::now();
  if (report && now - last > kReportInterval) {
    last = now;
    report(done, total);
  }
  if (err) return fail(*err);
  return written;
}

Status Download(const Context& ctx, const http::Client& client, std::string_view platform,
                const std::vector<std::string>& addresses, const fs::path& target, const ProgressFunc& report) {
  if (addresses.empty()) return fail("没有可下载的视频地址");
  std::optional<Error> last;
  for (const auto& a : addresses) {
    auto st = downloadOne(ctx, client, platform, a, target, report);
    if (st) return {};
    // Once the context has ended, further addresses are not tried and its error is returned
    // instead of the address's own.
    if (ctx.done()) return fail(ctx.errOr());
    last = st.error();
  }
  // last is set here, because the list is not empty and each pass either returned or stored an
  // error.
  return fail(*last);
}

Status downloadOne(const Context& ctx, const http::Client& client, std::string_view platform, const std::string& address,
                   const fs::path& target, const ProgressFunc& report) {
  const std::string referer = Referer(platform);
  const http::Client plain = client.withRedirects({});
  std::string url = address;
  if (!http::parseUrl(url)) return fail(Error(format("invalid video address %q", address)));

  // Per request: what the headers decided, and the open target file.
  struct Attempt {
    std::optional<Error> refusal;  // a check of the answer failed
    std::optional<http::Url> next;  // a redirect to follow
    int fd = -1;
    bool created = false;
    std::optional<Error> writeErr;
    progressWriter pw;
  };
  // One pass per request. With kMaxVideoRedirects at 4, requests 1 to 4 may be redirected, and a
  // redirect answering request 5 is refused.
  for (int requests = 1;; ++requests) {
    // A fresh state for each request keeps a redirect's outcome from leaking into the next answer.
    Attempt at;
    at.pw.report = report;
    http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", kUserAgent}, {"Referer", referer}};
    // Redirects must come back to the header callback, where each target's host is checked before
    // it is requested.
    req.noRedirect = true;
    req.maxBody = static_cast<std::uint64_t>(kMaxVideoBytes);
    req.onHeaders = [&](const http::Response& resp) {
      std::string location = resp.header("Location");
      if (isRedirect(resp.status) && !location.empty()) {
        auto base = http::parseUrl(url);
        // A relative Location is resolved against the current address. If that address does not
        // parse, next carries the error and the redirect is refused.
        auto next = base ? resolveReference(*base, location) : base;
        if (!next || requests >= kMaxVideoRedirects + 1 || !cdnHost(platform, next->hostname()) ||
            (next->scheme != "https" && next->scheme != "http")) {
          at.refusal = errorf("下载视频失败：%w", Error(format("Get %q: %s", next ? next->str() : location, offSite().message())));
        } else {
          at.next = *next;
        }
        return false;
      }
      if (resp.status != 200 && resp.status != 206) {
        at.refusal = Error(format("下载视频失败（HTTP %d）", resp.status));
        return false;
      }
      std::string type = utf8::toLowerASCII(resp.header("Content-Type"));
      if (!acceptedType(type)) {
        at.refusal = Error(format("下载到的不是视频文件（%s）", type));
        return false;
      }
      // Stops before the file is created when the announced length is too large. A body with no
      // announced length is measured after the transfer.
      if (resp.contentLength > kMaxVideoBytes) {
        at.refusal = Error("视频超过 2 GiB，无法下载");
        return false;
      }
      // Opened only after the header checks, so a refused answer leaves an existing target
      // untouched. O_TRUNC drops earlier content, O_NOFOLLOW refuses a symbolic link as the last
      // path component, and 0600 limits access to the owner.
      at.fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (at.fd < 0) {
        at.refusal = Error(format("无法创建视频文件：%s", files::errnoText(errno)));
        return false;
      }
      // Marks the target as this attempt's to delete; after a failed open, whatever lies at that
      // path is left alone.
      at.created = true;
      at.pw.dst = at.fd;
      at.pw.total = resp.contentLength > 0 ? resp.contentLength : 0;
      return true;
    };
    req.onBody = [&](std::string_view chunk) {
      auto n = at.pw.Write(chunk);
      if (!n) {
        at.writeErr = n.error();
        return false;
      }
      return true;
    };
    auto resp = plain.send(ctx, std::move(req));
    // Closes before removing, and resets fd so that the descriptor is not closed twice.
    auto removeFile = [&] {
      if (at.fd >= 0) ::close(at.fd);
      at.fd = -1;
      if (at.created) {
        std::error_code ec;
        fs::remove(target, ec);
      }
    };
    // Checked before resp, since the callback knows the precise reason why it ended the request.
    if (at.refusal) {
      removeFile();
      return fail(*at.refusal);
    }
    // No cleanup is needed, because the callback returned before opening the target.
    if (at.next) {
      url = at.next->str();
      continue;
    }
    if (!resp) {
      removeFile();
      return fail(errorf("下载视频失败：%w", resp.error()));
    }
    // The body went to the file; the first failure of the copy wins.
    std::optional<Error> failure;
    if (at.writeErr) failure = errorf("下载视频失败：%w", *at.writeErr);
    else if (resp->bodyError && !resp->bodyOverLimit) failure = errorf("下载视频失败：%w", *resp->bodyError);
    if (at.fd >= 0) {
      int rc = ::close(at.fd);
      at.fd = -1;
      // close can report a delayed write error, so success is not declared before it returns. An
      // earlier failure keeps priority.
      if (rc != 0 && !failure) failure = Error(format("下载视频失败：%s", files::errnoText(errno)));
    }
    // An exceeded body limit was left out of the body errors above so that it gets the size
    // message here.
    if (!failure && (resp->bodyOverLimit || at.pw.done > kMaxVideoBytes)) failure = Error("视频超过 2 GiB，无法下载");
    // A body of 1023 bytes is refused and one of 1024 is kept.
    if (!failure && at.pw.done < kMinVideoBytes) failure = Error("下载到的视频文件过小");
    if (failure) {
      removeFile();
      return fail(*failure);
    }
    return {};
  }
}

}  // namespace tavio::linkfetch

namespace tavio::linkfetch {

std::string safeName(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    // Compared as unsigned, because with a signed char the bytes of multi-byte UTF-8 characters
    // would be negative and count as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    bool bad = u < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
               c == '>' || c == '|' || c == '#' || c == '%';
    if (bad) {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    out += c;
  }
  std::string trimmed(utf8::prefix(utf8::trimSpace(out), 40));
  return trimmed.empty() ? "source" : trimmed;
}

}  // namespace tavio::linkfetch
