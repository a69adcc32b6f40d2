// Route table, envelope, authentication, request checks and file serving.
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::demo {

void sendData(httplib::Response& res, const Json& data, int status) {
  res.status = status;
  res.set_content(json::encode(Json{{"data", data}, {"error", nullptr}}), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, const ApiError& e) {
  res.status = e.status;
  res.set_content(json::encode(Json{{"data", nullptr}, {"error", {{"code", e.code}, {"message", e.message}}}}),
                  "application/json; charset=utf-8");
}

ApiError internalError(const Error& e) {
  std::cerr << "internal error: " << e.message() << "\n";
  return {500, "INTERNAL_ERROR", "服务端内部错误，请稍后重试"};
}

ApiError badRequest(const std::string& message) { return {400, "REQUEST_INVALID", message}; }

ApiError serverBusy() { return {503, "SERVER_BUSY", "服务繁忙，请稍后重试"}; }

namespace {

// Whether the request says a body follows its headers.
bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// Ends the connection after the answer, for an answer given while the
// request's body is still unread: what is left of it must not be read as the
// next request. The server lets the client finish sending and read the
// answer before the socket closes.
void closeAfter(httplib::Response& res) { res.set_header("Connection", "close"); }

using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

// Every route that may receive a body is registered through here, so the HTTP
// library never reads a body on its own (it would read a chunked one whole):
// the handler reads it through the reader, and an answer given before the
// body was read to its end closes the connection.
httplib::Server::HandlerWithContentReader withBody(BodyHandler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    bool whole = false;
    httplib::ContentReader tracked(
        [&](httplib::ContentReceiver receiver) { return whole = reader(std::move(receiver)); },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          return whole = reader(std::move(header), std::move(receiver));
        });
    try {
      handler(req, res, tracked);
    } catch (const std::exception& e) {
      sendError(res, internalError(Error(e.what())));
    }
    if (!whole && carriesBody(req)) closeAfter(res);
  };
}

// The body of a JSON route, refused as soon as it passes kMaxJSONBody.
ApiResult<std::string> readBody(const httplib::ContentReader& reader) {
  BodyCollector body;
  bool whole = reader([&](const char* data, size_t size) { return body.take(data, size); });
  if (body.tooLarge()) return std::unexpected(bodyTooLarge());
  if (!whole) return std::unexpected(bodyIncomplete());
  return body.release();
}

}  // namespace

ApiResult<std::string> bodyString(const Json& body, const char* key, bool required, size_t maxBytes) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) return std::unexpected(badRequest(format("缺少参数 %s", key)));
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(badRequest(format("参数 %s 必须是文本", key)));
  std::string v = it->get<std::string>();
  if (v.size() > maxBytes) return std::unexpected(badRequest(format("参数 %s 过长", key)));
  if (required && utf8::trimSpace(v).empty()) return std::unexpected(badRequest(format("缺少参数 %s", key)));
  return v;
}

Service::Service(Config cfg, Secrets secrets, std::unique_ptr<Store> store, Catalog catalog)
    : cfg_(std::move(cfg)), secrets_(std::move(secrets)), store_(std::move(store)), catalog_(std::move(catalog)) {
  const fs::path media = cfg_.dataDir / "media";
  {
    std::error_code mk;
    fs::create_directories(media, mk);
    fs::permissions(media, fs::perms::owner_all, mk);
  }
  paths_ = {media / "images", media / "videos", media / "inputs", cfg_.uploadDir};
  std::error_code ec;
  for (const auto& d : {paths_.images, paths_.videos, paths_.inputs, paths_.uploads}) {
    fs::create_directories(d, ec);
    fs::permissions(d, fs::perms::owner_all, ec);
    // Temporary files of a run that was killed: their work is redone.
    for (const auto& e : fs::directory_iterator(d, ec))
      if (e.path().filename().string().front() == '.') fs::remove(e.path(), ec);
  }
  renderer_ = std::make_unique<Renderer>(*store_, paths_, cfg_.ffmpeg);
  urlKey_ = sign(secrets_.jwtSecret, "tavio-demo signed addresses");
}

Service::~Service() { renderer_->stop(); }

void Service::setBoundPorts(int httpPort, int tlsPort) {
  httpPort_ = httpPort;
  tlsPort_ = tlsPort;
}

std::string Service::publicBase() const {
  if (!cfg_.publicBaseURL.empty()) return cfg_.publicBaseURL;
  std::string host = cfg_.host.find(':') != std::string::npos ? "[" + cfg_.host + "]" : cfg_.host;
  return format("http://%s:%d", host, httpPort_);
}

