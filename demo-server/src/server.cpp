/*
 * Assembles the server in create and brings it to life in start. Binding comes before serving: the
 * ports must be known before the service builds addresses or the port files are written. Each
 * listener then runs on its own thread against the one shared Service, and stop takes everything
 * down in the opposite direction, listeners first and worker last.
 */
#include "server.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "core/loopback_server.h"
#include "service.h"

namespace tavio::demo {

// Members are destroyed in reverse order, so the listeners go before the service that their routes
// point to.
struct DemoServer::Impl {
  Config cfg;
  std::unique_ptr<Service> service;
  // The plain listener reads every request's head before a worker takes it,
  // within a deadline, and holds bodies to a minimum rate, so that slow
  // clients never hold the workers that signing in and the tasks need.
  std::unique_ptr<LoopbackServer> http;
  // Stays null when TLS is off; start and stop test it for that.
  std::unique_ptr<httplib::SSLServer> https;
  std::thread httpThread, httpsThread;
  int port = 0, tlsPort = 0;
  bool stopped = false;
};

namespace {

// Returns the port actually bound: the system's choice for port 0, otherwise the one asked for.
Result<int> bindListener(httplib::Server& srv, const std::string& host, int port, const char* what) {
  if (port == 0) {
    int p = srv.bind_to_any_port(host);
    if (p <= 0) return fail(format("%s 无法监听 %s 的任意端口", what, host));
    return p;
  }
  if (!srv.bind_to_port(host, port)) return fail(format("%s 无法监听 %s:%d（端口可能已被占用）", what, host, port));
  return port;
}

// An empty path means no port file is wanted. The atomic write keeps a reader from seeing half a
// number, and fsync is off because each start writes the port anew.
Status writePortFile(const std::string& path, int port) {
  if (path.empty()) return {};
  return files::writeAtomic(path, std::to_string(port) + "\n", {.mode = 0600, .fsync = false, .tempPattern = ".port-*"});
}

}  // namespace

DemoServer::DemoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DemoServer::~DemoServer() { stop(); }

Result<std::unique_ptr<DemoServer>> DemoServer::create(const Config& cfg) {
  std::error_code ec;
  // Just a folder made here gets mode 0700; the mode of an existing one is not changed at this
  // point.
  for (const auto& dir : {cfg.dataDir, cfg.uploadDir}) {
    bool fresh = !fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return fail(format("无法创建目录 %s：%s", dir.string(), ec.message()));
    if (fresh) ::chmod(dir.c_str(), 0700);
  }
  // Needs the data folder from the loop above, since newly made secrets are written into it.
  TRY(Secrets secrets, resolveSecrets(cfg.dataDir, {cfg.jwtSecret, cfg.smsCode, cfg.healthKey}));
  TRY(auto store, Store::open(cfg.dbPath));
  ::chmod(cfg.dbPath.c_str(), 0600);
  TRY(Catalog catalog, loadCatalog(cfg));
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->service = std::make_unique<Service>(cfg, std::move(secrets), std::move(store), std::move(catalog));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<DemoServer>(new DemoServer(std::move(impl)));
}

Status DemoServer::start() {
  Impl& s = *impl_;
  if (s.cfg.timeScale > 1) clock::setTimeScale(s.cfg.timeScale);
  s.http = std::make_unique<LoopbackServer>([&s](const RequestHead& h) { return s.service->trusts(h); });
  s.http->setRefusal("application/json; charset=utf-8", &Service::refusal);
  s.http->setKinds(&Service::kindOf);
  s.service->install(*s.http);
  // With port 0 the number is known only after this call, and publicBase puts it into the
  // addresses handed to clients.
  TRY(s.port, bindListener(*s.http, s.cfg.host, s.cfg.port, "HTTP"));
  if (s.cfg.tls) {
    s.https = std::make_unique<httplib::SSLServer>(s.cfg.tlsCertFile.c_str(), s.cfg.tlsKeyFile.c_str());
    if (!s.https->is_valid()) return fail("TLS 证书或私钥无法读取");
    SSL_CTX_set_min_proto_version(s.https->ssl_context(), TLS1_2_VERSION);
    s.service->install(*s.https);
    TRY(s.tlsPort, bindListener(*s.https, s.cfg.tlsHost, s.cfg.tlsPort, "HTTPS"));
  }
  s.service->setBoundPorts(s.port, s.tlsPort);
  // Started after both binds, so a port already in use returns an error before the worker is asked
  // to start.
  s.service->startWorker();
  // Connections made before the listeners run wait in the backlog, so the
  // port files may be written first.
  TRY_STATUS(writePortFile(s.cfg.portFile, s.port));
  if (s.https) TRY_STATUS(writePortFile(s.cfg.tlsPortFile, s.tlsPort));
  s.httpThread = std::thread([&s] { s.http->serve(); });
  if (s.https) s.httpsThread = std::thread([&s] { s.https->listen_after_bind(); });
  return {};
}

// Also runs from the destructor, possibly after a start that failed halfway, which is why the
// listeners may be null and the threads not joinable.
void DemoServer::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  if (s.http) s.http->shutdown();
  if (s.https) s.https->stop();
  // Both threads are joined before the worker stops and before Impl is destroyed, because they use
  // it by reference and destroying a joinable thread ends the process.
  if (s.httpThread.joinable()) s.httpThread.join();
  if (s.httpsThread.joinable()) s.httpsThread.join();
  s.service->stopWorker();
}

int DemoServer::port() const { return impl_->port; }
int DemoServer::tlsPort() const { return impl_->tlsPort; }

}  // namespace tavio::demo
