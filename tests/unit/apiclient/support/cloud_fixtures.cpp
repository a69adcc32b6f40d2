/*
 * Runs the loopback servers, the proxy and the throwaway certificates that the HTTP and session
 * tests talk to. Certificates are made once per process by calling openssl, and the TLS servers
 * load them from files. The hand-written servers share one pattern: an accept thread polls the
 * listening socket along with a stop flag, and destructors set the flag and join the threads
 * before closing the listener. TestServer wraps httplib instead, and FakeCloud sits on top of it,
 * recording requests and answering from a table that tests may change while it runs. Lists shared
 * with server threads are guarded by a mutex.
 */
#include "cloud_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/id.h"
#include "test_env.h"

namespace tavio::cloudtest {

namespace {

// Throws when a command fails, so a test does not go on with missing files. The output is dropped
// and the exception names the command instead.
void run(const std::string& cmd) {
  if (test::shell(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("fixture command failed: " + cmd);
}

int listenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // then reads it back for the caller. Tests running side by side therefore do not compete for
  // fixed ports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection, polling so that stop can end the wait.
int acceptStoppable(int lfd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{lfd, POLLIN, 0};
    // The wait is cut into pieces of 50 ms, so a stop is noticed soon even if no client ever
    // connects. A failed accept just polls again, and -1 is returned only once stop is set.
    if (::poll(&p, 1, 50) > 0) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

// Returns a connected socket that the caller must close, or -1 if the connect fails.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string CertAuthority::pem() const { return test::readFile(cert); }

// The random suffix gives the CA a new subject each time, and with it a new subject hash. The key
// has no passphrase, so the servers can load it unattended.
CertAuthority makeCA(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  CertAuthority ca{dir / (name + ".crt"), dir / (name + ".key")};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" + ca.key.string() +
      "' -out '" + ca.cert.string() + "' -subj '/CN=" + name + " " + randomHex(4) +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  return ca;
}

ServerCert issueServerCert(const CertAuthority& ca, const fs::path& dir, const std::string& name,
                           const std::vector<std::string>& names) {
  fs::create_directories(dir);
  ServerCert sc{dir / (name + ".crt"), dir / (name + ".key")};
  fs::path csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  test::writeFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Signing takes two steps: a request with a fresh key first, then the certificate from the CA.
  // The alternative names come in through the extension file of the second step.
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + sc.key.string() + "' -out '" +
      csr.string() + "' -subj '/CN=" + name + "'");
  run("openssl x509 -req -in '" + csr.string() + "' -CA '" + ca.cert.string() + "' -CAkey '" + ca.key.string() +
      "' -CAcreateserial -days 2 -out '" + sc.cert.string() + "' -extfile '" + ext.string() + "'");
  return sc;
}

// A static local is initialised once, even when several threads call at the same time. If a
// command throws, the object stays uninitialised and the next call tries again.
const Certs& testCerts() {
  static const Certs c = [] {
    Certs x;
    x.dir = test::tempDir("certs");
    x.ca = makeCA(x.dir, "trusted-ca");
    x.otherCA = makeCA(x.dir, "other-ca");
    x.server = issueServerCert(x.ca, x.dir, "server",
                               {"localhost", "127.0.0.1", "::1", "mirror.example.test", "api.example.test"});
    x.foreign = issueServerCert(x.otherCA, x.dir, "foreign");
    return x;
  }();
  return c;
}

// ---- TestServer ----

namespace {
// Notes the protocols a client offers. The list arrives as length-prefixed names: for
// 2,"h2",8,"http/1.1" the index goes from 0 to 3 to 12. Each handshake replaces the previous list,
// so the record shows the latest one. Answering NOACK selects no protocol and lets the handshake
// continue.
int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void* arg) {
  auto* rec = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(arg);
  std::vector<std::string> names;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int l = in[i];
    names.emplace_back(reinterpret_cast<const char*>(in + i + 1), l);
    i += 1 + l;
  }
  std::lock_guard lk(*rec->first);
  *rec->second = names;
  (void)out;
  (void)outlen;
  return SSL_TLSEXT_ERR_NOACK;
}
}  // namespace

std::unique_ptr<TestServer> TestServer::https(const ServerCert& cert, const std::string& host) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->tls_ = true;
  s->host_ = host;
  s->alpn_ = std::make_shared<std::vector<std::string>>();
  s->alpnMu_ = std::make_shared<std::mutex>();
  // The pair holds plain pointers into the server object, which must therefore outlive every
  // handshake. Its destructor sees to that by joining the accept thread before the members go.
  auto rec = std::make_shared<std::pair<std::mutex*, std::vector<std::string>*>>(s->alpnMu_.get(), s->alpn_.get());
  std::string c = cert.cert.string(), k = cert.key.string();
  s->svr_ = std::make_unique<httplib::SSLServer>([c, k, rec](SSL_CTX& ctx) {
    SSL_CTX_use_certificate_chain_file(&ctx, c.c_str());
    SSL_CTX_use_PrivateKey_file(&ctx, k.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(&ctx, onALPN, rec.get());
    return true;
  });
  // The record must live as long as the context.
  static std::mutex keepMu;
  // OpenSSL keeps only the raw pointer passed as the callback argument, so this list holds the
  // pair itself until the process ends.
  static std::vector<std::shared_ptr<void>> keep;
  std::lock_guard lk(keepMu);
  keep.push_back(rec);
  return s;
}

std::unique_ptr<TestServer> TestServer::plain(const std::string& host) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->host_ = host;
  s->svr_ = std::make_unique<httplib::Server>();
  return s;
}

// Call it after the routes are registered. The port is bound before the thread starts, so base()
// is valid and clients can connect once this returns.
void TestServer::start(int port) {
  // Runs before a route is looked up, so requests without a matching route are recorded too.
  // Unhandled passes the request on to the normal routing.
  svr_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lk(mu_);
    requests_.push_back(req.method + " " + req.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (port > 0) {
    if (!svr_->bind_to_port(host_, port)) throw std::runtime_error("test server cannot bind its port");
    port_ = port;
  } else {
    // Reports a failure as a negative number, which the check below turns into an exception.
    port_ = svr_->bind_to_any_port(host_);
  }
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs.
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return, and only then can the join finish.
TestServer::~TestServer() {
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

std::vector<std::string> TestServer::offeredALPN() const {
  // A plain server never creates the record, so there is nothing to lock and the list is empty.
  if (!alpnMu_) return {};
  std::lock_guard lk(*alpnMu_);
  return *alpn_;
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts a path with or without a query: "GET /a" matches "GET /a" and "GET /a?x=1", but not "GET
// /ab".
int TestServer::count(const std::string& methodAndPath) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : requests_)
    if (r == methodAndPath || r.rfind(methodAndPath + "?", 0) == 0) ++n;
  return n;
}

// ---- ScriptedTlsServer ----

ScriptedTlsServer::ScriptedTlsServer(const ServerCert& cert, Script script, CloseAfter closeAfter)
    : script_(std::move(script)), closeAfter_(std::move(closeAfter)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
  ctx_ = ctx;
  lfd_ = listenLoopback(16, &port_);
  // Connections are numbered from 0 in the order of their acceptance, and that number is what the
  // script receives. Each one gets its own thread.
  accept_ = std::thread([this] {
    for (int n = 0;; ++n) {
      int fd = acceptStoppable(lfd_, stop_);
      if (fd < 0) return;
      conns_++;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  });
}

// Answers the requests of one connection in turn until the script returns nothing, the client
// leaves or the server stops. Bytes read beyond one request stay in buf for the next.
void ScriptedTlsServer::serve(int fd, int conn) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    for (int req = 0; !stop_; ++req) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        int r = SSL_read(ssl, tmp, sizeof tmp);
        if (r <= 0) goto done;
        buf.append(tmp, r);
      }
      size_t need = end + 4;
      auto cl = buf.find("Content-Length:");
      if (cl == std::string::npos) cl = buf.find("content-length:");
      // A match behind the header end belongs to the body and is ignored; 15 is the length of
      // "Content-Length:". With the blank line at offset 120 and a length of 2, need is 120 + 4 +
      // 2 = 126.
      if (cl != std::string::npos && cl < end) need += std::strtoul(buf.c_str() + cl + 15, nullptr, 10);
      while (buf.size() < need) {
        char tmp[4096];
        int r = SSL_read(ssl, tmp, sizeof tmp);
        if (r <= 0) goto done;
        buf.append(tmp, r);
      }
      std::string request = buf.substr(0, need);
      buf.erase(0, need);
      // Counted before the script decides, so a request that gets dropped without an answer is
      // included.
      reqs_++;
      std::string answer = script_(conn, req, request);
      if (answer.empty()) goto done;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      if (closeAfter_ && closeAfter_(conn, req)) {
        // Sends the TLS closing message first, so the client sees an orderly end. The counter goes
        // up last, and a test that waits for it knows the connection is already shut.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        idleClosed_++;
        return;
      }
    }
  }
done:
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);  // closed by the destructor, so that its number is not reused meanwhile
}