std::string Service::publicTLSBase() const {
  if (!cfg_.tls) return publicBase();
  if (!cfg_.publicTLSBaseURL.empty()) return cfg_.publicTLSBaseURL;
  std::string host = cfg_.tlsHost.find(':') != std::string::npos ? "[" + cfg_.tlsHost + "]" : cfg_.tlsHost;
  return format("https://%s:%d", host, tlsPort_);
}

// ---------------------------------------------------------------------------
// Authentication.

ApiResult<Caller> Service::authenticate(const httplib::Request& req, Auth auth) {
  Caller caller;
  if (auth == Auth::None) return caller;
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    if (auth == Auth::Required) return apiFail(401, "AUTH_REQUIRED", "请先登录");
    return caller;
  }
  auto invalid = [] { return apiFail(401, "TOKEN_INVALID", "登录已失效，请重新登录"); };
  if (!utf8::hasPrefixFoldASCII(header, "Bearer ")) return invalid();
  std::string token = utf8::trim(std::string_view(header).substr(7));
  auto claims = verifyToken(token, secrets_.jwtSecret, unixNow());
  if (!claims) return invalid();
  auto session = store_->session(claims->sid);
  if (!session) return std::unexpected(internalError(session.error()));
  if (!*session || (*session)->revoked || (*session)->userId != claims->userId || (*session)->expiresAt <= unixNow())
    return invalid();
  auto user = store_->userById(claims->userId);
  if (!user) return std::unexpected(internalError(user.error()));
  if (!*user || (*user)->phone != claims->phone) return invalid();
  caller.user = **user;
  return caller;
}

Admission Service::trusts(const RequestHead& head) const {
  std::string length = utf8::trim(head.header("Content-Length"));
  const bool bodyless = head.count("Transfer-Encoding") == 0 && (length.empty() || length == "0");
  std::string header = head.header("Authorization");
  std::optional<TokenClaims> claims;
  if (utf8::hasPrefixFoldASCII(header, "Bearer "))
    claims = verifyToken(utf8::trim(std::string_view(header).substr(7)), secrets_.jwtSecret, unixNow());
  // However many sessions a user opens, their requests share one user's part
  // of the workers; so do the files anyone may fetch (downloads and signed
  // video addresses), whose answers a slow reader can hold for long. Other
  // requests without a body are short answers of nobody in particular.
  if (claims) return Admission(true, "user " + std::to_string(claims->userId));
  if (!bodyless) return false;
  // The path as the routes match it: decoded, so that an address spelled
  // with escapes takes the same share as the one it stands for.
  const std::string path = httplib::detail::decode_url(std::string(head.path()), false);
  if (path.starts_with("/api/v1/downloads/") || path.starts_with("/media/")) return Admission(true, "files");
  return true;
}

std::string Service::kindOf(const RequestHead& head, std::string_view body) {
  const std::string path = httplib::detail::decode_url(std::string(head.path()), false);
  if (path == "/api/v1/auth/register") return "password";
  if (path != "/api/v1/auth/login") return {};
  // Read as the route reads it. A sign-in with a code is far smaller than
  // this; a larger body is not read here.
  constexpr std::size_t kSignInBody = 8 * 1024;
  if (body.size() > kSignInBody) return "password";
  auto parsed = readJsonBody(body);
  return parsed && parsed->contains("password") ? "password" : "";
}

std::string Service::refusal(int status) {
  ApiError e{status, "REQUEST_INVALID", "请求无效"};
  if (status == 503) e = serverBusy();
  if (status == 408) e = {408, "REQUEST_TIMEOUT", "请求数据发送超时，请重试"};
  if (status == 431) e = {431, "REQUEST_INVALID", "请求头过大"};
  return json::encode(Json{{"data", nullptr}, {"error", {{"code", e.code}, {"message", e.message}}}});
}

// ---------------------------------------------------------------------------
// Checks made before any route: the Host header (a page of another origin
// that resolves its name to loopback must not reach the API), the size of a
// JSON body, and the JSON content type of API posts.

