// Fixtures of the cloud-client tests: certificate authorities made with the
// openssl tool at test time, HTTPS and HTTP servers on loopback (cpp-httplib),
// a scripted raw TLS server, listeners that stall a connect or a handshake,
// and a small CONNECT proxy.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavio::cloudtest {

namespace fs = std::filesystem;

struct CertAuthority {
  fs::path cert, key;
  std::string pem() const;
};
// A new self-signed CA in dir (files <name>.crt, <name>.key).
CertAuthority makeCA(const fs::path& dir, const std::string& name);

struct ServerCert {
  fs::path cert, key;
};
// A server certificate signed by ca for the names (DNS names and IP literals).
ServerCert issueServerCert(const CertAuthority& ca, const fs::path& dir, const std::string& name,
                           const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"});

// The certificates most tests share (made once per test program): a trusted
// CA with a server certificate for loopback and two test names, and a foreign
// CA with a server certificate of its own.
struct Certs {
  fs::path dir;
  CertAuthority ca, otherCA;
  ServerCert server, foreign;
};
const Certs& testCerts();

// An HTTP or HTTPS server on a loopback address and an ephemeral port.
class TestServer {
 public:
  static std::unique_ptr<TestServer> https(const ServerCert& cert, const std::string& host = "127.0.0.1");
  static std::unique_ptr<TestServer> plain(const std::string& host = "127.0.0.1");
  ~TestServer();

  httplib::Server& svr() { return *svr_; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http, or [::1]).
  std::string base() const;
  // The ALPN protocol list the last TLS client offered, as names.
  std::vector<std::string> offeredALPN() const;
  // Requests seen, as "METHOD path".
  std::vector<std::string> requests() const;
  int count(const std::string& methodAndPath) const;
  // Starts serving (after handlers are set), on the given port or an ephemeral one.
  void start(int port = 0);

 private:
  TestServer() = default;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string host_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::shared_ptr<std::vector<std::string>> alpn_;
  std::shared_ptr<std::mutex> alpnMu_;
};

// A raw TLS server: for each request on each connection it asks `script`
// (connection number from 0, request number on that connection from 0,
// request text) for the answer bytes; an empty answer closes the connection
// without answering. After an answer for which `closeAfter` holds, it ends
// the connection as a server whose keep-alive time ran out: close_notify, then
// the close (counted by idleClosed()).
class ScriptedTlsServer {
 public:
  using Script = std::function<std::string(int conn, int req, const std::string& request)>;
  using CloseAfter = std::function<bool(int conn, int req)>;
  ScriptedTlsServer(const ServerCert& cert, Script script, CloseAfter closeAfter = {});
  ~ScriptedTlsServer();
  int port() const { return port_; }
  int connections() const { return conns_.load(); }
  int requestsSeen() const { return reqs_.load(); }
  int idleClosed() const { return idleClosed_.load(); }

 private:
  void serve(int fd, int conn);
  Script script_;
  CloseAfter closeAfter_;
  void* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0}, reqs_{0}, idleClosed_{0};
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::mutex mu_;
};

// A TCP listener on 127.0.0.1. With fill, it never accepts and its backlog is
// full, so that further connects hang; without, it accepts every connection
// (counting them) and never says anything.
class StallingListener {
 public:
  explicit StallingListener(bool fillBacklog);
  ~StallingListener();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::vector<int> held_;
};

// A port on 127.0.0.1 on which nothing listens.
int closedPort();

// An HTTP CONNECT proxy on 127.0.0.1: every tunnel goes to 127.0.0.1 and the
// port the target asked for is replaced by `targetPort`.
class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The targets asked for ("host:port"), in order.
  std::vector<std::string> tunnels() const;

 private:
  void serve(int fd);
  int targetPort_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<std::string> tunnels_;
};

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An HTTPS cloud stand-in with scripted answers per method and path (the
// path without its query); unknown paths answer 404 with an error envelope.
class FakeCloud {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // no Content-Length
  };
  using Handler = std::function<Answer(const httplib::Request&)>;
  struct Seen {
    std::string method, path, target, body;
    httplib::Headers headers;
    std::string header(const std::string& k) const;
  };

  explicit FakeCloud(const ServerCert& cert = testCerts().server);
  void on(const std::string& method, const std::string& path, Answer a);
  void on(const std::string& method, const std::string& path, Handler h);
  std::vector<Seen> seen() const;
  // The last request to that method and path.
  std::optional<Seen> last(const std::string& method, const std::string& path) const;
  int count(const std::string& method, const std::string& path) const;
  std::string base() const { return server_->base(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  std::unique_ptr<TestServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
};

// The standard envelope texts.
std::string dataEnvelope(const std::string& dataJson);
std::string errorEnvelope(const std::string& code, const std::string& message);

}  // namespace tavio::cloudtest