// The order matters. The accept thread is joined first, so no connection or worker can be added
// any more. Shutting the sockets down then wakes workers that are blocked in a read, and the
// descriptors are closed only after all workers have ended.
ScriptedTlsServer::~ScriptedTlsServer() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  ::close(lfd_);
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  for (int fd : fds_) ::close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// ---- StallingListener ----

StallingListener::StallingListener(bool fillBacklog) {
  // A backlog of 0 keeps the accept queue as short as the system allows, so that a few connections
  // fill it.
  fd_ = listenLoopback(fillBacklog ? 0 : 16, &port_);
  if (!fillBacklog) {
    accept_ = std::thread([this] {
      for (;;) {
        int fd = acceptStoppable(fd_, stop_);
        if (fd < 0) return;
        accepted_++;
        // Holding the socket open without reading leaves the client waiting in its handshake. Only
        // the accept thread touches this list until the destructor has joined it.
        held_.push_back(fd);
      }
    });
    return;
  }
  // Opens non-blocking connections that nobody accepts. One that becomes writable within 200 ms
  // still found room in the queue; the first that does not shows that it is full. The sockets stay
  // open, because closing them could free places again.
  for (int i = 0; i < 8; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(s);
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
  }
}

StallingListener::~StallingListener() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  for (int s : held_) ::close(s);
  for (int s : fillers_) ::close(s);
  ::close(fd_);
}

