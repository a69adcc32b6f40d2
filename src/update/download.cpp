/*
 * Takes an update from a release link to a program file on disk in two separate steps. The
 * download judges the link, keeps just its file name and streams the package from one of the
 * client's routes into the caller's writer, hashing as it goes. The digest is compared after the
 * last byte, so the caller must not use what it wrote until success comes back. The extraction
 * works on a whole package in memory: one pass checks the shape, a second writes the entry. It
 * does not compare the package's digest, so the download's check has to come first.
 */
#include "update/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/http.h"
#include "core/utf8.h"

namespace tavio::update {

namespace fs = std::filesystem;

bool isUpdatePackageName(std::string_view name) {
  static const std::regex pattern(R"(^tavio-ai-drama-[0-9]+\.[0-9]+\.[0-9]+-linux-amd64\.zip$)");
  return std::regex_match(name.begin(), name.end(), pattern);
}

namespace {

std::string joinDownloadPath(std::string_view baseEscapedPath, std::string_view file) {
  std::string p(baseEscapedPath);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/api/v1/downloads/" + std::string(file);
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

// Compares the whole escaped path, not just its ending. The link's own scheme is not looked at
// here; the download checks it before calling.
bool knownReleaseLink(const apiclient::Client& c, const http::Url& link, std::string_view file,
                      const ReleaseHosts& hosts) {
  const std::string linkPath = link.escapedPath();
  for (const apiclient::Route& r : c.routes()) {
    if (r.base.scheme != "https") continue;
    if (!utf8::equalFoldASCII(r.base.host, link.host)) continue;
    std::string joined = joinDownloadPath(r.base.escapedPath(), file);
    while (joined.size() > 1 && joined[0] == '/' && joined[1] == '/') joined.erase(0, 1);
    if (linkPath == joined) return true;
  }
  if (!hosts.productionURL.empty() && !hosts.legacyURL.empty() && c.primary().text == hosts.productionURL) {
    auto legacy = http::parseUrl(hosts.legacyURL);
    if (legacy && utf8::equalFoldASCII(legacy->host, link.host) &&
        linkPath == "/api/v1/downloads/" + std::string(file))
      return true;
  }
  return false;
}

Status downloadProgressWriter::write(std::string_view bytes) {
  // Counting comes after dst accepted the bytes, so done never includes a refused write.
  TRY_STATUS(dst(bytes));
  done += static_cast<std::int64_t>(bytes.size());
  auto now = std::chrono::steady_clock::now();
  // A default `last` means nothing was reported yet. With an interval of 80 ms, writes at 0, 30
  // and 90 ms report at 0 and 90, unless the one at 30 completes the total.
  if (report && (last == std::chrono::steady_clock::time_point{} || done == total || now - last >= interval)) {
    last = now;
    report(done, total);
  }
  return {};
}

Status DownloadDesktopUpdateProgress(const apiclient::Client& c, const Context& ctx, std::string_view link,
                                     std::string_view sha256, const Writer& dst, const ProgressReport& report,
                                     const DownloadOptions& opts) {
  // The digests are compared as text later, so blanks and letter case are settled here.
  const std::string want = utf8::toLowerASCII(utf8::trimSpace(sha256));
  if (!isHex64(want)) return fail(Error("更新包校验值无效"));
  const Error foreign("更新地址不属于当前服务的发布目录");
  auto u = http::parseUrl(utf8::trimSpace(link));
  if (!u) return fail(foreign);
  std::string path = u->escapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The trailing slash is ignored just for finding the name. knownReleaseLink sees the untrimmed
  // path, so a link ending in a slash is still refused.
  const std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The name pattern also makes `file` fit to be appended to a route's address below: it leaves
  // room for digits in the version and nothing else.
  if (!isUpdatePackageName(file) || u->scheme != "https" || u->hasUser || u->forceQuery || !u->rawQuery.empty() ||
      !u->fragment.empty() || !knownReleaseLink(c, *u, file, opts.hosts))
    return fail(foreign);

  // The request goes over the routes from the active one; a route that gave
  // no answer at all hands over to the next.
  crypto::Sha256 hash;
  std::uint64_t copied = 0;
  std::int64_t declared = 0;
  std::optional<Error> copyErr;
  downloadProgressWriter pw{dst, 0, 0, {}, report};
  std::optional<http::Response> answer;
  std::optional<Error> lastErr;
  const int count = c.RouteCount();
  const int start = c.activeIndex(count);
  // With three routes and route 1 active the order is 1, 2, 0. An answer of any status ends the
  // loop, so a 404 is not tried elsewhere. The hash, the count and the writer are not reset
  // between routes, so a handover must happen before any body byte has arrived.
  for (int k = 0; k < count && !answer; ++k) {
    // Not asked before the first attempt, so lastErr holds a real reason by the time this can
    // break.
    if (k > 0 && ctx.done()) break;
    const int idx = (start + k) % count;
    const apiclient::Route& route = c.routes()[static_cast<std::size_t>(idx)];
    auto url = apiclient::endpointURLFor(route.base, "api/v1/downloads/" + file);
    if (!url) return fail(url.error());
    http::Request req;
    req.url = *url;
    req.noRedirect = true;
    // One byte more than allowed lets an oversized body be noticed: with a limit of 100, a count
    // of 101 fails the final check, while exactly 100 passes.
    req.maxBody = opts.maxBytes + 1;
    req.onHeaders = [&](const http::Response& r) {
      // Both refusals made here are worked out again from the answer after the loop, where they
      // get their messages.
      if (r.status != 200) return false;
      // A negative length means none was announced; it becomes 0, which the progress reports then
      // carry as the total.
      declared = r.contentLength < 0 ? 0 : r.contentLength;
      if (static_cast<std::uint64_t>(declared) > opts.maxBytes) return false;
      pw.total = declared;
      if (report) report(0, declared);
      return true;
    };
    req.onBody = [&](std::string_view bytes) {
      hash.update(bytes);
      copied += bytes.size();
      auto st = report ? pw.write(bytes) : dst(bytes);
      if (!st) {
        copyErr = st.error();
        return false;
      }
      return true;
    };
    http::Client hc = route.http.withTimeout(kPackageDownloadTimeout).withRedirects(http::RedirectPolicy{0});
    auto resp = hc.send(ctx, std::move(req));
    if (resp) {
      c.setActive(idx);
      answer = std::move(*resp);
    } else {
      lastErr = resp.error();
    }
  }
  if (!answer) return fail(lastErr ? *lastErr : Error("更新包不可用"));
  if (answer->status != 200) return fail(Error(format("更新包不可用（HTTP %d）", answer->status)));
  if (answer->contentLength > 0 && static_cast<std::uint64_t>(answer->contentLength) > opts.maxBytes)
    return fail(Error("更新包过大"));
  // The writer's own error goes first, since stopping the body because of it may leave a transport
  // error too. A body over the limit is passed on to the check below.
  if (copyErr) return fail(*copyErr);
  if (answer->bodyError && !answer->bodyOverLimit) return fail(*answer->bodyError);
  if (copied == 0 || copied > opts.maxBytes || !crypto::constantTimeEqual(hash.finalHex(), want))
    return fail(Error("更新包校验失败"));
  if (report) report(static_cast<std::int64_t>(copied), declared);
  return {};
}

namespace {

// Owns the handle and frees it once; it is held by unique_ptr because a copied reader would free
// it twice.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// The reader works directly on `bytes` without copying them, so they must outlive it.
Result<std::unique_ptr<ArchiveReader>> openZip(std::string_view bytes) {
  auto r = std::make_unique<ArchiveReader>();
  archive_read_support_format_zip_seekable(r->a);
  if (archive_read_open_memory(r->a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(Error("更新包内容无效"));
  return r;
}

// The package shape: exactly one regular entry of that name and size.
Result<std::uint64_t> checkShape(std::string_view bytes, std::uint64_t maxBytes) {
  const Error bad("更新包内容无效");
  TRY(auto r, openZip(bytes));
  archive_entry* e = nullptr;
  int entries = 0;
  std::uint64_t size = 0;
  for (;;) {
    int rc = archive_read_next_header(r->a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(bad);
    if (++entries > 1) return fail(bad);
    const char* name = archive_entry_pathname(e);
    // The size must be stated in the entry, because the extraction uses it as its bound.
    if (!name || std::string_view(name) != kProgramFileName || archive_entry_filetype(e) != AE_IFREG ||
        !archive_entry_size_is_set(e))
      return fail(bad);
    std::int64_t s = archive_entry_size(e);
    // Tested while still signed: a negative size would turn into a huge number in the cast.
    if (s < 1 || static_cast<std::uint64_t>(s) > maxBytes) return fail(bad);
    size = static_cast<std::uint64_t>(s);
  }
  if (entries != 1) return fail(bad);
  return size;
}

}  // namespace

Result<StagedProgram> extractDesktopUpdateZip(std::string_view package, const fs::path& folder,
                                              std::uint64_t maxBytes) {
  TRY(std::uint64_t size, checkShape(package, maxBytes));
  // The first reader has run to the end and cannot go back, so the entry is read through a fresh
  // one.
  TRY(auto r, openZip(package));
  archive_entry* e = nullptr;
  if (archive_read_next_header(r->a, &e) < ARCHIVE_WARN) return fail(Error(archive_error_string(r->a)));

  const fs::path out = folder / kProgramFileName;
  // An earlier staged file is overwritten, but a symbolic link under that name is refused. The
  // mode is set again after opening, as O_CREAT leaves an existing file's mode alone.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail(errorf("open %s: %s", out.string(), files::errnoText(errno)));
  ::fchmod(fd, 0700);
  auto discard = [&](Error err) -> Result<StagedProgram> {
    if (fd >= 0) ::close(fd);
    ::unlink(out.c_str());
    return fail(std::move(err));
  };
  crypto::Sha256 hash;
  std::uint64_t copied = 0;
  char buf[64 * 1024];
  // Asks for one byte beyond the stated size. For size 10 the first read wants 11: getting 11 ends
  // the loop and fails the size check, while getting 10 leads to a read of 1 that returns 0.
  while (copied <= size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size + 1 - copied));
    la_ssize_t n = archive_read_data(r->a, buf, want);
    if (n < 0) return discard(Error(archive_error_string(r->a) ? archive_error_string(r->a) : "zip: read error"));
    if (n == 0) break;
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return discard(errorf("write %s: %s", out.string(), files::errnoText(errno)));
      }
      off += w;
    }
    hash.update(buf, static_cast<std::size_t>(n));
    copied += static_cast<std::uint64_t>(n);
  }
  int closed = ::close(fd);
  // Marks the descriptor as closed, so that discard does not close it a second time.
  fd = -1;
  if (closed != 0 || copied != size) return discard(Error("更新包解压失败"));
  return StagedProgram{out, hash.finalHex()};
}

}  // namespace tavio::update