httplib::Server::HandlerResponse Service::preRoute(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  std::string host = req.get_header_value("Host");
  std::string name = host;
  if (!name.empty() && name.front() == '[') name = name.substr(1, name.find(']') - 1);
  else if (auto c = name.rfind(':'); c != std::string::npos) name = name.substr(0, c);
  name = utf8::toLowerASCII(name);
  bool allowed = isLoopbackHost(name);
  for (const auto& h : cfg_.allowedHosts) allowed = allowed || h == name;
  for (const auto& base : {cfg_.publicBaseURL, cfg_.publicTLSBaseURL}) {
    auto p = base.find("://");
    if (p == std::string::npos) continue;
    std::string authority = base.substr(p + 3, base.find('/', p + 3) - p - 3);
    std::string bn = authority.front() == '[' ? authority.substr(1, authority.find(']') - 1)
                                              : authority.substr(0, authority.rfind(':'));
    allowed = allowed || utf8::toLowerASCII(bn) == name;
  }
  // A refusal here leaves the body unread: it ends the connection.
  auto refuse = [&](const ApiError& e) {
    sendError(res, e);
    if (carriesBody(req)) closeAfter(res);
    return HR::Handled;
  };
  if (name.empty() || !allowed) return refuse({421, "HOST_INVALID", "请求的主机名不属于本服务"});
  const bool upload = req.path.rfind("/dev-uploads/", 0) == 0;
  if (!upload && req.has_header("Content-Length")) {
    std::string len = req.get_header_value("Content-Length");
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec != std::errc() || n > kMaxJSONBody) return refuse(bodyTooLarge());
  }
  if (req.method == "POST" && req.path.rfind("/api/", 0) == 0) {
    std::string ct = utf8::toLowerASCII(req.get_header_value("Content-Type"));
    if (ct.substr(0, ct.find(';')) != "application/json")
      return refuse({415, "CONTENT_TYPE_INVALID", "请求数据必须是 JSON"});
  }
  return HR::Unhandled;
}

void Service::json(httplib::Server& srv, const char* method, const std::string& pattern, Auth auth,
                   JsonHandler handler) {
  // A body of the allowed size is read whole even when the call is refused,
  // so that the connection stays usable.
  auto answer = [this, auth, handler](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader* reader) {
    std::string bytes;
    if (reader) {
      auto read = readBody(*reader);
      if (!read) return sendError(res, read.error());
      bytes = std::move(*read);
    }
    auto caller = authenticate(req, auth);
    if (!caller) return sendError(res, caller.error());
    Json body;
    if (reader) {
      auto parsed = readJsonBody(bytes);
      if (!parsed) return sendError(res, parsed.error());
      body = std::move(*parsed);
    }
    Call call{req, std::move(*caller), std::move(body)};
    auto out = handler(call);
    if (!out) return sendError(res, out.error());
    sendData(res, *out);
  };
  if (std::string_view(method) == "GET") {
    srv.Get(pattern, [answer](const httplib::Request& req, httplib::Response& res) {
      try {
        answer(req, res, nullptr);
      } catch (const std::exception& e) {
        sendError(res, internalError(Error(e.what())));
      }
    });
  } else {
    srv.Post(pattern, withBody([answer](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) { answer(req, res, &reader); }));
  }
}

void Service::install(httplib::Server& srv) {
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
  srv.set_payload_max_length(101u << 20);
  srv.set_keep_alive_max_count(100);
  srv.set_tcp_nodelay(true);  // headers and body go out as separate writes
  srv.set_read_timeout(30, 0);
  srv.set_write_timeout(120, 0);
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };

  using A = Auth;
  auto bind = [this](auto fn) { return [this, fn](Call& c) { return (this->*fn)(c); }; };
  json(srv, "GET", "/api/v1/health", A::None, bind(&Service::health));
  json(srv, "POST", "/api/v1/auth/sms/send", A::None, bind(&Service::smsSend));
  json(srv, "POST", "/api/v1/auth/login", A::None, bind(&Service::login));
  json(srv, "POST", "/api/v1/auth/register", A::None, bind(&Service::registerAccount));
  json(srv, "GET", "/api/v1/user/profile", A::Required, bind(&Service::profile));
  json(srv, "GET", "/api/v1/client/config", A::Required, bind(&Service::clientConfig));
  json(srv, "GET", "/api/v1/ai/capabilities", A::Optional, bind(&Service::capabilities));
  json(srv, "POST", "/api/v1/ai/script/generate", A::Required, [this](Call& c) { return textTask(c, false); });
  json(srv, "POST", "/api/v1/ai/risk/check", A::Required, [this](Call& c) { return textTask(c, true); });
  json(srv, "POST", "/api/v1/ai/image/generate", A::Required, bind(&Service::imageGenerate));
  json(srv, "GET", R"(/api/v1/ai/tasks/([^/]+))", A::Required, bind(&Service::taskStatus));
  json(srv, "GET", R"(/api/v1/ai/video/status/([^/]+))", A::Required, bind(&Service::taskStatus));
  json(srv, "POST", "/api/v1/ai/video/submit", A::Required, bind(&Service::videoSubmit));
  json(srv, "POST", "/api/v1/ai/upload-url", A::Required, bind(&Service::uploadGrant));
  json(srv, "POST", R"(/api/v1/ai/uploads/([^/]+)/complete)", A::Required, bind(&Service::uploadComplete));
  json(srv, "GET", "/api/v1/hot-topics", A::Required, bind(&Service::hotTopics));
  json(srv, "GET", "/api/v1/announcements", A::None, bind(&Service::announcements));
  json(srv, "GET", "/api/v1/releases/changelogs", A::None, bind(&Service::changelogs));
  json(srv, "GET", "/api/v1/releases/latest", A::None, bind(&Service::latestRelease));
  for (const char* p : {"/api/v1/ai/audio/asr", "/api/v1/ai/audio/tts"})
    json(srv, "POST", p, A::Required,
         [](Call&) -> ApiResult<Json> { return apiFail(501, "NOT_IMPLEMENTED", "当前服务暂不支持语音接口"); });

  auto raw = [](auto fn, Service* self) {
    return [self, fn](const httplib::Request& req, httplib::Response& res) {
      try {
        (self->*fn)(req, res);
      } catch (const std::exception& e) {
        sendError(res, internalError(Error(e.what())));
      }
    };
  };
  srv.Get(R"(/api/v1/ai/tasks/([^/]+)/image)", raw(&Service::taskImage, this));
  srv.Get(R"(/api/v1/hot-topics/([^/]+)/cover)", raw(&Service::hotTopicCover, this));
  srv.Get(R"(/api/v1/downloads/([^/]+))", raw(&Service::download, this));
  srv.Get(R"(/media/videos/([^/]+)\.mp4)", raw(&Service::mediaVideo, this));
  srv.Put(R"(/dev-uploads/([^/]+))",
          withBody([this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            devUpload(req, res, reader);
          }));

  // Anything else: an envelope 404 (never a redirect, never an HTML page).
  auto notFound = [](const httplib::Request&, httplib::Response& res) {
    sendError(res, {404, "NOT_FOUND", "接口不存在"});
  };
  auto notFoundBody = withBody(
      [notFound](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        notFound(req, res);
      });
  srv.Get(".*", notFound);
  srv.Post(".*", notFoundBody);
  srv.Put(".*", notFoundBody);
  srv.Delete(".*", notFoundBody);
  srv.Patch(".*", notFoundBody);
}

