/*
 * Three fetches over one Client: a JSON list that doCall decodes into the result, and two image
 * downloads that build their own DispatchRequest and judge the raw answer. Both downloads check
 * their inputs before any network traffic, then the status, then the body, so an error page is not
 * handed on as image bytes. The functions keep no state of their own between calls.
 */
#include "apiclient/content.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/format.h"
#include "core/sniff.h"
#include "core/utf8.h"

namespace tavio::apiclient {

Result<HotTopicList> ListHotTopics(const Client& c, const Context& ctx, std::string_view token) {
  HotTopicList out;
  TRY_STATUS(c.doCall(ctx, "GET", "api/v1/hot-topics", token, nullptr, into(out)));
  return out;
}

Result<Cover> HotTopicCover(const Client& c, const Context& ctx, std::string_view token, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // The prefix alone would admit "api/v1/hot-topics/../x", which can resolve outside this group of
  // endpoints, so ".." is refused anywhere in the text.
  if (!path.starts_with("api/v1/hot-topics/") || path.find("..") != std::string_view::npos ||
      path.find("://") != std::string_view::npos)
    return fail(apiError("COVER_INVALID", "封面地址无效"));
  DispatchRequest req;
  req.method = "GET";
  req.path = std::string(path);
  req.headers = {{"Accept", "image/*"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.maxBody = kMaxCoverBytes;
  Dispatched d = c.dispatch(ctx, req);
  // An error already in API form, such as dispatch's REQUEST_CREATE_FAILED, keeps its own code; a
  // plain transport error becomes SERVER_UNAVAILABLE.
  if (!d.answer) {
    if (d.err && asAPIError(*d.err)) return fail(*d.err);
    return fail(apiError("SERVER_UNAVAILABLE", "无法连接服务端，请确认服务已启动并检查网络"));
  }
  const http::Response& r = *d.answer;
  if (r.status != 200) return fail(apiError("HTTP_ERROR", format("封面下载失败（HTTP %d）", r.status), r.status));
  if (r.bodyError || r.bodyOverLimit) return fail(apiError("COVER_INVALID", "封面下载失败", r.status));
  // The type comes from the leading bytes, not from the Content-Type header. A body shorter than
  // 512 bytes is sniffed whole, since substr clamps the length.
  std::string type = sniffContentType(std::string_view(r.body).substr(0, 512));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return fail(apiError("COVER_INVALID", "封面格式无效", r.status));
  return Cover{r.body, type};
}

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

}  // namespace

Result<std::string> DownloadPNG(const Client& c, const Context& ctx, std::string_view path, std::string_view token,
                                std::string_view sha256Hex, std::int64_t size) {
  // This comes first because `size` becomes the body limit below: a negative value would turn into
  // a huge one in the unsigned cast.
  if (sha256Hex.size() != 64 || !isHex(sha256Hex) || size < 1 || size > kMaxPNGBytes)
    return fail(Error("生图结果的大小或校验值无效"));
  if (token.empty()) return fail(apiError("AUTH_REQUIRED", "请先登录"));
  DispatchRequest req;
  req.method = "GET";
  req.path = std::string(path);
  req.headers = {{"Accept", "image/png"}, {"Authorization", "Bearer " + std::string(token)}};
  req.timeLimit = kPNGDownloadTimeout;
  req.noRedirect = true;
  req.maxBody = static_cast<std::uint64_t>(size);
  Dispatched d = c.dispatch(ctx, req);
  if (!d.answer) return fail(apiError("SERVER_UNAVAILABLE", "无法连接图片下载服务"));
  const http::Response& r = *d.answer;
  if (r.status != 200)
    return fail(apiError("IMAGE_DOWNLOAD_FAILED", format("图片下载失败（HTTP %d）", r.status), r.status));
  // A contentLength of -1 passes here, as the byte count of the received body is compared with
  // `size` afterwards.
  if (http::mediaType(r.header("Content-Type")) != "image/png" || (r.contentLength != -1 && r.contentLength != size))
    return fail(Error("图片下载响应格式或大小无效"));
  // The hash is computed only once the length matches. The caller's digest is lowered first
  // because isHex admits "AB" as well as "ab".
  if (r.bodyError || r.bodyOverLimit || static_cast<std::int64_t>(r.body.size()) != size ||
      crypto::sha256Hex(r.body) != utf8::toLowerASCII(sha256Hex))
    return fail(Error("图片校验失败，请重新下载"));
  return r.body;
}

}  // namespace tavio::apiclient
