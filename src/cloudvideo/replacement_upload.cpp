/*
 * Sends one local file to object storage and returns its asset number once the service's
 * confirmation matches. The file's size, type and SHA-256 are worked out first, because the grant
 * request declares them and the confirmation is compared with those same values. The grant is then
 * checked, the file is PUT to its address, and the upload is completed under the key that obtained
 * the grant. A failure at any step ends the upload with an error, and nothing here retries.
 */
#include "cloudvideo/replacement_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cloudvideo/image_video_download.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/sniff.h"
#include "core/utf8.h"
#include "scheduler/scheduler.h"

namespace tavio::cloudvideo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadGrant = "替换素材上传地址无效";

// Owns the descriptor, so each early return in uploadReplacementInput closes it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error readError(const fs::path& p, int err) { return Error(format("read %s: %s", p.string(), files::errnoText(err))); }

// Hashes from the current offset to the end in 64 KiB pieces, so the file is never held in memory
// whole. The caller must have the descriptor at offset 0; it is put back there afterwards.
Result<std::string> sha256Of(int fd, const fs::path& path) {
  crypto::Sha256 hash;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arriving before any data was read is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(readError(path, errno));
    if (n == 0) break;
    hash.update(buf, static_cast<std::size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(readError(path, errno));
  return hash.finalHex();
}

}  // namespace

bool validUploadGrant(const aiclient::UploadURL& g) {
  auto url = http::parseUrl(g.upload_url);
  if (!url || url->hostname().empty() || url->hasUser || !url->fragment.empty()) return false;
  const std::string host = url->hostname();
  // Plain http passes for the two literal loopback addresses only; the name "localhost" does not
  // match.
  const bool secure = url->scheme == "https" || (url->scheme == "http" && (host == "127.0.0.1" || host == "::1"));
  return secure && !g.asset_no.empty() && g.method == "PUT" && !g.info.simulation;
}

http::Headers uploadHeaders(const std::map<std::string, std::string>& grantHeaders, std::string_view contentType) {
  http::Headers out;
  for (const auto& [name, value] : grantHeaders) {
    // Grant names may come in any letter case, so they are compared in lower case and sent in
    // canonical form.
    const std::string lower = utf8::toLowerASCII(name);
    if (lower == "content-type") continue;  // replaced by the file's own type below
    if (lower == "x-tos-acl" || lower == "x-tos-meta-sha256" || lower == "x-tos-meta-user-id" ||
        lower == "x-tos-content-sha256")
      out.emplace_back(http::canonicalHeaderKey(lower), value);
  }
  out.emplace_back("Content-Type", std::string(contentType));
  return out;
}

Result<std::string> uploadReplacementInput(const Context& ctx, const aiclient::Client& client, std::string_view token,
                                           std::string_view taskID, const fs::path& path, std::string_view purpose) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(format("open %s: %s", path.string(), files::errnoText(errno)));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(format("stat %s: %s", path.string(), files::errnoText(errno)));

  // Any purpose other than kPurposeImage takes this path: the type is declared as video/mp4
  // without looking at the content, under the 100 MB limit.
  std::string contentType = "video/mp4";
  std::int64_t limit = kReplacementVideoLimit;
  if (purpose == kPurposeImage) {
    std::string head(512, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so this goes on until 512 bytes or the end
    // of the file; a shorter file is sniffed by what it has.
    while (got < head.size()) {
      ssize_t n = ::read(file.fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(readError(path, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    contentType = sniffContentType(head);
    if (contentType != "image/png" && contentType != "image/jpeg" && contentType != "image/webp")
      return fail(errorf("%w：参考图需为 PNG、JPEG 或 WebP", Error(scheduler::ErrTaskIncomplete)));
    // The sniffed bytes must be part of the digest too, so go back to the start before hashing.
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return fail(readError(path, errno));
    limit = kReplacementImageLimit;
  }
  const std::int64_t size = st.st_size;
  // A file of exactly the limit passes. The shift turns bytes into MB for the message: 10 * 1024 *
  // 1024 >> 20 gives 10.
  if (size <= 0 || size > limit)
    return fail(errorf("%w：替换素材为空或超过 %d MB", Error(scheduler::ErrTaskIncomplete), limit >> 20));
  TRY(std::string digest, sha256Of(file.fd, path));

  const std::string key = std::string(taskID) + ":" + std::string(purpose);
  Json body = Json::object();
  body["filename"] = path.filename().string();
  body["content_type"] = contentType;
  body["size"] = size;
  body["purpose"] = std::string(purpose);
  body["sha256"] = digest;
  TRY(aiclient::UploadURL grant, client.CreateUploadURL(ctx, token, key, body));
  if (!validUploadGrant(grant)) return fail(std::string(kBadGrant));

  http::Request put;
  put.method = "PUT";
  put.url = grant.upload_url;
  put.headers = uploadHeaders(grant.headers, contentType);
  put.bodyFile = path;
  // The grant check covered this address only, so a redirect must not carry the file to another
  // one.
  put.noRedirect = true;
  put.maxBody = 64 * 1024;
  http::Client storage(platformTransport(), kUploadTimeout);
  auto answer = storage.send(ctx, std::move(put));
  if (!answer) return fail("替换素材上传失败，请检查网络");
  if (answer->status < 200 || answer->status > 299) return fail(format("替换素材上传失败（HTTP %d）", answer->status));

  TRY(aiclient::RemoteAsset confirmed, client.CompleteReplacementUpload(ctx, token, key, grant.asset_no));
  // The service may write the digest in either letter case, so its side is lowered before
  // comparing. One differing value refuses the upload even though the PUT succeeded.
  if (confirmed.asset_no != grant.asset_no || confirmed.mime != contentType || confirmed.actual_size != size ||
      utf8::toLowerASCII(confirmed.sha256) != digest)
    return fail("替换素材上传校验失败");
  return grant.asset_no;
}

}  // namespace tavio::cloudvideo