// ---------------------------------------------------------------------------
// Files with byte ranges.

namespace {

struct Range {
  bool present = false;     // one well-formed byte range was asked for
  bool satisfiable = false;
  std::uint64_t first = 0, last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else (several ranges,
// other units, bad syntax) is ignored and the whole file is sent.
Range parseRange(const std::string& header, std::uint64_t size) {
  Range r;
  std::string_view h = utf8::trimSpace(header);
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return r;
  h = utf8::trimSpace(h.substr(6));
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return r;
  auto num = [](std::string_view s, std::uint64_t& out) {
    s = utf8::trimSpace(s);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t a = 0, b = 0;
  bool hasA = num(h.substr(0, dash), a), hasB = num(h.substr(dash + 1), b);
  bool aEmpty = utf8::trimSpace(h.substr(0, dash)).empty(), bEmpty = utf8::trimSpace(h.substr(dash + 1)).empty();
  if (hasA && (hasB || bEmpty)) {
    if (hasB && b < a) return r;  // invalid: ignored
    r.present = true;
    if (a >= size) return r;  // unsatisfiable
    r.satisfiable = true;
    r.first = a;
    r.last = hasB ? std::min(b, size - 1) : size - 1;
    return r;
  }
  if (aEmpty && hasB) {  // suffix: the last b bytes
    r.present = true;
    if (b == 0 || size == 0) return r;
    r.satisfiable = true;
    r.first = b >= size ? 0 : size - b;
    r.last = size - 1;
  }
  return r;
}

}  // namespace

void serveFile(const httplib::Request& req, httplib::Response& res, int fd, const std::string& contentType) {
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return sendError(res, {404, "NOT_FOUND", "文件不存在"});
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The library would cut the body again by the parsed ranges; this handler
  // answers ranges itself.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  std::uint64_t first = 0, length = size;
  Range r = req.has_header("Range") ? parseRange(req.get_header_value("Range"), size) : Range{};
  if (r.present && !r.satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", format("bytes */%d", size));
    return;
  }
  if (r.present) {
    res.status = 206;
    first = r.first;
    length = r.last - r.first + 1;
    res.set_header("Content-Range", format("bytes %d-%d/%d", r.first, r.last, size));
  } else {
    res.status = 200;
  }
  if (length == 0) {
    res.set_content("", contentType);
    return;
  }
  res.set_content_provider(length, contentType, [owned, first](size_t offset, size_t len, httplib::DataSink& sink) {
    char buf[1 << 16];
    while (len > 0) {
      ssize_t n = ::pread(*owned, buf, std::min(len, sizeof buf), static_cast<off_t>(first + offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (!sink.write(buf, static_cast<size_t>(n))) return false;
      offset += static_cast<size_t>(n);
      len -= static_cast<size_t>(n);
    }
    return true;
  });
}

}  // namespace tavio::demo
