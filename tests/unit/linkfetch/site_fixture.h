// A loopback stand-in for the platforms' hosts: one cpp-httplib server that
// every test host name is pinned to, a host table of test names, and a client
// that reaches the pinned names only.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "linkfetch/hosts.h"

namespace tavio::linkfetch::test {

inline Hosts testHosts() {
  Hosts h;
  h.douyin.webOrigin = "https://www.dy.test";
  h.douyin.domains = {"dy.test", "iesdy.test"};
  h.douyin.shortHosts = {"v.dy.test"};
  h.douyin.cdnSuffixes = {"dyvod.test", "dycdn.test"};
  h.xiaohongshu.webOrigin = "https://www.xhs.test";
  h.xiaohongshu.domains = {"xhs.test", "xhslink.test"};
  h.xiaohongshu.shortHosts = {"xhslink.test"};
  h.xiaohongshu.shortSubdomains = true;
  h.xiaohongshu.cdnSuffixes = {"xhscdn.test", "xhs.test"};
  h.xiaohongshu.videoOrigin = "https://sns-video.xhscdn.test";
  return h;
}

// Installs the test table for the life of the object.
struct TestHostsScope {
  TestHostsScope() { setHosts(testHosts()); }
  ~TestHostsScope() { setHosts(defaultHosts()); }
};

class Site {
 public:
  // Names pinned to the server.
  static inline const std::vector<std::string> kNames = {
      "v.dy.test", "www.dy.test", "xhslink.test", "www.xhs.test", "a1.dyvod.test", "a2.dyvod.test",
      "a3.dycdn.test", "a4.dycdn.test", "a5.dyvod.test", "a6.dyvod.test", "other.example.test"};

  Site() {
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.get_header_value("Host") + req.path);
      agents_.push_back(req.get_header_value("User-Agent"));
      referers_.push_back(req.get_header_value("Referer"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
  }
  ~Site() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& svr() { return srv_; }
  void start() {
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  // "http://name:port"
  std::string at(const std::string& name) const { return "http://" + name + ":" + std::to_string(port_); }

  http::Client client() const {
    http::TransportOptions o;
    for (const auto& n : kNames) o.resolve.push_back(n + ":" + std::to_string(port_) + ":127.0.0.1");
    return http::Client(http::makeTransport(std::move(o)), std::chrono::minutes(15));
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard lock(mu_);
    return agents_;
  }
  std::vector<std::string> referers() const {
    std::lock_guard lock(mu_);
    return referers_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_, agents_, referers_;
};

}  // namespace tavio::linkfetch::test
