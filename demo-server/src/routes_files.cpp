// Uploads (grant, presigned PUT, completion), generated media, hot topics and
// covers, releases and downloads.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <regex>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/sniff.h"
#include "core/utf8.h"
#include "png.h"
#include "service.h"

namespace tavio::demo {

namespace {

// Both limits are inclusive byte counts: 100 << 20 is 104857600 and 10 << 20 is 10485760.
// Service::install caps payloads at 101 << 20, so the largest video granted here still fits under
// that cap; raising the video limit means raising the cap too.
constexpr std::int64_t kMaxVideoUpload = 100LL << 20;
constexpr std::int64_t kMaxImageUpload = 10LL << 20;

// Upper-case digits are refused because digests are later compared as plain text; uploadGrant
// lower-cases its input before asking.
bool lowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reduces a header value to its bare type: " Image/PNG ; q=1" becomes "image/png". Without a
// semicolon, find returns npos and substr keeps the whole value.
std::string mediaType(std::string_view contentType) {
  return utf8::toLowerASCII(utf8::trimSpace(contentType.substr(0, contentType.find(';'))));
}

// A signed address is valid until its expiry and only with its own signature.
bool signatureValid(const httplib::Request& req, const std::string& key, const std::string& what) {
  // The expiry must be a number from first to last character: an empty text, "12x" or an
  // overflowing value fails, and an expiry equal to the current second has already passed. The
  // signature is recomputed over what, a colon and the expiry, and compared in constant time so
  // that timing does not tell how much of it matched.
  std::string expText = req.get_param_value("exp"), sig = req.get_param_value("sig");
  std::int64_t exp = 0;
  auto [p, ec] = std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (ec != std::errc() || p != expText.data() + expText.size() || exp <= unixNow()) return false;
  return crypto::constantTimeEqual(sign(key, format("%s:%d", what, exp)), sig);
}

// A malformed, zero, negative or overflowing limit falls back instead of failing the request. A
// good one is capped: 500 gives 100, 20 stays 20.
std::int64_t limitParam(const httplib::Request& req, std::int64_t fallback) {
  if (!req.has_param("limit")) return fallback;
  std::string v = req.get_param_value("limit");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 1) return fallback;
  return std::min<std::int64_t>(n, 100);
}

// Keeps the order of the list; a list shorter than n comes back whole.
Json firstItems(const Json& list, std::int64_t n) {
  Json out = Json::array();
  for (const Json& item : list) {
    if (static_cast<std::int64_t>(out.size()) >= n) break;
    out.push_back(item);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Uploads.

Json Service::uploadGrantData(const Upload& u) {
  // This text must equal what devUpload rebuilds, where signatureValid appends the expiry to
  // "upload:asset:sha256". A changed order or separator on one side alone makes the upload
  // addresses fail.
  std::string sig = sign(urlKey(), format("upload:%s:%s:%d", u.assetNo, u.sha256, u.expiresAt));
  return {{"asset_no", u.assetNo},
          {"upload_url", format("%s/dev-uploads/%s?exp=%d&sig=%s", publicBase(), u.assetNo, u.expiresAt, sig)},
          {"method", "PUT"},
          {"headers", {{"Content-Type", u.contentType}, {"x-tos-meta-sha256", u.sha256}}},
          {"expires_in", kSignedURLSeconds},
          {"simulation", false},
          {"provider", kProvider}};
}

// Checks the declared purpose, type, size and digest, to which devUpload later holds the actual
// bytes. If the idempotency key is known, equal facts return the same asset, other facts replace
// an unfinished upload, and other facts for a completed one are a conflict.
ApiResult<Json> Service::uploadGrant(Call& c) {
  TRY(auto filename, bodyString(c.body, "filename", true, 255));
  TRY(auto contentType, bodyString(c.body, "content_type", true, 128));
  TRY(auto purpose, bodyString(c.body, "purpose", true, 64));
  TRY(auto sha, bodyString(c.body, "sha256", true, 64));
  sha = utf8::toLowerASCII(sha);
  // A size sent as text or with a fraction is refused here; its range depends on the purpose and
  // is checked below.
  auto sz = c.body.find("size");
  if (sz == c.body.end() || !sz->is_number_integer()) return apiFail(400, "UPLOAD_INVALID", "缺少素材大小");
  std::int64_t size = sz->get<std::int64_t>();
  if (!lowerHex64(sha)) return apiFail(400, "UPLOAD_INVALID", "素材校验值必须是 64 位十六进制");
  // Parameters go before the type is checked, hashed and stored, so "video/mp4; codecs=avc1" and
  // "video/mp4" count as the same request.
  contentType = mediaType(contentType);
  if (purpose == "REPLACEMENT_VIDEO") {
    if (contentType != "video/mp4") return apiFail(400, "UPLOAD_INVALID", "替换视频必须是 MP4");
    if (size < 1 || size > kMaxVideoUpload) return apiFail(400, "UPLOAD_INVALID", "替换视频为空或超过 100 MB");
  } else if (purpose == "REPLACEMENT_IMAGE") {
    if (contentType != "image/png" && contentType != "image/jpeg" && contentType != "image/webp")
      return apiFail(400, "UPLOAD_INVALID", "参考图需为 PNG、JPEG 或 WebP");
    if (size < 1 || size > kMaxImageUpload) return apiFail(400, "UPLOAD_INVALID", "参考图为空或超过 10 MB");
  } else {
    return apiFail(400, "UPLOAD_INVALID", "不支持的素材用途");
  }

  Upload u{"", c.caller.id(), purpose, filename, contentType, size, sha, "granted", unixNow() + kSignedURLSeconds};
  // The file name is not part of the digest, so a repeat that differs only in its name is still
  // the same request.
  const std::string digest = crypto::sha256Hex(format("%s\n%s\n%d\n%s", purpose, contentType, size, sha));
  TRY(auto prior, findIdempotent(c, "upload"));
  if (prior) {
    auto found = store_->upload(prior->ref);
    if (!found) return std::unexpected(internalError(found.error()));
    if (*found) {
      Upload old = **found;
      if (prior->requestDigest == digest) {
        // A repeated grant: a fresh address for the same asset.
        if (old.state != "completed") {
          // Storing the new expiry also spends the earlier address, since devUpload accepts just
          // the expiry on record. A completed upload is left alone because it takes no more bytes.
          old.expiresAt = u.expiresAt;
          if (auto st = store_->refreshGrant(old.assetNo, old.expiresAt); !st)
            return std::unexpected(internalError(st.error()));
        }
        Json d = uploadGrantData(old);
        d["idempotent"] = true;
        return d;
      }
      // The client cut its input again after a crash: the new facts replace an
      // upload that was never completed; a completed one stays as it is.
      if (old.state == "completed")
        return apiFail(409, "IDEMPOTENCY_CONFLICT", "该素材已上传完成，不能用同一幂等键替换");
      // The asset number survives the replacement, so a client that already noted it can keep
      // using it.
      u.assetNo = old.assetNo;
      if (auto st = store_->regrant(u); !st) return std::unexpected(internalError(st.error()));
      // The record has to take the new digest too; otherwise a repeat of this request would again
      // look like changed facts and be regranted.
      if (auto st = store_->replaceIdempotency(u.userId, "upload", idempotencyKey(c), {digest, u.assetNo}); !st)
        return std::unexpected(internalError(st.error()));
      std::error_code ec;
      // A file may already be there if the earlier upload reached "uploaded", and it belongs to
      // the old facts. A missing file is no failure, so the error code is ignored.
      fs::remove(paths_.upload(u.assetNo), ec);
      return uploadGrantData(u);
    }
  }
  // 16 random bytes give 32 hex digits, which makes 36 characters with the prefix.
  u.assetNo = "AST-" + crypto::hex(randomBytes(16));
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& ch : u.assetNo) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (auto st = store_->insertUpload(u); !st) return std::unexpected(internalError(st.error()));
  // Without a key nothing is recorded, and each such call gets a new asset.
  if (std::string key = idempotencyKey(c); !key.empty()) {
    // Another request with the same key may have stored its record since the lookup above. The one
    // that comes second is told to retry.
    auto won = store_->putIdempotency(u.userId, "upload", key, {digest, u.assetNo});
    if (!won) return std::unexpected(internalError(won.error()));
    if (!*won) return apiFail(409, "IDEMPOTENCY_CONFLICT", "同一幂等键的请求正在处理，请重试");
  }
  return uploadGrantData(u);
}

// Refuses what it can from the address and headers before reading the body, then streams the body
// into a temporary file while hashing it. The file takes its final name after size, digest and
// content have all matched the grant, so a broken upload leaves an earlier file for this asset
// untouched.
void Service::devUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string asset = req.matches[1].str();
  auto found = store_->upload(asset);
  if (!found) return sendError(res, internalError(found.error()));
  // The address is signed over the asset, its declared digest and its expiry,
  // so a grant renewed with other facts spends the earlier address.
  if (!*found || !signatureValid(req, urlKey(), "upload:" + asset + ":" + (*found)->sha256) ||
      req.get_param_value("exp") != std::to_string((*found)->expiresAt))
    return sendError(res, {403, "SIGNATURE_INVALID", "上传地址无效或已过期"});
  const Upload u = **found;
  if (u.state == "completed") return sendError(res, {409, "UPLOAD_COMPLETED", "素材已完成上传"});
  // A chunked request carries no length and is refused here, before anything is read.
  if (!req.has_header("Content-Length")) return sendError(res, {411, "LENGTH_REQUIRED", "上传请求缺少内容长度"});
  // The lengths are compared as text, so "010" does not match a size of 10.
  if (req.get_header_value("Content-Length") != std::to_string(u.size))
    return sendError(res, {400, "UPLOAD_SIZE_MISMATCH", "上传大小与申请不一致"});
  if (mediaType(req.get_header_value("Content-Type")) != u.contentType)
    return sendError(res, {400, "UPLOAD_TYPE_MISMATCH", "上传类型与申请不一致"});
  // The header is optional; with or without it, the digest of the received bytes decides below.
  if (req.has_header("x-tos-meta-sha256") && utf8::toLowerASCII(req.get_header_value("x-tos-meta-sha256")) != u.sha256)
    return sendError(res, {400, "UPLOAD_DIGEST_MISMATCH", "上传内容的校验值与申请不一致"});

  // The leading dot in the name matters: the Service constructor deletes dot files in the upload
  // folder, which clears what a killed run left behind.
  auto temp = files::createTemp(paths_.uploads, ".upload-*");
  if (!temp) return sendError(res, internalError(temp.error()));
  auto [tmpPath, fd] = *temp;
  auto discard = [&, tmpPath = tmpPath, fd = fd] {
    ::close(fd);
    std::error_code ec;
    fs::remove(tmpPath, ec);
  };
  crypto::Sha256 hash;
  std::int64_t got = 0;
  std::string head;
  bool writeFailed = false;
  reader([&](const char* data, size_t len) {
    if (got + static_cast<std::int64_t>(len) > u.size) {
      // The excess is counted but not written, so the size check after the read fails: with 8 of
      // 10 bytes received, a chunk of 4 makes 12.
      got += static_cast<std::int64_t>(len);
      return false;  // past the declared size: stop reading
    }
    // Keeps the first 512 bytes at most for the content check, however the body is cut into
    // chunks.
    if (head.size() < 512) head.append(data, std::min(len, 512 - head.size()));
    hash.update(data, len);
    for (size_t off = 0; off < len;) {
      // write may take part of the data, so the loop goes on from off. An interrupted call is
      // repeated; a result of zero counts as a failure, which avoids looping forever.
      ssize_t n = ::write(fd, data + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    got += static_cast<std::int64_t>(len);
    return true;
  });
  if (writeFailed) {
    discard();
    return sendError(res, internalError(Error("upload write failed")));
  }
  // Covers a body that was too long as well as one that ended early.
  if (got != u.size) {
    discard();
    return sendError(res, {400, "UPLOAD_SIZE_MISMATCH", "上传大小与申请不一致"});
  }
  if (hash.finalHex() != u.sha256) {
    discard();
    return sendError(res, {400, "UPLOAD_DIGEST_MISMATCH", "上传内容的校验值与申请不一致"});
  }
  // An MP4 starts with a box whose four-byte size comes before its type, so "ftyp" is expected at
  // bytes 4 to 7. Images are sniffed, and the result is reduced to its bare type before comparing.
  bool typeOK = u.contentType == "video/mp4" ? head.size() >= 8 && head.substr(4, 4) == "ftyp"
                                             : mediaType(sniffContentType(head)) == u.contentType;
  if (!typeOK) {
    discard();
    return sendError(res, {400, "UPLOAD_CONTENT_INVALID", "上传内容与声明的类型不符"});
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // bytes that never reached the disk.
  if (auto st = files::fsyncFile(fd); !st) {
    discard();
    return sendError(res, internalError(st.error()));
  }
  ::close(fd);
  // The descriptor is closed by now, so discard must not be used here: it would close the same
  // number again, which another thread may have received meanwhile.
  if (auto st = files::renameReplace(tmpPath, paths_.upload(asset)); !st) {
    std::error_code ec;
    fs::remove(tmpPath, ec);
    return sendError(res, internalError(st.error()));
  }
  // The state moves after the file is in place. If this update fails, the upload still counts as
  // unfinished and can be sent again.
  if (auto st = store_->setUploadState(asset, "uploaded"); !st) return sendError(res, internalError(st.error()));
  sendData(res, Json{{"asset_no", asset}});
}

// Moves "uploaded" to "completed", after which neither devUpload nor a changed grant can replace
// the content. Calling it again gives the same answer without another state change.
ApiResult<Json> Service::uploadComplete(Call& c) {
  const std::string asset = c.req.matches[1].str();
  auto found = store_->upload(asset);
  if (!found) return std::unexpected(internalError(found.error()));
  // An asset of another user gets the same answer as a missing one, so its existence is not
  // revealed.
  if (!*found || (*found)->userId != c.caller.id()) return apiFail(404, "ASSET_NOT_FOUND", "素材不存在");
  Upload u = **found;
  if (u.state == "granted") return apiFail(409, "UPLOAD_INCOMPLETE", "素材尚未上传完成");
  if (u.state == "uploaded") {
    if (auto st = store_->setUploadState(asset, "completed"); !st) return std::unexpected(internalError(st.error()));
  }
  return Json{{"asset_no", u.assetNo}, {"kind", u.purpose},        {"mime", u.contentType}, {"actual_size", u.size},
              {"sha256", u.sha256},    {"simulation", false}, {"provider", kProvider}};
}

// ---------------------------------------------------------------------------
// Generated media.

void Service::taskImage(const httplib::Request& req, httplib::Response& res) {
  // Raw routes do not pass through Service::json, so the handler has to authenticate by itself.
  auto caller = authenticate(req, Auth::Required);
  if (!caller) return sendError(res, caller.error());
  auto t = ownTask(*caller, req.matches[1].str());
  if (!t) return sendError(res, t.error());
  if (t->kind != "image") return sendError(res, {404, "TASK_NOT_FOUND", "任务不存在"});
  if (t->status != "succeeded") return sendError(res, {409, "IMAGE_NOT_READY", "图片尚未生成"});
  auto fd = files::openRegular(paths_.image(t->taskNo), files::Links::Refuse);
  if (!fd) return sendError(res, {404, "IMAGE_NOT_FOUND", "图片文件不存在"});
  // serveFile takes over the descriptor and closes it, on its error answers too; it must not be
  // closed here.
  serveFile(req, res, *fd, "image/png");
}

void Service::mediaVideo(const httplib::Request& req, httplib::Response& res) {
  const std::string taskNo = req.matches[1].str();
  // The signature stands in for a login, so it is checked before the task is looked up or its
  // number is used in a path.
  if (!signatureValid(req, urlKey(), "video:" + taskNo))
    return sendError(res, {403, "SIGNATURE_INVALID", "下载地址无效或已过期"});
  auto t = store_->task(taskNo);
  if (!t) return sendError(res, internalError(t.error()));
  if (!*t || (*t)->render != "done") return sendError(res, {404, "VIDEO_NOT_FOUND", "视频不存在"});
  auto fd = files::openRegular(paths_.video(taskNo), files::Links::Refuse);
  if (!fd) return sendError(res, {404, "VIDEO_NOT_FOUND", "视频不存在"});
  serveFile(req, res, *fd, "video/mp4");
}

// ---------------------------------------------------------------------------
// Hot topics and covers.

ApiResult<Json> Service::hotTopics(Call&) {
  Json d = {{"items", catalog_.hotTopics}};
  // The field is left out, not sent empty, when the catalogue has no fetch time.
  if (!catalog_.hotTopicsFetchedAt.empty()) d["fetched_at"] = catalog_.hotTopicsFetchedAt;
  return d;
}

void Service::hotTopicCover(const httplib::Request& req, httplib::Response& res) {
  auto caller = authenticate(req, Auth::Required);
  if (!caller) return sendError(res, caller.error());
  const std::string id = req.matches[1].str();
  bool listed = false;
  // Accepting just listed topics also bounds covers_, which has no eviction: it holds at most one
  // picture per listed id. The is_object test comes first because value throws on other JSON
  // types.
  for (const Json& t : catalog_.hotTopics) listed = listed || (t.is_object() && t.value("id", "") == id);
  if (!listed) return sendError(res, {404, "TOPIC_NOT_FOUND", "热点不存在"});
  std::string png;
  {
    // The lock is held while drawing, so simultaneous first requests for a topic draw it once. The
    // picture is copied out so that the answer is built without the lock.
    std::lock_guard lock(coverMu_);
    auto it = covers_.find(id);
    if (it == covers_.end()) it = covers_.emplace(id, renderPicture(270, 480, "cover:" + id)).first;
    png = it->second;
  }
  res.set_header("Cache-Control", "private, max-age=86400");
  res.set_content(png, "image/png");
}

// ---------------------------------------------------------------------------
// Releases and downloads.

ApiResult<Json> Service::announcements(Call& c) { return firstItems(catalog_.notices, limitParam(c.req, 100)); }

// Serves the same notices as announcements; the difference is the default count, 50 instead of
// 100. An explicit limit of 80 gives up to 80 from either.
ApiResult<Json> Service::changelogs(Call& c) { return firstItems(catalog_.notices, limitParam(c.req, 50)); }

ApiResult<Json> Service::latestRelease(Call&) { return catalog_.latestRelease; }

void Service::download(const httplib::Request& req, httplib::Response& res) {
  // The name must start with a letter or digit and has no slash, which rules out hidden files and
  // other folders; it may have 201 characters at most. The pattern is static, so it is compiled
  // once.
  static const std::regex kName(R"([A-Za-z0-9][A-Za-z0-9._-]{0,200})");
  const std::string name = req.matches[1].str();
  if (!std::regex_match(name, kName) || name.find("..") != std::string::npos)
    return sendError(res, {404, "FILE_NOT_FOUND", "文件不存在"});
  // The name is opened relative to this descriptor, which is needed just for that call and closed
  // right after it, whether or not the file was found.
  int dir = ::open(cfg_.downloadsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return sendError(res, {404, "FILE_NOT_FOUND", "文件不存在"});
  // A FIFO or a device planted here is refused at once, not waited on.
  auto fd = files::openRegularAt(dir, name, files::Links::Refuse);
  ::close(dir);
  if (!fd) return sendError(res, {404, "FILE_NOT_FOUND", "文件不存在"});
  // The suffix matches in either case, so "Setup.ZIP" is sent as a zip. The length test keeps the
  // subtraction from wrapping on short names.
  bool zip = name.size() > 4 && utf8::equalFoldASCII(name.substr(name.size() - 4), ".zip");
  serveFile(req, res, *fd, zip ? "application/zip" : "application/octet-stream");
}

}  // namespace tavio::demo