// Binds a port and releases it straight away, so nothing listens there and a connect is refused,
// provided no other program takes the port in between.
int closedPort() {
  int port = 0;
  int fd = listenLoopback(1, &port);
  ::close(fd);
  return port;
}

// ---- ConnectProxy ----

ConnectProxy::ConnectProxy(int targetPort) : targetPort_(targetPort) {
  lfd_ = listenLoopback(16, &port_);
  accept_ = std::thread([this] {
    for (;;) {
      int fd = acceptStoppable(lfd_, stop_);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Handles one client: reads the CONNECT head, records the target, connects to the fixed test
// server and then copies bytes both ways until either side ends.
void ConnectProxy::serve(int fd) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, r);
  }
  std::string target;
  // For "CONNECT a.test:443 HTTP/1.1" the text from index 8 to the next space is "a.test:443". Any
  // other method leaves the target empty, which is recorded as well and answered with 502.
  if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
  {
    std::lock_guard lk(mu_);
    tunnels_.push_back(target);
  }
  // The requested name is not resolved. Every tunnel leads to the same local port, so names that
  // do not exist can be used in tests.
  int up = target.empty() ? -1 : connectLoopback(targetPort_);
  if (up < 0) {
    std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, no.data(), no.size());
    ::close(fd);
    return;
  }
  std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!::write(fd, ok.data(), ok.size());
  // Bytes the client sent right behind the head already belong to the tunnel and would be lost if
  // they were not passed on here.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty()) (void)!::write(up, rest.data(), rest.size());
  while (!stop_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go to read() as well, which then returns 0 or less and ends the
      // tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r <= 0) {
        closed = true;
        break;
      }
      (void)!::write(i == 0 ? up : fd, buf, r);
    }
    if (closed) break;
  }
  ::close(up);
  ::close(fd);
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  ::close(lfd_);
  // No lock is needed here, since the accept thread, the only one that adds workers, has been
  // joined.
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lk(mu_);
  return tunnels_;
}

