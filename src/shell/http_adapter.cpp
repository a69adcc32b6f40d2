/*
 * Translates between cpp-httplib's request and response objects and the application's asset model.
 * A server registers one handler with routeAllMethods; that handler clears the library's ranges,
 * turns the request into an AssetRequest and writes the answer back. No state is kept here: the
 * library calls the content callbacks after the handler has returned, so each one owns the body or
 * file it reads.
 */
#include "shell/http_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/clock.h"

#include "core/utf8.h"

namespace tavio::shell {


// The caller passes the path, which it may have shortened; the query comes from the raw target, so
// "/a.mp4?v=1" gives "v=1".
app::AssetRequest toAssetRequest(const httplib::Request& req, std::string path) {
  app::AssetRequest a;
  a.method = req.method;
  a.path = std::move(path);
  auto q = req.target.find('?');
  if (q != std::string::npos) a.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) a.headers.emplace_back(k, v);
  return a;
}

void writeAssetResponse(const app::AssetResponse& a, httplib::Response& res) {
  res.status = a.status;
  std::string contentType;
  for (const auto& [k, v] : a.headers) {
    // Set aside because the content provider call below sets the type itself; adding it here too
    // would send the header twice.
    if (utf8::equalFoldASCII(k, "Content-Type")) {
      contentType = v;
      continue;
    }
    if (utf8::equalFoldASCII(k, "Content-Length")) continue;
    res.set_header(k, v);
  }
  if (a.contentLength <= 0) {
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    return;
  }
  auto length = static_cast<std::size_t>(a.contentLength);
  if (!a.file) {
    auto body = std::make_shared<std::string>(a.body);
    res.set_content_provider(length, contentType, [body](std::size_t off, std::size_t len, httplib::DataSink& sink) {
      if (off >= body->size()) return false;
      sink.write(body->data() + off, std::min(len, body->size() - off));
      return true;
    });
    return;
  }
  // A region of the file the handler opened and measured, held until the answer ends.
  res.set_content_provider(length, contentType,
                           [file = a.file, offset = a.fileOffset](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             std::size_t want = std::min(len, sizeof buf);
                             // Reads at an absolute position: with a region starting at 1000, the
                             // call for offset 65536 reads at 66536. The library asks again until
                             // the whole length is sent; an error or early end of file aborts the
                             // answer.
                             ssize_t n = ::pread(file->fd(), buf, want, static_cast<off_t>(offset + static_cast<std::int64_t>(off)));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<std::size_t>(n));
                           });
}

void disableLibraryRanges(const httplib::Request& req) {
  // The request object is the server's own mutable one; the handler sees it as const.
  const_cast<httplib::Request&>(req).ranges.clear();
}

void routeAllMethods(httplib::Server& svr, const httplib::Server::Handler& handler) {
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  svr.Patch(".*", handler);
  svr.Options(".*", handler);
}

}  // namespace tavio::shell
