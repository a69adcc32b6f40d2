// Runs the real demo server program on ephemeral loopback ports with a fresh
// data folder, and reads its answers strictly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "test_env.h"

namespace tavio::test {

namespace fs = std::filesystem;

// One answer of the service: status, headers and the decoded envelope.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  Json data;          // the envelope's data (null on errors)
  std::string code;   // the envelope's error code ("" on success)
  std::string message;
  bool ok() const { return status >= 200 && status < 300 && code.empty(); }
};

class DemoServer {
 public:
  // The data folder (database, secrets, media) lives in `dir`; extra
  // environment entries replace the defaults.
  explicit DemoServer(fs::path dir = {}, std::map<std::string, std::string> env = {});
  ~DemoServer();

  // Starts the program and waits for its port files; ASSERT-style failures
  // are reported through gtest.
  void start();
  // SIGTERM, then SIGKILL after 3 s.
  void stop();
  // SIGKILL, as the launcher may end it.
  void kill();
  bool running() const;
  // Processor seconds the program has used so far (user and system).
  double cpuSeconds() const;

  const fs::path& dir() const { return dir_; }
  fs::path dataDir() const { return dir_ / "data"; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::map<std::string, std::string>& env() { return env_; }
  std::string secret(const std::string& key) const;  // from demo-secrets.json or env

  httplib::Client client() const;
  // Requests with the client's envelope rules; body null means no body.
  Answer get(const std::string& path, const std::string& token = {}, const httplib::Headers& extra = {}) const;
  Answer post(const std::string& path, const Json& body, const std::string& token = {},
              const httplib::Headers& extra = {}) const;

  // Signs in a new phone with the SMS code and answers the token.
  std::string login(const std::string& phone);

  std::string log() const;  // standard output and error of the program

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::optional<proc::Child> child_;
  int port_ = 0;
  int tlsPort_ = 0;
};

// Decodes a raw HTTP answer as the client does: a JSON object whose "error"
// is null or an object with text code and message; "data" present.
Answer decodeAnswer(const httplib::Result& res);

// Reads one JSON object as the client's record: every key read must exist with
// its type (reported as test failures naming the path). With refuseUnknown,
// keys that were never read are failures too (for parsers that refuse them).
class Strict {
 public:
  Strict(const Json& obj, std::string where, bool refuseUnknown = false);
  ~Strict();
  Strict(const Strict&) = delete;

  std::string str(const std::string& key);
  std::int64_t integer(const std::string& key);
  double number(const std::string& key);
  bool boolean(const std::string& key);
  const Json& list(const std::string& key);
  const Json& object(const std::string& key);
  bool has(const std::string& key) const;
  // A key that may be absent; read when present.
  std::optional<std::string> optStr(const std::string& key);
  const std::string& where() const { return where_; }

 private:
  const Json* field(const std::string& key, const char* type, bool (*test)(const Json&));
  Json obj_;
  std::string where_;
  bool refuseUnknown_;
  std::vector<std::string> read_;
};

// A JPEG frame of the given size made by ffmpeg (for video submissions).
std::string jpegFrame(int width, int height);
// A short MP4 made by ffmpeg (for replacement uploads).
std::string mp4Clip(double seconds);
// Duration in seconds and whether a video stream exists, by ffprobe.
std::pair<double, bool> probeVideo(const fs::path& file);

// A connection to the loopback port, or -1.
int connectTo(int port);

// Connections that each send their text a byte every `every`, from a thread
// of their own, until the server has closed every one of them or the bound
// passed.
class Tricklers {
 public:
  // Each connection sends `first` at once, then its text.
  Tricklers(int port, const std::vector<std::string>& texts, const std::string& first = "",
            std::chrono::milliseconds every = std::chrono::seconds(2));
  ~Tricklers();
  // Waits (bounded) until each has sent its first byte.
  bool started();
  // Waits (bounded) until the server has closed every one.
  bool allClosed();
  int closed() const { return closed_; }

 private:
  struct Conn {
    int fd;
    std::string text;
    std::size_t sent = 0;
    bool closed = false;
  };
  void run();
  std::vector<Conn> conns_;
  std::chrono::milliseconds every_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int> closed_{0};
};

// Makes a CA and a server certificate for 127.0.0.1/localhost with openssl
// in dir: ca.crt, server.crt, server.key.
void makeTestCA(const fs::path& dir);

}  // namespace tavio::test
