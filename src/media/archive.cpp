/*
 * Brings a tool archive from a mirror to disk and unpacks the wanted files from it.
 * fetchToolArchive drives the transfer: the size of the partial file is the offset,
 * fetchToolArchiveRange adds bytes one request at a time, and once the size is reached
 * verifyToolArchive checks the digest. For a resumed file, a range or digest error leads back to
 * an empty file at most once. unpackToolArchive does no digest check of its own, so it belongs
 * after a successful fetch; it writes entries one by one and removes its files again if a later
 * one fails.
 */
#include "media/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/crypto.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::media {

namespace {

const char* const kConnectionBroken = "下载线路连接中断";
const char* const kIncomplete = "下载未完成，重试可继续下载";

// Removes a file; a missing file is no failure.
bool removeIfExists(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT; }

std::int64_t fileSize(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// Strict "bytes first-end/total" in plain decimal, written back identically.
bool parseContentRange(const std::string& text, std::int64_t& first, std::int64_t& end, std::int64_t& total) {
  long long a = 0, b = 0, c = 0;
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%lld", &a, &b, &c) != 3) return false;
  // sscanf also takes signs, leading zeros and trailing text, so the numbers are printed again and
  // compared: "bytes 0400-999/1000" comes back without the zero and is refused.
  if (format("bytes %d-%d/%d", a, b, c) != text) return false;
  first = a;
  end = b;
  total = c;
  return true;
}

}  // namespace

Result<std::int64_t> fetchToolArchiveRange(const Context& ctx, const http::Client& client, const std::string& url,
                                           const fs::path& path, std::int64_t size, std::int64_t offset,
                                           const ToolProgress& update) {
  if (!http::parseUrl(url)) return fail("下载线路地址无效");
  http::Request req;
  req.url = url;
  // Identity keeps the body byte for byte the archive; a compressed transfer would break offsets,
  // lengths and the digest.
  req.headers = {{"Accept-Encoding", "identity"}};
  if (offset > 0) req.range = format("%d-", offset);
  req.responseHeaderTimeout = kMirrorHeaderTimeout;

  // Decided from the status line and headers, before anything is written.
  std::optional<Error> verdict;
  std::int64_t start = offset, expected = 0, copied = 0;
  int fd = -1;
  bool writeFailed = false;
  req.onHeaders = [&](const http::Response& r) {
    std::int64_t last = size - 1;
    bool append = false;
    if (r.status == 200) {
      // The server ignored the range and sends the whole file, so counting restarts at 0 and the
      // open below truncates the old bytes.
      start = 0;
    } else if (r.status == 206) {
      std::int64_t first = 0, end = 0, total = 0;
      // The server may end early but must begin at the requested offset. With size 1000 and offset
      // 400, "bytes 400-699/1000" gives 300 expected bytes, and the caller asks again from 700.
      if (!parseContentRange(r.header("Content-Range"), first, end, total) || first != offset || end < offset ||
          end >= size || total != size) {
        verdict = Error(ErrToolRange);
        return false;
      }
      last = end;
      append = true;
    } else if (r.status == 416) {
      verdict = Error(ErrToolRange);
      return false;
    } else {
      verdict = Error(format("下载线路返回 HTTP %d", r.status));
      return false;
    }
    expected = last - start + 1;
    if (r.contentLength >= 0 && r.contentLength != expected) {
      verdict = Error("下载线路文件长度不匹配");
      return false;
    }
    // Appending relies on the file being exactly offset bytes long; fetchToolArchive takes the
    // offset from the file's size or from the last result.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      verdict = Error("无法保存媒体工具临时文件");
      return false;
    }
    if (update) update(start);
    return true;
  };
  req.onBody = [&](std::string_view data) {
    // At most one byte past the expected length is taken.
    std::int64_t room = expected + 1 - copied;
    std::string_view take = data.substr(0, static_cast<size_t>(std::min<std::int64_t>(room, data.size())));
    while (!take.empty()) {
      ssize_t n = ::write(fd, take.data(), take.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      copied += n;
      take.remove_prefix(static_cast<size_t>(n));
    }
    if (update) update(start + copied);
    return copied <= expected;
  };

  auto resp = client.send(ctx, std::move(req));
  if (verdict) return fail(*verdict);
  if (!resp) return fail(Error(kConnectionBroken).withCause(resp.error()));
  if (fd < 0) return fail(Error(kConnectionBroken));  // no body was taken (cannot happen after a good header)
  bool closeFailed = ::close(fd) != 0;
  // Surplus bytes are already in the file and would spoil a later resume, so it is removed. The
  // failures below keep it, and the next attempt goes on from its size.
  if (copied > expected) {
    removeIfExists(path);
    return fail(Error(kIncomplete));
  }
  if (writeFailed || closeFailed || resp->bodyError || copied != expected) {
    Error e(kIncomplete);
    if (resp->bodyError) e.withCause(*resp->bodyError);
    return fail(e);
  }
  return start + copied;
}

Status verifyToolArchive(const fs::path& path, std::int64_t size, const std::string& digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("无法读取媒体工具临时文件");
  crypto::Sha256 h;
  std::int64_t total = 0;
  std::string buf(256 * 1024, '\0');
  bool readFailed = false;
  while (total <= size) {
    // Asking for up to size + 1 bytes exposes a file that is too long without hashing the whole of
    // it.
    size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), size + 1 - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  ::close(fd);
  // A read error and a wrong length are reported as a digest error too, so fetchToolArchive
  // discards the file.
  if (readFailed || total != size || !utf8::equalFoldASCII(h.finalHex(), digest)) return fail(ErrToolDigest);
  return {};
}

Status fetchToolArchive(const Context& ctx, const http::Client& client, const std::string& url, const fs::path& path,
                        const ToolProgress& update, std::int64_t size, const std::string& digest) {
  std::int64_t have = std::max<std::int64_t>(fileSize(path), 0);
  if (have > size) {
    if (!removeIfExists(path)) return fail("无法清理媒体工具临时文件");
    have = 0;
  }
  // Tells whether this call began with bytes from an earlier attempt. Just such a start earns the
  // one restart from zero.
  bool resumed = have > 0;
  for (;;) {
    if (ctx.done()) return fail(ctx.errOr());
    Error err;
    if (have < size) {
      auto next = fetchToolArchiveRange(ctx, client, url, path, size, have, update);
      if (next) {
        // The server may have ended early, so the loop goes round again from the new offset. Each
        // success adds at least one byte, since an end before the offset is refused.
        have = *next;
        continue;
      }
      err = next.error();
    } else {
      auto st = verifyToolArchive(path, size, digest);
      if (st) {
        if (ctx.done()) return fail(ctx.errOr());
        return {};
      }
      err = st.error();
    }
    bool digestError = is(err, ErrToolDigest), rangeError = is(err, ErrToolRange);
    if (!digestError && !rangeError) return fail(err);
    // Order matters here: a range error on a transfer begun at zero keeps its bytes for a later
    // attempt, while a digest error removes the file even when no restart follows.
    if (rangeError && !resumed) return fail(err);
    if (!removeIfExists(path)) return fail("无法清理媒体工具临时文件");
    if (!resumed) return fail(err);
    have = 0;
    resumed = false;
  }
}

// ---- unpacking ----

namespace {

const char* const kBadEntry = "媒体工具压缩包文件无效";

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// Which file of the target an entry name stands for, or empty when the entry
// is not taken.
std::string takenName(std::string_view name) {
  // Examples: "ffmpeg" and "x/bin/ffmpeg" are taken, "x/ffmpeg" is not. "x/LICENSE" is taken,
  // "x/y/LICENSE" has two slashes and is not.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base == "ffmpeg" || base == "ffprobe") {
    if (slash == std::string_view::npos) return std::string(base);
    std::string_view dir = name.substr(0, slash);
    auto up = dir.rfind('/');
    std::string_view parent = up == std::string_view::npos ? dir : dir.substr(up + 1);
    return parent == "bin" ? std::string(base) : std::string();
  }
  if (base == "LICENSE" || base == "README.txt") {
    return std::count(name.begin(), name.end(), '/') <= 1 ? std::string(base) : std::string();
  }
  return {};
}

// Compares whole path segments, so "a/../ffmpeg" is refused but a name such as "..a" is not.
// Backslashes are refused because they can act as separators elsewhere.
bool escapesFolder(std::string_view name) {
  if (name.starts_with('/') || name.find('\\') != std::string_view::npos) return true;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    if (name.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

// Writes the current entry of `a` to path, created exclusively (0700).
// `created` tells whether the file was made (and so must go on failure).
Status unpackToolEntry(struct archive* a, struct archive_entry* entry, const fs::path& path, bool& created) {
  created = false;
  if (archive_entry_is_encrypted(entry)) return fail("无法读取压缩包内文件");
  // O_EXCL makes an existing file or link an error, so nothing is overwritten and the caller's
  // clean-up touches just files made here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("无法写入媒体工具文件");
  created = true;
  const std::int64_t declared = archive_entry_size(entry);
  std::int64_t copied = 0;
  bool failed = false;
  std::string buf(64 * 1024, '\0');
  while (copied <= declared) {
    // The read goes one byte past the declared size: it shows an entry longer than declared, and
    // reaching the end lets libarchive compare the checksum.
    size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), declared + 1 - copied));
    la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) {  // also a CRC-32 mismatch of the entry
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    if (failed) break;
    copied += n;
  }
  if (::close(fd) != 0) failed = true;
  if (failed || copied != declared) return fail("解压媒体工具文件失败");
  return {};
}

}  // namespace