// ---- ScopedEnv ----

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
  for (auto& [k, v] : vars) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive that. An empty new value removes the variable instead of setting it
    // to nothing.
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v.empty()) ::unsetenv(k.c_str());
    else ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards so that, for a name listed twice, the value saved first and thus the original
  // one is restored last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

// ---- FakeCloud ----

std::string FakeCloud::Seen::header(const std::string& k) const {
  auto it = headers.find(k);
  return it == headers.end() ? std::string() : it->second;
}

// Catch-all routes send every GET, POST and PUT to serve(), which looks up the answer itself.
// Answers can therefore be changed after the server has started.
FakeCloud::FakeCloud(const ServerCert& cert) : server_(TestServer::https(cert)) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->svr().Get(".*", h);
  server_->svr().Post(".*", h);
  server_->svr().Put(".*", h);
  server_->start();
}

void FakeCloud::on(const std::string& method, const std::string& path, Answer a) {
  on(method, path, [a](const httplib::Request&) { return a; });
}

// One handler per method and path, without the query; a second call for the same pair replaces the
// first.
void FakeCloud::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[method + " " + path] = std::move(h);
}

void FakeCloud::serve(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(Seen{req.method, req.path, req.target, req.body, req.headers});
    auto it = handlers_.find(req.method + " " + req.path);
    // The handler is copied under the lock and called outside it. A slow one does not hold up
    // other requests, and it may call on() or seen() itself without a deadlock.
    if (it != handlers_.end()) h = it->second;
  }
  Answer a = h ? h(req) : Answer{404, errorEnvelope("NOT_FOUND", "接口不存在")};
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (a.chunked) {
    // The provider runs after this function has returned and its local answer is gone, so the body
    // is kept in a shared pointer. The first call, at offset 0, writes all of it; the next finds
    // the offset at the end and finishes.
    auto body = std::make_shared<std::string>(a.body);
    res.set_chunked_content_provider(a.contentType, [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
      else sink.done();
      return true;
    });
  } else {
    res.set_content(a.body, a.contentType);
  }
}

std::vector<FakeCloud::Seen> FakeCloud::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

// Searches from the newest request backwards and returns a copy, so the result stays valid while
// further requests arrive.
std::optional<FakeCloud::Seen> FakeCloud::last(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
    if (it->method == method && it->path == path) return *it;
  return std::nullopt;
}

int FakeCloud::count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& s : seen_)
    if (s.method == method && s.path == path) ++n;
  return n;
}

// Inserts its argument as it is, so it must already be valid JSON.
std::string dataEnvelope(const std::string& dataJson) { return "{\"data\":" + dataJson + ",\"error\":null}"; }

// Nothing is escaped, so quotes or backslashes in the code or the message would break the JSON.
std::string errorEnvelope(const std::string& code, const std::string& message) {
  return "{\"data\":null,\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}";
}

}  // namespace tavio::cloudtest

#include "cloud_harness.h"
#include "core/crypto.h"

namespace tavio::cloudtest {

// Builds a token of three parts in the URL form of base64, which replaces "+" and "/" and drops
// the padding. The extra text goes in right behind the user id and must begin with a comma, as in
// ,"exp":1. The last part is a constant and is not computed from the others.
std::string tokenFor(std::int64_t userID, const std::string& extra) {
  auto url = [](std::string s) {
    std::string b = crypto::base64Encode(s);
    for (char& c : b) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  return url(R"({"alg":"HS256","typ":"JWT"})") + "." + url("{\"user_id\":" + std::to_string(userID) + extra + "}") +
         ".c2lnbmF0dXJl";
}

}  // namespace tavio::cloudtest
