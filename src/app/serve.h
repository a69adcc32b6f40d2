// Requests and answers of the page's asset server, shared by both roads and
// by the local media addresses: a small model of an HTTP exchange with static
// content served as a file server would (content type, last-modified time,
// single byte ranges, conditional requests, no body for HEAD).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "core/context.h"

namespace tavio::app {

struct AssetRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // decoded, begins with "/"
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  Context ctx = Context::background();

  // The first header of that name (ASCII case-blind), or empty.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded, or empty.
  std::string queryValue(std::string_view name) const;
};

// A file opened to be served, closed with its last owner: an answer carries
// the very file that was checked and measured, never a name to open again.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: bytes in memory, or a region of an open file (file set).
  std::string body;
  std::shared_ptr<const OpenFile> file;
  std::int64_t fileOffset = 0;
  std::int64_t fileLength = 0;
  // The length the answer announces (HEAD answers keep it without a body).
  std::int64_t contentLength = 0;

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  bool hasBody() const { return !body.empty() || (file && fileLength > 0); }
};

// A plain-text answer ("404 page not found" style, with a line break).
AssetResponse textResponse(int status, std::string_view text);
// An answer without a body.
AssetResponse emptyResponse(int status);

// The content type of a file name by its extension (lower-cased), or empty.
std::string contentTypeByName(std::string_view name);

// Static content, as a file server answers it: GET and HEAD only (the caller
// decides about other methods); `name` gives the content type when the
// response has none yet; `modTime` (when set) is sent as Last-Modified and
// checked against If-Modified-Since / If-Unmodified-Since / If-Range; a single
// byte range is answered 206, an unsatisfiable one 416; several ranges get
// the whole content.
AssetResponse serveBytes(const AssetRequest& req, std::string_view name,
                         std::optional<std::chrono::system_clock::time_point> modTime, std::string bytes,
                         AssetResponse base = {});
// The same for a regular file opened by the caller, as fstat measured it
// (`name` gives its content type).
AssetResponse serveFile(const AssetRequest& req, std::string_view name, std::shared_ptr<const OpenFile> file,
                        const struct stat& st, AssetResponse base = {});

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

// Percent-decoding of a path or query component; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace tavio::app