Status unpackToolArchive(const fs::path& archivePath, const fs::path& folder) {
  ArchiveReader r;
  archive_read_support_format_zip_seekable(r.a);
  if (archive_read_open_filename(r.a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) return fail("媒体工具压缩包无效");
  std::vector<fs::path> written;
  auto undo = [&](Error e) -> Status {
    for (const auto& p : written) removeIfExists(p);
    return fail(std::move(e));
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return undo(Error("媒体工具压缩包无效"));
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* rawName = archive_entry_pathname(entry);
    std::string_view name = rawName ? rawName : "";
    std::string base = takenName(name);
    if (base.empty()) continue;
    if (escapesFolder(name)) return undo(Error(kBadEntry));
    const fs::path target = folder / base;
    bool duplicate = false;
    for (const auto& p : written) duplicate = duplicate || p == target;
    std::int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Folders are dropped from the target, so "ffmpeg" and "bin/ffmpeg" would meet in one file;
    // the second is refused. An unset size counts as 0 and is refused as well.
    if (duplicate || declared <= 0 || declared > kMaxToolEntryBytes) return undo(Error(kBadEntry));
    bool created = false;
    auto st = unpackToolEntry(r.a, entry, target, created);
    // Recorded before the status is looked at, so that a half-written file is undone too.
    if (created) written.push_back(target);
    if (!st) return undo(st.error());
  }
  bool haveFFmpeg = false, haveFFprobe = false;
  for (const auto& p : written) {
    haveFFmpeg = haveFFmpeg || p.filename() == "ffmpeg";
    haveFFprobe = haveFFprobe || p.filename() == "ffprobe";
  }
  if (!haveFFmpeg || !haveFFprobe) return undo(Error("媒体工具压缩包缺少必要文件"));
  return {};
}

}  // namespace tavio::media
