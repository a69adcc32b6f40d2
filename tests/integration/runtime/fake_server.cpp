// A stand-in for the demo server program, started by the launcher in tests.
// It records its process id, working folder, environment and the requests it
// gets (FAKE_SERVER_RECORD), then behaves as FAKE_SERVER_MODE says:
//   healthy     answers health and capabilities with the proof of TAVIO_HEALTH_KEY
//   noproof     answers them without a proof
//   wrongproof  answers them with the proof of another key
//   ignoreterm  like healthy, but ignores SIGTERM
//   exit        writes a line to standard error and exits with status 3
//   silent      never listens; waits to be killed
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/crypto.h"

extern char** environ;

namespace {

std::string var(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::mutex recordMu;

void record(const std::string& line) {
  const std::string path = var("FAKE_SERVER_RECORD");
  if (path.empty()) return;
  std::lock_guard lk(recordMu);
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

}  // namespace

int main() {
  record("pid=" + std::to_string(::getpid()));
  record("cwd=" + std::filesystem::current_path().string());
  for (char** e = environ; *e; ++e) record(std::string("env:") + *e);

  const std::string mode = var("FAKE_SERVER_MODE").empty() ? "healthy" : var("FAKE_SERVER_MODE");
  if (mode == "exit") {
    std::fprintf(stderr, "fake server failing on purpose\n");
    return 3;
  }
  if (mode == "silent") {
    for (;;) ::pause();
  }
  if (mode == "ignoreterm") std::signal(SIGTERM, SIG_IGN);

  const std::string addr = var("TAVIO_ADDR");
  const auto colon = addr.rfind(':');
  const std::string key = mode == "wrongproof" ? std::string(64, '0') : var("TAVIO_HEALTH_KEY");

  httplib::Server svr;
  auto answer = [&](const httplib::Request& req, httplib::Response& res, const std::string& fields) {
    record("get:" + req.path);
    std::string data = R"({"demo":true,)" + fields;
    if (mode != "noproof") data += R"(,"proof":")" + tavio::crypto::hmacSha256Hex(key, req.get_param_value("nonce")) + "\"";
    res.set_content(R"({"code":"OK","data":)" + data + "}}", "application/json");
  };
  svr.Get("/api/v1/health", [&](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, R"("status":"ok","service":"tavio-ai-server")");
  });
  svr.Get("/api/v1/ai/capabilities", [&](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, R"("text":true,"vision":true)");
  });
  std::printf("fake server listening on %s\n", addr.c_str());
  std::fflush(stdout);
  if (!svr.listen(addr.substr(0, colon), std::atoi(addr.substr(colon + 1).c_str()))) {
    std::fprintf(stderr, "cannot listen on %s\n", addr.c_str());
    return 4;
  }
  return 0;
}
